#include "processing/stretches.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "processing/butterworth.h"
#include "processing/sample_store.h"

namespace halvorn::processing {

namespace {

// How many of a stretch's last times its rate is estimated from: as many as
// the live rate label uses, so the two agree for a record at one rate.
constexpr std::size_t kRateTimes = 200;

bool differ(double a, double b, double ratio) {
    const double lo = std::min(a, b);
    const double hi = std::max(a, b);
    return lo > 0.0 && hi > ratio * lo;
}

}  // namespace

void StretchFinder::clear() {
    count_ = 0;
    starts_.clear();
}

void StretchFinder::push(double t, bool after_gap) {
    recent_[count_ & (kKept - 1)] = t;
    if (count_ == 0 || after_gap) starts_.push_back(count_);
    ++count_;
    look_for_change([this](std::size_t i) { return time(i); });
}

void StretchFinder::push_all(std::span<const double> times, std::span<const std::size_t> gaps) {
    const std::size_t base = count_;
    const double* t = times.data();
    const auto time_at = [t, base](std::size_t i) { return t[i - base]; };
    // Samples before the batch are read from the ring; the check looks back
    // at most 2 · kWindow + 1 samples, so the batch's first ones go through
    // push.
    const std::size_t lead = std::min(times.size(), 2 * kWindow + 1);
    auto gap = gaps.begin();
    const auto follows_gap = [&](std::size_t i) {
        while (gap != gaps.end() && *gap < i) ++gap;
        return gap != gaps.end() && *gap == i;
    };
    for (std::size_t i = 0; i < lead; ++i) push(times[i], follows_gap(i));
    for (std::size_t i = lead; i < times.size(); ++i) {
        if (follows_gap(i)) starts_.push_back(count_);
        ++count_;
        look_for_change(time_at);
    }
    // The ring holds the newest times, for the pushes that follow.
    for (std::size_t i = times.size() - std::min(times.size(), kKept); i < times.size(); ++i) {
        recent_[(base + i) & (kKept - 1)] = times[i];
    }
}

template <class TimeAt>
void StretchFinder::look_for_change(const TimeAt& time_at) {
    // Step i runs from sample i − 1 to sample i. The candidate is the sample
    // c with kWindow steps before it and kWindow from it, all within the
    // newest stretch (so none of them crosses a gap or an earlier change).
    if (count_ < kWindow) return;
    const std::size_t c = count_ - kWindow;
    if (c < starts_.back() + kWindow + 1) return;

    // Mean steps first: the sums of the two windows' steps are differences
    // of two times.
    const double before = time_at(c - 1) - time_at(c - 1 - kWindow);
    const double after = time_at(count_ - 1) - time_at(c - 1);
    if (!differ(before, after, kRateRatio)) return;

    const auto step = [&](std::size_t i) { return time_at(i) - time_at(i - 1); };
    std::array<double, kWindow> steps_before{};
    std::array<double, kWindow> steps_after{};
    for (std::size_t k = 0; k < kWindow; ++k) {
        steps_before[k] = step(c - kWindow + k);
        steps_after[k] = step(c + k);
    }
    const auto median = [](std::array<double, kWindow> s) {
        std::nth_element(s.begin(), s.begin() + kWindow / 2, s.end());
        return s[kWindow / 2];
    };
    const double old_step = median(steps_before);
    const double new_step = median(steps_after);
    if (!differ(old_step, new_step, kRateRatio)) return;

    // The change begins where the steps switch from the old median to the
    // new: the split that leaves the fewest steps on the wrong side (the
    // first such split where several do equally well).
    const auto looks_new = [&](double d) {
        if (!(d > 0.0)) return new_step < old_step;
        return std::fabs(std::log(d / new_step)) < std::fabs(std::log(d / old_step));
    };
    const std::size_t lo = c - kWindow;
    const std::size_t hi = c + kWindow;  // steps [lo, hi) are known
    std::size_t wrong = 0;               // for the split at lo: steps that look old
    for (std::size_t j = lo; j < hi; ++j) wrong += looks_new(step(j)) ? 0 : 1;
    std::size_t best = lo;
    std::size_t best_wrong = wrong;
    for (std::size_t s = lo + 1; s <= hi; ++s) {
        // Moving the split past step s − 1 puts it on the old side.
        if (looks_new(step(s - 1))) {
            ++wrong;
        } else {
            --wrong;
        }
        if (wrong < best_wrong) {
            best_wrong = wrong;
            best = s;
        }
    }
    starts_.push_back(best);
}

std::vector<Stretch> stretches_from_starts(std::span<const double> time,
                                           std::span<const std::size_t> starts, double default_fs) {
    std::vector<Stretch> out;
    out.reserve(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t begin = starts[k];
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : time.size();
        if (begin >= end || end > time.size()) continue;
        const std::size_t from = end - std::min(end - begin, kRateTimes);
        out.push_back({begin, end, estimate_sampling_rate(time.subspan(from, end - from), default_fs)});
    }
    return out;
}

std::vector<Stretch> find_stretches(std::span<const double> time, std::span<const std::size_t> gaps,
                                    double default_fs) {
    StretchFinder finder;
    finder.push_all(time, gaps);
    return stretches_from_starts(time, finder.starts(), default_fs);
}

std::vector<double> copy_column(std::span<const double> values) {
    std::vector<double> out;
    out.reserve(values.size());
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The first write to each 4 KiB page of fresh memory costs the kernel a
    // fault; a column of 10,000,000 values takes 20,000 of them, longer than
    // filtering it. Huge pages over the column's interior make that some
    // forty. Advice only: where transparent huge pages are off or none is
    // free, the column simply gets ordinary pages.
    constexpr std::size_t kHugePage = std::size_t(2) << 20;
    const std::size_t bytes = values.size() * sizeof(double);
    if (bytes >= 4 * kHugePage) {
        const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
        const std::uintptr_t first = (begin + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
        const std::uintptr_t last = (begin + bytes) & ~std::uintptr_t(kHugePage - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    out.assign(values.begin(), values.end());
    return out;
}

namespace {

// The stretches worth filtering (min_filter_length or more values, within
// `size`), each by `filter(begin, length, rate)`.
template <class Filter>
void each_filtered_stretch(std::size_t size, std::span<const Stretch> stretches, int order, const Filter& filter) {
    for (const Stretch& s : stretches) {
        if (s.end > size || s.begin >= s.end) continue;
        if (s.end - s.begin < min_filter_length(order)) continue;
        filter(s.begin, s.end - s.begin, s.rate_hz);
    }
}

}  // namespace

void filter_stretches_in_place(std::span<double> column, std::span<const Stretch> stretches, double cutoff_hz,
                               int order) {
    each_filtered_stretch(column.size(), stretches, order, [&](std::size_t begin, std::size_t length, double rate) {
        butter_filtfilt_in_place(column.subspan(begin, length), cutoff_hz, rate, order);
    });
}

void filter_stretches_in_place(const PerChannel<std::span<double>>& columns, std::span<const Stretch> stretches,
                               double cutoff_hz, int order) {
    const std::span<double> first = columns.front();
    if (std::ranges::any_of(columns, [&](std::span<double> c) { return c.size() != first.size(); })) {
        for (const std::span<double> column : columns) filter_stretches_in_place(column, stretches, cutoff_hz, order);
        return;
    }
    // The filter's paired pass runs the two channels side by side.
    static_assert(kChannels == 2, "the paired filter pass takes exactly two columns");
    each_filtered_stretch(first.size(), stretches, order, [&](std::size_t begin, std::size_t length, double rate) {
        butter_filtfilt_in_place(columns[0].subspan(begin, length), columns[1].subspan(begin, length), cutoff_hz,
                                 rate, order);
    });
}

std::vector<double> filter_stretches(std::span<const double> values, std::span<const Stretch> stretches,
                                     double cutoff_hz, int order) {
    std::vector<double> out = copy_column(values);
    filter_stretches_in_place(out, stretches, cutoff_hz, order);
    return out;
}

FilteredRecord filter_record(std::span<const double> time, const PerChannel<std::span<const double>>& raw,
                             std::span<const std::size_t> gaps, bool filtering, double cutoff_hz, int order,
                             double default_fs) {
    FilteredRecord out;
    out.stretches = find_stretches(time, gaps, default_fs);
    for (std::size_t c = 0; c < kChannels; ++c) out.filtered[c] = copy_column(raw[c]);
    if (filtering) {
        filter_stretches_in_place(mutable_column_views(out.filtered), out.stretches, cutoff_hz, order);
    }
    return out;
}

}  // namespace halvorn::processing
