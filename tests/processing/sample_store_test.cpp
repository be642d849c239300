#include "processing/sample_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <string>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace halvorn::processing {
namespace {

// Ingests samples k = first..last with device time k (s) and readings chosen so
// that channel 1 reads k °C and channel 2 reads 2k °C (conversion factor 1).
void ingest_range(SampleStore& store, int first, int last) {
    for (int k = first; k <= last; ++k) store.ingest(k, {double(k), 2.0 * k});
}

std::vector<double> iota(int first, int last, double scale = 1.0) {
    std::vector<double> v;
    for (int k = first; k <= last; ++k) v.push_back(scale * k);
    return v;
}

TEST(SampleStoreBands, CapacityAndSpanForEveryOfferedFrequency) {
    struct Row {
        int f;
        std::size_t capacity;
        double span;
    };
    const Row rows[] = {{1, 10, 10.0},   {5, 50, 10.0},   {10, 100, 10.0},
                        {20, 200, 10.0}, {50, 250, 5.0},  {100, 500, 5.0},
                        {250, 500, 2.0}, {500, 1000, 2.0}, {850, 850, 1.0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.f);
        EXPECT_EQ(capacity_for_frequency(r.f), r.capacity);
        EXPECT_EQ(time_span_for_frequency(r.f), r.span);
    }
    // Band edges belong to the lower band.
    EXPECT_EQ(capacity_for_frequency(21), 105u);
    EXPECT_EQ(capacity_for_frequency(101), 202u);
    EXPECT_EQ(capacity_for_frequency(501), 501u);
}

TEST(SampleStoreIngest, ConvertsVoltsAndCountsSamples) {
    SampleStore store;  // 13.33 °C per volt, capacity 200
    const IngestResult r = store.ingest(12.345, {0.7501, 0.7493});
    EXPECT_DOUBLE_EQ(r.temp[0], 0.7501 * 13.33);
    EXPECT_DOUBLE_EQ(r.temp[1], 0.7493 * 13.33);
    EXPECT_NEAR(r.temp[0], 9.998833, 1e-12);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(store.ingest(12.4, {0.0, -1.0}).count, 2u);

    const HistorySnapshot h = store.history_snapshot();
    EXPECT_EQ(h.raw[1], (std::vector<double>{9.988169, -13.33}));
}

std::string shortest_text(double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// The board sends its time with 3 decimals and its volts with 4; the record
// keeps the times relative to the first and the temperatures with no more
// decimals than that, although the double arithmetic behind them leaves
// float noise (100.05 − 100.0 is 0.04999999999999716, 0.9096 V × 13.33 is
// 12.124967999999999 °C): the shortest text that reads them back exactly is
// the one a person would write.
TEST(SampleStoreIngest, KeepsTheDecimalsOfTheBoardsNumbers) {
    const struct {
        double board_time_s, volts;
        SampleStore::Calibration calibration;
        const char* time_text;
        const char* temperature_text;
    } cases[] = {
        {100.05, 0.9096, {}, "0.05", "12.124968"},
        {100.1, 2.0146, {}, "0.1", "26.854618"},
        {100.15, -0.4034, {}, "0.15", "-5.377322"},
        {100.3, -1.6274, {}, "0.3", "-21.693242"},
        {123.45, 2.6349, {}, "23.45", "35.123217"},
        {100.0, 0.0, {}, "0", "0"},
        {100.0, -0.0, {}, "0", "-0"},
        {100.0, 0.0001, {}, "0", "0.001333"},
        // A calibration's gain and offset add their own decimals, no noise.
        {100.05, 1.8101, {1.1, 0.3}, "0.05", "26.8414963"},
        {100.05, 0.9096, {1.0, -0.07}, "0.05", "12.054968"},
        // A week into the record.
        {100.0 + 604799.95, -0.3727, {}, "604799.95", "-4.968091"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.time_text) + " s, " + c.temperature_text + " °C");
        SampleStore store;  // 13.33 °C per volt
        store.set_calibration(0, c.calibration);
        store.offer_time_origin(100.0);
        const IngestResult r = store.ingest(c.board_time_s, {c.volts, c.volts});
        ASSERT_TRUE(r.stored);
        EXPECT_EQ(shortest_text(r.time), c.time_text);
        EXPECT_EQ(shortest_text(r.temp[0]), c.temperature_text);
        const HistorySnapshot h = store.history_snapshot();
        EXPECT_EQ(shortest_text(h.time.at(0)), c.time_text);
        EXPECT_EQ(shortest_text(h.raw[0].at(0)), c.temperature_text);
    }
    // Resumed after a pause the link reported, the board's clock restarted:
    // the record goes on 1.3 s after its last sample, and its times stay clean.
    SampleStore store;
    store.offer_time_origin(100.0);
    store.ingest(100.05, {1.0, 1.0});
    store.continue_after_gap(0.7, 1.3);
    EXPECT_EQ(shortest_text(store.ingest(0.7, {1.0, 1.0}).time), "1.35");
    EXPECT_EQ(shortest_text(store.ingest(0.75, {1.0, 1.0}).time), "1.4");
}

TEST(SampleStoreIngest, RefusesASampleThatIsNotFiniteAndStaysUnchanged) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    SampleStore store;  // 13.33 °C per volt
    const struct {
        double time_s, u0, u1;
    } refused[] = {
        {1000.4, 1e308, 1.81},  // finite volts, but 13.33 × 1e308 °C is +inf
        {1000.4, 1.81, -1e308},
        {1000.4, nan, 1.81},
        {1000.4, 1.81, inf},
        {inf, 1.81, 1.81},
        {nan, 1.81, 1.81},
    };
    for (const auto& r : refused) {
        const IngestResult result = store.ingest(r.time_s, {r.u0, r.u1});
        EXPECT_FALSE(result.stored) << r.time_s << " s, " << r.u0 << " V, " << r.u1 << " V";
        EXPECT_EQ(result.count, 0u);
    }
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(store.has_time_origin());  // a refused sample sets no origin

    EXPECT_TRUE(store.ingest(-1e308, {0.75, 0.75}).stored);
    // Relative to that origin, 1e308 s is beyond any double.
    const IngestResult far = store.ingest(1e308, {0.75, 0.75});
    EXPECT_FALSE(far.stored);
    EXPECT_EQ(far.count, 1u);
    const IngestResult next = store.ingest(-1e308 + 1e292, {0.75, 0.76});
    EXPECT_TRUE(next.stored);
    EXPECT_EQ(next.count, 2u);
    EXPECT_EQ(store.history_snapshot().raw[1], (std::vector<double>{9.9975, 10.1308}));
}

TEST(SampleStoreWindow, OverflowKeepsNewestSamplesAndWholeHistory) {
    SampleStore store(200, 1.0);
    ingest_range(store, 1, 250);
    EXPECT_EQ(store.size(), 250u);
    EXPECT_EQ(store.window_size(), 200u);

    // Origin is the first stamp (1 s), so sample k has relative time k − 1.
    const WindowCopy w = store.window_copy();
    EXPECT_EQ(w.time, iota(50, 249));
    EXPECT_EQ(w.temp[0], iota(51, 250));
    EXPECT_EQ(w.temp[1], iota(51, 250, 2.0));

    const WindowSnapshot s = store.window_snapshot();
    EXPECT_EQ(s.n, 200u);
    EXPECT_EQ(s.raw[0], iota(51, 250));
    EXPECT_EQ(s.raw[1], iota(51, 250, 2.0));

    const HistorySnapshot h = store.history_snapshot();
    EXPECT_EQ(h.time, iota(0, 249));
    EXPECT_EQ(h.raw[0], iota(1, 250));
}

TEST(SampleStoreWindow, ResizeRefillsFromNewestHistory) {
    struct Case {
        std::size_t from, to;
        int samples;
        int first_kept;  // oldest sample in the resized window; 0 = empty
    };
    const Case cases[] = {
        {200, 250, 230, 1},    // growing: every sample fits
        {1000, 10, 1000, 991}, // shrinking: the newest 10
        {200, 500, 0, 0},      // empty history: empty window
        {200, 0, 30, 0},       // capacity 0 holds nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " with " << c.samples);
        SampleStore store(c.from, 1.0);
        ingest_range(store, 1, c.samples);
        store.resize(c.to);
        EXPECT_EQ(store.capacity(), c.to);
        EXPECT_EQ(store.size(), static_cast<std::size_t>(c.samples));
        const WindowCopy w = store.window_copy();
        if (c.first_kept == 0) {
            EXPECT_TRUE(w.time.empty());
            EXPECT_EQ(store.window_size(), 0u);
        } else {
            EXPECT_EQ(w.temp[0], iota(c.first_kept, c.samples));
            EXPECT_EQ(w.temp[1], iota(c.first_kept, c.samples, 2.0));
            EXPECT_EQ(w.time, iota(c.first_kept - 1, c.samples - 1));
        }
        // The resized window goes on as a FIFO of its new capacity.
        ingest_range(store, c.samples + 1, c.samples + 300);
        EXPECT_EQ(store.window_size(), std::min<std::size_t>(c.to, c.samples + 300));
        if (c.to > 0) {
            EXPECT_EQ(store.window_copy().temp[0].back(), c.samples + 300);
        }
    }
}

TEST(SampleStoreWindow, ResizeReplacesFilteredDisplayValuesByRawOnes) {
    SampleStore store(10, 1.0);
    ingest_range(store, 1, 5);
    WindowCopy out;
    ASSERT_TRUE(store.refresh(
        [](const RefreshInput& in) {
            return DisplayValues{std::vector<double>(in.raw[0].size(), -1.0),
                                 std::vector<double>(in.raw[1].size(), -1.0)};
        },
        out));
    store.resize(20);
    EXPECT_EQ(store.window_copy().temp[0], iota(1, 5));
}

TEST(SampleStoreOrigin, FirstSampleOrOfferedStampSetsOrigin) {
    SampleStore store(200, 1.0);
    EXPECT_FALSE(store.has_time_origin());
    store.ingest(1000.5, {0, 0});  // first sample is 0 whatever its stamp
    store.ingest(1000.5, {0, 0});  // same stamp again: also 0
    store.ingest(1001.0, {0, 0});
    store.ingest(999.0, {0, 0});  // before the origin: negative, no range check
    EXPECT_TRUE(store.has_time_origin());
    EXPECT_EQ(store.history_snapshot().time, (std::vector<double>{0.0, 0.0, 0.5, -1.5}));

    SampleStore offered(200, 1.0);
    offered.offer_time_origin(10.0);
    offered.offer_time_origin(11.0);  // already set: ignored
    offered.ingest(12.5, {0, 0});
    EXPECT_EQ(offered.history_snapshot().time, (std::vector<double>{2.5}));
}

TEST(SampleStoreOrigin, ClearKeepsOriginAndCapacityResetForgetsOrigin) {
    SampleStore store(3, 1.0);
    ingest_range(store, 100, 104);
    store.clear();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.window_size(), 0u);
    EXPECT_EQ(store.capacity(), 3u);
    EXPECT_TRUE(store.has_time_origin());
    EXPECT_TRUE(store.window_snapshot().raw[0].empty());
    WindowCopy out;
    EXPECT_FALSE(store.refresh([](const RefreshInput&) -> DisplayValues {
        ADD_FAILURE() << "refresh of an empty window must not compute display values";
        return {};
    }, out));

    // Times continue the same axis after a clear.
    ingest_range(store, 110, 113);
    EXPECT_EQ(store.history_snapshot().time, (std::vector<double>{10, 11, 12, 13}));
    EXPECT_EQ(store.window_copy().time, (std::vector<double>{11, 12, 13}));

    store.reset_time_origin();
    EXPECT_FALSE(store.has_time_origin());
    store.ingest(500.0, {1, 1});
    EXPECT_EQ(store.history_snapshot().time.back(), 0.0);
}

TEST(SampleStoreRefresh, ReplacesDisplayValuesAndCopiesWindow) {
    SampleStore store(4, 1.0);
    ingest_range(store, 1, 300);
    WindowCopy out;
    std::vector<double> seen_times, seen0, seen1;
    ASSERT_TRUE(store.refresh(
        [&](const RefreshInput& in) {
            seen_times.assign(in.recent_times.begin(), in.recent_times.end());
            seen0.assign(in.raw[0].begin(), in.raw[0].end());
            seen1.assign(in.raw[1].begin(), in.raw[1].end());
            DisplayValues d;
            for (double v : in.raw[0]) d.temp[0].push_back(v + 0.5);
            for (double v : in.raw[1]) d.temp[1].push_back(-v);
            return d;
        },
        out));
    EXPECT_EQ(seen_times, iota(100, 299));  // the last 200 history times
    EXPECT_EQ(seen0, iota(297, 300));
    EXPECT_EQ(seen1, iota(297, 300, 2.0));
    EXPECT_EQ(out.time, iota(296, 299));
    EXPECT_EQ(out.temp[0], (std::vector<double>{297.5, 298.5, 299.5, 300.5}));
    EXPECT_EQ(out.temp[1], iota(297, 300, -2.0));

    // The display values stay in the window; the raw history is untouched.
    const WindowCopy w = store.window_copy();
    EXPECT_EQ(w.temp[0], out.temp[0]);
    EXPECT_EQ(w.temp[1], out.temp[1]);
    EXPECT_EQ(store.window_snapshot().raw[0], iota(297, 300));

    // A new sample arrives as a raw display value next to the filtered ones.
    store.ingest(301, {301, 602});
    EXPECT_EQ(store.window_copy().temp[0], (std::vector<double>{298.5, 299.5, 300.5, 301}));
}

TEST(SampleStoreRefresh, RecentTimesAreAllWhenFewerThan200) {
    SampleStore store(200, 1.0);
    ingest_range(store, 1, 3);
    std::size_t times = 0;
    WindowCopy out;
    store.refresh(
        [&](const RefreshInput& in) {
            times = in.recent_times.size();
            DisplayValues out;
            for (std::size_t c = 0; c < kChannels; ++c) out.temp[c].assign(in.raw[c].begin(), in.raw[c].end());
            return out;
        },
        out);
    EXPECT_EQ(times, 3u);
}

TEST(SampleStoreRefresh, FailingDisplayLeavesStoreUnchanged) {
    SampleStore store(5, 1.0);
    ingest_range(store, 1, 8);
    const WindowCopy before = store.window_copy();

    WindowCopy out;
    EXPECT_THROW(store.refresh([](const RefreshInput&) -> DisplayValues {
        throw std::runtime_error("time stamp not finite");
    }, out),
                 std::runtime_error);
    EXPECT_THROW(store.refresh([](const RefreshInput& in) {
        return DisplayValues{std::vector<double>(in.raw[0].size(), 0.0),
                             std::vector<double>(in.raw[1].size() - 1, 0.0)};
    }, out),
                 std::invalid_argument);

    const WindowCopy after = store.window_copy();
    EXPECT_EQ(after.time, before.time);
    EXPECT_EQ(after.temp[0], before.temp[0]);
    EXPECT_EQ(after.temp[1], before.temp[1]);
    // The lock was released: the store still works.
    EXPECT_EQ(store.ingest(9, {9, 18}).count, 9u);
}

TEST(SamplingRateEstimate, Cases) {
    struct Case {
        const char* name;
        std::vector<double> times;
        double expected;
    };
    std::vector<double> spaced;
    for (int k = 0; k < 200; ++k) spaced.push_back(k * 0.05);
    const Case cases[] = {
        {"none", {}, 20.0},
        {"two", {0.0, 0.5}, 20.0},
        {"0.05 s apart", spaced, 20.0},
        {"equal stamps ignored", {0.0, 0.0, 0.1, 0.1, 0.2, 0.2, 0.3}, 10.0},
        {"all equal", {4.0, 4.0, 4.0, 4.0}, 20.0},
        {"only decreasing", {3.0, 2.0, 1.0}, 20.0},
        {"mean of positive steps", {0.0, 0.1, 0.4}, 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(estimate_sampling_rate(c.times, 20.0), c.expected, 1e-9);
    }
}

// A writer ingests while readers take snapshots: every copy must be one
// consistent state (equal lengths, channel 2 = 2 × channel 1, window = tail of
// history, times in step with values).
TEST(SampleStoreConcurrency, SnapshotsStayConsistentWhileIngesting) {
    SampleStore store(50, 1.0);
    constexpr int kSamples = 200000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int k = 1; k <= kSamples; ++k) {
            store.ingest(k, {double(k), 2.0 * k});
            if (k % 50000 == 0) store.resize(k % 100000 == 0 ? 50 : 30);
        }
        done = true;
    });
    // A failed assertion returns early; the writer still has to be joined.
    struct Joiner {
        std::thread& t;
        ~Joiner() {
            if (t.joinable()) t.join();
        }
    } joiner{writer};

    int checks = 0;
    while (!done || checks < 100) {
        const WindowSnapshot s = store.window_snapshot();
        ASSERT_EQ(s.raw[0].size(), s.n);
        ASSERT_EQ(s.raw[1].size(), s.n);
        for (std::size_t i = 0; i < s.n; ++i) {
            ASSERT_EQ(s.raw[1][i], 2.0 * s.raw[0][i]);
            if (i > 0) {
                ASSERT_EQ(s.raw[0][i], s.raw[0][i - 1] + 1.0);
            }
        }

        WindowCopy out;
        std::size_t history_len = 0;
        const bool refreshed = store.refresh(
            [&](const RefreshInput& in) {
                history_len = in.raw[0].size();
                DisplayValues out;
                for (std::size_t c = 0; c < kChannels; ++c) out.temp[c].assign(in.raw[c].begin(), in.raw[c].end());
                return out;
            },
            out);
        if (refreshed) {
            ASSERT_EQ(out.time.size(), history_len);
            ASSERT_EQ(out.temp[0].size(), out.time.size());
            for (std::size_t i = 0; i < out.time.size(); ++i) {
                // Sample k has time k − 1 and channel 1 value k.
                ASSERT_EQ(out.temp[0][i], out.time[i] + 1.0);
                ASSERT_EQ(out.temp[1][i], 2.0 * out.temp[0][i]);
            }
        }

        if (checks % 20 == 0) {
            const HistorySnapshot h = store.history_snapshot();
            const WindowCopy w = store.window_copy();
            ASSERT_EQ(h.raw[0].size(), h.time.size());
            ASSERT_EQ(h.raw[1].size(), h.time.size());
            for (std::size_t i = 0; i < h.time.size(); ++i) {
                ASSERT_EQ(h.time[i], static_cast<double>(i));
                ASSERT_EQ(h.raw[1][i], 2.0 * h.raw[0][i]);
            }
            // The window copied afterwards can only be newer than the history copy.
            ASSERT_LE(w.time.size(), 50u);
            if (!w.time.empty() && !h.time.empty()) {
                ASSERT_GE(w.time.back(), h.time.back());
            }
        }
        ++checks;
    }
    writer.join();

    const HistorySnapshot h = store.history_snapshot();
    const WindowCopy w = store.window_copy();
    ASSERT_EQ(h.time.size(), static_cast<std::size_t>(kSamples));
    ASSERT_EQ(w.time.size(), 50u);
    EXPECT_EQ(w.time, std::vector<double>(h.time.end() - 50, h.time.end()));
    EXPECT_EQ(w.temp[1], std::vector<double>(h.raw[1].end() - 50, h.raw[1].end()));
}

}  // namespace
}  // namespace halvorn::processing
