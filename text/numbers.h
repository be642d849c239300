#pragma once
// Numbers as text, once for the whole program: every number that leaves it
// as text (a CSV field, an Info line, a JSON value, a message) is written by
// these rules. Plain C++, no locale: the decimal separator is always '.'.
//
// The rule: a value computed from the record's values (a filtered
// temperature, a rate, a duration) is first put on the record's own grid of
// 1e-9 (on_grid), which takes off the noise of double arithmetic in the last
// bits; then any value is written as the shortest text that reads back as
// exactly the same double (shortest). 100.0000000000001 Hz, a rate estimated
// from stored times, is written "100"; a stored 24.009996 °C stays
// "24.009996".

#include <cmath>
#include <string>

namespace halvorn::text {

// The record's grid: a value rounded to a multiple of 1e-9 (a nanosecond, a
// nanodegree), far below the board's resolution. Idempotent: a value on the
// grid comes back bit for bit. Beyond about ±2.25e6 (2^51 grid steps) a
// double's own spacing is near the grid and the value comes back as it is;
// values that are not finite pass through; a tiny value that rounds to zero
// is plain 0 (a −0 stays −0).
inline double on_grid(double value) {
    constexpr double kGrid = 1e9;
    constexpr double kLimit = 2251799813685248.0 / kGrid;  // 2^51 grid steps
    if (!(std::fabs(value) < kLimit)) return value;
    const double snapped = std::nearbyint(value * kGrid) / kGrid;
    if (snapped == 0.0) return value == 0.0 ? value : 0.0;
    return snapped;
}

// The shortest text that reads back as exactly `value` (std::to_chars):
// "0.1", "-0", "5e-324", "1e+308"; "inf", "-inf" and "nan" for values that
// are not finite (callers that have an empty form for those use it instead).
std::string shortest(double value);

// A computed value as text: shortest(on_grid(value)).
inline std::string computed(double value) { return shortest(on_grid(value)); }

// `value` with exactly `decimals` digits after the point ("30.00", "-0.50",
// "12"), rounded half away from zero as the shortest text reads (2.345 gives
// "2.35"); a value that rounds to zero has no sign ("0.00"). Any magnitude:
// 1e308 gives all its 309 digits; "inf", "-inf" and "nan" as shortest gives
// them. `decimals` from 0 to 17.
std::string fixed(double value, int decimals);

}  // namespace halvorn::text
