#pragma once
// The text protocol spoken with the acquisition board: one line per message,
// ended by LF, CR or CR LF. Pure code: bytes in, lines and classified lines
// out; no I/O.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "processing/per_channel.h"
#include "text/utf8.h"

namespace halvorn::link {

// The largest reading, in volts either way, that a board can send. The board
// measures a few volts; anything beyond this bound is corruption on the link,
// and one such value would swamp every filtered value around it.
inline constexpr double kMaxReadingVolts = 1000.0;
// The frequencies a frequency notice may carry, in Hz. The board itself runs
// at 1 to 850 Hz; the bound leaves room for other firmware while keeping 0,
// negative and absurd values (a corrupted notice) off the "Current:" label.
inline constexpr int kMinNoticeFrequencyHz = 1;
inline constexpr int kMaxNoticeFrequencyHz = 1'000'000;

// A sample: board time stamp (s) and one reading per channel (V), each
// reading within ±kMaxReadingVolts.
struct DataLine {
    double time_s;
    processing::PerChannel<double> volts;
    bool operator==(const DataLine&) const = default;
};
// A line whose first token is a time stamp but whose readings do not read.
struct TimeOnlyLine {
    double time_s;
    bool operator==(const TimeOnlyLine&) const = default;
};
// The board reports that it changed its sampling frequency (Hz), a value
// from kMinNoticeFrequencyHz to kMaxNoticeFrequencyHz.
struct FrequencyNotice {
    int frequency_hz;
    bool operator==(const FrequencyNotice&) const = default;
};
// Any other status message of the board.
struct StatusLine {
    bool operator==(const StatusLine&) const = default;
};
// Empty or unusable: too few tokens, no time stamp, a reading beyond
// ±kMaxReadingVolts, or a frequency notice without a plausible frequency.
struct IgnoredLine {
    bool operator==(const IgnoredLine&) const = default;
};

using ClassifiedLine = std::variant<DataLine, TimeOnlyLine, FrequencyNotice, StatusLine, IgnoredLine>;

// Received bytes are decoded as UTF-8 with one U+FFFD per maximal subpart
// of an invalid sequence; the program's one decoder is text/utf8.h.
using text::decode_utf8_lossy;
using text::is_valid_utf8;
// Removes leading and trailing white space (including CR). White space is the
// Unicode White_Space set: HT, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000; the text must be
// UTF-8. The same set separates the tokens of a line.
std::string_view strip(std::string_view text);
// Reads a finite decimal number (optional sign, fraction, exponent); nothing else.
// Accepted: "12.345", "-0.5", "+5", ".5", "5.", "1e3", "1.5E-3". Rejected:
// "nan", "inf", "infinity", hexadecimal ("0x10"), values too large for a double
// ("1e999"), empty tokens and tokens with trailing characters. A value too
// small for a double ("1e-400") reads as zero with its sign.
std::optional<double> parse_number(std::string_view token);
// Reads an optionally signed decimal integer: "+" or "-", then ASCII digits only.
// Values outside the range of long long do not read.
std::optional<long long> parse_integer(std::string_view token);

// Classifies one decoded, stripped line. Letter case is ignored for the status
// keywords; an empty line is an IgnoredLine.
//  - A line with a status keyword is a StatusLine, unless it holds "changing
//    sampling frequency": then its fourth token must be an integer from
//    kMinNoticeFrequencyHz to kMaxNoticeFrequencyHz for a FrequencyNotice,
//    and the line is an IgnoredLine otherwise.
//  - Otherwise its first token must read as a number (the time stamp, s),
//    else IgnoredLine. If the second and third tokens both read, the line is
//    a DataLine when both lie within ±kMaxReadingVolts and an IgnoredLine when
//    either does not; if either does not read, it is a TimeOnlyLine. Tokens
//    after the third are not looked at.
ClassifiedLine classify_line(std::string_view line);
// Decodes, strips and classifies one received line (LF and CR may be included).
ClassifiedLine parse_received_line(std::string_view raw_bytes);

// The bytes of the "set sampling frequency" command, e.g. "f20\n".
// frequency_hz must be positive.
std::string frequency_command(int frequency_hz);

// Cuts the byte stream received from the board into lines.
//
// A line ends at LF, at CR, or at CR LF, which is one line end even when the
// CR and the LF arrive in separate pieces: a board that ends its lines with
// CR alone is heard line by line, and a CR inside a line can no longer join
// two half lines into one. A line is handed on at once when its end arrives,
// without the end.
//
// A line longer than max_line_bytes is never handed on: as soon as the
// unfinished line grows past the bound (or a complete one is found longer),
// its first bytes are reported as overlong and everything up to and
// including its line end is dropped. The unfinished line therefore never
// holds more than max_line_bytes, whatever the board sends.
//
// Usage: feed() the bytes as they arrive, then call next() until it returns
// nothing. The views it returns stay valid until the next feed() or restart().
class LineFramer {
public:
    // A data line is about 25 bytes; a line past this bound is not the board's.
    static constexpr std::size_t kMaxLineBytes = 4096;
    // How many of an overlong line's first bytes are reported.
    static constexpr std::size_t kOverlongHeadBytes = 80;

    struct Piece {
        enum class Kind {
            line,      // a complete line, without its end
            overlong,  // the first bytes of a line being dropped for its length
        };
        Kind kind;
        std::string_view bytes;
    };

    explicit LineFramer(std::size_t max_line_bytes = kMaxLineBytes);

    // Starts a new stream after the reader dropped what it had received so
    // far; `dropped` is what it dropped (empty if nothing had arrived). Unless
    // the dropped bytes ended with a line end, the stream is taken to continue
    // inside a line, whose remainder up to and including its line end is
    // dropped as well: the first line handed on then starts after a line end
    // and is never the tail of a cut line. A dropped CR lets a following LF
    // end nothing. Nothing received (an empty `dropped`) starts at a line
    // start: a board that was sending would have sent the rest of its line
    // within the reader's settle time.
    void restart(std::string_view dropped = {});

    // Adds received bytes.
    void feed(std::string_view bytes);

    // The next complete line or overlong report, or nothing until more bytes
    // are fed.
    std::optional<Piece> next();

    // The bytes of the unfinished line received so far (none while a cut or
    // overlong line is being dropped).
    std::string_view pending() const;

private:
    std::size_t max_line_bytes_;
    std::string buffer_;      // received bytes not yet cut, from position_ on
    std::size_t position_ = 0;
    bool skip_lf_ = false;    // the last line ended at a CR: a LF next belongs to it
    bool dropping_ = false;   // dropping up to and including the next line end
};

}  // namespace halvorn::link
