#include "processing/span_statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace halvorn::processing {

namespace {

constexpr std::size_t kParallelFrom = 1'000'000;  // samples

// The running figures of one series over a span. Several series of one
// record (a channel raw and filtered) are summed in the same sweep over the
// rows, which reads the times once for all of them and lets their sums,
// each a chain of additions in row order, run side by side.
struct Sums {
    // Sweep 1: extremes, sums for the means, the threshold's times, and
    // the missing values (the count is the rows less those).
    std::size_t missing = 0;
    double sum_v = 0.0, sum_t = 0.0;
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    double lo_t = 0.0, hi_t = 0.0;
    double above = 0.0, below = 0.0;
    // The previous row's value, as the start of the next step.
    bool prev_finite = false, prev_up = false, prev_down = false;
    double prev = 0.0;
    // Sweep 2: sums of products about the means.
    double mean_v = 0.0, mean_t = 0.0;
    double svv = 0.0, stv = 0.0, stt = 0.0;

    // Row (t, v); `step` when it continues the run of the row before, `dt`
    // after it. The step from the previous value to v counts to the time
    // the line spends strictly above or below `threshold`, a step that
    // crosses it split where the line meets it; only between two finite
    // values, and only forwards in time.
    void add(double t, double v, bool step, double dt, double threshold) {
        if (!std::isfinite(v)) {
            ++missing;
            prev_finite = false;
            return;
        }
        if (v < lo) {
            lo = v;
            lo_t = t;
        }
        if (v > hi) {
            hi = v;
            hi_t = t;
        }
        sum_v += v;
        sum_t += t;
        const bool up = v > threshold, down = v < threshold;
        if (step && prev_finite && dt > 0.0) {
            if (prev_up && up) {
                above += dt;
            } else if (prev_down && down) {
                below += dt;
            } else if (prev != v) {
                // The line meets the threshold once, at fraction f of the step.
                const double f = (threshold - prev) / (v - prev);
                if (prev_up) above += f * dt;
                if (prev_down) below += f * dt;
                if (up) above += (1.0 - f) * dt;
                if (down) below += (1.0 - f) * dt;
            }
        }
        prev_finite = true;
        prev_up = up;
        prev_down = down;
        prev = v;
    }
    template <bool kMaybeMissing>
    void add_deviation(double t, double v) {
        if (kMaybeMissing && !std::isfinite(v)) return;
        const double dv = v - mean_v;
        const double dt = t - mean_t;
        svv += dv * dv;
        stv += dt * dv;
        stt += dt * dt;
    }
};

// The statistics of K series over rows [first, last), in two sweeps.
template <std::size_t K>
void statistics_of(std::span<const double> time, const std::array<std::span<const double>, K>& values,
                   std::span<const std::size_t> gaps, std::size_t first, std::size_t last, double threshold,
                   const std::array<ChannelStatistics*, K>& out) {
    if (first > last || last > time.size()) {
        throw std::invalid_argument("channel_statistics: rows outside the columns");
    }
    for (const auto& v : values) {
        if (last > v.size()) throw std::invalid_argument("channel_statistics: rows outside the columns");
    }
    std::array<Sums, K> sums;
    const double* t = time.data();
    std::array<const double*, K> x;
    for (std::size_t k = 0; k < K; ++k) x[k] = values[k].data();

    // Sweep 1, run by run between the gaps: every row counts, a step only
    // within a run (none across a gap).
    auto gap = std::upper_bound(gaps.begin(), gaps.end(), first);
    for (std::size_t run = first; run < last;) {
        while (gap != gaps.end() && *gap <= run) ++gap;
        const std::size_t run_end = gap != gaps.end() ? std::min<std::size_t>(*gap, last) : last;
        for (std::size_t k = 0; k < K; ++k) sums[k].add(t[run], x[k][run], false, 0.0, threshold);
        for (std::size_t i = run + 1; i < run_end; ++i) {
            const double dt = t[i] - t[i - 1];
            for (std::size_t k = 0; k < K; ++k) sums[k].add(t[i], x[k][i], true, dt, threshold);
        }
        run = run_end;
    }

    bool spread = false;
    for (std::size_t k = 0; k < K; ++k) {
        Sums& s = sums[k];
        ChannelStatistics& c = *out[k];
        c = ChannelStatistics{};
        const std::size_t n = last - first - s.missing;
        c.samples = n;
        c.time_above_s = s.above;
        c.time_below_s = s.below;
        if (n == 0) continue;
        // The first and the last finite value: the ends of the span but
        // where values are missing there.
        std::size_t from = first, to = last - 1;
        while (!std::isfinite(x[k][from])) ++from;
        while (!std::isfinite(x[k][to])) --to;
        c.duration_s = t[to] - t[from];
        c.min = s.lo;
        c.max = s.hi;
        c.min_time = s.lo_t;
        c.max_time = s.hi_t;
        c.peak_to_peak = s.hi - s.lo;
        s.mean_v = s.sum_v / double(n);
        s.mean_t = s.sum_t / double(n);
        c.mean = s.mean_v;
        spread = spread || n >= 2;
    }
    if (!spread) return;

    // Sweep 2: sums of products about the means, which keeps the spread and
    // the slope exact where the values sit far from zero (25 °C ± 0.01) and
    // the times far from the record's start.
    // Without a missing value (the usual case) the sweep need not look for
    // one.
    const bool complete = std::all_of(sums.begin(), sums.end(), [](const Sums& s) { return s.missing == 0; });
    const auto sweep = [&]<bool kMaybeMissing>() {
        for (std::size_t i = first; i < last; ++i) {
            for (std::size_t k = 0; k < K; ++k) sums[k].template add_deviation<kMaybeMissing>(t[i], x[k][i]);
        }
    };
    if (complete) {
        sweep.template operator()<false>();
    } else {
        sweep.template operator()<true>();
    }
    for (std::size_t k = 0; k < K; ++k) {
        const Sums& s = sums[k];
        ChannelStatistics& c = *out[k];
        if (c.samples < 2) continue;
        c.stddev = std::sqrt(s.svv / double(c.samples - 1));
        if (s.stt > 0.0) c.slope_per_min = 60.0 * s.stv / s.stt;
    }
}

}  // namespace

ChannelStatistics channel_statistics(std::span<const double> time, std::span<const double> values,
                                     std::span<const std::size_t> gaps, std::size_t first, std::size_t last,
                                     double threshold) {
    ChannelStatistics s;
    statistics_of<1>(time, {values}, gaps, first, last, threshold, {&s});
    return s;
}

StatisticsRecord make_statistics_record(std::vector<double> time, PerChannel<std::vector<double>> raw,
                                        std::vector<std::size_t> gaps, bool filtering, double cutoff_hz, int order,
                                        double default_fs) {
    if (std::ranges::any_of(raw, [&](const auto& column) { return column.size() != time.size(); })) {
        throw std::invalid_argument("make_statistics_record: columns of different lengths");
    }
    StatisticsRecord r;
    // filter_record's result, the two channels side by side: they are
    // independent, and a long record's filtering is most of what the panel
    // waits for. Copying the columns into fresh memory does not need the
    // stretches, so the second thread makes both copies while the first
    // looks for them.
    auto copies = std::async(std::launch::async, [&] {
        for (std::size_t c = 0; c < kChannels; ++c) r.filtered.filtered[c] = copy_column(raw[c]);
    });
    r.filtered.stretches = find_stretches(time, gaps, default_fs);
    copies.get();
    if (filtering) {
        // Every channel after the first on a thread of its own.
        const auto filter_channel = [&](std::size_t c) {
            filter_stretches_in_place(r.filtered.filtered[c], r.filtered.stretches, cutoff_hz, order);
        };
        std::vector<std::future<void>> others;
        for (std::size_t c = 1; c < kChannels; ++c) others.push_back(std::async(std::launch::async, filter_channel, c));
        filter_channel(0);
        for (auto& other : others) other.get();
    }
    r.time = std::move(time);
    r.raw = std::move(raw);
    r.gaps = std::move(gaps);
    return r;
}

std::pair<std::size_t, std::size_t> rows_between(std::span<const double> time, double from, double to) {
    const auto begin = std::lower_bound(time.begin(), time.end(), from);
    const auto end = to < from ? begin : std::upper_bound(begin, time.end(), to);
    return {std::size_t(begin - time.begin()), std::size_t(end - time.begin())};
}

SpanStatistics span_statistics(const StatisticsRecord& record, double from_s, double to_s, double threshold) {
    SpanStatistics out;
    out.from_s = from_s;
    out.to_s = to_s;
    out.threshold = threshold;
    std::tie(out.first, out.last) = rows_between(record.time, from_s, to_s);
    // A channel raw and filtered in one sweep over the rows.
    const auto channel = [&](std::size_t c) {
        statistics_of<2>(record.time, {record.raw[c], record.filtered.filtered[c]}, record.gaps, out.first,
                         out.last, threshold, {&out.raw[c], &out.filtered[c]});
    };
    // A long span's channels after the first on threads of their own; a
    // short one is done sooner than a thread starts.
    std::vector<std::future<void>> others;
    for (std::size_t c = 1; c < kChannels; ++c) {
        if (out.last - out.first >= kParallelFrom) {
            others.push_back(std::async(std::launch::async, channel, c));
        } else {
            channel(c);
        }
    }
    channel(0);
    for (auto& other : others) other.get();
    return out;
}

}  // namespace halvorn::processing
