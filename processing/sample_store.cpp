#include "processing/sample_store.h"
#include "processing/sample_values.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace halvorn::processing {

namespace {

// How many history times the rate estimate looks at.
constexpr std::size_t kRateTimes = 200;

// Index of a channel as the calibration calls take it (0 or 1): anything
// but 0 is the second channel, never a slot past the array.
std::size_t channel_index(int channel) { return channel == 0 ? 0 : kChannels - 1; }

template <typename T>
std::span<const T> tail(const std::vector<T>& v, std::size_t n) {
    const std::size_t k = std::min(n, v.size());
    return std::span<const T>(v).subspan(v.size() - k, k);
}

// A position i in [lo, hi] where `before` turns false:
// (i == lo or before(times[i − 1])) and (i == hi or !before(times[i])).
// With non-decreasing times and a `before` that holds for small times, that
// is the first position where it fails; with times out of order it is still
// a crossing, because the search only ever narrows between two positions
// that satisfy those two conditions.
template <typename Before>
std::size_t crossing(std::span<const double> times, std::size_t lo, std::size_t hi, Before before) {
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (before(times[mid])) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The same crossing, looked for outwards from a guess in [lo, hi] with steps
// doubling until it is bracketed: a few probes close together when the
// guess is good, as it is for the columns of a steady sampling rate, where a
// plain binary search would touch a cold cache line per step.
template <typename Before>
std::size_t crossing_near(std::span<const double> times, std::size_t lo, std::size_t hi,
                          std::size_t guess, Before before) {
    guess = std::clamp(guess, lo, hi);
    std::size_t step = 1;
    if (guess < hi && before(times[guess])) {
        std::size_t left = guess + 1;  // before(times[left − 1]) holds
        for (;;) {
            if (hi - guess <= step) return crossing(times, left, hi, before);
            const std::size_t probe = guess + step;
            if (!before(times[probe])) return crossing(times, left, probe, before);
            left = probe + 1;
            step *= 2;
        }
    }
    std::size_t right = guess;  // right == hi or !before(times[right])
    for (;;) {
        if (guess - lo < step) return crossing(times, lo, right, before);
        const std::size_t probe = guess - step;
        if (before(times[probe])) return crossing(times, probe + 1, right, before);
        right = probe;
        step *= 2;
    }
}

// First position at or after `lo` whose time is not before t (a crossing).
std::size_t first_at_or_after(std::span<const double> times, std::size_t lo, double t) {
    return crossing(times, lo, times.size(), [t](double x) { return x < t; });
}

// First position at or after `lo` whose time is after t (a crossing).
std::size_t first_after(std::span<const double> times, std::size_t lo, double t) {
    return crossing(times, lo, times.size(), [t](double x) { return x <= t; });
}

// Appends to `breaks` the positions in `point_index` (a view's points by the
// record index of their first sample, ascending) of the points that begin
// with the sample after a gap; only gaps in (lo, hi) are looked at.
void gap_breaks(const std::vector<std::size_t>& gaps, std::size_t lo, std::size_t hi,
                std::span<const std::size_t> point_index, std::vector<std::size_t>& breaks) {
    auto g = std::upper_bound(gaps.begin(), gaps.end(), lo);
    auto p = point_index.begin();
    for (; g != gaps.end() && *g < hi; ++g) {
        p = std::lower_bound(p, point_index.end(), *g);
        if (p == point_index.end()) break;
        if (*p == *g) breaks.push_back(static_cast<std::size_t>(p - point_index.begin()));
    }
}

}  // namespace

std::size_t capacity_for_frequency(int frequency_hz) {
    if (frequency_hz <= 0) return 0;
    const auto f = static_cast<std::size_t>(frequency_hz);
    if (frequency_hz <= 20) return 10 * f;
    if (frequency_hz <= 100) return 5 * f;
    if (frequency_hz <= 500) return 2 * f;
    return f;
}

double time_span_for_frequency(int frequency_hz) {
    if (frequency_hz <= 20) return 10.0;
    if (frequency_hz <= 100) return 5.0;
    if (frequency_hz <= 500) return 2.0;
    return 1.0;
}

double estimate_sampling_rate(std::span<const double> recent_times, double default_fs) {
    if (recent_times.size() < 3) return default_fs;
    // Equal stamps (several samples in one board tick) carry no spacing and are
    // left out rather than pulling the mean towards zero.
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 1; i < recent_times.size(); ++i) {
        const double d = recent_times[i] - recent_times[i - 1];
        if (d > 0.0) {
            sum += d;
            ++count;
        }
    }
    if (count == 0) return default_fs;
    return 1.0 / (sum / static_cast<double>(count));
}

SampleStore::SampleStore(std::size_t capacity, double conversion_factor)
    : conversion_factor_(conversion_factor),
      capacity_(capacity),
      plot_time_(capacity),
      plot_temp0_(capacity),
      plot_temp1_(capacity) {}

std::size_t SampleStore::ring_index(std::size_t i) const {
    const std::size_t k = ring_start_ + i;
    return k < capacity_ ? k : k - capacity_;
}

void SampleStore::push_window(double time, const PerChannel<double>& temp) {
    if (capacity_ == 0) return;
    std::size_t slot;
    if (ring_len_ < capacity_) {
        slot = ring_index(ring_len_);
        ++ring_len_;
    } else {
        // Full: the new sample takes the oldest one's slot.
        slot = ring_start_;
        ring_start_ = (ring_start_ + 1 == capacity_) ? 0 : ring_start_ + 1;
    }
    plot_time_[slot] = time;
    for (std::size_t c = 0; c < kChannels; ++c) (*plot_temp_[c])[slot] = temp[c];
}

std::size_t SampleStore::set_calibration(int channel, Calibration calibration) {
    std::lock_guard lock(mutex_);
    calibration_[channel_index(channel)] = calibration;
    return time_data_.size();
}

SampleStore::Calibration SampleStore::calibration(int channel) const {
    std::lock_guard lock(mutex_);
    return calibration_[channel_index(channel)];
}

IngestResult SampleStore::ingest(double device_time_s, const PerChannel<double>& volts) {
    PerChannel<double> temp;
    for (std::size_t c = 0; c < kChannels; ++c) temp[c] = volts[c] * conversion_factor_;
    std::lock_guard lock(mutex_);
    bool finite = true;
    for (std::size_t c = 0; c < kChannels; ++c) {
        // Only a calibration that changes something is applied: −0 + 0 would
        // turn a reading of −0 °C into +0.
        const Calibration& cal = calibration_[c];
        if (cal.gain != 1.0 || cal.offset != 0.0) temp[c] = cal.gain * temp[c] + cal.offset;
        temp[c] = snap_to_nano(temp[c]);
        finite = finite && std::isfinite(temp[c]);
    }
    // One value that is not finite would empty or ruin every filtered value
    // of its channel, in the plots and in the export: such a sample is refused
    // before it can become the time origin or enter the history.
    const double origin = has_origin_ ? first_data_time_ : device_time_s;
    if (!finite || !std::isfinite(device_time_s - origin)) {
        return {temp, time_data_.size(), false};
    }
    if (!has_origin_) {
        first_data_time_ = device_time_s;
        has_origin_ = true;
    }
    const double rel_time = snap_to_nano(device_time_s - first_data_time_);
    append_locked(rel_time, temp);
    return {temp, time_data_.size(), true, rel_time};
}

void SampleStore::append_locked(double rel_time_s, const PerChannel<double>& temp) {
    time_data_.push_back(rel_time_s);
    for (std::size_t c = 0; c < kChannels; ++c) raw_[c]->push_back(temp[c]);
    index_locked(time_data_.size() - 1);
    for (std::size_t c = 0; c < kChannels; ++c) pyramid_[c].append(temp[c]);
    push_window(rel_time_s, temp);
}

void SampleStore::index_locked(std::size_t n) {
    const double t = time_data_[n];
    if (n > 0) {
        const double step = t - time_data_[n - 1];
        const bool jump = n > 1 && step > kGapMinStep &&
                          step > kGapFactor * (time_data_[n - 1] - time_data_[n - 2]);
        if (step < 0.0 || jump || gap_pending_) gaps_.push_back(n);
    }
    stretch_finder_.push(t, !gaps_.empty() && gaps_.back() == n);
    gap_pending_ = false;
}

void SampleStore::adopt_history_locked(HistorySnapshot&& history) {
    // The columns are taken over as they are, not copied: a recording of
    // millions of samples is held once, not twice, while it loads.
    time_data_ = std::move(history.time);
    for (std::size_t c = 0; c < kChannels; ++c) *raw_[c] = std::move(history.raw[c]);
    for (std::size_t i = 0; i < time_data_.size(); ++i) index_locked(i);
    for (std::size_t c = 0; c < kChannels; ++c) pyramid_[c].append(*raw_[c]);
    refill_window_locked();
}

void SampleStore::refill_window_locked() {
    const std::size_t m = std::min(capacity_, time_data_.size());
    const std::size_t from = time_data_.size() - m;
    std::copy_n(time_data_.begin() + static_cast<std::ptrdiff_t>(from), m, plot_time_.begin());
    for (std::size_t c = 0; c < kChannels; ++c) {
        std::copy_n(raw_[c]->begin() + static_cast<std::ptrdiff_t>(from), m, plot_temp_[c]->begin());
    }
    ring_start_ = 0;
    ring_len_ = m;
}

void SampleStore::offer_time_origin(double device_time_s) {
    std::lock_guard lock(mutex_);
    if (!has_origin_) {
        first_data_time_ = device_time_s;
        has_origin_ = true;
    }
}

void SampleStore::continue_after_gap(double device_time_s, double gap_s) {
    std::lock_guard lock(mutex_);
    const double resume_at = time_data_.empty() ? 0.0 : time_data_.back() + gap_s;
    first_data_time_ = device_time_s - resume_at;
    has_origin_ = true;
    // However short the pause, the samples after it are not joined to
    // those before.
    gap_pending_ = !time_data_.empty();
}

void SampleStore::reset_time_origin() {
    std::lock_guard lock(mutex_);
    has_origin_ = false;
    first_data_time_ = 0.0;
}

HistorySnapshot SampleStore::clear() {
    std::lock_guard lock(mutex_);
    return clear_locked();
}

void SampleStore::load(HistorySnapshot history) {
    const std::size_t n = history.time.size();
    if (std::ranges::any_of(history.raw, [n](const auto& column) { return column.size() != n; })) {
        throw std::invalid_argument("a loaded record needs columns of equal length");
    }
    std::lock_guard lock(mutex_);
    clear_locked();
    adopt_history_locked(std::move(history));
}

void SampleStore::take_record(SampleStore& staged) {
    if (&staged == this) return;
    HistorySnapshot dropped;  // freed after the locks are released
    std::scoped_lock lock(mutex_, staged.mutex_);
    dropped = clear_locked();
    time_data_.swap(staged.time_data_);
    for (std::size_t c = 0; c < kChannels; ++c) {
        raw_[c]->swap(*staged.raw_[c]);
        std::swap(pyramid_[c], staged.pyramid_[c]);
    }
    gaps_.swap(staged.gaps_);
    std::swap(stretch_finder_, staged.stretch_finder_);
    gap_pending_ = false;
    refill_window_locked();
    staged.clear_locked();
}

HistoryMark SampleStore::history_mark() const {
    std::lock_guard lock(mutex_);
    return {record_, time_data_.size()};
}

HistoryMark SampleStore::copy_history_since(std::uint64_t record, std::size_t first,
                                            std::size_t max_count, HistorySnapshot& out) const {
    out.time.clear();
    for (auto& column : out.raw) column.clear();
    std::lock_guard lock(mutex_);
    const std::size_t n = time_data_.size();
    if (record == record_ && first < n) {
        const auto from = static_cast<std::ptrdiff_t>(first);
        const auto to = static_cast<std::ptrdiff_t>(first + std::min(max_count, n - first));
        out.time.assign(time_data_.begin() + from, time_data_.begin() + to);
        for (std::size_t c = 0; c < kChannels; ++c) {
            out.raw[c].assign(raw_[c]->begin() + from, raw_[c]->begin() + to);
        }
    }
    return {record_, n};
}

HistorySnapshot SampleStore::clear_locked() {
    ++record_;
    // The dropped history goes to the caller (the memory of a long recording
    // is given back when it drops it, rather than only emptied); the fresh
    // vectors start empty whatever a moved-from vector holds.
    HistorySnapshot dropped;
    dropped.time = std::exchange(time_data_, {});
    for (std::size_t c = 0; c < kChannels; ++c) {
        dropped.raw[c] = std::exchange(*raw_[c], {});
        pyramid_[c].clear();
    }
    gaps_ = std::vector<std::size_t>();
    stretch_finder_.clear();
    gap_pending_ = false;
    ring_start_ = 0;
    ring_len_ = 0;
    return dropped;
}

void SampleStore::resize(std::size_t capacity) {
    std::vector<double> time(capacity);
    PerChannel<std::vector<double>> temp;
    for (auto& column : temp) column.resize(capacity);
    std::lock_guard lock(mutex_);
    const std::size_t m = std::min(capacity, time_data_.size());
    const std::size_t from = time_data_.size() - m;
    std::copy_n(time_data_.begin() + static_cast<std::ptrdiff_t>(from), m, time.begin());
    plot_time_.swap(time);
    for (std::size_t c = 0; c < kChannels; ++c) {
        std::copy_n(raw_[c]->begin() + static_cast<std::ptrdiff_t>(from), m, temp[c].begin());
        plot_temp_[c]->swap(temp[c]);
    }
    capacity_ = capacity;
    ring_start_ = 0;
    ring_len_ = m;
}

WindowSnapshot SampleStore::window_snapshot() const {
    WindowSnapshot snap;
    std::lock_guard lock(mutex_);
    snap.n = ring_len_;
    for (std::size_t c = 0; c < kChannels; ++c) {
        const auto last = tail(*raw_[c], ring_len_);
        snap.raw[c].assign(last.begin(), last.end());
    }
    return snap;
}

HistorySnapshot SampleStore::history_snapshot() const {
    std::lock_guard lock(mutex_);
    HistorySnapshot copy;
    copy.time = time_data_;
    for (std::size_t c = 0; c < kChannels; ++c) copy.raw[c] = *raw_[c];
    return copy;
}

WindowCopy SampleStore::window_copy() const {
    WindowCopy copy;
    std::lock_guard lock(mutex_);
    copy.time.resize(ring_len_);
    for (std::size_t i = 0; i < ring_len_; ++i) copy.time[i] = plot_time_[ring_index(i)];
    for (std::size_t c = 0; c < kChannels; ++c) {
        const std::vector<double>& ring = *plot_temp_[c];
        copy.temp[c].resize(ring_len_);
        for (std::size_t i = 0; i < ring_len_; ++i) copy.temp[c][i] = ring[ring_index(i)];
    }
    window_breaks_locked(copy.breaks);
    return copy;
}

void SampleStore::window_breaks_locked(std::vector<std::size_t>& out) const {
    out.clear();
    // The window holds the newest ring_len_ samples of the history.
    const std::size_t first = time_data_.size() - ring_len_;
    for (auto g = std::upper_bound(gaps_.begin(), gaps_.end(), first); g != gaps_.end(); ++g) {
        out.push_back(*g - first);
    }
}

bool SampleStore::refresh(const std::function<DisplayValues(const RefreshInput&)>& make_display,
                          WindowCopy& out, double default_fs) {
    std::lock_guard lock(mutex_);
    const std::size_t n = ring_len_;
    if (n == 0) return false;

    RefreshInput input{tail(time_data_, kRateTimes), {}, {}};
    for (std::size_t c = 0; c < kChannels; ++c) input.raw[c] = tail(*raw_[c], n);
    // The window's stretches, from the newest back to the one the window
    // begins in: a few at most, however long the record.
    const std::size_t size = time_data_.size();
    const std::size_t first = size - n;
    const std::vector<std::size_t>& starts = stretch_finder_.starts();
    std::size_t end = size;
    for (auto it = starts.rbegin(); it != starts.rend() && end > first; ++it) {
        const std::size_t begin = *it;
        if (begin >= end) continue;
        const std::size_t from = end - std::min(end - begin, kRateTimes);
        const double rate = estimate_sampling_rate(
            std::span<const double>(time_data_).subspan(from, end - from), default_fs);
        input.stretches.push_back({std::max(begin, first) - first, end - first, rate});
        end = begin;
    }
    // Samples before the first start (none in a store that indexes every
    // sample) count as a stretch of their own.
    if (end > first) input.stretches.push_back({0, end - first, default_fs});
    std::reverse(input.stretches.begin(), input.stretches.end());
    DisplayValues display = make_display(input);
    if (std::ranges::any_of(display.temp, [n](const auto& values) { return values.size() != n; })) {
        throw std::invalid_argument("display values do not match the plot window's length");
    }

    // Everything that can throw happens before the window is touched, so a
    // failed refresh leaves the store as it was.
    out.time.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.time[i] = plot_time_[ring_index(i)];
    for (std::size_t c = 0; c < kChannels; ++c) {
        std::vector<double>& ring = *plot_temp_[c];
        for (std::size_t i = 0; i < n; ++i) ring[ring_index(i)] = display.temp[c][i];
        out.temp[c] = std::move(display.temp[c]);
    }
    window_breaks_locked(out.breaks);
    return true;
}

std::size_t SampleStore::size() const {
    std::lock_guard lock(mutex_);
    return time_data_.size();
}

std::size_t SampleStore::window_size() const {
    std::lock_guard lock(mutex_);
    return ring_len_;
}

std::size_t SampleStore::capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

bool SampleStore::has_time_origin() const {
    std::lock_guard lock(mutex_);
    return has_origin_;
}

std::size_t SampleStore::index_at_time(double t) const {
    std::lock_guard lock(mutex_);
    return first_at_or_after(time_data_, 0, t);
}

std::optional<StoredSample> SampleStore::sample_nearest(double t) const {
    std::lock_guard lock(mutex_);
    const std::size_t n = time_data_.size();
    if (n == 0) return std::nullopt;
    std::size_t i = first_at_or_after(time_data_, 0, t);
    if (i == n || (i > 0 && t - time_data_[i - 1] <= time_data_[i] - t)) --i;
    StoredSample sample{i, time_data_[i], {}};
    for (std::size_t c = 0; c < kChannels; ++c) sample.raw[c] = (*raw_[c])[i];
    return sample;
}

TimeRange SampleStore::time_range() const {
    std::lock_guard lock(mutex_);
    if (time_data_.empty()) return {};
    return {time_data_.size(), time_data_.front(), time_data_.back()};
}

void SampleStore::envelope(double t_from, double t_to, std::size_t columns, Envelope& out) const {
    // Cleared, not released: a view passes the same lists every frame.
    out.samples = false;
    out.time.clear();
    for (std::size_t c = 0; c < kChannels; ++c) {
        out.min[c].clear();
        out.max[c].clear();
    }
    out.index.clear();
    out.breaks.clear();
    out.end = 0;

    std::lock_guard lock(mutex_);
    const std::span<const double> times(time_data_);
    const std::size_t n = times.size();
    if (n == 0 || columns == 0 || !(t_from <= t_to)) return;
    const std::size_t i0 = first_at_or_after(times, 0, t_from);
    const std::size_t i1 = first_after(times, i0, t_to);

    // A column holding only missing values (NaN, which min/max pass over)
    // has no extent: it is drawn as a break, not as ±infinity.
    const auto emit = [&out](double time, const PerChannel<MinMax>& extent, std::size_t index) {
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        out.time.push_back(time);
        for (std::size_t c = 0; c < kChannels; ++c) {
            out.min[c].push_back(extent[c].empty() ? nan : extent[c].min);
            out.max[c].push_back(extent[c].empty() ? nan : extent[c].max);
        }
        out.index.push_back(index);
    };

    if (i1 - i0 <= 2 * columns) {
        // Few enough to draw each one; with a neighbour on each side the line
        // reaches the view's edges (and crosses a view between two samples).
        out.samples = true;
        const std::size_t a = i0 > 0 ? i0 - 1 : 0;
        const std::size_t b = std::min(n, i1 + 1);
        for (std::size_t i = a; i < b; ++i) {
            PerChannel<MinMax> extent;
            for (std::size_t c = 0; c < kChannels; ++c) {
                const double v = (*raw_[c])[i];
                extent[c] = MinMax{v, v};
            }
            emit(times[i], extent, i);
        }
        out.end = b;
        gap_breaks(gaps_, a, b, out.index, out.breaks);
        return;
    }

    const double w = (t_to - t_from) / static_cast<double>(columns);
    std::size_t start = i0;
    std::size_t last_count = (i1 - i0) / columns;  // the next column's likely count
    for (std::size_t k = 0; k < columns; ++k) {
        std::size_t stop = i1;
        if (k + 1 < columns) {
            const double edge = t_from + static_cast<double>(k + 1) * w;
            stop = crossing_near(times, start, i1, start + last_count,
                                 [edge](double x) { return x < edge; });
        }
        if (stop == start) continue;
        PerChannel<MinMax> extent;
        for (std::size_t c = 0; c < kChannels; ++c) extent[c] = pyramid_[c].range(*raw_[c], start, stop);
        emit(t_from + (static_cast<double>(k) + 0.5) * w, extent, start);
        last_count = stop - start;
        start = stop;
    }
    out.end = i1;
    gap_breaks(gaps_, i0, i1, out.index, out.breaks);
}

void SampleStore::samples_between(double t_from, double t_to, std::size_t pad,
                                  SampleSpan& out) const {
    out.first = out.lead = out.count = 0;
    out.time.clear();
    for (auto& column : out.raw) column.clear();
    out.breaks.clear();

    std::lock_guard lock(mutex_);
    const std::size_t n = time_data_.size();
    if (n == 0 || !(t_from <= t_to)) return;
    const std::size_t i0 = first_at_or_after(time_data_, 0, t_from);
    const std::size_t i1 = first_after(time_data_, i0, t_to);
    const std::size_t a = i0 - std::min(pad, i0);
    const std::size_t b = i1 + std::min(pad, n - i1);
    const auto from = static_cast<std::ptrdiff_t>(a);
    const auto to = static_cast<std::ptrdiff_t>(b);
    out.first = a;
    out.lead = i0 - a;
    out.count = i1 - i0;
    out.time.assign(time_data_.begin() + from, time_data_.begin() + to);
    for (std::size_t c = 0; c < kChannels; ++c) out.raw[c].assign(raw_[c]->begin() + from, raw_[c]->begin() + to);
    for (auto g = std::upper_bound(gaps_.begin(), gaps_.end(), a); g != gaps_.end() && *g < b; ++g) {
        out.breaks.push_back(*g - a);
    }
}

std::vector<std::size_t> SampleStore::gaps() const {
    std::lock_guard lock(mutex_);
    return gaps_;
}

std::vector<Stretch> SampleStore::stretches(double default_fs) const {
    std::lock_guard lock(mutex_);
    return stretches_from_starts(time_data_, stretch_finder_.starts(), default_fs);
}

std::size_t SampleStore::pyramid_bytes() const {
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    for (const MinMaxPyramid& pyramid : pyramid_) bytes += pyramid.memory_bytes();
    return bytes;
}

}  // namespace halvorn::processing
