// Stretches of one rate between gaps, and filtering each on its own: against
// records filtered with scipy, and a record at one rate filtered exactly as a
// whole.

#include "processing/stretches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "processing/butterworth.h"
#include "processing/sample_store.h"
#include "tests/processing/stretch_reference.h"

namespace halvorn::processing {
namespace {

// 1e-9 relative, as the filter's own reference test.
void expect_close(const std::vector<double>& got, const std::vector<double>& expected, const char* what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::fabs(got[i] - expected[i]) > 1e-9 * std::max(1.0, std::fabs(expected[i]))) {
            if (++bad <= 3) ADD_FAILURE() << what << " sample " << i << ": " << got[i] << ", expected " << expected[i];
        }
    }
    EXPECT_EQ(bad, 0u) << what;
}

void expect_stretches(const std::vector<Stretch>& got, const std::vector<Stretch>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE("stretch " + std::to_string(k + 1));
        EXPECT_EQ(got[k].begin, expected[k].begin);
        EXPECT_EQ(got[k].end, expected[k].end);
        EXPECT_NEAR(got[k].rate_hz, expected[k].rate_hz, 1e-9 * expected[k].rate_hz);
    }
}

TEST(FilterRecord, EachStretchIsFilteredOnItsOwnAtItsOwnRate) {
    const auto records = test_support::load_stretch_reference();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        // The store marks the resume as a gap and finds the rate changes as
        // the samples arrive.
        SampleStore store;
        store.load(r.raw);
        expect_stretches(store.stretches(20.0), r.stretches);

        const FilteredRecord on = filter_record(r.raw.time, {r.raw.raw[0], r.raw.raw[1]}, store.gaps(), true,
                                                r.cutoff_hz, r.order, 20.0);
        expect_stretches(on.stretches, r.stretches);
        expect_close(on.filtered[0], r.filtered[0], "channel 1");
        expect_close(on.filtered[1], r.filtered[1], "channel 2");

        const FilteredRecord off = filter_record(r.raw.time, {r.raw.raw[0], r.raw.raw[1]}, store.gaps(), false,
                                                 r.cutoff_hz, r.order, 20.0);
        EXPECT_EQ(off.filtered[0], r.raw.raw[0]);
        EXPECT_EQ(off.filtered[1], r.raw.raw[1]);
        expect_stretches(off.stretches, r.stretches);
    }
}

// Times as the board writes them: three decimals.
double board_time(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", t);
    return std::strtod(text, nullptr);
}

HistorySnapshot steady_record(double rate_hz, std::size_t n, double hiccup_at_s = -1.0) {
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.02);
    HistorySnapshot h;
    double late = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate_hz;
        // One sample half a second late (no gap: the store's rule needs more than 1 s).
        if (hiccup_at_s >= 0.0 && late == 0.0 && t >= hiccup_at_s) late = 0.5;
        h.time.push_back(board_time(t + late));
        h.raw[0].push_back(24.0 + std::sin(t) + noise(random));
        h.raw[1].push_back(-3.0 + noise(random));
    }
    return h;
}

// A record at one rate without a gap is one stretch, at the rate the window
// shows (the estimate from the last 200 times), and is filtered exactly as
// the whole record always was: bit for bit.
TEST(FilterRecord, ARecordAtOneRateIsFilteredAsAWholeBitForBit) {
    struct Case {
        const char* name;
        double rate_hz;
        std::size_t n;
        double hiccup_at_s;
    };
    for (const Case& c : {Case{"850 Hz, time stamps in ms", 850.0, 6000, -1.0}, Case{"1 Hz", 1.0, 300, -1.0},
                          Case{"500 Hz", 500.0, 3000, -1.0}, Case{"850 Hz, one sample 0.5 s late", 850.0, 6000, 3.0}}) {
        SCOPED_TRACE(c.name);
        const HistorySnapshot h = steady_record(c.rate_hz, c.n, c.hiccup_at_s);
        SampleStore store;
        store.load(h);
        ASSERT_TRUE(store.gaps().empty());
        const double rate = estimate_sampling_rate(std::span<const double>(h.time).last(200), 20.0);

        const FilteredRecord f = filter_record(h.time, {h.raw[0], h.raw[1]}, store.gaps(), true, 0.7, 4, 20.0);
        ASSERT_EQ(f.stretches, (std::vector<Stretch>{{0, c.n, rate}}));
        EXPECT_EQ(store.stretches(20.0), f.stretches);
        EXPECT_TRUE(f.filtered[0] == butter_filtfilt(h.raw[0], 0.7, rate, 4));
        EXPECT_TRUE(f.filtered[1] == butter_filtfilt(h.raw[1], 0.7, rate, 4));
    }
}

// Every change between neighbouring offered frequencies, up and down, is
// found where it happens, with time stamps rounded to the board's 1 ms.
TEST(StretchFinder, FindsEveryChangeBetweenOfferedFrequencies) {
    const std::array<double, 9> offered = {1, 5, 10, 20, 50, 100, 250, 500, 850};
    for (std::size_t k = 0; k + 1 < offered.size(); ++k) {
        for (const auto& [from, to] : {std::pair{offered[k], offered[k + 1]}, std::pair{offered[k + 1], offered[k]}}) {
            SCOPED_TRACE(std::to_string(from) + " Hz -> " + std::to_string(to) + " Hz");
            constexpr std::size_t kEach = 120;
            std::vector<double> times;
            for (std::size_t i = 0; i < kEach; ++i) times.push_back(double(i) / from);
            const double last = times.back();
            for (std::size_t i = 1; i <= kEach; ++i) times.push_back(last + double(i) / to);
            for (double& t : times) t = board_time(t);

            const std::vector<Stretch> s = find_stretches(times, {}, 20.0);
            ASSERT_EQ(s.size(), 2u);
            // Where 1 ms steps read alike at both rates (500 and 850 Hz) the
            // boundary may move by a sample or two; elsewhere it is exact.
            const std::size_t slack = std::max(from, to) >= 500 ? 2 : 0;
            EXPECT_LE(std::max(s[1].begin, kEach) - std::min(s[1].begin, kEach), slack) << "begins at " << s[1].begin;
            EXPECT_NEAR(s[0].rate_hz, from, 0.01 * from);
            EXPECT_NEAR(s[1].rate_hz, to, 0.01 * to);
        }
    }
}

// A whole record pushed at once finds the starts that pushing it sample by
// sample finds (rate changes, jitter of the board's 1 ms stamps, gaps), also
// after earlier pushes and with pushes after it, which read the ring.
TEST(StretchFinder, PushingARecordAtOnceFindsWhatPushingEachSampleFinds) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> jitter(0.9, 1.1);
    const std::array<double, 6> rates = {850, 500, 100, 50, 10, 1};
    std::vector<double> times;
    std::vector<std::size_t> gaps;
    double t = 0.0;
    for (std::size_t i = 0; i < 6000; ++i) {
        const double rate = rates[(i / 700) % rates.size()];
        if (i % 1300 == 1299) {
            t += 5.0;
            gaps.push_back(i);
        }
        times.push_back(board_time(t));
        t += jitter(random) / rate;
    }
    StretchFinder one_by_one;
    for (std::size_t i = 0; i < times.size(); ++i) {
        one_by_one.push(times[i], std::find(gaps.begin(), gaps.end(), i) != gaps.end());
    }
    ASSERT_GT(one_by_one.starts().size(), 8u);

    for (const std::size_t before : {std::size_t(0), std::size_t(5), std::size_t(40), std::size_t(2100)}) {
        for (const std::size_t after : {std::size_t(0), std::size_t(3), std::size_t(900)}) {
            SCOPED_TRACE(::testing::Message() << before << " pushed before, " << after << " after");
            const std::size_t last = times.size() - after;
            StretchFinder finder;
            for (std::size_t i = 0; i < before; ++i) {
                finder.push(times[i], std::find(gaps.begin(), gaps.end(), i) != gaps.end());
            }
            std::vector<std::size_t> batch_gaps;
            for (std::size_t g : gaps) {
                if (g >= before && g < last) batch_gaps.push_back(g - before);
            }
            finder.push_all(std::span<const double>(times).subspan(before, last - before), batch_gaps);
            for (std::size_t i = last; i < times.size(); ++i) {
                finder.push(times[i], std::find(gaps.begin(), gaps.end(), i) != gaps.end());
            }
            EXPECT_EQ(finder.size(), times.size());
            EXPECT_EQ(finder.starts(), one_by_one.starts());
        }
    }
}

}  // namespace
}  // namespace halvorn::processing
