// The program asked to end from outside while it records at 850 samples/s:
// SIGTERM, SIGHUP and SIGINT, and the loss of the display (the X server
// going away, as at a logout). Each must close it as closing the window
// does: the recording file holds every sample the board sent and ends with
// a reason that names the cause, and the next start has nothing to recover.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "recording/recording_reader.h"
#include "tests/support/board_sim_process.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using gui_testing::BoardSim;

QCoreApplication& core_application() {
    static int argc = 1;
    static char name[] = "quit_signals_test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

std::optional<fs::path> only_recording(const fs::path& folder) {
    std::optional<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        if (e.path().extension() != ".sqlite") continue;
        if (found) return std::nullopt;
        found = e.path();
    }
    return found;
}

// Waits, running the event loop (the board's reports), until `done`.
template <typename F>
bool wait_until(F done, int timeout_ms) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

struct Ending {
    const char* name;
    int signal;  // 0: the display goes away
    recording::EndReason reason;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class QuitSignals : public testing::TestWithParam<Ending> {};

TEST_P(QuitSignals, EndTheRecordWholeAndLeaveNothingToRecover) {
    core_application();
    const Ending ending = GetParam();
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());

    QProcess display;
    if (ending.signal == 0) {
        // A display of the test's own: an X server it can take away.
        display.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                               QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!display.waitForStarted(10'000)) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(display.waitForReadyRead(10'000)) << "Xvfb named no display";
        const QString number = QString::fromLatin1(display.readAllStandardOutput()).trimmed();
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + number);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // The toolkit ends a program that lost its display with exit() from
        // under its window, whose objects are never destroyed: a leak check
        // of that end (in a sanitizer build) reports the toolkit's way out.
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   asan.isEmpty() ? QStringLiteral("detect_leaks=0") : asan + QStringLiteral(":detect_leaks=0"));
    } else {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }

    // 3,400 lines at 850 Hz: about 4 s of record.
    BoardSim board({"--frequency", "850", "--count", "3400"});
    ASSERT_FALSE(board.device().isEmpty());
    QProcess logger;
    logger.setProcessEnvironment(env);
    logger.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    logger.start(QStringLiteral(HALVORN_SIGNAL_LOGGER), {board.device(), QStringLiteral("850")});
    ASSERT_TRUE(logger.waitForStarted(10'000));
    ASSERT_TRUE(wait_until([&] { return logger.canReadLine() || logger.state() != QProcess::Running; }, 20'000));
    ASSERT_EQ(logger.readLine().trimmed().toStdString(), "connected");

    // The moment the board has handed over its last line, the logger's
    // journal has not yet committed the newest samples.
    ASSERT_TRUE(wait_until([&] { return board.sent_lines().has_value(); }, 30'000)) << "the board never ended";
    QElapsedTimer exiting;
    exiting.start();
    if (ending.signal != 0) {
        ::kill(static_cast<pid_t>(logger.processId()), ending.signal);
    } else {
        display.kill();
        display.waitForFinished(5'000);
    }
    ASSERT_TRUE(logger.waitForFinished(10'000)) << "still running 10 s after " << ending.name;
    RecordProperty("exit_ms", std::to_string(exiting.elapsed()));
    EXPECT_EQ(logger.exitStatus(), QProcess::NormalExit) << ending.name << " killed the program outright";

    const auto file = only_recording(fs::path(data.path().toStdString()));
    ASSERT_TRUE(file) << "not exactly one recording";
    const recording::Recording rec = recording::read_recording(*file);
    // Every sample the record held went into the file. (Lines the system
    // had received but the reader had not yet taken when the signal came
    // are dropped with the stop, as at a Disconnect.)
    std::size_t stored = 0;
    const QByteArray output = logger.readAll();  // also the reader's "Serial read error" at the board's end
    const qsizetype at = output.indexOf("stored ");
    ASSERT_GE(at, 0) << "no count of the record in: " << output.toStdString();
    ASSERT_EQ(std::sscanf(output.constData() + at, "stored %zu", &stored), 1);
    EXPECT_EQ(rec.samples.time.size(), stored);
    EXPECT_GT(stored, 0u);
    EXPECT_LE(stored, static_cast<std::size_t>(*board.sent_lines()));
    ASSERT_TRUE(rec.end_reason.has_value()) << "the record has no end";
    EXPECT_EQ(recording::end_reason_text(*rec.end_reason), recording::end_reason_text(ending.reason));
    EXPECT_TRUE(rec.end_utc.has_value());
    EXPECT_EQ(recording::find_unfinished(file->parent_path()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    , QuitSignals,
    testing::Values(Ending{"SIGTERM", SIGTERM, recording::EndReason::sigterm},
                    Ending{"SIGHUP", SIGHUP, recording::EndReason::sighup},
                    Ending{"SIGINT", SIGINT, recording::EndReason::sigint},
                    Ending{"DisplayLost", 0, recording::EndReason::display_lost}),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvorn
