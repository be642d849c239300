// What a view asks of the record: lines with gap breaks, the filtered span
// and the readout. Filtered values are checked against filtering each whole
// stretch (scipy's values from the committed fixture, or the whole stretch
// through the filter at once), never against the padded pieces the code
// filters.

#include "processing/record_queries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "processing/butterworth.h"
#include "tests/processing/stretch_reference.h"

namespace halvorn::processing {
namespace {

// Readout and view values agree with the whole stretch's to this (°C): the
// padding leaves a millionth of the swing between neighbouring values.
constexpr double kTolerance = 2e-6;

double wave(int channel, std::size_t i) {
    const double x = double(i);
    const double spike = (i % 977 == 0) ? (channel == 0 ? 3.0 : -4.0) : 0.0;
    return (channel == 0 ? 25.0 : -5.0) + std::sin(x * 0.003) + 0.05 * std::sin(x * 12.9898 + channel) + spike;
}

HistorySnapshot steady(std::size_t n, double rate_hz) {
    HistorySnapshot h;
    for (std::size_t i = 0; i < n; ++i) {
        h.time.push_back(double(i) / rate_hz);
        h.raw[0].push_back(wave(0, i));
        h.raw[1].push_back(wave(1, i));
    }
    return h;
}

TEST(Readout, FilteredValuesAreThoseOfTheWholeStretch) {
    // A record at one rate, long enough that the readout filters blocks of
    // it with padding: the oracle filters it whole.
    const HistorySnapshot h = steady(200'000, 100.0);
    SampleStore store;
    store.load(h);
    const double rate = store.stretches(20.0).at(0).rate_hz;
    const std::vector<double> whole0 = butter_filtfilt(h.raw[0], 1.0, rate, 4);
    const std::vector<double> whole1 = butter_filtfilt(h.raw[1], 1.0, rate, 4);
    ReadoutQuery query;
    const FilterSettings filter{true, 1.0, 4, 20.0};
    // The ends, inside the first block, far off it (a new block), at that
    // block's last sample with full padding, and back.
    const std::size_t far = 100'000;
    for (std::size_t i : {std::size_t(0), std::size_t(7), std::size_t(977 * 3), far, far + ReadoutQuery::kBlockHalf,
                          far - ReadoutQuery::kBlockHalf, std::size_t(199'999), std::size_t(977 * 3 + 1)}) {
        SCOPED_TRACE("sample " + std::to_string(i));
        const auto r = query.at(store, h.time[i], filter);
        ASSERT_TRUE(r && r->filtered[0] && r->filtered[1]);
        EXPECT_EQ(r->sample.index, i);
        EXPECT_EQ(r->sample.raw[0], h.raw[0][i]);
        EXPECT_NEAR(*r->filtered[0], whole0[i], kTolerance);
        EXPECT_NEAR(*r->filtered[1], whole1[i], kTolerance);
    }
    EXPECT_FALSE(query.at(store, 12.0, {false, 1.0, 4, 20.0})->filtered[0].has_value());
    EXPECT_FALSE(query.at(SampleStore(), 12.0, filter).has_value());
}

TEST(Readout, EachStretchIsFilteredAtItsOwnRate) {
    for (const auto& r : test_support::load_stretch_reference()) {
        SCOPED_TRACE(r.name);
        SampleStore store;
        store.load(r.raw);
        ReadoutQuery query;
        const FilterSettings filter{true, r.cutoff_hz, r.order, 20.0};
        for (const Stretch& s : r.stretches) {
            for (std::size_t i : {s.begin, s.begin + 1, (s.begin + s.end) / 2, s.end - 1}) {
                SCOPED_TRACE("sample " + std::to_string(i));
                const auto got = query.at(store, r.raw.time[i], filter);
                ASSERT_TRUE(got && got->filtered[0] && got->filtered[1]);
                ASSERT_EQ(got->sample.index, i);
                EXPECT_NEAR(*got->filtered[0], r.filtered[0][i], kTolerance);
                EXPECT_NEAR(*got->filtered[1], r.filtered[1][i], kTolerance);
            }
        }
    }
}

// The kept block does not outlive what it was filtered from: samples that
// arrive later change the end of the last stretch, a new cutoff changes all.
TEST(Readout, KeptValuesFollowNewSamplesAndSettings) {
    // Steps of exactly 1/128 s: the stretch's rate stays the same to the bit
    // as it grows, so only its new end tells the kept values are stale.
    HistorySnapshot h = steady(3'000, 128.0);
    SampleStore store;
    store.load(h);
    ReadoutQuery query;
    const std::size_t near_end = 2'990;
    ASSERT_TRUE(query.at(store, h.time[near_end], {true, 1.0, 4, 20.0}));
    store.offer_time_origin(0.0);  // the board's clock as the loaded times
    for (std::size_t i = 3'000; i < 3'400; ++i) {
        store.ingest(double(i) / 128.0, {wave(0, i) / store.conversion_factor(), wave(1, i) / store.conversion_factor()});
    }
    h = store.history_snapshot();
    ASSERT_TRUE(store.gaps().empty());
    const double rate = store.stretches(20.0).at(0).rate_hz;
    for (double cutoff : {1.0, 0.3}) {
        SCOPED_TRACE(cutoff);
        const auto got = query.at(store, h.time[near_end], {true, cutoff, 4, 20.0});
        ASSERT_TRUE(got && got->filtered[0]);
        EXPECT_NEAR(*got->filtered[0], butter_filtfilt(h.raw[0], cutoff, rate, 4)[near_end], kTolerance);
    }
}

TEST(FilteredSpan, ViewsValuesAreThoseOfTheWholeStretches) {
    {
        SCOPED_TRACE("one rate, a span far from the ends");
        const HistorySnapshot h = steady(200'000, 100.0);
        SampleStore store;
        store.load(h);
        const std::vector<double> whole0 = butter_filtfilt(h.raw[0], 1.0, store.stretches(20.0).at(0).rate_hz, 4);
        FilteredSpan f;
        filtered_span(store, 977.0, 983.0, {true, 1.0, 4, 20.0}, f);
        ASSERT_EQ(f.span.count, 601u);
        ASSERT_EQ(f.span.lead, display_filter_padding(100.0, 1.0, 4));
        for (std::size_t k = f.span.lead; k < f.span.lead + f.span.count; ++k) {
            ASSERT_NEAR(f.value[0][k], whole0[f.span.first + k], kTolerance) << "sample " << f.span.first + k;
        }
    }
    const auto records = test_support::load_stretch_reference();
    const auto& r = records.at(0);  // 20, 100 and 850 Hz
    SampleStore store;
    store.load(r.raw);
    const FilterSettings filter{true, r.cutoff_hz, r.order, 20.0};
    // Within the 100 Hz stretch, and across both rate changes.
    for (const auto& [from, to] : {std::pair{11.0, 12.0}, std::pair{9.0, 16.0}}) {
        SCOPED_TRACE(std::to_string(from) + " s to " + std::to_string(to) + " s");
        FilteredSpan f;
        filtered_span(store, from, to, filter, f);
        ASSERT_GT(f.span.count, 50u);
        for (std::size_t k = f.span.lead; k < f.span.lead + f.span.count; ++k) {
            const std::size_t i = f.span.first + k;
            ASSERT_NEAR(f.value[0][k], r.filtered[0][i], kTolerance) << "sample " << i;
            ASSERT_NEAR(f.value[1][k], r.filtered[1][i], kTolerance) << "sample " << i;
        }
        filtered_span(store, from, to, {false, r.cutoff_hz, r.order, 20.0}, f);
        EXPECT_EQ(f.value[0], f.span.raw[0]);
        EXPECT_EQ(f.span.lead, 1u);
    }
}

TEST(DisplayFilterPadding, SixPeriodsOfTheCutoffWithinItsBounds) {
    struct Case {
        double fs, cutoff;
        std::size_t expected;
    };
    for (const Case& c : {Case{850.0, 1.0, 5'100}, Case{100.0, 0.05, 12'000}, Case{20.0, 9.0, 15},
                          Case{850.0, 0.0, 15}, Case{850.0, 0.001, 200'000}}) {
        SCOPED_TRACE(std::to_string(c.fs) + " Hz, cutoff " + std::to_string(c.cutoff));
        EXPECT_EQ(display_filter_padding(c.fs, c.cutoff, 4), c.expected);
    }
}

// Lines: strokes per envelope column, samples as they are, and a break (a
// NaN point at the next point's time) before each point after a gap, but
// never before the first point.
TEST(Polylines, EnvelopeAndSpanLinesBreakAtGaps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto same = [](const Polyline& got, const std::vector<double>& x, const std::vector<double>& y) {
        ASSERT_EQ(got.x, x);
        ASSERT_EQ(got.y.size(), y.size());
        for (std::size_t i = 0; i < y.size(); ++i) {
            EXPECT_TRUE(std::isnan(y[i]) ? std::isnan(got.y[i]) : got.y[i] == y[i]) << "point " << i;
        }
    };
    Envelope e;
    e.time = {1, 2, 3};
    e.min[0] = {10, 20, 30};
    e.max[0] = {11, 21, 31};
    e.min[1] = e.max[1] = {0, 0, 0};
    e.breaks = {0, 2};
    Polyline line;
    envelope_polyline(e, 0, line);
    same(line, {1, 1, 2, 2, 3, 3, 3}, {10, 11, 20, 21, nan, 30, 31});
    e.samples = true;
    envelope_polyline(e, 0, line);
    same(line, {1, 2, 3, 3}, {10, 20, nan, 30});

    FilteredSpan f;
    f.span.lead = 2;
    f.span.count = 2;
    f.span.time = {0, 1, 2, 3, 4, 5, 6};
    f.span.breaks = {3};
    f.value[0] = {0, 10, 20, 30, 40, 50, 60};
    span_polyline(f, 0, line);
    same(line, {1, 2, 3, 3, 4}, {10, 20, nan, 30, 40});
}

}  // namespace
}  // namespace halvorn::processing
