// The long-record generator writes files the program reads as its own
// recordings: every sample in sequence, the rate changes and gaps where
// asked, the events that go with them, and the same samples for the same
// seed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "recording/journal.h"
#include "recording/recording_reader.h"
#include "recording_test_support.h"

namespace halvorn::recording {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Goes through the shell: the single quotes keep a path with spaces in one piece, so the path
// itself must hold no single quote, while the options stay unquoted and split into separate
// arguments. The result is the raw status of std::system, used only for comparing with zero.
int make(const fs::path& out, const std::string& options) {
    const std::string command = std::string(HALVORN_MAKE_RECORDING) + " '" + out.string() + "' " + options;
    return std::system(command.c_str());
}

std::size_t count_events(const Recording& r, std::string_view kind) {
    std::size_t n = 0;
    for (const auto& e : r.events) n += e.kind == kind;
    return n;
}

TEST(MakeRecording, WritesTheAskedRecordWithItsRateChangesGapsAndNotes) {
    TempFolder folder;
    const fs::path file = folder.path() / "long.sqlite";
    ASSERT_EQ(make(file, "--samples 200000 --rate 850 --second-rate 100 --rate-changes 2 "
                         "--gaps 3 --gap-seconds 20 --notes 2"),
              0);

    const Recording r = read_recording(file);
    ASSERT_EQ(r.samples.time.size(), 200000u);
    EXPECT_EQ(r.end_reason, EndReason::disconnect);
    EXPECT_EQ(count_events(r, event_kind::frequency_set), 3u);  // the start and two changes
    EXPECT_EQ(count_events(r, event_kind::board_lost), 3u);
    EXPECT_EQ(count_events(r, event_kind::resumed), 3u);
    EXPECT_EQ(count_events(r, event_kind::note), 2u);

    // Steps of the time axis: 1/850 s, 1/100 s, and three gaps of 20 s.
    std::size_t fast = 0, slow = 0, gaps = 0;
    // Starts at 1 because a step needs the sample before it. The three kinds cannot be confused:
    // 1/850 s is about 0.00118 s, far from 0.01 s at a tolerance of a microsecond, and only a gap
    // passes 10 s. A step back in time falls through to the failure.
    for (std::size_t i = 1; i < r.samples.time.size(); ++i) {
        const double step = r.samples.time[i] - r.samples.time[i - 1];
        if (step > 10) ++gaps;
        else if (std::abs(step - 0.01) < 1e-6) ++slow;
        else if (std::abs(step - 1.0 / 850) < 1e-6) ++fast;
        else ADD_FAILURE() << "unexpected step " << step << " at sample " << i;
    }
    // The gaps are counted exactly, but the number of steps at each rate depends on where the
    // changes lie, so each rate only has to occur.
    EXPECT_EQ(gaps, 3u);
    EXPECT_GT(fast, 0u);
    EXPECT_GT(slow, 0u);
    // A NaN fails this too, since comparisons with it are false.
    for (const auto& channel : r.samples.raw) {
        for (double v : channel) ASSERT_TRUE(v > 15 && v < 35) << v;
    }
}

TEST(MakeRecording, TheSameSeedGivesTheSameSamplesAndAnotherSeedOthers) {
    TempFolder folder;
    ASSERT_EQ(make(folder.path() / "a.sqlite", "--samples 5000 --seed 7"), 0);
    ASSERT_EQ(make(folder.path() / "b.sqlite", "--samples 5000 --seed 7"), 0);
    ASSERT_EQ(make(folder.path() / "c.sqlite", "--samples 5000 --seed 8"), 0);
    const auto a = read_recording(folder.path() / "a.sqlite").samples;
    const auto b = read_recording(folder.path() / "b.sqlite").samples;
    const auto c = read_recording(folder.path() / "c.sqlite").samples;
    // Equality is exact, double by double, so the seed must fix each value.
    EXPECT_EQ(a.raw, b.raw);
    EXPECT_NE(a.raw, c.raw);
}

TEST(MakeRecording, AnOpenRecordIsLeftUnendedAsARunningRecorderLeavesIt) {
    TempFolder folder;
    const fs::path file = folder.path() / "open.sqlite";
    ASSERT_EQ(make(file, "--samples 1000 --open"), 0);
    const Recording r = read_recording(file);
    EXPECT_EQ(r.samples.time.size(), 1000u);
    EXPECT_FALSE(r.end_utc.has_value());
}

TEST(MakeRecording, RefusesBadOptions) {
    TempFolder folder;
    // In turn: no sample count, a count of zero, a negative rate, and a gap count that is no
    // number.
    for (const char* options : {"", "--samples 0", "--samples 10 --rate -1", "--samples 10 --gaps x"}) {
        EXPECT_NE(make(folder.path() / "bad.sqlite", options), 0) << options;
    }
}

}  // namespace
}  // namespace halvorn::recording
