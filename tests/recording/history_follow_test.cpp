// The store's side of following a record: marks, pieces, clear and load.

#include <gtest/gtest.h>

#include "processing/sample_store.h"
#include "recording_test_support.h"

namespace halvorn::processing {
namespace {

using recording::testing::make_history;

TEST(HistoryFollow, CopiesPiecesOfTheCurrentRecordOnly) {
    SampleStore store(10, 10.0);
    for (int i = 0; i < 25; ++i) store.ingest(100.0 + i, {0.1 * i, -0.1 * i});
    const HistoryMark mark = store.history_mark();
    EXPECT_EQ(mark.size, 25u);

    HistorySnapshot piece;
    // From the middle, limited by max_count.
    HistoryMark seen = store.copy_history_since(mark.record, 20, 3, piece);
    EXPECT_EQ(seen.record, mark.record);
    EXPECT_EQ(seen.size, 25u);
    EXPECT_EQ(piece.time, (std::vector<double>{20.0, 21.0, 22.0}));
    EXPECT_EQ(piece.raw[0], (std::vector<double>{0.1 * 20 * 10.0, 0.1 * 21 * 10.0, 0.1 * 22 * 10.0}));
    EXPECT_EQ(piece.raw[1].size(), 3u);
    // Up to the end, and nothing past it.
    store.copy_history_since(mark.record, 23, 100, piece);
    EXPECT_EQ(piece.time, (std::vector<double>{23.0, 24.0}));
    store.copy_history_since(mark.record, 25, 100, piece);
    EXPECT_TRUE(piece.time.empty());

    // A clear starts a new record: the old one's follower copies nothing,
    // even once the new record is longer than the old one was.
    const HistorySnapshot dropped = store.clear();
    EXPECT_EQ(dropped.time.size(), 25u);
    EXPECT_EQ(dropped.time.back(), 24.0);
    for (int i = 0; i < 40; ++i) store.ingest(200.0 + i, {0.0, 0.0});
    seen = store.copy_history_since(mark.record, 0, 100, piece);
    EXPECT_NE(seen.record, mark.record);
    EXPECT_EQ(seen.size, 40u);
    EXPECT_TRUE(piece.time.empty() && piece.raw[0].empty() && piece.raw[1].empty());
    // The time origin survives the clear: the new record continues the axis.
    store.copy_history_since(seen.record, 0, 1, piece);
    EXPECT_EQ(piece.time, (std::vector<double>{100.0}));
}

TEST(HistoryFollow, ClearHandsOverTheWholeHistory) {
    SampleStore store(5);
    for (int i = 0; i < 8; ++i) store.ingest(i, {1.0, 2.0});
    const HistorySnapshot before = store.history_snapshot();
    const HistorySnapshot dropped = store.clear();
    EXPECT_EQ(dropped.time, before.time);
    EXPECT_EQ(dropped.raw[0], before.raw[0]);
    EXPECT_EQ(dropped.raw[1], before.raw[1]);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.window_size(), 0u);
}

TEST(HistoryFollow, LoadReplacesTheRecordAsIngestWould) {
    SampleStore store(4);
    for (int i = 0; i < 3; ++i) store.ingest(i, {1.0, 1.0});
    const std::uint64_t old_record = store.history_mark().record;

    const HistorySnapshot loaded = make_history(10, 5.0);
    store.load(loaded);
    const HistorySnapshot now = store.history_snapshot();
    EXPECT_EQ(now.time, loaded.time);
    EXPECT_EQ(now.raw[0], loaded.raw[0]);
    EXPECT_EQ(now.raw[1], loaded.raw[1]);
    EXPECT_NE(store.history_mark().record, old_record);
    // The window holds the newest samples, raw values as display values.
    const WindowCopy window = store.window_copy();
    EXPECT_EQ(window.time, std::vector<double>(loaded.time.end() - 4, loaded.time.end()));
    EXPECT_EQ(window.temp[0], std::vector<double>(loaded.raw[0].end() - 4, loaded.raw[0].end()));
    EXPECT_EQ(window.temp[1], std::vector<double>(loaded.raw[1].end() - 4, loaded.raw[1].end()));

    // Columns of unequal length are refused and change nothing.
    HistorySnapshot bad = make_history(3);
    bad.raw[1].pop_back();
    const std::uint64_t record = store.history_mark().record;
    EXPECT_THROW(store.load(bad), std::invalid_argument);
    EXPECT_EQ(store.history_mark().record, record);
    EXPECT_EQ(store.size(), 10u);
}

}  // namespace
}  // namespace halvorn::processing
