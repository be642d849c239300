#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <numbers>
#include <regex>

#include "recording/sqlite.h"
#include "recording_test_support.h"

namespace halvorn::recording {
namespace {

using namespace testing;
using processing::HistorySnapshot;
using processing::SampleStore;

bool same_bits(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want,
                      const char* column) {
    ASSERT_EQ(got.size(), want.size()) << column;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(same_bits(got[i], want[i]))
            << column << "[" << i << "]: got " << got[i] << ", wrote " << want[i];
    }
}

void expect_history(const HistorySnapshot& got, const HistorySnapshot& want) {
    expect_same_bits(got.time, want.time, "time");
    expect_same_bits(got.raw[0], want.raw[0], "raw0");
    expect_same_bits(got.raw[1], want.raw[1], "raw1");
}

// The file's samples as stored, NULL read as NaN: what the journal wrote,
// also values the reader refuses to load (it accepts finite numbers only).
HistorySnapshot stored_samples(const fs::path& file) {
    sqlite::Database db(file, sqlite::Database::Mode::read_only);
    sqlite::Statement st(db, "SELECT time_s, ch1_c, ch2_c FROM sample ORDER BY seq");
    HistorySnapshot h;
    const auto value = [&](int column) {
        return st.column_type(column) == 5 /* SQLITE_NULL */ ? std::numeric_limits<double>::quiet_NaN()
                                                              : st.column_double(column);
    };
    while (st.step()) {
        h.time.push_back(value(0));
        h.raw[0].push_back(value(1));
        h.raw[1].push_back(value(2));
    }
    return h;
}

TEST(Journal, DoublesComeBackBitForBit) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> awkward = {
        -0.0, 0.0, 2.0, -3.0, 0.1, 1.0 / 3.0, std::numbers::pi, 1e-300,
        std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
        std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(), inf, -inf,
        std::numeric_limits<double>::quiet_NaN(), 9007199254740993.0, 24.123456789012345};
    HistorySnapshot history;
    for (std::size_t i = 0; i < awkward.size(); ++i) {
        // Each value once per column, shifted so the columns differ.
        history.time.push_back(awkward[i]);
        history.raw[0].push_back(awkward[(i + 1) % awkward.size()]);
        history.raw[1].push_back(awkward[(i + 2) % awkward.size()]);
    }
    TempFolder folder;
    const auto file = write_recording(folder.path(), history, EndReason::read_failure,
                                      {"COM7", 13.33, "1.2.3"});
    expect_history(stored_samples(file), history);
    // The recording row, read back from a copy whose samples the reader
    // accepts (it refuses non-finite values and times going back).
    const fs::path finite = folder.path() / "finite.sqlite";
    fs::copy_file(file, finite);
    sqlite::Database(finite, sqlite::Database::Mode::read_write)
        .exec("UPDATE sample SET time_s = seq, ch1_c = 1.5, ch2_c = 2.5");
    const Recording rec = read_recording(finite);
    EXPECT_EQ(rec.info.port, "COM7");
    EXPECT_EQ(rec.info.conversion_factor, 13.33);
    EXPECT_EQ(rec.info.program_version, "1.2.3");
    EXPECT_EQ(rec.end_reason, EndReason::read_failure);
    ASSERT_TRUE(rec.end_utc);
    const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    EXPECT_TRUE(std::regex_match(rec.start_utc, utc)) << rec.start_utc;
    EXPECT_TRUE(std::regex_match(*rec.end_utc, utc)) << *rec.end_utc;
    EXPECT_LE(rec.start_utc, *rec.end_utc);
    EXPECT_TRUE(std::regex_match(rec.start_local,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d\d:\d\d)?)")))
        << rec.start_local;
    // Named after the local start (to the second) and the port.
    const std::string name = file.filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_COM7\.sqlite)")))
        << name;
    EXPECT_EQ(name.substr(0, 10), rec.start_local.substr(0, 10));
    EXPECT_EQ(name.substr(11, 8), rec.start_local.substr(11, 2) + "-" +
                                      rec.start_local.substr(14, 2) + "-" +
                                      rec.start_local.substr(17, 2));
    // The WAL was folded into the file at the end: the file stands alone.
    EXPECT_FALSE(fs::exists(fs::path(file) += "-wal") && fs::file_size(fs::path(file) += "-wal") > 0);
}

TEST(Journal, FollowsALiveRecordWithItsEvents) {
    SampleStore store(850);
    TempFolder folder;
    JournalOptions options;
    options.commit_interval = std::chrono::milliseconds(10);
    Journal journal(store, folder.path(), test_info(), options);
    EXPECT_FALSE(journal.current_file());
    journal.add_event(event_kind::frequency_set, "850 Hz");  // before the first sample

    std::atomic<bool> stop{false};
    std::jthread reader([&] {
        for (int i = 0; i < 30'000 && !stop; ++i) {
            store.ingest(1000.0 + i / 850.0, {1.0 + 1e-4 * (i % 100), 2.0 - 1e-4 * (i % 50)});
            if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(eventually([&] { return journal.progress().samples_written > 1000; }));
    const std::size_t at_event = store.size();
    journal.add_event(event_kind::autotune_on, "cutoff 1.25 Hz");
    const std::size_t after_event = store.size();
    reader.join();
    journal.add_event(event_kind::save, "Vendra_Data_filtered_20261216_140327.xlsx");
    journal.end(EndReason::disconnect);
    journal.add_event(event_kind::clear, "after the end: not recorded");

    ASSERT_FALSE(journal.failure()) << *journal.failure();
    const Recording rec = read_recording(journal.current_file().value());
    expect_history(rec.samples, store.history_snapshot());
    EXPECT_EQ(rec.end_reason, EndReason::disconnect);
    ASSERT_EQ(rec.events.size(), 3u);
    EXPECT_EQ(rec.events[0].kind, "frequency set");
    EXPECT_EQ(rec.events[0].detail, "850 Hz");
    EXPECT_EQ(rec.events[0].sample_seq, 0);
    EXPECT_EQ(rec.events[1].kind, "auto-tune on");
    EXPECT_GE(rec.events[1].sample_seq, static_cast<std::int64_t>(at_event));
    EXPECT_LE(rec.events[1].sample_seq, static_cast<std::int64_t>(after_event));
    EXPECT_EQ(rec.events[2].kind, "save");
    EXPECT_EQ(rec.events[2].sample_seq, 30'000);
    EXPECT_LE(rec.events[0].time_utc, rec.events[1].time_utc);
    EXPECT_LE(rec.events[1].time_utc, rec.events[2].time_utc);
    EXPECT_GT(journal.progress().commits, 1u);
}

// Commits reach the file itself, not only its WAL, every sync_interval: the
// file alone, as a power cut could leave it without its WAL, already holds
// the samples. SQLite's own checkpoint would wait for about 4 MB of WAL.
TEST(Journal, SyncsCommitsIntoTheFileWhileRecording) {
    SampleStore store;
    TempFolder folder;
    JournalOptions options;
    options.commit_interval = std::chrono::milliseconds(10);
    options.sync_interval = std::chrono::milliseconds(50);
    Journal journal(store, folder.path(), test_info(), options);
    // 20,000 samples over about a second make at most about 2 MB of WAL.
    std::size_t sent = 0;
    for (int batch = 0; batch < 100; ++batch) {
        for (int k = 0; k < 200; ++k, ++sent) store.ingest(sent, {1.0, 2.0});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(eventually([&] { return journal.progress().samples_written == sent; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last sync, if any
    const fs::path alone = folder.path() / "alone" / "copy.sqlite";
    fs::create_directories(alone.parent_path());
    fs::copy_file(journal.current_file().value(), alone);
    EXPECT_GT(read_recording(alone).samples.time.size(), 10'000u);
    journal.end(EndReason::disconnect);
}

TEST(Journal, ARecordWithoutSamplesLeavesNoFile) {
    SampleStore store;
    TempFolder folder;
    {
        Journal journal(store, folder.path() / "recordings", test_info());
        journal.add_event(event_kind::frequency_set, "10 Hz");
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        journal.end(EndReason::disconnect);
        EXPECT_FALSE(journal.current_file());
        EXPECT_FALSE(journal.failure());
    }
    EXPECT_FALSE(fs::exists(folder.path() / "recordings") &&
                 !fs::is_empty(folder.path() / "recordings"));
}

TEST(Journal, DestroyedWithoutEndEndsAsClose) {
    SampleStore store;
    store.load(make_history(500));
    TempFolder folder;
    fs::path file;
    {
        Journal journal(store, folder.path() / "a" / "b", test_info());  // folders are created
        ASSERT_TRUE(eventually([&] { return journal.progress().samples_written == 500; }));
        file = journal.current_file().value();
    }
    const Recording rec = read_recording(file);
    EXPECT_EQ(rec.end_reason, EndReason::close);
    EXPECT_EQ(rec.samples.time.size(), 500u);
}

// Clear Data while a reader keeps ingesting: every sample lands in exactly
// one of the two files, in order, and the first file ends as "clear".
TEST(Journal, ClearSplitsTheRecordWithoutLosingASample) {
    SampleStore store(850);
    TempFolder folder;
    JournalOptions slow;
    // The first journal copies once, early, and then not again until its
    // end: the samples after that reach it only through the clear's handover.
    slow.commit_interval = std::chrono::hours(1);
    auto first = std::make_unique<Journal>(store, folder.path(), test_info(), slow);
    for (int i = 0; i < 100; ++i) store.ingest(i, {1.0, 2.0});
    ASSERT_TRUE(eventually([&] { return first->progress().samples_written > 0; }));

    std::atomic<int> ingested{100};
    std::atomic<bool> stop{false};
    std::jthread reader([&] {
        while (!stop) {
            const int i = ingested.load();
            store.ingest(i, {1.0 + i * 1e-6, 2.0});
            ingested.store(i + 1);
        }
    });
    ASSERT_TRUE(eventually([&] { return ingested.load() > 20'000; }));
    HistorySnapshot cleared = store.clear();
    const std::size_t cleared_count = cleared.time.size();
    first->end_with_clear(std::move(cleared));
    Journal second(store, folder.path(), test_info());
    ASSERT_TRUE(eventually([&] { return ingested.load() > static_cast<int>(cleared_count) + 20'000; }));
    stop = true;
    reader.join();
    second.end(EndReason::disconnect);

    const Recording a = read_recording(first->current_file().value());
    const Recording b = read_recording(second.current_file().value());
    EXPECT_NE(first->current_file(), second.current_file());
    EXPECT_EQ(a.end_reason, EndReason::clear);
    EXPECT_EQ(b.end_reason, EndReason::disconnect);
    EXPECT_EQ(a.samples.time.size(), cleared_count);
    // The time origin outlives the clear, so time i is the i-th sample sent.
    std::vector<double> all = a.samples.time;
    all.insert(all.end(), b.samples.time.begin(), b.samples.time.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(ingested.load()));
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i], static_cast<double>(i)) << "sample " << i;
    }
}

TEST(Journal, AnUncreatableFolderStopsTheJournalNotTheStore) {
    TempFolder folder;
    std::ofstream(folder.path() / "plain-file") << "x";
    const fs::path below_a_file = folder.path() / "plain-file" / "recordings";
    SampleStore store;
    Journal journal(store, below_a_file, test_info());
    for (int i = 0; i < 100; ++i) store.ingest(i, {1.0, 1.0});
    ASSERT_TRUE(eventually([&] { return journal.failure().has_value(); }));
    EXPECT_EQ(*journal.failure(), "Not a directory: " + below_a_file.string());
    for (int i = 100; i < 200; ++i) store.ingest(i, {1.0, 1.0});
    EXPECT_EQ(store.size(), 200u);
    journal.end(EndReason::disconnect);
    EXPECT_FALSE(journal.current_file());
}

TEST(Journal, NamesAreMadeUniqueInTheFolder) {
    TempFolder folder;
    // Whatever second the journal starts in, its plain name is taken.
    std::tm now = local_tm(now_unix_us());
    for (int s = 0; s < 5; ++s) {
        std::tm t = now;
        t.tm_sec += s;
        std::mktime(&t);
        std::ofstream(folder.path() / recording_file_name(t, "ttyACM0")) << "";
    }
    SampleStore store;
    store.load(make_history(10));
    Journal journal(store, folder.path(), test_info("/dev/ttyACM0"));
    journal.end(EndReason::disconnect);
    const std::string name = journal.current_file().value().filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(.*_ttyACM0_2\.sqlite)"))) << name;
    EXPECT_EQ(read_recording(*journal.current_file()).samples.time.size(), 10u);
}

// A writer stuck on the disk (here: another connection holds the write lock,
// so the writer waits in SQLite's busy handler) must not hold up end().
TEST(Journal, EndGivesUpOnAStuckWriter) {
    TempFolder folder;
    SampleStore store;
    JournalOptions options;
    options.end_timeout = std::chrono::milliseconds(200);
    options.commit_interval = std::chrono::milliseconds(10);
    std::mutex log_mutex;
    std::vector<std::string> log;
    options.log = [&](const std::string& line) {
        std::lock_guard lock(log_mutex);
        log.push_back(line);
    };
    Journal journal(store, folder.path(), test_info(), options);
    for (int i = 0; i < 100; ++i) store.ingest(i, {1.0, 1.0});
    ASSERT_TRUE(eventually([&] { return journal.progress().samples_written == 100; }));
    const fs::path file = journal.current_file().value();
    {
        sqlite::Database other(file, sqlite::Database::Mode::read_write);
        other.exec("BEGIN IMMEDIATE");
        for (int i = 100; i < 200; ++i) store.ingest(i, {1.0, 1.0});
        journal.end(EndReason::disconnect);
        // end() returned while the writer still waits for the lock.
        EXPECT_FALSE(journal.progress().ended);
        other.exec("ROLLBACK");
    }
    // Once free, the writer stops without writing an end.
    ASSERT_TRUE(eventually([&] { return journal.progress().ended; }));
    const Recording rec = read_recording(file);
    EXPECT_FALSE(rec.end_utc);
    EXPECT_EQ(rec.samples.time.size(), 100u);
    std::lock_guard lock(log_mutex);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().find("gave up waiting"), std::string::npos) << log.front();
    // Told as a failure to record, not left to a log line.
    ASSERT_TRUE(journal.failure());
    EXPECT_NE(journal.failure()->find("did not answer"), std::string::npos) << *journal.failure();
}

// A record ended at once with a long backlog (far more than one end_timeout
// of writing) still ends whole: the end waits as long as the writer commits.
TEST(Journal, EndWritesAWholeBacklog) {
    // The writer is paced: each commit waits a little first, so the backlog
    // takes far more commits, and far longer, than one end_timeout, on any
    // machine. The timeout itself stays well above the slowest single commit
    // a busy machine (or wine, or a sanitizer) gives, so the end must keep
    // waiting because commits keep coming, not because they are fast.
    const auto end_timeout = std::chrono::milliseconds(1000);
    const auto pace = std::chrono::milliseconds(40);
    const std::size_t backlog = 200'000;
    TempFolder folder;
    SampleStore store;
    const HistorySnapshot history = make_history(backlog);
    store.load(history);
    JournalOptions options;
    options.end_timeout = end_timeout;
    // One copy chunk a commit: 49 commits of 4096 samples, each paced, about
    // 2 s in all against the 1 s timeout.
    options.commit_interval = std::chrono::milliseconds(0);
    options.copy_chunk = 4096;
    options.before_commit = [pace] { std::this_thread::sleep_for(pace); };
    options.log = [](const std::string&) {};
    Journal journal(store, folder.path(), test_info(), options);
    const auto started = std::chrono::steady_clock::now();
    journal.end(EndReason::close);
    // Otherwise this run did not show that the end outwaits its timeout.
    EXPECT_GT(std::chrono::steady_clock::now() - started, end_timeout);
    EXPECT_TRUE(journal.progress().ended);
    EXPECT_EQ(journal.failure(), std::nullopt);
    EXPECT_GT(journal.progress().commits, 1u);
    const auto files = folder.recordings();
    ASSERT_EQ(files.size(), 1u);
    const Recording rec = read_recording(files[0]);
    EXPECT_EQ(rec.end_reason, EndReason::close);
    expect_history(rec.samples, history);
    EXPECT_FALSE(find_unfinished(folder.path()));
}

}  // namespace
}  // namespace halvorn::recording
