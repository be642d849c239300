#pragma once
// The text protocol spoken with the acquisition board: one line per message,
// LF-terminated. Pure functions: bytes in, classified lines out; no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvorn::link {

// A sample: board time stamp (s) and one reading per channel (V).
struct DataLine {
    double time_s;
    double ch0_volts;
    double ch1_volts;
    bool operator==(const DataLine&) const = default;
};
// A line whose first token is a time stamp but whose readings do not read.
struct TimeOnlyLine {
    double time_s;
    bool operator==(const TimeOnlyLine&) const = default;
};
// The board reports that it changed its sampling frequency (Hz).
struct FrequencyNotice {
    long long frequency_hz;
    bool operator==(const FrequencyNotice&) const = default;
};
// Any other status message of the board.
struct StatusLine {
    bool operator==(const StatusLine&) const = default;
};
// Empty or unusable.
struct IgnoredLine {
    bool operator==(const IgnoredLine&) const = default;
};

using ClassifiedLine = std::variant<DataLine, TimeOnlyLine, FrequencyNotice, StatusLine, IgnoredLine>;

// Decodes raw bytes as UTF-8, replacing each invalid sequence by U+FFFD.
// A sequence is replaced by one U+FFFD per maximal subpart: the longest
// prefix of a well-formed sequence (lead byte plus fitting continuation bytes)
// becomes one U+FFFD, a byte that can start no sequence becomes one U+FFFD.
// Overlong forms, surrogates (U+D800..U+DFFF), code points above U+10FFFF and
// sequences cut off by the end of the input are all invalid.
std::string decode_utf8_lossy(std::string_view bytes);
// True when the bytes are well-formed UTF-8 (decoding would change nothing).
bool is_valid_utf8(std::string_view bytes);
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
ClassifiedLine classify_line(std::string_view line);
// Decodes, strips and classifies one received line (LF and CR may be included).
ClassifiedLine parse_received_line(std::string_view raw_bytes);

// The bytes of the "set sampling frequency" command, e.g. "f20\n".
// frequency_hz must be positive.
std::string frequency_command(int frequency_hz);

}  // namespace halvorn::link
