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
std::string decode_utf8_lossy(std::string_view bytes);
// Removes leading and trailing white space (including CR).
std::string_view strip(std::string_view text);
// Reads a finite decimal number (optional sign, fraction, exponent); nothing else.
std::optional<double> parse_number(std::string_view token);
// Reads an optionally signed decimal integer.
std::optional<long long> parse_integer(std::string_view token);

// Classifies one decoded, stripped line.
ClassifiedLine classify_line(std::string_view line);
// Decodes, strips and classifies one received line (LF and CR may be included).
ClassifiedLine parse_received_line(std::string_view raw_bytes);

// The bytes of the "set sampling frequency" command, e.g. "f20\n".
std::string frequency_command(int frequency_hz);

}  // namespace halvorn::link
