// The real window against a flooding simulated board, connected and
// disconnected over and over: auto-tune switched on and off (while connected
// and while not), Clear Data pressed while samples pour in, the recording
// file on. Every cycle checks what the user sees and what the record and its
// files hold; the end checks that nothing was left behind.
//
// HALVORN_STRESS_CYCLES overrides the number of cycles (default 100), for a
// longer run by hand or a shorter one where the machine is very slow.

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "recording/recording_reader.h"
#include "tests/e2e/e2e_support.h"

namespace halvorn::e2e {
namespace {

constexpr int kBoardFrequency = 20;  // Hz, also the window's default
constexpr double kPeriod = 1.0 / kBoardFrequency;  // s
// The board writes its clock with three decimals; differences of such
// stamps carry rounding errors far below this.
constexpr double kTimeTolerance = 1e-6;  // s

int cycles() {
    if (const char* text = std::getenv("HALVORN_STRESS_CYCLES")) {
        const int n = std::atoi(text);
        if (n > 0) return n;
    }
    return 100;
}

// What a /proc/self folder lists, one text per entry: this process's
// threads by name ("task", from each one's comm) or its descriptors by what
// they refer to ("fd"). The descriptor of the folder being listed is left out.
std::multiset<std::string> proc_entries(const std::string& folder) {
    std::multiset<std::string> entries;
    const std::string path = "/proc/self/" + folder;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return entries;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string item = path + "/" + entry->d_name;
        if (folder == "task") {
            std::ifstream comm(item + "/comm");
            std::string name;
            std::getline(comm, name);
            entries.insert(name);
        } else {
            if (std::atoi(entry->d_name) == ::dirfd(dir)) continue;
            char target[4096];
            const ssize_t n = ::readlink(item.c_str(), target, sizeof target - 1);
            entries.insert(n > 0 ? std::string(target, std::size_t(n)) : std::string("?"));
        }
    }
    ::closedir(dir);
    return entries;
}

// The entries of `after` that `before` does not have, and the other way round.
std::string difference(const std::multiset<std::string>& before, const std::multiset<std::string>& after) {
    std::vector<std::string> added;
    std::vector<std::string> gone;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::string text;
    for (const auto& entry : added) text += " +" + entry;
    for (const auto& entry : gone) text += " -" + entry;
    return text;
}

// The first index where `time` does not step by one sample period, or
// nullopt when every sample follows the one before by exactly one period.
std::optional<std::size_t> first_uneven_step(const std::vector<double>& time) {
    for (std::size_t i = 1; i < time.size(); ++i) {
        if (std::abs(time[i] - time[i - 1] - kPeriod) > kTimeTolerance) return i;
    }
    return std::nullopt;
}

std::string describe_step(const std::vector<double>& time, std::size_t i) {
    return "sample " + std::to_string(i) + " at " + std::to_string(time[i]) + " s after one at " +
           std::to_string(time[i - 1]) + " s";
}

class Stress : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(recordings.isValid());
        window = shown_window();
        app().session->set_recordings_folder(recordings.path().toStdString());
        board = std::make_unique<BoardSim>(QStringList{"--flood", "--start", "open", "--frequency",
                                                       QString::number(kBoardFrequency)});
        ASSERT_EQ(board->failure(), QString());
        window->type_port(board->device());
        // The start-up's one-shot work (the recovery offer) is done before
        // anything is counted.
        QTest::qWait(100);
    }

    void TearDown() override {
        window.reset();
        board.reset();
    }

    app::VendraDataAcquisition& app() { return *window->app; }
    session::RecordingSession& session() { return *app().session; }

    // Waits until the record holds at least `count` samples.
    bool wait_for_samples(std::size_t count) {
        return wait_until([&] { return session().store().size() >= count; }, 10'000);
    }

    // The current record's recording file, once the journal has made it.
    std::optional<std::filesystem::path> wait_for_file() {
        std::optional<std::filesystem::path> file;
        wait_until(
            [&] {
                file = session().recording_status().file;
                return file.has_value();
            },
            10'000);
        return file;
    }

    // Reads a finished recording back; it must have ended for `reason`,
    // with every sample one period after the one before. The file is
    // removed afterwards: a hundred flooded records add up on disk.
    recording::Recording read_back(const std::filesystem::path& file, recording::EndReason reason, int cycle) {
        recording::Recording recorded;
        try {
            recorded = recording::read_recording(file);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "cycle " << cycle << ": " << file << " cannot be read: " << e.what();
            return recorded;
        }
        EXPECT_EQ(recorded.end_reason, reason) << "cycle " << cycle << ": " << file;
        EXPECT_FALSE(recorded.samples.time.empty()) << "cycle " << cycle << ": " << file;
        if (auto at = first_uneven_step(recorded.samples.time)) {
            ADD_FAILURE() << "cycle " << cycle << ": " << file << ": " << describe_step(recorded.samples.time, *at);
        }
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return recorded;
    }

    QTemporaryDir recordings;
    std::unique_ptr<LoggerWindow> window;
    std::unique_ptr<BoardSim> board;
};

// A hundred connect/disconnect cycles against a board that floods: after
// each disconnect the status says "Disconnected" and nothing replaces it;
// each record starts at t = 0 and steps by one sample period with no sample
// missing, also across a Clear Data; each recording file holds exactly the
// samples the record held; afterwards every thread and descriptor the
// cycles used is given back.
TEST_F(Stress, ConnectDisconnectCyclesWhileFloodingAndAutoTuning) {
    const int n = cycles();
    const auto threads_before = proc_entries("task");
    const auto descriptors_before = proc_entries("fd");
    // The record shown after its disconnect is held open against removal
    // (another copy's retention) while it is shown: that one descriptor is
    // the shown record's, not a leak.
    std::optional<std::filesystem::path> shown_file;
    const auto descriptors_now = [&] {
        auto now = proc_entries("fd");
        if (shown_file) {
            for (auto it = now.begin(); it != now.end(); ++it) {
                if (it->rfind(shown_file->string(), 0) == 0) {
                    now.erase(it);
                    break;
                }
            }
        }
        return now;
    };
    const QString connected = QStringLiteral("Connected to %1 | Data points: 0").arg(board->device());
    const QString disconnected = QStringLiteral("Disconnected");
    std::size_t samples_checked = 0;
    int clears = 0;
    int autotune_toggles = 0;

    for (int cycle = 0; cycle < n; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // Auto-tune switched while disconnected (its worker then runs across
        // the connect, or is stopped before it).
        if (cycle % 4 == 1) {
            LoggerWindow::click(app().autotune_btn);
            ++autotune_toggles;
        }

        window->click_connect();
        ASSERT_TRUE(session().is_connected()) << "connect failed; boxes shown: " << window->boxes->size();
        EXPECT_EQ(app().status_var.get(), connected);

        // The record's first samples: the first at t = 0, each next one a
        // sample period later.
        ASSERT_TRUE(wait_for_samples(2)) << "no samples after the connect";
        {
            const auto history = session().store().history_snapshot();
            ASSERT_GE(history.time.size(), 2u);
            EXPECT_EQ(history.time[0], 0.0);
            EXPECT_NEAR(history.time[1], kPeriod, kTimeTolerance);
        }

        // Auto-tune switched while samples pour in.
        if (cycle % 3 == 0) {
            LoggerWindow::click(app().autotune_btn);
            ++autotune_toggles;
        }

        // Clear Data while flooding: the cleared record's file keeps every
        // sample up to the clear, and the new record's first sample is the
        // very next one the board sent.
        if (cycle % 2 == 0) {
            const auto cleared_file = wait_for_file();
            ASSERT_TRUE(cleared_file) << "no recording file for the record";
            QTest::qWait(20);
            LoggerWindow::click(app().clear_btn);
            ++clears;
            EXPECT_EQ(app().status_var.get(), QStringLiteral("Connected | Data points: 0"));
            const recording::Recording before_clear =
                read_back(*cleared_file, recording::EndReason::clear, cycle);
            ASSERT_FALSE(before_clear.samples.time.empty());
            EXPECT_EQ(before_clear.samples.time.front(), 0.0);
            samples_checked += before_clear.samples.time.size();
            ASSERT_TRUE(wait_for_samples(2)) << "no samples after Clear Data";
            const auto history = session().store().history_snapshot();
            EXPECT_NEAR(history.time[0] - before_clear.samples.time.back(), kPeriod, kTimeTolerance)
                << "first sample after the clear at " << history.time[0] << " s, last before it at "
                << before_clear.samples.time.back() << " s";
        }

        // Now and then long enough for the frequency command after the
        // connect to go out.
        QTest::qWait(cycle % 10 == 5 ? 700 : 30);
        const auto file = wait_for_file();
        ASSERT_TRUE(file) << "no recording file for the record";
        shown_file = *file;

        window->click_connect();
        EXPECT_FALSE(session().is_connected());
        EXPECT_EQ(app().status_var.get(), disconnected);
        EXPECT_EQ(app().status_bar->text(), disconnected);
        const std::size_t shown = window->statuses->size();
        // Several refresh ticks, and a late line or cutoff of the ended
        // connection would have had its chance to show.
        QTest::qWait(150);
        EXPECT_EQ(app().status_var.get(), disconnected);
        EXPECT_EQ(app().status_bar->text(), disconnected);
        EXPECT_EQ(window->statuses->size(), shown) << "last status: " << window->statuses->back().toStdString();

        // The record as the store holds it, stepping by one period, is
        // exactly what its recording file holds.
        const auto history = session().store().history_snapshot();
        if (auto at = first_uneven_step(history.time)) ADD_FAILURE() << describe_step(history.time, *at);
        const recording::Recording recorded = read_back(*file, recording::EndReason::disconnect, cycle);
        EXPECT_EQ(recorded.samples.time.size(), history.time.size());
        EXPECT_TRUE(recorded.samples.time == history.time) << "the file's times differ from the store's";
        EXPECT_TRUE(recorded.samples.raw[0] == history.raw[0]) << "the file's channel 1 differs from the store's";
        EXPECT_TRUE(recorded.samples.raw[1] == history.raw[1]) << "the file's channel 2 differs from the store's";
        samples_checked += history.time.size();

        if (HasFatalFailure()) return;
    }
    if (session().autotune_running()) LoggerWindow::click(app().autotune_btn);
    EXPECT_FALSE(session().autotune_running());

    // Over the whole run, each "Disconnected" was followed by nothing but
    // the next connect's texts (it empties the record, then names the port).
    const auto& statuses = *window->statuses;
    const QString emptied = QStringLiteral("Connected | Data points: 0");
    int disconnects = 0;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        if (statuses[i] != disconnected) continue;
        ++disconnects;
        std::size_t next = i + 1;
        if (next < statuses.size() && statuses[next] == emptied) ++next;
        if (next < statuses.size()) {
            EXPECT_EQ(statuses[next], connected) << "status " << next << " replaced \"Disconnected\"";
        }
    }
    EXPECT_EQ(disconnects, n);
    EXPECT_TRUE(window->boxes->empty()) << "a message box was shown: " << window->boxes->front().title.toStdString()
                                        << ": " << window->boxes->front().text.toStdString();

    // Threads and descriptors come back to their count before the cycles
    // (a thread's end shows in /proc a moment after its join).
    const bool settled = wait_until(
        [&] { return proc_entries("task") == threads_before && descriptors_now() == descriptors_before; }, 5'000);
    EXPECT_TRUE(settled) << "threads " << threads_before.size() << " before, now"
                         << difference(threads_before, proc_entries("task")) << "; descriptors "
                         << descriptors_before.size() << " before, now"
                         << difference(descriptors_before, descriptors_now());
    std::printf("stress: %d cycles, %d clears, %d auto-tune switches, %zu samples checked against their files\n", n,
                clears, autotune_toggles, samples_checked);
}

}  // namespace
}  // namespace halvorn::e2e
