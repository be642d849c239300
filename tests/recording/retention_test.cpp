// Retention of the recordings folder: the rule (which recordings go, oldest
// first, never one without an end or in use) on a table of folders, and the
// scan-and-remove on real recordings, with files held by other processes
// (a writer, a window's hold) left where they are.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "recording/retention.h"
#include "recording/sqlite.h"
#include "recording/writer_lock.h"
#include "recording_test_support.h"

namespace halvorn::recording {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

constexpr std::int64_t kDay = 86'400LL * 1'000'000LL;
constexpr std::int64_t kNow = 1'800'000'000LL * 1'000'000LL;  // 2027-01-15T08:00:00Z

// ---------------------------------------------------------------- the rule

struct RuleCase {
    const char* name;
    std::vector<RetentionCandidate> folder;
    RetentionPolicy policy;
    std::vector<std::string> removed;  // file names, in the order they go
};

// A recording named `name`, started `start_days` days before now, ended
// `end_days` days before now (negative: not ended), of `mb` MB.
RetentionCandidate rec(const char* name, int start_days, double end_days, std::uintmax_t mb, bool in_use = false) {
    RetentionCandidate c;
    c.path = name;
    c.start_utc = utc_text(kNow - start_days * kDay);
    if (end_days >= 0) c.end_unix_us = kNow - static_cast<std::int64_t>(end_days * static_cast<double>(kDay));
    c.bytes = mb * 1'000'000;
    c.in_use = in_use;
    return c;
}

TEST(RetentionRule, RemovesExactlyTheRecordingsThePolicyLetsGo) {
    const RetentionPolicy days7{7, std::nullopt};
    const RetentionPolicy mb100{std::nullopt, 100'000'000};
    const RetentionPolicy both{7, 100'000'000};
    const std::vector<RuleCase> cases{
        {"no policy removes nothing", {rec("a", 90, 89, 500)}, {}, {}},
        {"age: ended more than 7 days ago go, a long one ended 6 days ago stays",
         {rec("old", 20, 19, 1), rec("long", 30, 6, 1), rec("new", 1, 0.5, 1)},
         days7,
         {"old"}},
        {"age: exactly 7 days is kept", {rec("edge", 8, 7, 1)}, days7, {}},
        {"age: no end (crash not yet marked, or being written) is never removed",
         {rec("unended", 30, -1, 1)}, days7, {}},
        {"age: in use (a writer or a window) is never removed", {rec("held", 30, 29, 1, true)}, days7, {}},
        {"size: oldest go first until the folder fits",
         {rec("c", 3, 3, 40), rec("a", 5, 5, 40), rec("b", 4, 4, 40), rec("d", 2, 2, 40)},
         mb100,
         {"a", "b"}},
        {"size: the recording being written counts, and stays",
         {rec("live", 0, -1, 90, true), rec("x", 3, 3, 20), rec("y", 2, 2, 20)},
         mb100,
         {"x", "y"}},
        {"size: a held one is skipped, the next oldest goes",
         {rec("held", 9, 9, 60, true), rec("p", 8, 8, 60), rec("q", 7, 7, 10)},
         mb100,
         {"p"}},
        {"size: at the limit nothing goes", {rec("a", 3, 3, 50), rec("b", 2, 2, 50)}, mb100, {}},
        {"both: age first, then size over what is left",
         {rec("ancient", 40, 40, 10), rec("m1", 5, 5, 70), rec("m2", 4, 4, 70), rec("m3", 1, 1, 20)},
         both,
         {"ancient", "m1"}},
    };
    for (const RuleCase& c : cases) {
        std::vector<std::string> removed;
        for (const Removal& r : choose_removals(c.folder, c.policy, kNow)) removed.push_back(r.path.string());
        EXPECT_EQ(removed, c.removed) << c.name;
    }
}

TEST(RetentionRule, SaysWhyEachGoes) {
    const auto removals = choose_removals({rec("old", 30, 30, 5), rec("big", 2, 2, 200), rec("new", 1, 1, 10)},
                                          RetentionPolicy{7, 100'000'000}, kNow);
    ASSERT_EQ(removals.size(), 2u);
    EXPECT_EQ(removals[0], (Removal{"old", 5'000'000, RemovalReason::too_old}));
    EXPECT_EQ(removals[1], (Removal{"big", 200'000'000, RemovalReason::over_size}));
}

TEST(RetentionRule, ReadsTheFilesTimeTexts) {
    EXPECT_EQ(unix_us_from_utc_text("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(unix_us_from_utc_text(utc_text(kNow + 123'000)), kNow + 123'000);
    EXPECT_EQ(unix_us_from_utc_text("2024-02-29T23:59:59.5Z"), 1'709'251'199'500'000LL);
    for (const char* bad : {"", "2024-02-29 23:59:59Z", "2024-02-29T23:59:59", "2024-13-01T00:00:00Z",
                            "2024-02-29T23:59:59.1x2Z", "yyyy-02-29T23:59:59Z"}) {
        EXPECT_EQ(unix_us_from_utc_text(bad), std::nullopt) << bad;
    }
}

// ---------------------------------------------------------------- the folder

// A real recording from the long-record generator, started `days_ago` days
// before now, of `samples` samples at 850 Hz (a few seconds: it ends within
// seconds of its start). `open` leaves it without an end.
fs::path make(const fs::path& folder, const std::string& name, int days_ago, int samples, bool open = false) {
    const fs::path out = folder / (name + ".sqlite");
    const std::int64_t start = now_unix_us() - std::int64_t{days_ago} * kDay;
    const std::string command = std::string(HALVORN_MAKE_RECORDING) + " '" + out.string() + "' --samples " +
                                std::to_string(samples) + " --start-utc-us " + std::to_string(start) +
                                (open ? " --open" : "") + " > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
}

// A child process that holds `path` (the writer's lock, or a window's hold)
// until the returned object is destroyed.
class HoldingProcess {
public:
    enum class Kind { writer, window };
    HoldingProcess(const fs::path& path, Kind kind) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char ok = 'y';
            try {
                WriterLock writer;
                ReaderHold hold;
                if (kind == Kind::writer) writer = WriterLock(path);
                else hold = ReaderHold(path);
                (void)!::write(ready[1], &ok, 1);
                char c;
                (void)!::read(release[0], &c, 1);  // until the parent closes its end
            } catch (...) {
                ok = 'n';
                (void)!::write(ready[1], &ok, 1);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = 'n';
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        if (ok != 'y') throw std::runtime_error("the child could not hold the file");
    }
    ~HoldingProcess() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    HoldingProcess(const HoldingProcess&) = delete;
    HoldingProcess& operator=(const HoldingProcess&) = delete;

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

std::vector<std::string> names_in(const TempFolder& folder) {
    std::vector<std::string> names;
    for (const fs::path& p : folder.recordings()) names.push_back(p.stem().string());
    return names;
}

TEST(RetentionFolder, RemovesExactlyTheExpectedFilesAndKeepsThoseInUseByOtherProcesses) {
    TempFolder folder;
    make(folder.path(), "a_40_days", 40, 2000);
    make(folder.path(), "b_30_days_written", 30, 2000);
    make(folder.path(), "c_20_days_in_window", 20, 2000);
    make(folder.path(), "d_15_days_unended", 15, 2000, true);
    make(folder.path(), "e_10_days", 10, 2000);
    make(folder.path(), "f_3_days_big", 3, 60000);
    make(folder.path(), "g_1_day", 1, 2000);
    std::ofstream(folder.path() / "notes.txt") << "not a recording";
    std::ofstream(folder.path() / "z_foreign.sqlite") << "not a recording either";
    // b's file is taken by a writer elsewhere (as a running copy would); c
    // is shown in another process's window.
    HoldingProcess writer(folder.path() / "b_30_days_written.sqlite", HoldingProcess::Kind::writer);
    HoldingProcess window(folder.path() / "c_20_days_in_window.sqlite", HoldingProcess::Kind::window);
    ASSERT_TRUE(is_being_written(folder.path() / "b_30_days_written.sqlite"));
    ASSERT_TRUE(is_held_open(folder.path() / "c_20_days_in_window.sqlite"));
    ASSERT_FALSE(is_held_open(folder.path() / "b_30_days_written.sqlite"));

    std::vector<std::string> log;
    const RetentionOutcome age =
        apply_retention(folder.path(), RetentionPolicy{7, std::nullopt}, now_unix_us(),
                        [&](const std::string& line) { log.push_back(line); });
    ASSERT_EQ(age.removed.size(), 2u);
    EXPECT_EQ(age.removed[0].path.filename(), "a_40_days.sqlite");
    EXPECT_EQ(age.removed[1].path.filename(), "e_10_days.sqlite");
    EXPECT_TRUE(age.failures.empty());
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"b_30_days_written", "c_20_days_in_window",
                                                          "d_15_days_unended", "f_3_days_big", "g_1_day",
                                                          "z_foreign"}));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("a_40_days.sqlite"), std::string::npos) << log[0];
    EXPECT_TRUE(fs::exists(folder.path() / "notes.txt"));

    // The size limit: everything left is over 1 kB, but only the big one
    // and g may go (b and c are in use, d has no end).
    const RetentionOutcome size = apply_retention(folder.path(), RetentionPolicy{std::nullopt, 1000}, now_unix_us());
    ASSERT_EQ(size.removed.size(), 2u);
    EXPECT_EQ(size.removed[0].path.filename(), "f_3_days_big.sqlite");
    EXPECT_EQ(size.removed[0].reason, RemovalReason::over_size);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"b_30_days_written", "c_20_days_in_window",
                                                          "d_15_days_unended", "z_foreign"}));
    for (const char* side : {"f_3_days_big.sqlite-wal", "f_3_days_big.sqlite-shm"}) {
        EXPECT_FALSE(fs::exists(folder.path() / side)) << side;
    }
}

TEST(RetentionFolder, AHoldEndsWithItsHolderAndTheFileMayGoThen) {
    TempFolder folder;
    const fs::path file = make(folder.path(), "old", 30, 1000);
    {
        ReaderHold hold(file);  // this process's own window
        EXPECT_TRUE(is_held_open(file));
        // A hold does not stand in the writer's way: notes are still added
        // to a recording shown in a window.
        EXPECT_NO_THROW(append_event(file, "note", "{}"));
        EXPECT_TRUE(apply_retention(folder.path(), RetentionPolicy{7, std::nullopt}, now_unix_us()).removed.empty());
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_FALSE(is_held_open(file));
    EXPECT_EQ(apply_retention(folder.path(), RetentionPolicy{7, std::nullopt}, now_unix_us()).removed.size(), 1u);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(apply_retention(folder.path() / "missing", RetentionPolicy{7, 1}, now_unix_us()).removed.empty());
}

}  // namespace
}  // namespace halvorn::recording
