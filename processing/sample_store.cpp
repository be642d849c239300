#include "processing/sample_store.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace halvorn::processing {

namespace {

// How many history times the rate estimate looks at.
constexpr std::size_t kRateTimes = 200;

template <typename T>
std::span<const T> tail(const std::vector<T>& v, std::size_t n) {
    const std::size_t k = std::min(n, v.size());
    return std::span<const T>(v).subspan(v.size() - k, k);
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

void SampleStore::push_window(double time, double temp0, double temp1) {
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
    plot_temp0_[slot] = temp0;
    plot_temp1_[slot] = temp1;
}

IngestResult SampleStore::ingest(double device_time_s, double u0_volts, double u1_volts) {
    const double t0 = u0_volts * conversion_factor_;
    const double t1 = u1_volts * conversion_factor_;
    std::lock_guard lock(mutex_);
    // One value that is not finite would empty or ruin every filtered value
    // of its channel, in the plots and in the export: such a sample is refused
    // before it can become the time origin or enter the history.
    const double origin = has_origin_ ? first_data_time_ : device_time_s;
    if (!std::isfinite(t0) || !std::isfinite(t1) || !std::isfinite(device_time_s - origin)) {
        return {t0, t1, time_data_.size(), false};
    }
    if (!has_origin_) {
        first_data_time_ = device_time_s;
        has_origin_ = true;
    }
    append_locked(device_time_s - first_data_time_, t0, t1);
    return {t0, t1, time_data_.size()};
}

void SampleStore::append_locked(double rel_time_s, double temp0, double temp1) {
    time_data_.push_back(rel_time_s);
    raw0_.push_back(temp0);
    raw1_.push_back(temp1);
    push_window(rel_time_s, temp0, temp1);
}

void SampleStore::offer_time_origin(double device_time_s) {
    std::lock_guard lock(mutex_);
    if (!has_origin_) {
        first_data_time_ = device_time_s;
        has_origin_ = true;
    }
}

void SampleStore::reset_time_origin() {
    std::lock_guard lock(mutex_);
    has_origin_ = false;
    first_data_time_ = 0.0;
}

void SampleStore::clear() {
    std::lock_guard lock(mutex_);
    // Give the memory of a long recording back rather than only emptying.
    time_data_ = {};
    raw0_ = {};
    raw1_ = {};
    ring_start_ = 0;
    ring_len_ = 0;
}

void SampleStore::resize(std::size_t capacity) {
    std::vector<double> time(capacity), temp0(capacity), temp1(capacity);
    std::lock_guard lock(mutex_);
    const std::size_t m = std::min(capacity, time_data_.size());
    const std::size_t from = time_data_.size() - m;
    std::copy_n(time_data_.begin() + static_cast<std::ptrdiff_t>(from), m, time.begin());
    std::copy_n(raw0_.begin() + static_cast<std::ptrdiff_t>(from), m, temp0.begin());
    std::copy_n(raw1_.begin() + static_cast<std::ptrdiff_t>(from), m, temp1.begin());
    plot_time_.swap(time);
    plot_temp0_.swap(temp0);
    plot_temp1_.swap(temp1);
    capacity_ = capacity;
    ring_start_ = 0;
    ring_len_ = m;
}

WindowSnapshot SampleStore::window_snapshot() const {
    WindowSnapshot snap;
    std::lock_guard lock(mutex_);
    snap.n = ring_len_;
    const auto r0 = tail(raw0_, ring_len_);
    const auto r1 = tail(raw1_, ring_len_);
    snap.raw0.assign(r0.begin(), r0.end());
    snap.raw1.assign(r1.begin(), r1.end());
    return snap;
}

HistorySnapshot SampleStore::history_snapshot() const {
    std::lock_guard lock(mutex_);
    return {time_data_, raw0_, raw1_};
}

WindowCopy SampleStore::window_copy() const {
    WindowCopy copy;
    std::lock_guard lock(mutex_);
    copy.time.resize(ring_len_);
    copy.temp0.resize(ring_len_);
    copy.temp1.resize(ring_len_);
    for (std::size_t i = 0; i < ring_len_; ++i) {
        const std::size_t slot = ring_index(i);
        copy.time[i] = plot_time_[slot];
        copy.temp0[i] = plot_temp0_[slot];
        copy.temp1[i] = plot_temp1_[slot];
    }
    return copy;
}

bool SampleStore::refresh(const std::function<DisplayValues(const RefreshInput&)>& make_display,
                          WindowCopy& out) {
    std::lock_guard lock(mutex_);
    const std::size_t n = ring_len_;
    if (n == 0) return false;

    const RefreshInput input{tail(time_data_, kRateTimes), tail(raw0_, n), tail(raw1_, n)};
    DisplayValues display = make_display(input);
    if (display.temp0.size() != n || display.temp1.size() != n) {
        throw std::invalid_argument("display values do not match the plot window's length");
    }

    // Everything that can throw happens before the window is touched, so a
    // failed refresh leaves the store as it was.
    out.time.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.time[i] = plot_time_[ring_index(i)];
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t slot = ring_index(i);
        plot_temp0_[slot] = display.temp0[i];
        plot_temp1_[slot] = display.temp1[i];
    }
    out.temp0 = std::move(display.temp0);
    out.temp1 = std::move(display.temp1);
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

}  // namespace halvorn::processing
