#pragma once
// Zero-phase Butterworth low-pass and the peak-to-peak noise figure.
//
// All values are in the caller's units (°C for temperatures); frequencies in Hz.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace halvorn::processing {

// Samples added at each end of the series before the forward-backward pass:
// three times the filter's length (order + 1 coefficients).
constexpr std::size_t edge_padding(int order) {
    return order < 1 ? 0 : 3 * (static_cast<std::size_t>(order) + 1);
}

// Shortest series the filter works on: one longer than the edge padding, as
// the zero-phase pass needs. Shorter ones come back unchanged: a pass from
// rest over them would climb from 0 °C towards the readings (a transient,
// not a filtered value), so a stretch too short to filter shows its raw
// values, as a short plot window does.
constexpr std::size_t min_filter_length(int order) {
    return order < 1 ? 0 : edge_padding(order) + 1;
}

// Filters `data` forwards and backwards with a Butterworth low-pass of the
// given order and cutoff (Hz) at sampling rate `fs_hz` (Hz). Returns a new
// series of the same length; the input is never modified. Never fails: a
// series too short for the edge padding comes back unchanged.
//
// Details of the contract:
// - fewer than min_filter_length(order) values (edge_padding(order) or
//   fewer), or an order below 1: a copy;
// - the sampling rate is held at 0.001 Hz or more; the normalised cutoff
//   cutoff / (fs / 2) is clipped to [0.000001, 0.999] (a NaN cutoff or rate
//   counts as the lower end);
// - both passes start from the filter's steady state for the first value they
//   see, over an odd extension of edge_padding(order) samples at each end;
// - a non-finite value is a missing sample (an opened recording may hold
//   some): it comes back as it is, and each run of finite values between
//   missing ones is filtered on its own by the rules above. A series without
//   one is filtered exactly as before, bit for bit.
std::vector<double> butter_filtfilt(std::span<const double> data, double cutoff_hz, double fs_hz,
                                    int order = 4);

// butter_filtfilt in place: `data` is replaced by its filtered values, the
// same to the bit. Saves the copy where the caller already holds the series
// in the memory the result belongs in (a record's filtered column).
void butter_filtfilt_in_place(std::span<double> data, double cutoff_hz, double fs_hz, int order = 4);
// Two series at once (a record's two channels over one stretch), each in
// place, the same to the bit as filtering each on its own; when both have
// one length and no missing value, in little more than the time of one.
void butter_filtfilt_in_place(std::span<double> a, std::span<double> b, double cutoff_hz, double fs_hz,
                              int order = 4);

// butter_filtfilt over a series too long to hold in memory, visited in
// blocks of at most `block` values: `read_input(first, into)` fills `into`
// with input values [first, first + into.size()); the result goes through
// `write_output(first, values)` and is read back by `read_output` (the
// forward pass is written out first and overwritten by the backward pass, so
// the output store doubles as the scratch space). The result is the same, to
// the bit, as butter_filtfilt's for the same series; memory is O(block).
struct BlockIo {
    std::function<void(std::size_t first, std::span<double> into)> read_input;
    std::function<void(std::size_t first, std::span<double> into)> read_output;
    std::function<void(std::size_t first, std::span<const double> values)> write_output;
};
void butter_filtfilt_blocks(std::size_t n, double cutoff_hz, double fs_hz, int order, const BlockIo& io,
                            std::size_t block = 65'536);

// Peak-to-peak spread of a series (largest minus smallest after removing the
// mean), in the series' units, over its finite values (a non-finite one is a
// missing sample); none for fewer than two of them.
std::optional<double> noise_pkpk(std::span<const double> data);

// --- Design helpers, exposed for tests and tools ---------------------------

// One second-order section: (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct Biquad {
    double b0, b1, b2, a1, a2;
};

// Digital Butterworth low-pass of the given order (>= 1) at normalised cutoff
// `wn` (0 < wn < 1, 1 being the Nyquist frequency; 3 dB down at wn, unity gain
// at 0 Hz) as (order + 1) / 2 sections to be run in sequence. The overall gain
// sits in the first section. An odd order gets a pole and a zero at z = 0 to
// fill the pairs: the real pole's section is first-order in its denominator
// (a2 = 0), and one section, often the same, is first-order in its numerator
// (b2 = 0).
std::vector<Biquad> butter_lowpass_sections(int order, double wn);

}  // namespace halvorn::processing
