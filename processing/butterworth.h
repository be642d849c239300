#pragma once
// Zero-phase Butterworth low-pass and the peak-to-peak noise figure.
//
// All values are in the caller's units (°C for temperatures); frequencies in Hz.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace halvorn::processing {

// Shortest series the filter works on: shorter ones come back unchanged.
constexpr std::size_t min_filter_length(int order) {
    return order * 3 > 6 ? static_cast<std::size_t>(order) * 3 : 6;
}

// Filters `data` forwards and backwards with a Butterworth low-pass of the
// given order and cutoff (Hz) at sampling rate `fs_hz` (Hz). Returns a new
// series of the same length; the input is never modified. Never fails: a
// series too short for the edge padding is filtered forwards only.
std::vector<double> butter_filtfilt(std::span<const double> data, double cutoff_hz, double fs_hz,
                                    int order = 4);

// Peak-to-peak spread of a series (largest minus smallest after removing the
// mean), in the series' units; none for fewer than two values.
std::optional<double> noise_pkpk(std::span<const double> data);

}  // namespace halvorn::processing
