#include "processing/span_statistics.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace halvorn::processing {

namespace {

constexpr std::size_t kParallelFrom = 1'000'000;  // samples

// Time of the step from (t0, a) to (t1, b) the line spends above and below
// `threshold`: a step that crosses it is split where the line meets it.
void add_step(double t0, double a, double t1, double b, double threshold, double& above, double& below) {
    const double dt = t1 - t0;
    if (!(dt > 0.0)) return;
    const bool a_up = a > threshold, b_up = b > threshold;
    const bool a_down = a < threshold, b_down = b < threshold;
    if (a_up && b_up) {
        above += dt;
    } else if (a_down && b_down) {
        below += dt;
    } else if (a != b) {
        // The line meets the threshold once, at fraction f of the step.
        const double f = (threshold - a) / (b - a);
        if (a_up) above += f * dt;
        if (a_down) below += f * dt;
        if (b_up) above += (1.0 - f) * dt;
        if (b_down) below += (1.0 - f) * dt;
    }
}

}  // namespace

ChannelStatistics channel_statistics(std::span<const double> time, std::span<const double> values,
                                     std::span<const std::size_t> gaps, std::size_t first, std::size_t last,
                                     double threshold) {
    if (first > last || last > time.size() || last > values.size()) {
        throw std::invalid_argument("channel_statistics: rows outside the columns");
    }
    ChannelStatistics s;
    // Pass 1: count, extremes and sums for the means.
    std::size_t n = 0;
    double sum_v = 0.0, sum_t = 0.0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, lo_t = 0.0, hi_t = 0.0;
    double first_t = 0.0, last_t = 0.0;
    for (std::size_t i = first; i < last; ++i) {
        const double v = values[i];
        if (!std::isfinite(v)) continue;
        const double t = time[i];
        if (n == 0) first_t = t;
        last_t = t;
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
        ++n;
    }
    // The threshold's times, run by run between the gaps (no step across one).
    double above = 0.0, below = 0.0;
    auto gap = std::upper_bound(gaps.begin(), gaps.end(), first);
    for (std::size_t run = first; run < last;) {
        while (gap != gaps.end() && *gap <= run) ++gap;
        const std::size_t run_end = gap != gaps.end() ? std::min<std::size_t>(*gap, last) : last;
        for (std::size_t i = run + 1; i < run_end; ++i) {
            const double a = values[i - 1], b = values[i];
            // Both finite, or the step counts to neither.
            if (std::isfinite(a) && std::isfinite(b)) add_step(time[i - 1], a, time[i], b, threshold, above, below);
        }
        run = run_end;
    }
    s.samples = n;
    s.time_above_s = above;
    s.time_below_s = below;
    if (n == 0) return s;
    s.duration_s = last_t - first_t;
    s.min = lo;
    s.max = hi;
    s.min_time = lo_t;
    s.max_time = hi_t;
    s.peak_to_peak = hi - lo;
    const double mean_v = sum_v / double(n);
    const double mean_t = sum_t / double(n);
    s.mean = mean_v;
    if (n < 2) return s;

    // Pass 2: sums of products about the means, which keeps the spread and
    // the slope exact where the values sit far from zero (25 °C ± 0.01) and
    // the times far from the record's start.
    double svv = 0.0, stv = 0.0, stt = 0.0;
    for (std::size_t i = first; i < last; ++i) {
        const double v = values[i];
        if (!std::isfinite(v)) continue;
        const double dv = v - mean_v;
        const double dt = time[i] - mean_t;
        svv += dv * dv;
        stv += dt * dv;
        stt += dt * dt;
    }
    s.stddev = std::sqrt(svv / double(n - 1));
    if (stt > 0.0) s.slope_per_min = 60.0 * stv / stt;
    return s;
}

StatisticsRecord make_statistics_record(std::vector<double> time, std::vector<double> raw0,
                                        std::vector<double> raw1, std::vector<std::size_t> gaps, bool filtering,
                                        double cutoff_hz, int order, double default_fs) {
    if (raw0.size() != time.size() || raw1.size() != time.size()) {
        throw std::invalid_argument("make_statistics_record: columns of different lengths");
    }
    StatisticsRecord r;
    // filter_record's result, with the second channel filtered on a thread
    // of its own: the two are independent, and a long record's filtering is
    // most of what the panel waits for.
    r.filtered.stretches = find_stretches(time, gaps, default_fs);
    if (filtering) {
        auto second = std::async(std::launch::async, [&] {
            return filter_stretches(raw1, r.filtered.stretches, cutoff_hz, order);
        });
        r.filtered.filtered0 = filter_stretches(raw0, r.filtered.stretches, cutoff_hz, order);
        r.filtered.filtered1 = second.get();
    } else {
        r.filtered.filtered0 = raw0;
        r.filtered.filtered1 = raw1;
    }
    r.time = std::move(time);
    r.raw0 = std::move(raw0);
    r.raw1 = std::move(raw1);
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
    const std::span<const double> columns[4] = {record.raw0, record.raw1, record.filtered.filtered0,
                                                record.filtered.filtered1};
    const auto channel = [&](int c) {
        out.raw[c] = channel_statistics(record.time, columns[c], record.gaps, out.first, out.last, threshold);
        out.filtered[c] =
            channel_statistics(record.time, columns[2 + c], record.gaps, out.first, out.last, threshold);
    };
    // A long span's second channel on a thread of its own; a short one is
    // done sooner than a thread starts.
    if (out.last - out.first >= kParallelFrom) {
        auto second = std::async(std::launch::async, channel, 1);
        channel(0);
        second.get();
    } else {
        channel(0);
        channel(1);
    }
    return out;
}

}  // namespace halvorn::processing
