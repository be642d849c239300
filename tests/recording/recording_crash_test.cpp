// The journal against the worst a machine does to it: the program killed
// mid-record, a folder it may not write, a file it may not grow. Each runs
// the journal in a forked child, as the real program would run it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "recording/sqlite.h"
#include "recording_test_support.h"

namespace halvorn::recording {
namespace {

using namespace testing;
using processing::SampleStore;

// What a child tells its parent, in memory both share.
struct ChildReport {
    std::atomic<std::size_t> ingested{0};
    std::atomic<std::size_t> store_size{0};
    std::atomic<bool> file_created{false};
    std::atomic<bool> done{false};
    char failure[512]{};
};

ChildReport* shared_report() {
    void* p = mmap(nullptr, sizeof(ChildReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return new (p) ChildReport;
}

// The board's sample i at 850 Hz: device time as the board writes it, to
// the millisecond, and the two readings (V, to 0.1 mV).
double device_time(std::size_t i) { return static_cast<double>(i * 1000 / 850) / 1000.0; }
double volts0(std::size_t i) { return 0.5 + 1e-4 * static_cast<double>(i % 1000); }
double volts1(std::size_t i) { return 1.5 - 1e-4 * static_cast<double>(i % 777); }
// Their temperatures as written by hand: 13.33 °C per volt, six decimals.
double celsius0(std::size_t i) { return static_cast<double>((5000 + i % 1000) * 1333) / 1e6; }
double celsius1(std::size_t i) { return static_cast<double>((15000 - i % 777) * 1333) / 1e6; }

// Runs `body` in a forked child and waits for it; the child ends with
// _exit, so nothing of the test framework runs twice.
template <typename Body>
int run_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void copy_failure(ChildReport& report, const std::optional<std::string>& failure) {
    if (!failure) return;
    std::strncpy(report.failure, failure->c_str(), sizeof report.failure - 1);
}

// Killed while recording at 850 samples/s: the file opens, is intact, and
// holds the board's samples in order up to at most the last half second.
TEST(JournalCrash, SigkillLosesAtMostTheLastHalfSecond) {
    TempFolder folder;
    ChildReport* report = shared_report();
    ASSERT_NE(report, nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        SampleStore store(850);
        Journal journal(store, folder.path(), test_info());
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0;; ++i) {
            // Paced like the board: sample i is due at i / 850 s.
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / 850));
            store.ingest(device_time(i), {volts0(i), volts1(i)});
            report->ingested.store(i + 1);
            if (!report->file_created && journal.current_file()) report->file_created = true;
        }
    }
    ASSERT_GT(pid, 0);
    // Well into the record, so the journal has committed many times.
    const bool reached = eventually([&] { return report->ingested.load() >= 850 * 3; });
    // While it records, another copy of the program starting up neither
    // offers its file for recovery nor marks it nor opens a stale snapshot.
    if (reached) {
        const auto live = folder.recordings();
        EXPECT_EQ(live.size(), 1u);
        EXPECT_EQ(find_unfinished(folder.path()), std::nullopt);
        for (const fs::path& file : live) {
            EXPECT_THROW(mark_abandoned(file), RecordingError);
            try {
                read_recording(file);
                ADD_FAILURE() << "a live recording was opened";
            } catch (const RecordingError& e) {
                EXPECT_THAT(e.what(), ::testing::HasSubstr("in use by another copy")) << e.what();
            }
        }
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(reached);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::size_t sent = report->ingested.load();

    const auto files = folder.recordings();
    ASSERT_EQ(files.size(), 1u);
    {
        sqlite::Database db(files[0], sqlite::Database::Mode::read_only);
        EXPECT_EQ(db.query_text("PRAGMA integrity_check"), "ok");
    }
    const Recording rec = read_recording(files[0]);
    EXPECT_FALSE(rec.end_utc);
    const std::size_t n = rec.samples.time.size();
    RecordProperty("samples_lost", std::to_string(sent - std::min(sent, n)));
    EXPECT_LE(n, sent);
    EXPECT_GE(n + 425, sent) << "lost " << sent - n << " of " << sent << " samples";
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(rec.samples.time[i], device_time(i)) << i;
        ASSERT_EQ(rec.samples.raw[0][i], celsius0(i)) << i;
        ASSERT_EQ(rec.samples.raw[1][i], celsius1(i)) << i;
    }
    // The next start offers it.
    const auto unfinished = find_unfinished(folder.path());
    ASSERT_TRUE(unfinished);
    EXPECT_EQ(unfinished->path, files[0]);
    EXPECT_EQ(unfinished->sample_count, n);
    munmap(report, sizeof(ChildReport));
}

// Drops root's rights in a forked child, since root may write anywhere.
void become_nobody() {
    if (geteuid() != 0) return;
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
}

std::vector<std::string> folder_listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Read-only media (here: a folder only root may write, read by another
// user): an ended recording opens, so does one a killed program left with
// its -wal and -shm; without its -shm it cannot be read there, and the
// message says so instead of claiming the file is missing. Nothing is ever
// written into the folder.
TEST(JournalCrash, ARecordingOnReadOnlyMediaOpensOrIsRefusedWithTheTrueReason) {
    TempFolder folder;
    const fs::path ended = write_recording(folder.path(), make_history(500));
    ChildReport* report = shared_report();
    ASSERT_NE(report, nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        SampleStore store;
        store.load(make_history(5000, 100.0));
        Journal journal(store, folder.path(), test_info("killed"));
        eventually([&] { return journal.progress().samples_written == 5000; });
        report->done = true;
        for (;;) pause();
    }
    ASSERT_GT(pid, 0);
    const bool committed = eventually([&] { return report->done.load(); });
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(committed);
    fs::path killed;
    for (const fs::path& file : folder.recordings()) {
        if (file != ended) killed = file;
    }
    ASSERT_FALSE(killed.empty());
    ASSERT_GT(fs::file_size(fs::path(killed) += "-wal"), 0u);
    ASSERT_TRUE(fs::exists(fs::path(killed) += "-shm"));

    fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    for (const fs::path& file : fs::directory_iterator(folder.path())) {
        fs::permissions(file, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
    }
    const auto open_as_nobody = [&](const fs::path& file) -> std::string {
        std::memset(report->failure, 0, sizeof report->failure);
        report->ingested = 0;
        const int status = run_child([&] {
            become_nobody();
            try {
                report->ingested = read_recording(file).samples.time.size();
            } catch (const RecordingError& e) {
                copy_failure(*report, std::string(e.what()));
            }
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return report->failure;
    };
    const auto listing = folder_listing(folder.path());
    EXPECT_EQ(open_as_nobody(ended), "");
    EXPECT_EQ(report->ingested.load(), 500u);
    EXPECT_EQ(open_as_nobody(killed), "");
    EXPECT_EQ(report->ingested.load(), 5000u);
    EXPECT_EQ(folder_listing(folder.path()), listing);

    fs::remove(fs::path(killed) += "-shm");
    const std::string refused = open_as_nobody(killed);
    EXPECT_THAT(refused, ::testing::HasSubstr("was left unfinished by a program that stopped"));
    EXPECT_THAT(refused, ::testing::HasSubstr("-wal"));
    EXPECT_THAT(refused, ::testing::Not(::testing::HasSubstr("No such file")));
    munmap(report, sizeof(ChildReport));
}

// A folder the program may not write to: the journal reports it, the store
// goes on as if nothing happened. The child drops root's rights first, since
// root may write anywhere.
TEST(JournalCrash, ReadOnlyFolderIsReportedAndTheStoreGoesOn) {
    TempFolder folder;
    const fs::path recordings = folder.path() / "recordings";
    fs::create_directory(recordings);
    fs::permissions(recordings, fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder.path(), fs::perms::others_exec | fs::perms::others_read,
                    fs::perm_options::add);
    ChildReport* report = shared_report();
    ASSERT_NE(report, nullptr);
    const int status = run_child([&] {
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
                _exit(3);
            }
        }
        SampleStore store;
        Journal journal(store, recordings, test_info());
        for (std::size_t i = 0; i < 100; ++i) store.ingest(device_time(i), {volts0(i), volts1(i)});
        if (!eventually([&] { return journal.failure().has_value(); })) _exit(4);
        for (std::size_t i = 100; i < 200; ++i) store.ingest(device_time(i), {volts0(i), volts1(i)});
        const auto history = store.history_snapshot();
        for (std::size_t i = 0; i < 200; ++i) {
            if (history.raw[0][i] != celsius0(i)) _exit(5);
        }
        report->store_size = store.size();
        copy_failure(*report, journal.failure());
        journal.end(EndReason::disconnect);
        report->done = true;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(report->done);
    EXPECT_EQ(report->store_size.load(), 200u);
    const std::string failure = report->failure;
    EXPECT_EQ(failure.rfind("Permission denied: " + recordings.string(), 0), 0u) << failure;
    EXPECT_TRUE(folder.recordings().empty());
    munmap(report, sizeof(ChildReport));
}

// A disk that fills (here: a file-size limit): the journal stops with the
// system's reason, what it committed stays readable, the store is whole. A
// file that could not take even its first commit is removed.
TEST(JournalCrash, AFullDiskStopsTheJournalNotTheStore) {
  for (const bool first_commit_fits : {true, false}) {
    SCOPED_TRACE(first_commit_fits ? "full after some commits" : "full at once");
    TempFolder folder;
    ChildReport* report = shared_report();
    ASSERT_NE(report, nullptr);
    const int status = run_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{256 * 1024, 256 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        SampleStore store;
        JournalOptions options;
        options.commit_interval = std::chrono::milliseconds(5);
        std::size_t i = 0;
        if (!first_commit_fits) {
            // 700 KB of samples waiting, all for the first commit.
            options.commit_interval = std::chrono::seconds(2);
            for (; i < 20'000; ++i) store.ingest(device_time(i), {volts0(i), volts1(i)});
        }
        Journal journal(store, folder.path(), test_info(), options);
        if (first_commit_fits) {
            for (; i < 100; ++i) store.ingest(device_time(i), {volts0(i), volts1(i)});
            if (!eventually([&] { return journal.progress().samples_written == 100; })) _exit(4);
        }
        // Far more than 256 KB of samples, in the board's rhythm of batches.
        while (!journal.failure() && i < 2'000'000) {
            for (std::size_t k = 0; k < 2000; ++k, ++i) {
                store.ingest(device_time(i), {volts0(i), volts1(i)});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (std::size_t k = 0; k < 1000; ++k, ++i) store.ingest(device_time(i), {volts0(i), volts1(i)});
        report->ingested = i;
        report->store_size = store.size();
        copy_failure(*report, journal.failure());
        journal.end(EndReason::disconnect);
        report->done = true;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(report->done);
    EXPECT_EQ(report->store_size.load(), report->ingested.load());
    // More samples than 256 KB could hold, all of them in memory.
    EXPECT_GT(report->ingested.load(), 256u * 1024 / 24);
    EXPECT_STREQ(report->failure, "File too large");

    const auto files = folder.recordings();
    munmap(report, sizeof(ChildReport));
    if (!first_commit_fits) {
        EXPECT_TRUE(files.empty());
        continue;
    }
    ASSERT_EQ(files.size(), 1u);
    const Recording rec = read_recording(files[0]);
    EXPECT_GE(rec.samples.time.size(), 100u);
    for (std::size_t i = 0; i < rec.samples.time.size(); ++i) {
        ASSERT_EQ(rec.samples.time[i], device_time(i)) << i;
    }
  }
}

}  // namespace
}  // namespace halvorn::recording
