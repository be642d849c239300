// The sample store's lookups for drawing any part of the record: envelopes,
// spans with padding, the sample under the cursor, and gaps.
#include "processing/sample_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace halvorn::processing {
namespace {

// A store fed with device times `times` (the first is the origin) and noisy
// readings with spikes; conversion factor 1, so readings are the values.
class ViewRecord {
public:
    // Both random draws come from one seeded generator, so a given seed and list of times gives
    // the same record on each run with the same library.
    explicit ViewRecord(std::vector<double> device_times, unsigned seed = 1) : store_(100, 1.0) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0.0, 1.0);
        for (std::size_t i = 0; i < device_times.size(); ++i) {
            // The spike hits samples 0, 613, 1226 and so on, up on the first channel and down on
            // the second. At 30 against noise of deviation 1 it is a lone extreme, which an
            // envelope that skipped samples would lose.
            const double spike = i % 613 == 0 ? 30.0 : 0.0;
            store_.ingest(device_times[i], {24.0 + noise(rng) + spike, 25.0 + noise(rng) - spike});
        }
        // The copy is taken once, after the last ingest. Samples added later through the non-const
        // store() do not reach history() or size(), so comparisons against them would use the old
        // record.
        history_ = store_.history_snapshot();
    }

    const SampleStore& store() const { return store_; }
    SampleStore& store() { return store_; }
    const HistorySnapshot& history() const { return history_; }
    std::size_t size() const { return history_.time.size(); }

    // Brute-force bounds of the span t_from ≤ time ≤ t_to (non-decreasing times).
    std::size_t first_at_or_after(double t) const {
        // A plain linear scan, so the expected index does not depend on the store's own search. It
        // gives size() when every sample is earlier than t.
        std::size_t i = 0;
        while (i < size() && history_.time[i] < t) ++i;
        return i;
    }
    std::size_t first_after(double t) const {
        // With times 0, 0.5, 1 and t = 0.5 this gives 2 while first_at_or_after gives 1; the
        // difference, 1, is the number of samples in the closed span [0.5, 0.5].
        std::size_t i = 0;
        while (i < size() && history_.time[i] <= t) ++i;
        return i;
    }

private:
    SampleStore store_;
    HistorySnapshot history_;
};

// i / rate: the stamp nearest to each exact time, as a board prints it.
std::vector<double> steady_times(std::size_t n, double rate_hz, double start = 0.0) {
    std::vector<double> t(n);
    // Dividing afresh for each i keeps rounding errors from adding up, as they would if a step of
    // 0.01, which binary cannot hold exactly, were summed 100,000 times.
    for (std::size_t i = 0; i < n; ++i) t[i] = start + static_cast<double>(i) / rate_hz;
    return t;
}

// Checks an envelope of [t_from, t_to] against the record: the points cover
// exactly the span's samples, each sample lies in its point's column and
// within its min/max, and each min and max is some sample's value.
void check_envelope(const ViewRecord& rec, double t_from, double t_to, std::size_t columns) {
    Envelope env;
    rec.store().envelope(t_from, t_to, columns, env);
    const HistorySnapshot& h = rec.history();
    const std::size_t n = rec.size();
    const std::size_t i0 = rec.first_at_or_after(t_from);
    // The max keeps i1 - i0 from wrapping around as an unsigned number if the span's ends are
    // reversed.
    const std::size_t i1 = std::max(i0, rec.first_after(t_to));
    const std::size_t points = env.time.size();
    // These are assertions because the loops below index all the arrays by the same p. A failed
    // one leaves only this helper, so callers have to look at HasFailure themselves.
    ASSERT_EQ(env.min[0].size(), points);
    ASSERT_EQ(env.max[0].size(), points);
    ASSERT_EQ(env.min[1].size(), points);
    ASSERT_EQ(env.max[1].size(), points);
    ASSERT_EQ(env.index.size(), points);

    if (env.samples) {
        EXPECT_LE(i1 - i0, 2 * columns);
        // The sample form adds one neighbour on each side, so that a line can run on past the
        // span's ends. A span between samples 50,000 and 50,001 has i0 = i1 = 50,001 and gives a =
        // 50,000, b = 50,002: two points. Before the record a is 0 and b is 1, so the first sample
        // alone remains.
        const std::size_t a = i0 > 0 ? i0 - 1 : 0;
        const std::size_t b = std::min(n, i1 + 1);
        ASSERT_EQ(points, b - a);
        EXPECT_EQ(env.end, b);
        for (std::size_t p = 0; p < points; ++p) {
            const std::size_t i = a + p;
            EXPECT_EQ(env.index[p], i);
            EXPECT_EQ(env.time[p], h.time[i]);
            // Each point stands for one sample here, so min and max must both equal its reading
            // exactly.
            EXPECT_EQ(env.min[0][p], h.raw[0][i]);
            EXPECT_EQ(env.max[0][p], h.raw[0][i]);
            EXPECT_EQ(env.min[1][p], h.raw[1][i]);
            EXPECT_EQ(env.max[1][p], h.raw[1][i]);
        }
        return;
    }

    EXPECT_GT(i1 - i0, 2 * columns);
    EXPECT_LE(points, columns);
    ASSERT_GT(points, 0u);
    // Unlike the sample form, the envelope takes no neighbours: it starts at the span's first
    // sample and ends just after its last.
    EXPECT_EQ(env.index.front(), i0);
    EXPECT_EQ(env.end, i1);
    const double w = (t_to - t_from) / static_cast<double>(columns);
    // The last edge is t_to itself, since t_from + columns * w may round to a slightly different
    // number and misjudge a sample lying on the end.
    const auto edge = [&](std::size_t k) {
        return k == columns ? t_to : t_from + static_cast<double>(k) * w;
    };
    for (std::size_t p = 0; p < points; ++p) {
        const std::size_t first = env.index[p];
        // A point's samples run up to the next point's first index, or to env.end for the last
        // point. With the two end checks above, this means the runs join up from i0 to i1 with no
        // sample skipped or counted twice.
        const std::size_t last = p + 1 < points ? env.index[p + 1] : env.end;
        ASSERT_LT(first, last) << "point " << p << " covers no sample";
        // The column is the one holding the point's time (its middle).
        const auto k = static_cast<std::size_t>(std::floor((env.time[p] - t_from) / w));
        ASSERT_LT(k, columns);
        EXPECT_DOUBLE_EQ(env.time[p], t_from + (static_cast<double>(k) + 0.5) * w);
        // The bounds checks alone would pass for a min and max that are too wide; these flags
        // demand that each extreme is really reached inside the column.
        bool min0_seen = false, max0_seen = false, min1_seen = false, max1_seen = false;
        for (std::size_t i = first; i < last; ++i) {
            EXPECT_GE(h.time[i], edge(k)) << "sample " << i << " before its column";
            // A column includes its left edge and excludes its right one, so a sample on a shared
            // edge belongs to the later column. The last column also includes t_to.
            if (k + 1 < columns) {
                EXPECT_LT(h.time[i], edge(k + 1)) << "sample " << i << " after its column";
            } else {
                EXPECT_LE(h.time[i], t_to) << "sample " << i << " after the span";
            }
            EXPECT_LE(env.min[0][p], h.raw[0][i]);
            EXPECT_GE(env.max[0][p], h.raw[0][i]);
            EXPECT_LE(env.min[1][p], h.raw[1][i]);
            EXPECT_GE(env.max[1][p], h.raw[1][i]);
            min0_seen |= h.raw[0][i] == env.min[0][p];
            max0_seen |= h.raw[0][i] == env.max[0][p];
            min1_seen |= h.raw[1][i] == env.min[1][p];
            max1_seen |= h.raw[1][i] == env.max[1][p];
        }
        EXPECT_TRUE(min0_seen && max0_seen && min1_seen && max1_seen)
            << "point " << p << ": an extreme that no sample of its column has";
        // Stops at the first bad point, so that one fault does not print thousands of messages.
        if (testing::Test::HasFailure()) return;
    }
}

TEST(SampleStoreEnvelope, ContainsEverySampleOfTheSpan) {
    // 100,000 samples at 100 Hz with jittered stamps (0 to 2 ms late).
    std::vector<double> times = steady_times(100'000, 100.0);
    std::mt19937 rng(3);
    // The jitter stays well under the 10 ms step, so the times still increase, as the brute-force
    // searches need.
    std::uniform_real_distribution<double> jitter(0.0, 0.002);
    for (double& t : times) t += jitter(rng);
    const ViewRecord rec(times);
    const TimeRange range = rec.store().time_range();

    struct Case {
        double from, to;
        std::size_t columns;
        const char* what;
    };
    // Times count from the first jittered stamp, so each sample lies within 2 ms of its multiple
    // of 10 ms. The span 500 to 510 therefore holds 999 to 1,001 samples: always above the limit
    // of 998 for 499 columns, and right at the limit of 1,000 for 500 columns.
    const Case cases[] = {
        {range.first, range.last, 2000, "whole record, 2000 columns"},
        {range.first, range.last, 7, "whole record, 7 wide columns"},
        {range.first, range.last, 1, "whole record, one column"},
        {123.4567, 456.789, 1500, "a span starting and ending between samples"},
        {-50.0, 30.0, 640, "a span starting before the record"},
        {980.0, 1100.0, 640, "a span ending after the record"},
        {500.0, 510.0, 499, "just over 2 samples a column"},
        {500.0, 510.0, 500, "exactly 2 samples a column: the samples"},
        {500.0, 500.5, 2000, "half a second: the samples"},
        {500.0035, 500.0045, 2000, "between two samples"},
        {-10.0, -5.0, 100, "before the record"},
        {2000.0, 2001.0, 100, "after the record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check_envelope(rec, c.from, c.to, c.columns);
        // An assertion that fails in check_envelope returns only from there; this ends the test at
        // the first failing case.
        if (HasFailure()) return;
    }
}

TEST(SampleStoreEnvelope, ChoosesTheFormByTheSamplesInTheSpan) {
    const ViewRecord rec(steady_times(10'000, 100.0));
    Envelope env;
    // The ends lie half a step away from the nearest samples, so rounding of the stamps cannot
    // change the counts. Here each column of 0.05 s gets five samples, so none is left out.
    rec.store().envelope(-0.005, 99.995, 2000, env);  // 10,000 samples
    EXPECT_FALSE(env.samples);
    EXPECT_EQ(env.time.size(), 2000u);
    // The limit is 2 * 2000 = 4,000 samples: 10.00 to 50.00 is one too many, 10.00 to 49.99 just
    // fits.
    rec.store().envelope(9.995, 50.005, 2000, env);  // 4,001 samples
    EXPECT_FALSE(env.samples);
    rec.store().envelope(9.995, 49.995, 2000, env);  // 4,000 samples
    EXPECT_TRUE(env.samples);
    EXPECT_EQ(env.time.size(), 4002u);  // with one neighbour on each side
    // The same env still holds 4,002 points from the call before, so an empty result also shows
    // that the call clears old output.
    rec.store().envelope(0.0, 5.0, 0, env);
    EXPECT_TRUE(env.time.empty());
    rec.store().envelope(5.0, 4.0, 100, env);
    EXPECT_TRUE(env.time.empty());
    const SampleStore empty;
    empty.envelope(0.0, 1.0, 100, env);
    EXPECT_TRUE(env.time.empty());
    EXPECT_EQ(env.end, 0u);
}

TEST(SampleStoreEnvelope, ColumnsWithoutSamplesAreLeftOut) {
    // 10 s at 100 Hz, nothing for 80 s, 10 s at 100 Hz; 100 columns of 1 s.
    std::vector<double> times = steady_times(1000, 100.0);
    const std::vector<double> later = steady_times(1000, 100.0, 90.0);
    times.insert(times.end(), later.begin(), later.end());
    const ViewRecord rec(times);
    // 2,000 samples against a limit of 200 give the envelope form. Only columns 0 to 9 and 90 to
    // 99 hold samples, hence the 20 points below.
    check_envelope(rec, 0.0, 100.0, 100);
    Envelope env;
    rec.store().envelope(0.0, 100.0, 100, env);
    ASSERT_FALSE(env.samples);
    ASSERT_EQ(env.time.size(), 20u);
    EXPECT_EQ(env.time[9], 9.5);
    EXPECT_EQ(env.time[10], 90.5);
    // A break is a position among the points, not a column or a sample: point 10 is column 90 and
    // starts at sample 1,000.
    EXPECT_EQ(env.breaks, (std::vector<std::size_t>{10}));
}

TEST(SampleStoreSamplesBetween, SpanWithPaddingOnEachSide) {
    const ViewRecord rec(steady_times(1000, 100.0));
    const HistorySnapshot& h = rec.history();
    struct Case {
        double from, to;
        std::size_t pad;
        // first is the record index of the first sample returned, padding included; lead counts
        // the padding before the span and count the samples inside it. For 3.001 to 3.009 with
        // padding 2, samples 299 to 302 come back: first 299, lead 2, count 0.
        std::size_t first, lead, count;
        const char* what;
    };
    const Case cases[] = {
        {2.0, 2.995, 50, 150, 50, 100, "middle: full padding"},
        {0.1, 0.5, 50, 0, 10, 41, "near the start: less padding before"},
        {0.095, 0.505, 50, 0, 10, 41, "the same between samples"},
        {9.5, 20.0, 50, 900, 50, 50, "near the end: less padding after"},
        {-1.0, 100.0, 10, 0, 0, 1000, "the whole record"},
        {3.001, 3.009, 2, 299, 2, 0, "between two samples: only the padding"},
        {4.0, 4.0, 0, 400, 0, 1, "one sample, no padding"},
    };
    SampleSpan span;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec.store().samples_between(c.from, c.to, c.pad, span);
        EXPECT_EQ(span.first, c.first);
        EXPECT_EQ(span.lead, c.lead);
        EXPECT_EQ(span.count, c.count);
        // Padding after the span is cut at the record's end. For 9.5 to 20 the sum is 1,050, cut
        // to 1,000, which leaves 100 samples from index 900.
        const std::size_t len = std::min(rec.size(), c.first + c.lead + c.count + c.pad) - c.first;
        ASSERT_EQ(span.time.size(), len);
        for (std::size_t p = 0; p < len; ++p) {
            EXPECT_EQ(span.time[p], h.time[c.first + p]);
            EXPECT_EQ(span.raw[0][p], h.raw[0][c.first + p]);
            EXPECT_EQ(span.raw[1][p], h.raw[1][c.first + p]);
        }
        for (std::size_t p = span.lead; p < span.lead + span.count; ++p) {
            EXPECT_GE(span.time[p], c.from);
            EXPECT_LE(span.time[p], c.to);
        }
        EXPECT_TRUE(span.breaks.empty());
    }
}

TEST(SampleStoreReadout, NearestSampleToATime) {
    const ViewRecord rec({10.0, 10.5, 11.0, 13.0, 13.0, 14.0});  // relative 0, .5, 1, 3, 3, 4
    const HistorySnapshot& h = rec.history();
    struct Case {
        double t;
        // Of the two samples stamped 3, a time of exactly 3.0 finds the first (3), while the tie
        // at 3.5 goes to the one directly before it (4). Times outside the record give its first
        // or last sample.
        std::size_t index;
    };
    // Ties go to the earlier sample (0.25, 2.0, 3.5).
    const Case cases[] = {{-5.0, 0}, {0.0, 0}, {0.2, 0}, {0.25, 0}, {0.3, 1}, {0.5, 1},
                          {1.9, 2},  {2.0, 2}, {2.1, 3}, {3.0, 3},  {3.5, 4}, {3.6, 5},
                          {100.0, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const std::optional<StoredSample> s = rec.store().sample_nearest(c.t);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->index, c.index);
        EXPECT_EQ(s->time, h.time[c.index]);
        EXPECT_EQ(s->raw[0], h.raw[0][c.index]);
        EXPECT_EQ(s->raw[1], h.raw[1][c.index]);
    }
    EXPECT_FALSE(SampleStore().sample_nearest(1.0).has_value());
}

TEST(SampleStoreLookups, TimeRangeAndIndexAtTime) {
    SampleStore store(10, 1.0);
    EXPECT_EQ(store.time_range().count, 0u);
    EXPECT_EQ(store.index_at_time(0.0), 0u);
    for (double t : {100.0, 100.25, 100.5, 100.5, 101.0}) store.ingest(t, {1.0, 2.0});
    const TimeRange r = store.time_range();
    EXPECT_EQ(r.count, 5u);
    EXPECT_EQ(r.first, 0.0);
    EXPECT_EQ(r.last, 1.0);
    // The lookup gives the first sample at or after the time, and the sample count when there is
    // none, as for 1.01 below; callers must check before using it as an index.
    EXPECT_EQ(store.index_at_time(-1.0), 0u);
    EXPECT_EQ(store.index_at_time(0.25), 1u);
    EXPECT_EQ(store.index_at_time(0.3), 2u);
    EXPECT_EQ(store.index_at_time(0.5), 2u);  // the first of equal stamps
    EXPECT_EQ(store.index_at_time(1.0), 4u);
    EXPECT_EQ(store.index_at_time(1.01), 5u);
}

TEST(SampleStoreLookups, TimesOutOfOrderStillGiveACrossing) {
    // The board's clock restarted without the origin moving: relative times
    // 0..4 then 1..3 again.
    SampleStore store(10, 1.0);
    for (double t : {0.0, 1.0, 2.0, 3.0, 4.0, 1.0, 2.0, 3.0}) store.ingest(t, {0.0, 0.0});
    const HistorySnapshot h = store.history_snapshot();
    for (double t : {-1.0, 0.5, 1.0, 1.5, 2.5, 3.5, 4.5}) {
        SCOPED_TRACE(t);
        // With times that step back, several answers can be right: for 1.5 both 2 and 6 have an
        // earlier time before them and a later one at them. The checks accept any such crossing,
        // and the record's start and end count as open sides.
        const std::size_t i = store.index_at_time(t);
        ASSERT_LE(i, h.time.size());
        if (i > 0) {
            EXPECT_LT(h.time[i - 1], t);
        }
        if (i < h.time.size()) {
            EXPECT_GE(h.time[i], t);
        }
    }
    // The step back from 4 to 1 counts as a gap, named by the sample after it.
    EXPECT_EQ(store.gaps(), (std::vector<std::size_t>{5}));
    // Drawing such a record still covers every sample once.
    Envelope env;
    store.envelope(0.0, 4.0, 10, env);
    ASSERT_TRUE(env.samples);
    EXPECT_EQ(env.breaks, (std::vector<std::size_t>{5}));
}

// The expected gaps fit one rule: a step is a gap if it goes back, or if it is longer than a
// second and also more than five times the step before it. So 3 s after 1 s steps is none, 7 s is
// one, and 0.5 s after 10 ms steps is none despite being 50 times longer.
TEST(SampleStoreGaps, WhatCountsAsAGap) {
    struct Case {
        const char* what;
        std::vector<double> times;
        std::vector<std::size_t> gaps;
    };
    const Case cases[] = {
        {"steady 100 Hz", {0.00, 0.01, 0.02, 0.03, 0.04}, {}},
        {"a resume after 30 s at 100 Hz", {0.00, 0.01, 0.02, 30.02, 30.03}, {3}},
        {"a jump of 0.5 s at 100 Hz is under a second", {0.00, 0.01, 0.02, 0.52, 0.53}, {}},
        {"steady 1 Hz with jitter", {0.0, 1.001, 2.0, 3.003, 4.004}, {}},
        {"a rate change from 850 Hz to 1 Hz", {0.0, 0.001, 0.002, 0.999, 1.999, 2.999}, {}},
        {"a 2 s step after 100 Hz", {0.0, 0.01, 0.02, 2.02, 4.02}, {3}},
        {"two resumes", {0.0, 0.1, 0.2, 10.2, 10.3, 10.4, 50.0, 50.1}, {3, 6}},
        {"a 3 s step at 1 Hz is under five steps", {0.0, 1.0, 2.0, 5.0, 6.0}, {}},
        {"a 7 s step at 1 Hz", {0.0, 1.0, 2.0, 9.0, 10.0}, {3}},
        {"a step back", {0.0, 0.01, 0.02, 0.005, 0.015}, {3}},
        {"equal stamps then a step", {0.0, 0.01, 0.01, 0.02, 0.03}, {}},
        {"a first step carries no comparison", {0.0, 50.0, 50.01}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store for each case, so that no origin, earlier step or gap carries over.
        SampleStore store(10, 1.0);
        for (double t : c.times) store.ingest(t, {0.0, 0.0});
        EXPECT_EQ(store.gaps(), c.gaps);
    }
}

TEST(SampleStoreGaps, ViewsBreakTheLineAfterAGap) {
    // 100 Hz for 100 s, a resume 60 s later, 100 Hz for another 100 s.
    std::vector<double> times = steady_times(10'000, 100.0);
    const std::vector<double> later = steady_times(10'000, 100.0, 160.0);
    times.insert(times.end(), later.begin(), later.end());
    const ViewRecord rec(times);
    ASSERT_EQ(rec.store().gaps(), (std::vector<std::size_t>{10'000}));

    Envelope env;
    // Columns are 0.26 s wide. The last sample before the pause, 99.99, falls in column 384 with
    // its middle at 99.97, and the first after it, 160.0, in column 615 with its middle at 160.03;
    // the break lies between these two points.
    rec.store().envelope(0.0, 260.0, 1000, env);  // envelope form
    ASSERT_FALSE(env.samples);
    ASSERT_EQ(env.breaks.size(), 1u);
    EXPECT_EQ(env.index[env.breaks[0]], 10'000u);
    EXPECT_LT(env.time[env.breaks[0] - 1], 100.0);
    EXPECT_GT(env.time[env.breaks[0]], 160.0);
    check_envelope(rec, 0.0, 260.0, 1000);

    rec.store().envelope(99.0, 161.0, 1000, env);  // 200 samples: sample form
    ASSERT_TRUE(env.samples);
    ASSERT_EQ(env.breaks.size(), 1u);
    EXPECT_EQ(env.index[env.breaks[0]], 10'000u);

    rec.store().envelope(0.0, 99.0, 1000, env);  // before the gap: no break
    EXPECT_TRUE(env.breaks.empty());

    SampleSpan span;
    rec.store().samples_between(99.5, 160.5, 10, span);
    ASSERT_EQ(span.breaks.size(), 1u);
    // Breaks in a span count from its first returned sample, padding included: 99.5 is sample
    // 9,950, ten of padding make first 9,940, and the break is at 60.
    EXPECT_EQ(span.first + span.breaks[0], 10'000u);
    rec.store().samples_between(100.0, 159.0, 0, span);  // inside the gap: nothing
    EXPECT_EQ(span.count, 0u);
    EXPECT_TRUE(span.time.empty());
}

TEST(SampleStoreClear, ForgetsPyramidsAndGaps) {
    ViewRecord rec({0.0, 0.01, 0.02, 30.0, 30.01});
    SampleStore& store = rec.store();
    // The first new stamp follows 30.01 by 0.99 s, under a second, so the resume at sample 3 stays
    // the only gap.
    for (int i = 0; i < 5000; ++i) store.ingest(31.0 + i * 0.01, {50.0, -50.0});
    // Without this the zero after clear() would prove nothing.
    ASSERT_GT(store.pyramid_bytes(), 0u);
    ASSERT_EQ(store.gaps(), (std::vector<std::size_t>{3}));
    store.clear();
    EXPECT_EQ(store.pyramid_bytes(), 0u);
    EXPECT_TRUE(store.gaps().empty());
    EXPECT_EQ(store.time_range().count, 0u);
    Envelope env;
    store.envelope(-1e9, 1e9, 100, env);
    EXPECT_TRUE(env.time.empty());

    // The next record is drawn from its own samples only (the extremes of
    // the old one, ±50, must not show). The origin stays, so times go on.
    std::vector<double> values;
    for (int i = 0; i < 10'000; ++i) {
        const double v = std::sin(i * 0.01);
        values.push_back(v);
        store.ingest(100.0 + i * 0.01, {v, -v});
    }
    const TimeRange range = store.time_range();
    // Had clear() also dropped the origin, the new record would start at 0 instead of 100.
    ASSERT_EQ(range.first, 100.0);
    store.envelope(range.first, range.last, 10, env);
    ASSERT_FALSE(env.samples);
    ASSERT_EQ(env.time.size(), 10u);
    // The extremes of what the store holds (each value to the nanodegree).
    const std::vector<double> held = store.history_snapshot().raw[0];
    EXPECT_EQ(*std::min_element(env.min[0].begin(), env.min[0].end()), *std::min_element(held.begin(), held.end()));
    // The lowest column minimum and highest column maximum must equal those of the whole record. A
    // leftover from the old samples would show here as a maximum of 50 instead of about 1.
    EXPECT_EQ(*std::max_element(env.max[0].begin(), env.max[0].end()), *std::max_element(held.begin(), held.end()));
    // The old record ended at 80.99 and the new one starts at 100, yet this 19 s step is no gap,
    // because the first sample after clear() has nothing before it to compare with.
    EXPECT_TRUE(store.gaps().empty());
}

}  // namespace
}  // namespace halvorn::processing
