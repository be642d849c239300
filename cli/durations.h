#pragma once
// The texts the command line reads and writes for spans of time: how long to
// record ("8h", "90m", "1h30m", "45s", "2.5") and where in a record to start
// or end an export (seconds, or h:mm:ss). Plain functions, no I/O.

#include <optional>
#include <string>
#include <string_view>

namespace halvorn::cli {

// A length of time in seconds from a number with an optional unit: "45",
// "45s", "90m", "90min", "8h", "2d", or units in a row from largest to
// smallest ("1h30m", "1m30s"). Decimals are allowed ("1.5h"). nullopt for
// anything else, for a length that is not positive, or for one beyond ten
// years.
std::optional<double> parse_duration(std::string_view text);

// A time in a record (s from its start): seconds ("12", "12.5") or clock
// form "m:ss", "h:mm:ss" (with decimals on the seconds: "1:02:03.5").
// Minutes and seconds of the clock form are below 60. nullopt for anything
// else or a negative time.
std::optional<double> parse_record_time(std::string_view text);

// "h:mm:ss.s" (hours as many digits as needed; one decimal on the seconds),
// e.g. 3723.25 → "1:02:03.3"; negative or non-finite values give "-".
std::string clock_text(double seconds);

}  // namespace halvorn::cli
