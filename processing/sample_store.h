#pragma once
// The in-memory record of samples: the unbounded history, the bounded plot
// window of the newest samples, and the time origin. One mutex guards all of
// it, so every reader sees the six series at equal lengths.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "processing/minmax_pyramid.h"
#include "processing/per_channel.h"
#include "processing/stretches.h"

namespace halvorn::processing {

// What one ingest produced: temperatures in °C and the new number of samples.
// `stored` is false when the sample was refused because its temperatures or
// its relative time are not finite: the store is then unchanged and `count`
// is its number of samples as it stands.
struct IngestResult {
    PerChannel<double> temp{};  // °C, per channel
    std::size_t count = 0;
    bool stored = true;
    double time = 0.0;  // the stored sample's relative time (s)
};

// The plot window's length N with the last N raw values of each channel (°C).
struct WindowSnapshot {
    std::size_t n = 0;
    PerChannel<std::vector<double>> raw;
};

// The whole history: relative times (s) and raw temperatures (°C).
struct HistorySnapshot {
    std::vector<double> time;
    PerChannel<std::vector<double>> raw;

    // Appends the samples of `piece` (a copy of the history's next samples,
    // copy_history_since) after the ones held.
    void append(const HistorySnapshot& piece) {
        time.insert(time.end(), piece.time.begin(), piece.time.end());
        for (std::size_t c = 0; c < kChannels; ++c) {
            raw[c].insert(raw[c].end(), piece.raw[c].begin(), piece.raw[c].end());
        }
    }
    void reserve(std::size_t samples) {
        time.reserve(samples);
        for (auto& column : raw) column.reserve(samples);
    }
};

// Where the history stands, for a follower that copies it in pieces (the
// recording journal): `record` names the record the store holds and changes
// at every clear and load, `size` is its number of samples. Between two
// marks with the same record the history only grew, so samples already
// copied are still there, unchanged, at the same indexes.
struct HistoryMark {
    std::uint64_t record = 0;
    std::size_t size = 0;
};

// What the refresh sees while it holds the lock.
struct RefreshInput {
    std::span<const double> recent_times;  // last min(count, 200) history times, s
    PerChannel<std::span<const double>> raw;  // last N raw values per channel, °C
    // The record's stretches (SampleStore::stretches) as far as they lie in
    // the window, indexing `raw` (begin 0 … end N, ascending, covering it
    // all), each with its own rate: the window is filtered stretch by
    // stretch as the record is, never across a gap or a rate change.
    std::vector<Stretch> stretches;
};

// The display values the refresh computed for the window (same length as the inputs).
struct DisplayValues {
    PerChannel<std::vector<double>> temp;
};

// What the refresh copies out to draw without the lock.
struct WindowCopy {
    std::vector<double> time;
    PerChannel<std::vector<double>> temp;
    // Positions in the lists that follow a gap in the record (see
    // SampleStore::gaps): the line must not join them to the sample before.
    std::vector<std::size_t> breaks;
};

// The whole record's extent: number of samples and the relative times (s) of
// the first and the last one (both 0 when empty).
struct TimeRange {
    std::size_t count = 0;
    double first = 0.0;
    double last = 0.0;
};

// What a view draws for a time span, one point per entry of the lists.
// Envelope form (samples == false): one point per pixel column that holds at
// least one sample (empty columns are left out); `time` is the column's middle
// and min/max are those of the raw samples under the column, per channel.
// Sample form (samples == true): the samples themselves (min == max == the
// raw value), plus the one sample on each side of the span where there is
// one, so that the line runs on to the edges of the view.
struct Envelope {
    bool samples = false;
    std::vector<double> time;                    // s
    PerChannel<std::vector<double>> min, max;  // °C
    // Record index of each point's first sample; the point covers the samples
    // up to the next point's index (the last point: up to `end`).
    std::vector<std::size_t> index;
    std::size_t end = 0;
    // Positions in the lists of the points that follow a gap in the record
    // (see SampleStore::gaps): the line must not join them to the point before.
    std::vector<std::size_t> breaks;
};

// Raw samples of a span with up to `pad` samples on each side.
struct SampleSpan {
    std::size_t first = 0;  // record index of time[0]
    std::size_t lead = 0;   // padding samples before the span (fewer than pad at the record's start)
    std::size_t count = 0;  // samples in the span itself: time[lead, lead + count)
    std::vector<double> time;              // s
    PerChannel<std::vector<double>> raw;   // °C
    std::vector<std::size_t> breaks;       // positions in the lists that follow a gap
};

// One stored sample: its record index, relative time (s) and raw values (°C).
struct StoredSample {
    std::size_t index = 0;
    double time = 0.0;
    PerChannel<double> raw{};
};

// Plot window capacity (samples) and time span (s) for a target frequency (Hz):
// f ≤ 20 → 10·f, 10 s; f ≤ 100 → 5·f, 5 s; f ≤ 500 → 2·f, 2 s; above → f, 1 s.
// A frequency of 0 or less gives capacity 0.
std::size_t capacity_for_frequency(int frequency_hz);
double time_span_for_frequency(int frequency_hz);

// Sampling rate (Hz) from recent relative times (s): with at least three times,
// 1 / the mean of the positive differences between neighbours; `default_fs`
// when there are fewer than three times or no positive difference.
double estimate_sampling_rate(std::span<const double> recent_times, double default_fs);

class SampleStore {
public:
    explicit SampleStore(std::size_t capacity = 200, double conversion_factor = 13.33);

    // Converts readings (V) to °C, sets the time origin if unset, appends the
    // sample to the history and the window; relative time = device time − origin
    // (negative for a stamp before the origin). Each channel's calibration
    // (set_calibration) is applied after the conversion.
    IngestResult ingest(double device_time_s, const PerChannel<double>& volts);
    // A channel's calibration: gain · (V · conversion factor) + offset (°C),
    // for the samples ingested from now on (the stored ones stay as they
    // are). Gain 1 and offset 0 leave the conversion untouched, bit for bit.
    // Returns the number of samples stored before it: the index of the
    // first sample it applies to.
    struct Calibration {
        double gain = 1.0;
        double offset = 0.0;  // °C
        bool operator==(const Calibration&) const = default;
    };
    std::size_t set_calibration(int channel, Calibration calibration);
    Calibration calibration(int channel) const;
    // Sets the time origin to `device_time_s` if it is unset.
    void offer_time_origin(double device_time_s);
    void reset_time_origin();
    // Moves the time origin so that a sample stamped `device_time_s` on a
    // board whose clock restarted lands `gap_s` after the newest sample of
    // the history: the record goes on with the real pause, and that sample
    // is marked as following a gap (see gaps()). With an empty history the
    // origin is simply set to `device_time_s`.
    void continue_after_gap(double device_time_s, double gap_s);

    // Empties the history and the window; keeps origin and capacity. Starts a
    // new record (see HistoryMark) and hands the dropped history to the
    // caller, all in one step, so a follower can still take the samples it
    // had not copied yet; the memory is freed when the caller drops it.
    HistorySnapshot clear();
    // Replaces the store's content by `history` (a record read back from
    // disk) in one step: clears as above, then appends every sample as an
    // ingest would, so the plot window ends up holding the newest samples.
    // A temperature may be NaN: a reading the recording lacks, which the
    // lookups' min/max pass over and the filter leaves out.
    // Keeps origin and capacity. Columns of different lengths are refused
    // with std::invalid_argument, leaving the store as it was.
    // The columns are taken over (moved in, not copied): pass an rvalue to
    // hold a long record once. O(n) under the lock.
    void load(HistorySnapshot history);
    // Replaces the store's content by the record of `staged` (loaded there,
    // on any thread, while this store went on as it was) in one short step:
    // clears as above and takes the history with its gaps, stretches and
    // min/max summaries without copying them, then refills the plot window
    // at this store's capacity. Keeps origin and capacity; `staged` is left
    // empty. O(window) under the locks.
    void take_record(SampleStore& staged);
    // Rebuilds the window at `capacity`, refilled from the newest history
    // samples (their raw temperatures become the display values).
    void resize(std::size_t capacity);

    // Copies, each taken in one step: the window's length N with the last N
    // raw values per channel; the whole history.
    WindowSnapshot window_snapshot() const;
    HistorySnapshot history_snapshot() const;
    // The current record and its number of samples.
    HistoryMark history_mark() const;
    // For followers: replaces the content of `out` (keeping its capacity) by
    // samples first … first + max_count − 1 of the history, as far as they
    // exist, if `record` is still the store's record; else leaves it empty.
    // Returns the mark at the moment of the copy. Copying under the lock
    // costs about 1 ns per sample: keep max_count to some thousands.
    HistoryMark copy_history_since(std::uint64_t record, std::size_t first, std::size_t max_count,
                                   HistorySnapshot& out) const;
    // Copy of the window as it stands: times and display values, oldest first.
    WindowCopy window_copy() const;

    // The refresh's locked steps: if the window is empty returns false and
    // does nothing. Otherwise calls `make_display` under the lock with the
    // recent times and the last N raw values, stores what it returns as the
    // window's display values, copies the window into `out` and returns true.
    // The spans in the input are valid only during the call. `make_display`
    // must return N values per channel, else std::invalid_argument is thrown.
    // If anything throws, the lock is released and the store is unchanged.
    // `make_display` must not call back into the store. A stretch of fewer
    // than three samples gets the rate `default_fs` (Hz), as in stretches().
    bool refresh(const std::function<DisplayValues(const RefreshInput&)>& make_display,
                 WindowCopy& out, double default_fs = 20.0);

    // Lookups for drawing any part of the record (each one step under the lock).
    //
    // Times: relative times are non-decreasing in normal use, and the lookups
    // binary-search them. Where the record steps back in time (a board whose
    // clock restarted without the origin moving), a lookup still returns a
    // position where the times cross `t` (time[i − 1] < t ≤ time[i]), but
    // which of several crossings is unspecified; a step back is also a gap.
    //
    // Index of the first sample at or after `t` (s); size() if none.
    std::size_t index_at_time(double t) const;
    // The sample nearest to `t` (the earlier one on a tie); none when empty.
    std::optional<StoredSample> sample_nearest(double t) const;
    TimeRange time_range() const;
    // The samples with t_from ≤ time ≤ t_to, drawn over `columns` pixel
    // columns of equal width: the envelope form when the span holds more
    // than 2·columns samples, else the sample form. Column k takes the
    // samples at or after t_from + k·w and before t_from + (k + 1)·w, with
    // w = (t_to − t_from) / columns, the last column up to t_to inclusive.
    // Times are finite; `out` is empty when the record is, when columns is 0
    // or when t_to < t_from.
    // Cost: O(columns · log n) with the pyramid, whatever the span's length.
    void envelope(double t_from, double t_to, std::size_t columns, Envelope& out) const;
    // The samples with t_from ≤ time ≤ t_to, with up to `pad` samples on each
    // side (for filtering the span with edge padding). Copies them all: meant
    // for spans a view draws sample by sample.
    void samples_between(double t_from, double t_to, std::size_t pad, SampleSpan& out) const;
    // Indexes i of the samples after a gap: the time steps from sample i − 1
    // to i by more than kGapMinStep and by more than kGapFactor times the step
    // before it (from i − 2 to i − 1), or goes back. That marks a resume after
    // an unplug (the time goes on with the real gap) and keeps steady slow
    // rates (1 Hz: steps of 1 s) and rate changes from looking like gaps;
    // a short gap at a slow rate (under kGapFactor steps) is not marked.
    // Ascending; recorded as samples arrive.
    std::vector<std::size_t> gaps() const;
    static constexpr double kGapMinStep = 1.0;  // s
    static constexpr double kGapFactor = 5.0;
    // The record's stretches of one rate between gaps (see StretchFinder),
    // found as samples arrive; each rate as find_stretches gives it, with
    // `default_fs` for a stretch of fewer than three samples. O(stretches).
    std::vector<Stretch> stretches(double default_fs) const;
    // Bytes the min/max pyramids of both channels hold.
    std::size_t pyramid_bytes() const;

    std::size_t size() const;
    std::size_t window_size() const;
    std::size_t capacity() const;
    bool has_time_origin() const;
    double conversion_factor() const { return conversion_factor_; }

private:
    // Appends one sample (relative time s, °C) to the history and the window.
    // Every way a sample enters the store goes through here; the caller holds
    // the lock.
    void append_locked(double rel_time_s, const PerChannel<double>& temp);
    // Finds whether history sample n (already in the columns) follows a gap
    // and where stretches begin; samples are indexed in order.
    void index_locked(std::size_t n);
    // Takes `history` as the store's columns (the store just cleared) and
    // indexes and summarises it.
    void adopt_history_locked(HistorySnapshot&& history);
    // Fills the plot window with the newest history samples.
    void refill_window_locked();
    // Empties history and window and starts a new record; the caller holds
    // the lock. Returns the dropped history.
    HistorySnapshot clear_locked();
    // Appends one sample to the window rings, dropping the oldest when full.
    void push_window(double time, const PerChannel<double>& temp);
    // Positions in the window (oldest first) of the samples after a gap;
    // the caller holds the lock.
    void window_breaks_locked(std::vector<std::size_t>& out) const;
    // Index into the rings of the i-th oldest window element.
    std::size_t ring_index(std::size_t i) const;

    const double conversion_factor_;
    // Read and written under mutex_.
    PerChannel<Calibration> calibration_{};

    // Guards the history, the window (rings, start, length, capacity) and the
    // time origin: every public operation is one step under it.
    mutable std::mutex mutex_;

    // History: element i of each belongs to the same sample. raw0_ and raw1_
    // keep the names the record's description gives the two temperature
    // series (channel 1 and channel 2); the store reaches them by channel
    // through raw_, as everything else does.
    std::vector<double> time_data_, raw0_, raw1_;
    const PerChannel<std::vector<double>*> raw_{&raw0_, &raw1_};
    // Number of the record the history belongs to (see HistoryMark).
    std::uint64_t record_ = 0;
    // Summaries of each channel's series for drawing, always as long as it is.
    PerChannel<MinMaxPyramid> pyramid_;
    // Ascending indexes of the samples after a gap (see gaps()).
    std::vector<std::size_t> gaps_;
    // Where the stretches of one rate begin (see stretches()).
    StretchFinder stretch_finder_;

    // Plot window: three rings of `capacity_` slots holding the newest
    // `ring_len_` samples, the oldest at `ring_start_`. Its times are always
    // the history's last times; its temperatures are the display values
    // (plot_temp0_ and plot_temp1_ by their described names, reached by
    // channel through plot_temp_).
    std::size_t capacity_;
    std::vector<double> plot_time_, plot_temp0_, plot_temp1_;
    const PerChannel<std::vector<double>*> plot_temp_{&plot_temp0_, &plot_temp1_};
    std::size_t ring_start_ = 0;
    std::size_t ring_len_ = 0;

    // Time origin on the board's time base (s), meaningful while has_origin_.
    bool has_origin_ = false;
    // The next sample follows a pause the link reported (continue_after_gap).
    bool gap_pending_ = false;
    double first_data_time_ = 0.0;
};

}  // namespace halvorn::processing
