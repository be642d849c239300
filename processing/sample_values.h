#pragma once

#include "text/numbers.h"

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
// The grid is the one every number written as text is put on where it was
// computed (text::on_grid has the details).
inline double snap_to_nano(double value) { return text::on_grid(value); }

}  // namespace halvorn::processing
