#pragma once
// Stretches of a record: runs of samples with no gap inside, sampled at one
// rate. The board's frequency can be changed while it records, and a record
// can resume after an unplug; a filter only makes sense within one stretch,
// at that stretch's own rate, so everything that filters a record (the
// export, the paused view, the readout) filters stretch by stretch.
//
// Times in s, rates in Hz, temperatures in °C.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "processing/per_channel.h"

namespace halvorn::processing {

// Samples [begin, end) of a record, and their sampling rate.
struct Stretch {
    std::size_t begin = 0;
    std::size_t end = 0;
    double rate_hz = 0.0;
    bool operator==(const Stretch&) const = default;
};

// Finds where stretches begin while samples arrive, one time at a time.
//
// A stretch begins at the first sample, at every sample that follows a gap
// (the caller's rule: SampleStore::gaps), and where the time step changes
// persistently: the median step of the kWindow steps before a sample and of
// the kWindow steps from it differ by more than kRateRatio (the mean steps
// too, which keeps the medians from being computed at every sample). Medians
// ignore a single late sample and the 1 ms rounding of the board's time
// stamps (at 850 Hz its steps read 1 or 2 ms). The offered frequencies lie at
// least 1.7 times apart, so every change between them is found.
//
// A change is seen once kWindow samples at the new rate have arrived; the
// sample where it begins is then placed where the steps switch from one
// median to the other. A change closer than kWindow + 1 samples to the start
// of its stretch or to the end of the record is not seen (too few steps to
// tell a rate from jitter): those samples count to the stretch before.
//
// Cost: O(1) per sample, O(kWindow) more where the mean steps differ. The
// result depends only on the times and gaps pushed so far, so feeding a
// record sample by sample and feeding a copy of it later find the same
// stretches.
class StretchFinder {
public:
    static constexpr std::size_t kWindow = 16;
    static constexpr double kRateRatio = 1.3;

    // Sample number size() has time `t` (s); `after_gap` when it follows a gap.
    void push(double t, bool after_gap);
    // push for each of `times` in turn, `gaps` being the indexes into
    // `times` (ascending) of those that follow a gap. The same starts as
    // pushing them one by one, without passing each time through the ring.
    void push_all(std::span<const double> times, std::span<const std::size_t> gaps);
    void clear();

    // Index of the first sample of each stretch, ascending; {0} once a sample
    // has arrived, empty before.
    const std::vector<std::size_t>& starts() const { return starts_; }
    std::size_t size() const { return count_; }

private:
    // The newest times, at least the 2 · kWindow + 1 a look needs; a power of
    // two, so that finding one is a mask rather than a division.
    static constexpr std::size_t kKept = 64;
    static_assert(kKept >= 2 * kWindow + 1 && (kKept & (kKept - 1)) == 0);
    double time(std::size_t i) const { return recent_[i & (kKept - 1)]; }
    // Looks for a change that the newest sample completes; `time_at(i)`
    // gives sample i's time (from the ring, or from a whole record's times).
    template <class TimeAt>
    void look_for_change(const TimeAt& time_at);

    std::array<double, kKept> recent_{};  // the newest times, by index modulo kKept
    std::size_t count_ = 0;
    std::vector<std::size_t> starts_;
};

// The stretches of a record: times (s) and the ascending indexes of the
// samples that follow a gap. Each stretch's rate is estimated from its own
// times, as the window estimates the live rate (estimate_sampling_rate over
// its last up to 200 times), so a record at one rate without gaps gets
// exactly the rate the window shows; `default_fs` for a stretch of fewer
// than three samples. Empty for an empty record.
std::vector<Stretch> find_stretches(std::span<const double> time, std::span<const std::size_t> gaps,
                                    double default_fs);
// The same from the stretch starts a StretchFinder found over `time`.
std::vector<Stretch> stretches_from_starts(std::span<const double> time,
                                           std::span<const std::size_t> starts, double default_fs);

// A copy of a record's column (°C or s), in memory that is quick to fill
// however long the column is: huge pages where the system offers them.
std::vector<double> copy_column(std::span<const double> values);

// Filters each stretch of `values` on its own at its own rate
// (butter_filtfilt with its short-series rules); values outside every
// stretch are copied. `stretches` index `values` (ascending, within it).
std::vector<double> filter_stretches(std::span<const double> values, std::span<const Stretch> stretches,
                                     double cutoff_hz, int order);

// filter_stretches where the values lie: `column` holds a copy of them
// (copy_column) and is filtered in place, to the same result.
void filter_stretches_in_place(std::span<double> column, std::span<const Stretch> stretches, double cutoff_hz,
                               int order);
// The same for a record's two channels at once (columns of one length), in
// little more than the time of one.
void filter_stretches_in_place(const PerChannel<std::span<double>>& columns, std::span<const Stretch> stretches,
                               double cutoff_hz, int order);

// A record's filtered columns and the stretches they were filtered by.
struct FilteredRecord {
    std::vector<Stretch> stretches;
    PerChannel<std::vector<double>> filtered;  // °C
};

// The filtered columns an export writes: with filtering on, each channel
// filtered stretch by stretch; with it off, copies of the raw values. The
// stretches are listed either way.
FilteredRecord filter_record(std::span<const double> time, const PerChannel<std::span<const double>>& raw,
                             std::span<const std::size_t> gaps, bool filtering, double cutoff_hz, int order,
                             double default_fs);

}  // namespace halvorn::processing
