// Private save folders left by a killed program are cleaned up, while those
// of saves still running (in this process or another) are kept.
#include "export/stale_saves.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "export/csv_export.h"

namespace halvorn::exporting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StaleSaves : public testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        dir_ = fs::temp_directory_path() / ("halvorn-stale-saves-" + std::to_string(seed()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A save folder as a killed save leaves it: a big unfinished file inside.
    fs::path make_stale(const std::string& name) {
        const fs::path folder = dir_ / name;
        fs::create_directory(folder);
        std::ofstream(folder / "saving.xlsx") << std::string(100'000, 'x');
        return folder;
    }
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

TEST_F(StaleSaves, OnlyUnheldFoldersNamedAsASaveNamesThemGo) {
    make_stale("run.xlsx.0123456789abcdef.saving");
    make_stale("run.csv.FEDCBA9876543210.saving");
    const fs::path live = make_stale("live.xlsx.00000000000000aa.saving");
    detail::SaveFolderLock held;
    held.take(live);
    ASSERT_TRUE(held.held());
    // Look-alikes of the user's own are never touched.
    make_stale("notes.saving");
    make_stale("run.xlsx.0123456789abcdeg.saving");
    std::ofstream(dir_ / "run.xlsx.0123456789abcdef.saving.txt") << "mine";
    std::ofstream(dir_ / "file.xlsx.1111111111111111.saving") << "a file, not a folder";

    EXPECT_EQ(remove_stale_saves(dir_), 2u);
    EXPECT_EQ(listing(), (std::vector<std::string>{"file.xlsx.1111111111111111.saving",
                                                   "live.xlsx.00000000000000aa.saving", "notes.saving",
                                                   "run.xlsx.0123456789abcdef.saving.txt",
                                                   "run.xlsx.0123456789abcdeg.saving"}));
    held.release();
    EXPECT_EQ(remove_stale_saves(dir_), 1u);
    EXPECT_EQ(remove_stale_saves(dir_ / "missing"), 0u);
}

// The fault as a user meets it: a program killed while saving leaves its
// folder; the next save into that folder (here in another process) removes
// it, and a save into the folder while that one runs leaves its folder alone.
TEST_F(StaleSaves, ASaveKilledMidwayLeavesAFolderThatTheNextSaveRemoves) {
    std::vector<double> column(400'000);
    for (std::size_t i = 0; i < column.size(); ++i) column[i] = static_cast<double>(i) * 0.001;
    const ExportColumns columns{column, column, column, column, column};
    auto* rows_done = static_cast<std::atomic<int>*>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(rows_done, MAP_FAILED);
    new (rows_done) std::atomic<int>(0);
    const auto start_killed_save = [&](const char* name) {
        const pid_t pid = fork();
        if (pid == 0) {
            CsvOptions options;
            options.progress = [&](const ExportStatus& status) {
                if (status.rows_done == 0) return;
                rows_done->store(1);  // rows are in the private folder's file now
                std::this_thread::sleep_for(50ms);  // slow enough to be caught midway
            };
            try {
                write_csv(dir_ / name, columns, options);
            } catch (...) {
            }
            _exit(0);
        }
        return pid;
    };
    const pid_t killed = start_killed_save("first.csv");
    ASSERT_GT(killed, 0);
    for (int i = 0; i < 1000 && rows_done->load() == 0; ++i) std::this_thread::sleep_for(5ms);
    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);
    ASSERT_EQ(listing().size(), 1u);
    EXPECT_TRUE(detail::is_save_folder_name(listing()[0])) << listing()[0];

    rows_done->store(0);
    const pid_t running = start_killed_save("other.csv");
    ASSERT_GT(running, 0);
    for (int i = 0; i < 1000 && rows_done->load() == 0; ++i) std::this_thread::sleep_for(5ms);
    // Its start removed the killed save's folder and made its own.
    const auto during = listing();
    ASSERT_EQ(during.size(), 1u) << testing::PrintToString(during);
    EXPECT_TRUE(during[0].starts_with("other.csv.")) << during[0];

    write_csv(dir_ / "next.csv", columns);
    const auto after = listing();
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    ASSERT_EQ(after.size(), 2u) << testing::PrintToString(after);
    EXPECT_EQ(after[0], "next.csv");
    EXPECT_TRUE(after[1].starts_with("other.csv.")) << after[1];
    munmap(rows_done, sizeof(std::atomic<int>));
}

}  // namespace
}  // namespace halvorn::exporting
