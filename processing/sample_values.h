#pragma once

#include <cmath>

namespace halvorn::processing {

// A sample's time and temperatures come out of double arithmetic (the
// board's time minus the record's origin, volts times the conversion factor
// and a calibration), which leaves noise in the last bits: 100.05 − 100.0 is
// 0.04999999999999716. The record keeps each value on a grid of 1e-9 (a
// nanosecond, a nanodegree), far below the board's resolution (0.1 ms of
// its clock, 0.0001 V ≈ 0.0013 °C), so the shortest text that reads back
// exactly is the clean one ("0.05", "24.009996") in every export.
//
// Snapping is idempotent: a value already on the grid comes back bit for
// bit, so a record read back from its file and snapped again is unchanged.
// That holds while value × 1e9 stays well inside a double's exact integers;
// beyond (about 26 days of record, or an absurd temperature) a double's own
// spacing is near a nanosecond and the value is kept as it is. Values that
// are not finite pass through.
inline double snap_to_nano(double value) {
    constexpr double kGrid = 1e9;
    constexpr double kLimit = 2251799813685248.0 / kGrid;  // 2^51 grid steps
    if (!(std::fabs(value) < kLimit)) return value;
    const double snapped = std::nearbyint(value * kGrid) / kGrid;
    // A reading of −0 stays −0 (the board can send it); a tiny value that
    // snaps to zero is plain 0, not "-0".
    if (snapped == 0.0) return value == 0.0 ? value : 0.0;
    return snapped;
}

}  // namespace halvorn::processing
