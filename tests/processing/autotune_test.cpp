#include "processing/autotune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "processing/butterworth.h"

namespace halvorn::processing {
namespace {

using std::chrono::milliseconds;

constexpr double kFs = 100.0;  // Hz
constexpr std::size_t kLength = 500;

// 25 °C plus uniform white noise of ±`amplitude` °C, reproducible from `seed`.
std::vector<double> noisy(double amplitude, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<double> v(kLength);
    for (double& x : v) x = 25.0 + amplitude * (2.0 * (gen() / 4294967295.0) - 1.0);
    return v;
}

// A steady 25 °C: meets the target at any cutoff.
std::vector<double> quiet() { return std::vector<double>(kLength, 25.0); }

// A drift of 0.1 °C per sample. Sampled at kSlowFs, every candidate cutoff
// (0.01 Hz and up) follows it, so no cutoff meets the target. (At 100 Hz a low
// enough cutoff would flatten it instead: the filter's settling time would
// far exceed the window.)
constexpr double kSlowFs = 1.0;  // Hz
std::vector<double> ramp(std::size_t n = kLength) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 25.0 + 0.1 * static_cast<double>(i);
    return v;
}

WindowSnapshot window_of(std::vector<double> a, std::vector<double> b) {
    WindowSnapshot s;
    s.n = a.size();
    s.raw[0] = std::move(a);
    s.raw[1] = std::move(b);
    return s;
}

double filtered_noise(const std::vector<double>& v, double cutoff) {
    return noise_pkpk(butter_filtfilt(v, cutoff, kFs, 4)).value();
}

// Stands in for the program: serves windows, holds the cutoff setting (posted
// values take effect for the next cycle, as the GUI thread would apply them),
// records every call, and switches the auto-tune off after `cycles` sleeps.
struct FakeProgram {
    std::atomic<bool> running{true};
    std::vector<WindowSnapshot> windows;  // one per cycle; the last repeats
    double cutoff = 1.0;
    double fs = kFs;
    int cycles = 1;

    std::size_t snapshots = 0;
    std::vector<double> posts;
    std::vector<milliseconds> sleeps;
    std::vector<double> missed;
    int stopped = 0;
    std::function<void(double)> on_miss;  // extra test action per missed candidate

    AutotuneHooks hooks() {
        AutotuneHooks h;
        h.snapshot = [this] {
            const std::size_t i = std::min(snapshots++, windows.size() - 1);
            return windows[i];
        };
        h.cutoff = [this] { return cutoff; };
        h.sampling_rate = [this] { return fs; };
        h.post_cutoff = [this](double c) {
            posts.push_back(c);
            cutoff = c;
        };
        h.post_stopped = [this] { ++stopped; };
        h.sleep = [this](milliseconds d) {
            sleeps.push_back(d);
            if (static_cast<int>(sleeps.size()) >= cycles) running = false;
        };
        h.candidate_missed = [this](double x) {
            missed.push_back(x);
            if (on_miss) on_miss(x);
        };
        return h;
    }

    void run() { run_autotune(running, hooks()); }
};

TEST(AutotuneCandidates, TwentyFromOneByRepeatedSubtraction) {
    double x = 1.0;
    std::vector<double> candidates;
    while (x >= 0.01) {
        candidates.push_back(x);
        x = next_candidate(x, 0.05);
    }
    ASSERT_EQ(candidates.size(), 20u);
    EXPECT_EQ(candidates[1], 0.95);
    EXPECT_EQ(candidates[19], 0.049999999999999684);
    EXPECT_LT(x, 0.01);
}

TEST(AutotuneSearch, NoCandidateMeetingTargetGivesMinimumAfterTryingAll) {
    const std::vector<double> r = ramp();
    std::atomic<bool> running{true};
    std::vector<double> tried;
    const SearchResult res = search_cutoff({r, quiet()}, 1.0, kSlowFs, {}, running,
                                           [&](double x) { tried.push_back(x); });
    EXPECT_FALSE(res.found);
    EXPECT_EQ(res.cutoff, 0.01);
    ASSERT_EQ(tried.size(), 20u);
    EXPECT_EQ(tried.front(), 1.0);
    EXPECT_EQ(tried.back(), 0.049999999999999684);

    // The lowest candidate itself is tried (≥, not >).
    tried.clear();
    EXPECT_EQ(search_cutoff({r, r}, 0.01, kSlowFs, {}, running, [&](double x) { tried.push_back(x); })
                  .cutoff,
              0.01);
    EXPECT_EQ(tried, std::vector<double>{0.01});

    // A window without a noise figure (one value or none) counts as infinitely noisy.
    const std::vector<double> one{25.0};
    const SearchResult none = search_cutoff({one, quiet()}, 1.0, kFs, {}, running);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.cutoff, 0.01);
}

TEST(AutotuneSearch, FlagAlreadyClearTriesNothing) {
    std::atomic<bool> running{false};
    int tried = 0;
    const std::vector<double> r = ramp();
    const SearchResult res = search_cutoff({r, r}, 0.7, kFs, {}, running, [&](double) { ++tried; });
    EXPECT_FALSE(res.found);
    EXPECT_EQ(res.cutoff, 0.7);  // the next untried candidate is the start
    EXPECT_EQ(tried, 0);
    EXPECT_EQ(search_cutoff({r, r}, 0.004, kFs, {}, running).cutoff, 0.01);
}

TEST(AutotuneWorker, FewerThanTwentySamplesNeverChangeCutoff) {
    for (std::size_t n : {0u, 1u, 19u}) {
        SCOPED_TRACE(n);
        FakeProgram p;
        p.windows = {window_of(std::vector<double>(n, 25.0), std::vector<double>(n, 30.0))};
        p.cycles = 25;
        p.run();
        EXPECT_TRUE(p.posts.empty());
        EXPECT_EQ(p.sleeps, std::vector<milliseconds>(25, milliseconds(200)));
        EXPECT_EQ(p.stopped, 1);
    }
    // Twenty are enough to search.
    FakeProgram p;
    p.windows = {window_of(ramp(20), ramp(20))};
    p.fs = kSlowFs;
    p.run();
    EXPECT_EQ(p.posts, std::vector<double>{0.01});
    EXPECT_EQ(p.sleeps, std::vector<milliseconds>{milliseconds(500)});
}

TEST(AutotuneWorker, CutoffAlreadyMeetingTargetPostsItselfEachCycle) {
    FakeProgram p;
    p.windows = {window_of(noisy(0.0005, 1), quiet())};
    p.cutoff = 0.8999999999999999;  // a value off the slider's steps is kept as it is
    p.cycles = 3;
    p.run();
    EXPECT_EQ(p.posts, std::vector<double>(3, 0.8999999999999999));
    EXPECT_TRUE(p.missed.empty());
    EXPECT_EQ(p.sleeps, std::vector<milliseconds>(3, milliseconds(500)));
    EXPECT_EQ(p.stopped, 1);
}

TEST(AutotuneWorker, NoCandidateMeetingTargetPostsMinimum) {
    FakeProgram p;
    p.windows = {window_of(quiet(), ramp())};
    p.fs = kSlowFs;
    p.cycles = 2;
    p.run();
    // The second cycle starts from 0.01 and tries only that.
    EXPECT_EQ(p.posts, (std::vector<double>{0.01, 0.01}));
    EXPECT_EQ(p.missed.size(), 21u);
    EXPECT_EQ(p.stopped, 1);
}

TEST(AutotuneWorker, StoppingMidSearchPostsNextUntriedCandidate) {
    struct Case {
        double start;
        std::size_t stop_after;  // missed candidates before the flag is cleared
        double expected;
    };
    const Case cases[] = {
        {1.0, 3, 1.0 - 0.05 - 0.05 - 0.05},
        {1.0, 1, 0.95},
        {0.07, 1, 0.07 - 0.05},
        {0.05, 1, 0.01},  // the next candidate would be below the minimum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        FakeProgram p;
        p.windows = {window_of(ramp(), ramp())};
        p.fs = kSlowFs;
        p.cutoff = c.start;
        p.cycles = 100;
        p.on_miss = [&](double) {
            if (p.missed.size() == c.stop_after) p.running = false;
        };
        p.run();
        EXPECT_EQ(p.missed.size(), c.stop_after);
        EXPECT_EQ(p.posts, std::vector<double>{c.expected});
        EXPECT_EQ(p.snapshots, 1u);
        EXPECT_EQ(p.stopped, 1);
    }
}

// Neither channel is preferred: a noisy channel in either place drives the
// cutoff down, to the first candidate at which it meets the target.
TEST(AutotuneWorker, NoisyChannelDrivesCutoffDown) {
    const std::vector<double> noise = noisy(0.05, 7);
    for (bool noisy_second : {true, false}) {
        SCOPED_TRACE(noisy_second ? "channel 2 noisy" : "channel 1 noisy");
        FakeProgram p;
        p.windows = {noisy_second ? window_of(quiet(), noise) : window_of(noise, quiet())};
        p.run();
        ASSERT_EQ(p.posts.size(), 1u);
        const double found = p.posts[0];
        EXPECT_LT(found, 1.0);
        EXPECT_GE(found, 0.01);
        EXPECT_LE(filtered_noise(noise, found), 0.005);
        ASSERT_FALSE(p.missed.empty());
        EXPECT_EQ(next_candidate(p.missed.back(), 0.05), found);
        for (double x : p.missed) EXPECT_GT(filtered_noise(noise, x), 0.005) << x;
    }
}

TEST(AutotuneWorker, NeverRaisesCutoffWhenSignalQuietens) {
    FakeProgram p;
    p.windows = {window_of(noisy(0.05, 7), noisy(0.05, 8)), window_of(quiet(), quiet())};
    p.cycles = 3;
    p.run();
    ASSERT_EQ(p.posts.size(), 3u);
    EXPECT_LT(p.posts[0], 1.0);
    EXPECT_EQ(p.posts[1], p.posts[0]);
    EXPECT_EQ(p.posts[2], p.posts[0]);
}

TEST(AutotuneWorker, GrowingNoiseContinuesDownFromLastCutoff) {
    FakeProgram p;
    p.windows = {window_of(noisy(0.01, 5), quiet()), window_of(noisy(0.05, 7), quiet())};
    p.cutoff = 3.0;
    p.cycles = 2;
    p.run();
    ASSERT_EQ(p.posts.size(), 2u);
    EXPECT_LT(p.posts[0], 3.0);
    EXPECT_LT(p.posts[1], p.posts[0]);
    // The second search began where the first ended.
    const auto second_start = std::find(p.missed.begin(), p.missed.end(), p.posts[0]);
    EXPECT_NE(second_start, p.missed.end());
}

TEST(AutotuneWorker, FlagClearAtStartEndsAtOnce) {
    FakeProgram p;
    p.windows = {window_of(quiet(), quiet())};
    p.running = false;
    p.run();
    EXPECT_EQ(p.snapshots, 0u);
    EXPECT_TRUE(p.posts.empty());
    EXPECT_TRUE(p.sleeps.empty());
    EXPECT_EQ(p.stopped, 1);
}

}  // namespace
}  // namespace halvorn::processing
