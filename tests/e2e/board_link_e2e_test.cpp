// The real window against the simulated board, as a user sees it: connect,
// the frequency command, samples and counts, frequency notices, an unplugged
// board, reconnecting, saving after a disconnect, closing the window while
// connected, flooding and auto-tuning, and the count of ignored lines. The
// session's own behaviour is tested through its API in tests/session/; the
// window's error boxes that need no board in tests/app/.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <time.h>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace halvorn::e2e {
namespace {

constexpr double kCelsiusPerVolt = 13.33;

// The current-temperature text for a value in °C: four decimals and " °C".
QString temperature_text(double celsius) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f °C", celsius);
    return QString::fromUtf8(text);
}

// Processor time used by this process so far, all threads, in s.
double process_cpu_seconds() {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return double(used.tv_sec) + double(used.tv_nsec) * 1e-9;
}

// The count of a "Connected | Data points: N" status, or -1 for any other text.
long count_in(const QString& status) {
    static const QRegularExpression pattern(QStringLiteral("^Connected \\| Data points: (\\d+)$"));
    const auto match = pattern.match(status);
    return match.hasMatch() ? match.captured(1).toLong() : -1;
}

class BoardLink : public ::testing::Test {
protected:
    void TearDown() override {
        // The window goes first, so the board's end is not seen as an unplug.
        window.reset();
        board.reset();
    }

    BoardSim& start_board(const QStringList& arguments) {
        board = std::make_unique<BoardSim>(arguments);
        if (!board->failure().isEmpty()) ADD_FAILURE() << board->failure().toStdString();
        return *board;
    }

    // Types the board's device into the port field and presses "Connect".
    void connect_to_board() {
        window->type_port(board->device());
        window->click_connect();
    }

    app::VendraDataAcquisition& app() { return *window->app; }

    StdoutCapture stdout_capture;  // before the window: it sees the reader's output to the end
    std::unique_ptr<LoggerWindow> window = shown_window();
    std::unique_ptr<BoardSim> board;
};

// Connecting shows the port at once, sends "f20" once about 0.5 s later, and
// from then on every tenth sample shows the count; the temperature texts
// follow the newest sample.
TEST_F(BoardLink, ConnectSendsTheFrequencyOnceAndCountsEveryTenthSample) {
    start_board({"--no-notice", "--count", "45"});
    connect_to_board();

    const QString connected = QStringLiteral("Connected to %1 | Data points: 0").arg(board->device());
    EXPECT_EQ(app().status_var.get(), connected);
    EXPECT_EQ(app().status_bar->text(), connected);
    EXPECT_EQ(app().connect_btn->text(), QStringLiteral("Disconnect"));
    EXPECT_TRUE(app().session->is_connected());
    EXPECT_TRUE(board->rx().empty()) << "the frequency command went out before the 0.5 s wait";

    ASSERT_TRUE(wait_until([&] { return !board->rx().empty(); }, 10'000)) << "no command reached the board";
    ASSERT_EQ(board->opens().size(), 1u);
    const double command_delay = board->rx().front().time_s - board->opens().front();
    EXPECT_GE(command_delay, 0.4);
    EXPECT_LE(command_delay, 1.5);

    ASSERT_TRUE(wait_until([&] { return app().session->store().size() == 45 && board->sent_lines(); }, 15'000))
        << "samples: " << app().session->store().size();
    QTest::qWait(200);  // lets a stray command or sample show up

    EXPECT_EQ(board->rx_texts(), std::vector<QString>{QStringLiteral("f20")});
    EXPECT_EQ(*board->sent_lines(), 45);
    EXPECT_EQ(app().session->store().size(), 45u);
    EXPECT_EQ(app().current_freq_label->text(), QStringLiteral("20 Hz"));
    EXPECT_TRUE(window->boxes->empty());

    // Status texts from the connect on: the port, the frequency, then counts
    // (the board's unplug at its end may add a read error, and then the
    // notice that the session waits for the board).
    const long from = window->last_status_index(connected);
    ASSERT_GE(from, 0);
    const std::vector<QString> shown(window->statuses->begin() + from, window->statuses->end());
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[1], QStringLiteral("Set sampling frequency to 20 Hz"));
    std::vector<long> counts;
    for (std::size_t i = 2; i < shown.size(); ++i) {
        if (shown[i].startsWith(QStringLiteral("Serial read error: "))) {
            for (std::size_t j = i + 1; j < shown.size(); ++j) {
                EXPECT_TRUE(shown[j].startsWith(QStringLiteral("Board lost: "))) << shown[j].toStdString();
            }
            break;
        }
        const long count = count_in(shown[i]);
        ASSERT_GE(count, 0) << "unexpected status " << shown[i].toStdString();
        counts.push_back(count);
    }
    ASSERT_FALSE(counts.empty());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        EXPECT_EQ(counts[i] % 10, 0) << "count " << counts[i];
        if (i > 0) {
            EXPECT_GT(counts[i], counts[i - 1]);
        }
    }
    EXPECT_EQ(counts.back(), 40);

    // The temperature texts show the newest sample; the board's readings
    // have four decimals, so each stored value is such a reading × 13.33.
    const auto history = app().session->store().history_snapshot();
    ASSERT_EQ(history.time.size(), 45u);
    EXPECT_EQ(history.time.front(), 0.0);
    for (std::size_t i = 1; i < history.time.size(); ++i) {
        EXPECT_GT(history.time[i], history.time[i - 1]) << "sample " << i;
    }
    for (const double celsius : {history.raw[0].back(), history.raw[1].back()}) {
        const double tenths_of_millivolts = celsius / kCelsiusPerVolt * 1e4;
        EXPECT_NEAR(tenths_of_millivolts, std::round(tenths_of_millivolts), 1e-6) << celsius;
        EXPECT_NEAR(celsius, 1.8 * kCelsiusPerVolt, 0.5);
    }
    EXPECT_EQ(app().current_temp0.get(), temperature_text(history.raw[0].back()));
    EXPECT_EQ(app().current_temp1.get(), temperature_text(history.raw[1].back()));
    EXPECT_EQ(app().current_temp_label[0]->text(), app().current_temp0.get());
    EXPECT_EQ(app().current_temp_label[1]->text(), app().current_temp1.get());
}

// A frequency notice that the user did not ask for changes the "Current:"
// label and the status, but neither the selected frequency nor the plot
// window's size.
TEST_F(BoardLink, AnUnaskedFrequencyNoticeChangesOnlyWhatIsShown) {
    // 60 data lines, the notice, 9 more: counts stop at 60, so nothing
    // replaces the notice's status before the board's end.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString replay = dir.filePath(QStringLiteral("replay.txt"));
    std::vector<std::pair<double, double>> volts;
    {
        std::ofstream file(replay.toStdString());
        for (int i = 0; i < 69; ++i) {
            if (i == 60) file << "Changing sampling frequency: 100\n";
            char line[64];
            std::snprintf(line, sizeof line, "%.3f %.4f %.4f", 10.0 + 0.02 * i, 1.0 + 0.0013 * i,
                          0.5 + 0.0021 * i);
            file << line << '\n';
            double u0 = 0;
            double u1 = 0;
            std::sscanf(line, "%*f %lf %lf", &u0, &u1);
            volts.emplace_back(u0, u1);
        }
    }
    start_board({"--replay", replay});
    connect_to_board();

    ASSERT_TRUE(wait_until([&] { return app().session->store().size() >= 1; }, 10'000)) << "no sample arrived";
    ASSERT_LT(app().session->store().size(), 60u) << "the notice may have come before the frequency was set";
    ASSERT_TRUE(window->choose_frequency(QStringLiteral("50")));
    LoggerWindow::click(app().set_freq_btn);
    EXPECT_EQ(app().session->store().capacity(), 250u);
    EXPECT_EQ(app().session->target_frequency(), 50);
    // The command is written on the reader thread; the window says so once it is.
    EXPECT_TRUE(wait_until(
        [&] { return window->last_status_index(QStringLiteral("Set sampling frequency to 50 Hz")) >= 0; }, 5'000));

    ASSERT_TRUE(wait_until([&] { return app().session->store().size() == 69 && board->sent_lines(); }, 15'000))
        << "samples: " << app().session->store().size();
    EXPECT_EQ(*board->sent_lines(), 70);  // the notice is a line of the replay too

    EXPECT_EQ(app().current_freq_label->text(), QStringLiteral("100 Hz"));
    EXPECT_EQ(app().session->store().capacity(), 250u);
    EXPECT_EQ(app().session->target_frequency(), 50);
    EXPECT_EQ(app().selected_frequency.get(), QStringLiteral("50"));
    EXPECT_EQ(app().freq_combo->currentText(), QStringLiteral("50"));
    EXPECT_EQ(board->rx_texts(), (std::vector<QString>{QStringLiteral("f20"), QStringLiteral("f50")}));
    EXPECT_TRUE(window->boxes->empty());

    // The board's answers to "f20" and "f50", then the unasked notice.
    const auto& shown = *window->statuses;
    const long set50 = window->last_status_index(QStringLiteral("Set sampling frequency to 50 Hz"));
    const long changed100 = window->last_status_index(QStringLiteral("Frequency changed to 100 Hz"));
    EXPECT_GE(window->last_status_index(QStringLiteral("Frequency changed to 20 Hz")), 0);
    EXPECT_GT(window->last_status_index(QStringLiteral("Frequency changed to 50 Hz")), set50);
    ASSERT_GT(changed100, set50);
    // The board's end may be told already: its read error, and from the
    // session's next watch of the link, that it waits for the board.
    for (std::size_t i = std::size_t(changed100) + 1; i < shown.size(); ++i) {
        EXPECT_TRUE(shown[i].startsWith(QStringLiteral("Serial read error: ")) ||
                    shown[i].startsWith(QStringLiteral("Board lost: waiting for ")))
            << "the notice's status was replaced by " << shown[i].toStdString();
    }

    // Readings × 13.33, relative to the first time stamp (10.000 s).
    const auto history = app().session->store().history_snapshot();
    ASSERT_EQ(history.time.size(), 69u);
    EXPECT_EQ(history.time.front(), 0.0);
    EXPECT_NEAR(history.time.back(), 0.02 * 68, 1e-9);
    for (std::size_t i = 0; i < volts.size(); ++i) {
        EXPECT_DOUBLE_EQ(history.raw[0][i], volts[i].first * kCelsiusPerVolt) << "sample " << i;
        EXPECT_DOUBLE_EQ(history.raw[1][i], volts[i].second * kCelsiusPerVolt) << "sample " << i;
    }
    EXPECT_EQ(app().current_temp0.get(), temperature_text(volts.back().first * kCelsiusPerVolt));
    EXPECT_EQ(app().current_temp1.get(), temperature_text(volts.back().second * kCelsiusPerVolt));
}

// A board pulled out mid-recording: one line on standard output, the status
// says so, the window still offers "Disconnect", and disconnecting then does
// not wait for the ended reader.
TEST_F(BoardLink, AnUnpluggedBoardIsReportedThenWatchedForAndDisconnectStopsTheWatch) {
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("board"));
    start_board({"--link", link, "--unplug-after", "50"});
    ASSERT_TRUE(window->choose_frequency(QStringLiteral("100")));
    window->type_port(link);
    window->click_connect();

    const QString prefix = QStringLiteral("Serial read error: ");
    ASSERT_TRUE(wait_until([&] { return app().status_var.get().startsWith(prefix); }, 15'000))
        << "status: " << app().status_var.get().toStdString();
    ASSERT_TRUE(wait_until([&] { return board->unplugged(); }, 5'000));
    const QString lost = QStringLiteral("Board lost: waiting for %1 to return (Disconnect to stop)").arg(link);
    ASSERT_TRUE(wait_until([&] { return app().status_var.get() == lost; }, 3'000))
        << "status: " << app().status_var.get().toStdString();
    // The read error came first, and stayed until the session said what it does.
    const long error_at = window->statuses->size() - 1;
    ASSERT_GE(error_at, 1);
    EXPECT_TRUE((*window->statuses)[std::size_t(error_at - 1)].startsWith(prefix));
    EXPECT_EQ(app().session->link_health().state, session::LinkState::lost);
    EXPECT_EQ(app().link_label->text(), QStringLiteral("● Lost"));
    EXPECT_EQ(app().current_temp_label[0]->styleSheet(), QStringLiteral("color: gray;"));

    // While it watches for the port, the program stays nearly idle: a
    // reader still polling the dead port would take a whole core.
    const double cpu_before = process_cpu_seconds();
    QTest::qWait(1500);
    const double cpu_used = process_cpu_seconds() - cpu_before;
    EXPECT_LT(cpu_used, 0.4) << "processor time (s) in 1.5 s of watching";

    const auto reports = stdout_capture.lines_starting_with("Serial read error: ");
    ASSERT_EQ(reports.size(), 1u) << "a failed attempt to reopen is not a new read error";
    EXPECT_EQ(app().session->store().size(), 50u);
    EXPECT_TRUE(app().session->is_connected());
    EXPECT_EQ(app().connect_btn->text(), QStringLiteral("Disconnect"));
    EXPECT_TRUE(window->boxes->empty());

    // "Set Frequency" with the board gone: the command cannot be written.
    ASSERT_TRUE(window->choose_frequency(QStringLiteral("50")));
    LoggerWindow::click(app().set_freq_btn);
    wait_until([&] { return !window->boxes->empty(); }, 5'000);
    ASSERT_EQ(window->boxes->size(), 1u) << "the failed write was not reported";
    EXPECT_EQ(window->boxes->front().kind, ShownBox::Kind::error);
    EXPECT_EQ(window->boxes->front().title, QStringLiteral("Error"));
    EXPECT_TRUE(window->boxes->front().text.startsWith(QStringLiteral("Failed to set frequency: ")));
    EXPECT_GT(window->boxes->front().text.size(), QStringLiteral("Failed to set frequency: ").size());
    EXPECT_EQ(app().session->target_frequency(), 50);  // kept although the send failed
    EXPECT_EQ(app().session->store().capacity(), 250u);

    QElapsedTimer disconnect_time;
    disconnect_time.start();
    window->click_connect();
    // The reader has already ended, so nothing is waited for; a wait for it
    // would take the whole 1 s.
    EXPECT_LT(disconnect_time.elapsed(), 900);
    EXPECT_FALSE(app().session->is_connected());
    EXPECT_EQ(app().session->link_health().state, session::LinkState::disconnected);
    EXPECT_FALSE(app().link_label->isVisible());
    EXPECT_EQ(app().connect_btn->text(), QStringLiteral("Connect"));
    EXPECT_EQ(app().status_var.get(), QStringLiteral("Disconnected"));
    EXPECT_EQ(app().session->store().size(), 50u);
    // The watch has stopped: a board coming back later is not taken up.
    BoardSim again({"--link", link, "--start", "open"});
    EXPECT_EQ(again.failure(), QString());
    QTest::qWait(2500);
    EXPECT_FALSE(app().session->is_connected());
    EXPECT_EQ(app().session->store().size(), 50u);
}

// A board unplugged and plugged in again on the same port continues the same
// record: time goes on with the real pause, and nothing sent after the
// return is lost.
TEST_F(BoardLink, ABoardThatComesBackContinuesTheRecordAfterTheGap) {
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("board"));
    start_board({"--link", link, "--unplug-after", "200"});
    ASSERT_TRUE(window->choose_frequency(QStringLiteral("100")));
    window->type_port(link);
    window->click_connect();
    ASSERT_TRUE(wait_until([&] { return board->unplugged(); }, 15'000));
    const QString lost = QStringLiteral("Board lost: waiting for %1 to return (Disconnect to stop)").arg(link);
    ASSERT_TRUE(wait_until([&] { return app().status_var.get() == lost; }, 3'000));
    const auto before = app().session->store().history_snapshot();
    ASSERT_EQ(before.time.size(), 200u);
    board.reset();
    QTest::qWait(1200);  // the pause the record must show

    // The board comes back (its clock restarted) and sends a known number of lines.
    start_board({"--link", link, "--count", "300"});
    ASSERT_TRUE(wait_until([&] { return board->sent_lines().has_value(); }, 20'000))
        << "status: " << app().status_var.get().toStdString();
    ASSERT_TRUE(wait_until([&] { return app().session->store().size() == 200u + std::size_t(*board->sent_lines()); }, 5'000))
        << "stored " << app().session->store().size() << " of " << 200 + *board->sent_lines();
    EXPECT_TRUE(app().session->is_connected());
    // Once samples flow again the counts go on from the record's size (the
    // board's own end may already have added a read error after them).
    long last_count = -1;
    for (const QString& status : *window->statuses) last_count = std::max(last_count, count_in(status));
    EXPECT_EQ(last_count % 10, 0);
    EXPECT_GT(last_count, 200);
    // The frequency last set was sent again once the board was back.
    EXPECT_FALSE(board->rx_texts().empty());
    EXPECT_EQ(board->rx_texts().front(), QStringLiteral("f100"));

    const auto after = app().session->store().history_snapshot();
    for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(after.time[i], before.time[i]) << i;
    const double gap = after.time[200] - after.time[199];
    EXPECT_GT(gap, 1.2) << "the record's time must go on with the real pause";
    EXPECT_LT(gap, 15.0);
    for (std::size_t i = 201; i < after.time.size(); ++i) {
        ASSERT_NEAR(after.time[i] - after.time[i - 1], 0.01, 1e-6) << i;
    }
}

// A disconnect keeps the record, which can still be saved; the next connect
// clears it and the times start again at 0.
TEST_F(BoardLink, DisconnectKeepsTheRecordAndReconnectStartsANewOne) {
    start_board({});
    ASSERT_TRUE(window->choose_frequency(QStringLiteral("100")));
    connect_to_board();
    ASSERT_TRUE(wait_until([&] { return app().session->store().size() >= 30; }, 10'000));

    window->click_connect();
    EXPECT_EQ(app().status_var.get(), QStringLiteral("Disconnected"));
    EXPECT_EQ(app().connect_btn->text(), QStringLiteral("Connect"));
    const std::size_t kept = app().session->store().size();
    ASSERT_TRUE(wait_until([&] { return board->closes().size() == 1; }, 5'000)) << "the board saw no close";
    QTest::qWait(200);
    EXPECT_EQ(app().session->store().size(), kept);
    EXPECT_EQ(app().status_var.get(), QStringLiteral("Disconnected"));

    // Saving after the disconnect writes the kept record.
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    LoggerWindow::click(app().save_btn);
    QDir::setCurrent(previous);
    // The save runs in the background; its box comes when it is done.
    ASSERT_TRUE(wait_until([&] { return !window->boxes->empty(); }, 20'000));
    ASSERT_EQ(window->boxes->size(), 1u);
    const ShownBox saved = window->boxes->front();
    EXPECT_EQ(saved.kind, ShownBox::Kind::information);
    EXPECT_EQ(saved.title, QStringLiteral("Saved"));
    const QRegularExpression name_pattern(
        QStringLiteral("^Saved to (Vendra_Data_filtered_\\d{8}_\\d{6}\\.xlsx)$"));
    const auto name = name_pattern.match(saved.text);
    ASSERT_TRUE(name.hasMatch()) << saved.text.toStdString();
    const QFileInfo file(QDir(work.path()).filePath(name.captured(1)));
    EXPECT_TRUE(file.isFile());
    EXPECT_GT(file.size(), 0);
    EXPECT_EQ(app().session->store().size(), kept);

    // A new connect: the old record is gone at once, the times restart at 0
    // although the board's clock went on, and the counts start from 0.
    window->statuses->clear();
    window->click_connect();
    EXPECT_EQ(app().session->store().size(), 0u);
    EXPECT_EQ(app().status_var.get(),
              QStringLiteral("Connected to %1 | Data points: 0").arg(board->device()));
    EXPECT_EQ(app().current_temp0.get(), QStringLiteral("--- °C"));
    ASSERT_TRUE(wait_until([&] { return app().session->store().size() >= 20; }, 10'000));
    const auto history = app().session->store().history_snapshot();
    EXPECT_EQ(history.time.front(), 0.0);
    EXPECT_LT(history.time.back(), 2.0);
    std::vector<long> counts;
    for (const QString& status : *window->statuses) {
        if (count_in(status) > 0) counts.push_back(count_in(status));
    }
    ASSERT_FALSE(counts.empty());
    EXPECT_LE(counts.front(), 20);
    EXPECT_EQ(board->rx_texts(), (std::vector<QString>{QStringLiteral("f100"), QStringLiteral("f100")}));
    EXPECT_EQ(window->boxes->size(), 1u);
}

// While a fast board floods the link, "Disconnected" stays: counts and
// temperatures posted before the stop are not shown afterwards.
TEST_F(BoardLink, DisconnectedIsNotOverwrittenByALateCount) {
    start_board({"--flood"});
    connect_to_board();
    ASSERT_TRUE(wait_until([&] { return app().session->store().size() >= 3000; }, 15'000))
        << "samples: " << app().session->store().size();

    window->click_connect();
    const std::size_t at_disconnect = app().session->store().size();
    const QString temperature = app().current_temp0.get();
    const std::size_t statuses_at_disconnect = window->statuses->size();
    EXPECT_EQ(app().status_var.get(), QStringLiteral("Disconnected"));

    QTest::qWait(300);
    EXPECT_EQ(app().status_var.get(), QStringLiteral("Disconnected"));
    EXPECT_EQ(app().status_bar->text(), QStringLiteral("Disconnected"));
    EXPECT_EQ(window->statuses->size(), statuses_at_disconnect);
    EXPECT_EQ(app().current_temp0.get(), temperature);
    EXPECT_EQ(app().session->store().size(), at_disconnect);
    EXPECT_TRUE(wait_until([&] { return board->closes().size() == 1; }, 5'000));
    EXPECT_TRUE(window->boxes->empty());
}

// The threads of this process, by name (/proc/self/task/*/comm).
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Closing the window while the board floods the link and the auto-tune
// searches: the window is destroyed, the port closed and every thread the
// program started for it joined, within 1.5 s of the close (the most a user
// waits for a program that was asked to end).
TEST_F(BoardLink, ClosingWhileFloodingAndAutoTuningEndsWithinOneAndAHalfSeconds) {
    const std::vector<std::string> threads_at_start = thread_names();
    start_board({"--flood"});
    connect_to_board();
    ASSERT_TRUE(wait_until([&] { return app().session->store().size() >= 3000; }, 15'000))
        << "samples: " << app().session->store().size();
    // The board's noise keeps the auto-tune lowering the cutoff: it is
    // searching, not resting, when the close comes.
    LoggerWindow::click(app().autotune_btn);
    ASSERT_TRUE(app().session->autotune_running());
    ASSERT_TRUE(wait_until([&] { return app().session->cutoff() < 1.0; }, 10'000)) << "the auto-tune never moved";
    const std::vector<std::string> threads_running = thread_names();
    ASSERT_GE(threads_running.size(), threads_at_start.size() + 2)
        << "no reader and auto-tune threads to join: " << joined(threads_running);

    // The close comes from the event loop, as the window manager's would.
    QPointer<QMainWindow> root = window->root;
    QPointer<app::VendraDataAcquisition> logger = window->app;
    QElapsedTimer since_close;
    QTimer::singleShot(0, root.data(), [&since_close, root] {
        since_close.start();
        root->close();
    });
    const bool ended = wait_until(
        [&] {
            return since_close.isValid() && root.isNull() && logger.isNull() &&
                   thread_names().size() <= threads_at_start.size();
        },
        10'000);
    const qint64 close_ms = since_close.isValid() ? since_close.elapsed() : -1;
    RecordProperty("close_ms", int(close_ms));

    ASSERT_TRUE(ended) << "after 10 s: window " << (root.isNull() ? "destroyed" : "still there")
                       << ", threads " << joined(thread_names()) << " (at start: " << joined(threads_at_start)
                       << ")";
    EXPECT_LT(close_ms, 1500) << "ms from the close until the window was gone and its threads joined";
    EXPECT_TRUE(wait_until([&] { return board->closes().size() == 1; }, 5'000))
        << "the board never saw its port closed";
    EXPECT_TRUE(window->boxes->empty());
}

// Lines the protocol cannot use are counted at the right of the status bar,
// with the last of them as the tooltip; the status line keeps its own texts.
TEST_F(BoardLink, AFloodWithGarbageShowsTheIgnoredLinesCount) {
    constexpr long long kLines = 5'000;
    EXPECT_TRUE(app().ignored_label->isHidden());
    start_board({"--flood", "--count", QString::number(kLines), "--garbage-every", "100"});
    connect_to_board();

    ASSERT_TRUE(wait_until([&] { return board->sent_lines().has_value(); }, 30'000))
        << "the board did not finish; samples: " << app().session->store().size();
    ASSERT_TRUE(wait_until([&] { return app().session->store().size() >= std::size_t(kLines); }, 10'000))
        << "samples: " << app().session->store().size();
    QTest::qWait(200);  // a refresh tick or more
    EXPECT_EQ(app().session->store().size(), std::size_t(kLines));

    const session::IgnoredLines ignored = app().session->ignored_lines();
    ASSERT_GT(ignored.count, 0u);
    EXPECT_TRUE(app().ignored_label->isVisible());
    EXPECT_EQ(app().ignored_label->text(), QStringLiteral("Ignored lines: %1").arg(ignored.count));
    EXPECT_EQ(app().ignored_label->toolTip(), QStringLiteral("Last ignored line: %1").arg(ignored.last));
    for (const QString& status : *window->statuses) {
        EXPECT_FALSE(status.contains(QStringLiteral("gnored"))) << status.toStdString();
    }
}

}  // namespace
}  // namespace halvorn::e2e
