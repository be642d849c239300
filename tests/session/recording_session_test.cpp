// The recording session through its own API, against the simulated board:
// connecting and the frequency command, a flooding board with garbage, an
// unplugged board, clearing, saving and the auto-tune worker. No window: the
// session is the program's core and is driven here as the window drives it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "processing/butterworth.h"
#include "recording/sqlite.h"
#include "tests/processing/stretch_reference.h"
#include "session/recording_export.h"
#include "session/recording_session.h"
#include "tests/recording/recording_test_support.h"
#include "tests/support/board_sim_process.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/qstring_printing.h"
#include "tests/support/session_test_access.h"

namespace halvorn::session {
namespace {

using gui_testing::BoardSim;

constexpr double kCelsiusPerVolt = 13.33;

// The session needs an event loop for its timer and the board's reports;
// no window, so a core application is enough. Whatever the session keeps in
// the user's data location goes to a folder of this test run instead.
void core_application() {
    static QTemporaryDir data_home;
    static const bool redirected = qputenv("XDG_DATA_HOME", data_home.path().toLocal8Bit());
    (void)redirected;
    static int argc = 1;
    static char name[] = "recording_session_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    (void)instance;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) { return QTest::qWaitFor(done, timeout_ms); }

// The count of a "Connected | Data points: N" status, or -1 for any other text.
long count_in(const QString& status) {
    static const QRegularExpression pattern(QStringLiteral("^Connected \\| Data points: (\\d+)$"));
    const auto match = pattern.match(status);
    return match.hasMatch() ? match.captured(1).toLong() : -1;
}

// What the session announced from the moment the log is made, as the
// window sees it: every status text, in order, the latest board frequency
// and the latest readings. `take` also asks the session to publish now,
// rather than on its next tick.
struct ReaderLog {
    explicit ReaderLog(RecordingSession& session) {
        QObject::connect(&session, &RecordingSession::status_text_changed, &context,
                         [this](const QString& text) { statuses.push_back(text); });
        QObject::connect(&session, &RecordingSession::board_frequency_changed, &context,
                         [this](int hz) { frequency_hz = hz; });
        QObject::connect(&session, &RecordingSession::readings_changed, &context,
                         [this](const Readings& r) { readings.push_back(r); });
    }
    void take(RecordingSession& session) { session.publish(); }

    QObject context;
    std::vector<QString> statuses;
    std::optional<int> frequency_hz;
    std::vector<Readings> readings;
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        core_application();
        session = std::make_unique<RecordingSession>();
    }
    void TearDown() override {
        // The session goes first, so the board's end is not read as an unplug.
        session.reset();
        board.reset();
    }

    BoardSim& start_board(const QStringList& arguments) {
        board = std::make_unique<BoardSim>(arguments);
        if (!board->failure().isEmpty()) ADD_FAILURE() << board->failure().toStdString();
        return *board;
    }

    // Connects to the board and, when the session says it is time, sends
    // `frequency_hz` as the window does (the board starts sending on it).
    void connect_and_set(int frequency_hz) {
        QSignalSpy due(session.get(), &RecordingSession::frequency_due);
        ASSERT_EQ(session->connect_to(board->device()), std::nullopt);
        ASSERT_TRUE(due.wait(5'000)) << "frequency_due never came";
        ASSERT_EQ(session->set_frequency(frequency_hz), std::nullopt);
        ASSERT_TRUE(frequency_written(frequency_hz));
    }

    // The command is written on the reader thread; the session says so
    // once it is, before any text the board sends in answer.
    // Call it before the event loop runs again: it listens from then on.
    bool frequency_written(int frequency_hz) {
        const QString said = QStringLiteral("Set sampling frequency to %1 Hz").arg(frequency_hz);
        bool seen = session->status_text() == said;
        QObject context;
        QObject::connect(session.get(), &RecordingSession::status_text_changed, &context,
                         [&](const QString& text) { seen = seen || text == said; });
        return wait_until([&] { return seen; }, 5'000);
    }

    bool wait_for_samples(std::size_t count, int timeout_ms) {
        return wait_until([&] { return session->store().size() >= count; }, timeout_ms);
    }

    std::unique_ptr<RecordingSession> session;
    std::unique_ptr<BoardSim> board;
};

// ---------------------------------------------------------------- link

// Connect opens the port and starts an empty record; 0.5 s later the session
// says it is time for the frequency, which it leaves to the caller to send.
// The command is "f<N>" and a line feed; the board's notice and its samples
// come back as the reader's texts.
TEST_F(SessionTest, ConnectAsksForTheFrequencyHalfASecondLaterAndTheCommandReachesTheBoard) {
    start_board({"--count", "40"});
    writable_store(*session).ingest(0.0, {1.0, 1.0});  // an earlier record, which the connect ends
    QSignalSpy due(session.get(), &RecordingSession::frequency_due);
    QElapsedTimer since_connect;
    since_connect.start();

    ASSERT_EQ(session->connect_to(board->device()), std::nullopt);
    EXPECT_TRUE(session->is_connected());
    EXPECT_EQ(session->port(), board->device());
    EXPECT_EQ(session->store().size(), 0u);
    EXPECT_EQ(due.count(), 0);

    ASSERT_TRUE(due.wait(5'000)) << "frequency_due never came";
    EXPECT_GE(since_connect.elapsed(), 400) << "frequency_due came before the reader could settle";
    ASSERT_EQ(board->opens().size(), 1u);
    QTest::qWait(100);
    EXPECT_TRUE(board->rx().empty()) << "the session sent a command by itself";

    ReaderLog log(*session);
    ASSERT_EQ(session->set_frequency(50), std::nullopt);
    EXPECT_EQ(session->target_frequency(), 50);
    EXPECT_EQ(session->store().capacity(), 250u);
    EXPECT_EQ(session->time_window(), 5.0);
    ASSERT_TRUE(wait_until(
        [&] {
            log.take(*session);
            return session->store().size() == 40 && board->sent_lines();
        },
        15'000))
        << "samples: " << session->store().size();
    QTest::qWait(200);  // lets a stray command or sample show up
    log.take(*session);

    // "f50" without a CR: board_sim would show one as \r.
    EXPECT_EQ(board->rx_texts(), std::vector<QString>{QStringLiteral("f50")});
    EXPECT_EQ(due.count(), 1);
    EXPECT_EQ(session->store().size(), 40u);
    EXPECT_EQ(log.frequency_hz, 50);
    // The command's own status once it is written (on the reader thread),
    // then the board's answer, then the counts.
    ASSERT_GE(log.statuses.size(), 2u);
    EXPECT_EQ(log.statuses[0], QStringLiteral("Set sampling frequency to 50 Hz"));
    EXPECT_EQ(log.statuses[1], QStringLiteral("Frequency changed to 50 Hz"));
    long last_count = 0;
    bool read_error = false;
    for (std::size_t i = 2; i < log.statuses.size(); ++i) {
        const QString& status = log.statuses[i];
        // The board closes its end after its last line, so a read failure
        // may end the list (and replace the last count before it is taken).
        if (status.startsWith(QStringLiteral("Serial read error: ")) && i + 1 == log.statuses.size()) {
            read_error = true;
            break;
        }
        const long count = count_in(status);
        ASSERT_GT(count, last_count) << "unexpected status " << status.toStdString();
        EXPECT_EQ(count % 10, 0) << status.toStdString();
        last_count = count;
    }
    EXPECT_LE(last_count, 40);
    if (!read_error) {
        EXPECT_EQ(last_count, 40);
    }
    const auto history = session->store().history_snapshot();
    ASSERT_FALSE(log.readings.empty());
    ASSERT_TRUE(log.readings.back().has_value());
    EXPECT_EQ((*log.readings.back())[0], history.raw[0].back());
    EXPECT_EQ((*log.readings.back())[1], history.raw[1].back());
}

TEST_F(SessionTest, DisconnectBeforeTheFrequencyIsDueCancelsIt) {
    start_board({});
    QSignalSpy due(session.get(), &RecordingSession::frequency_due);
    ASSERT_EQ(session->connect_to(board->device()), std::nullopt);
    session->disconnect();

    EXPECT_FALSE(session->is_connected());
    QTest::qWait(800);
    EXPECT_EQ(due.count(), 0);
    EXPECT_TRUE(board->rx().empty());
}

// Disconnect stops the reader and closes the port; the record stays as it
// was, and no text of the ended connection is handed out any more.
TEST_F(SessionTest, DisconnectClosesThePortAndKeepsTheRecord) {
    start_board({"--frequency", "100"});
    connect_and_set(100);
    ASSERT_TRUE(wait_for_samples(30, 10'000)) << "samples: " << session->store().size();

    ReaderLog log(*session);
    session->disconnect();
    const std::size_t kept = session->store().size();
    EXPECT_FALSE(session->is_connected());
    EXPECT_EQ(log.statuses, std::vector<QString>{QStringLiteral("Disconnected")});
    ASSERT_TRUE(wait_until([&] { return board->closes().size() == 1; }, 5'000)) << "the board saw no close";
    QTest::qWait(200);
    log.take(*session);
    EXPECT_EQ(session->store().size(), kept);
    EXPECT_EQ(log.statuses.size(), 1u) << log.statuses.back().toStdString();
    EXPECT_TRUE(log.readings.empty());
    EXPECT_EQ(session->set_frequency(50), QStringLiteral("Port not open"));
    EXPECT_EQ(session->target_frequency(), 100);
}

// A connect that fails leaves everything as it was: record, frequency, state.
TEST_F(SessionTest, AFailedConnectChangesNothing) {
    writable_store(*session).ingest(3.0, {1.0, 1.0});

    const std::optional<QString> failure = session->connect_to(QStringLiteral("/dev/does-not-exist-halvorn"));

    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->trimmed().isEmpty());
    EXPECT_FALSE(session->is_connected());
    EXPECT_EQ(session->store().size(), 1u);
    EXPECT_EQ(session->set_frequency(50), QStringLiteral("Port not open"));
    EXPECT_EQ(session->target_frequency(), 20);
    EXPECT_EQ(session->store().capacity(), 200u);
    EXPECT_EQ(session->ignored_lines().count, 0u);
}

// ---------------------------------------------------------------- flood

// A board sending as fast as the reader takes lines, with every kind of
// garbage board_sim can make every 100 lines: every data line becomes exactly
// one sample, in order, and garbage lines are counted, never stored.
TEST_F(SessionTest, AFloodWithGarbageLosesNoLineAndAddsNone) {
    constexpr long long kLines = 20'000;
    start_board({"--flood", "--count", QString::number(kLines), "--garbage-every", "100"});
    connect_and_set(20);

    ASSERT_TRUE(wait_until([&] { return board->sent_lines().has_value(); }, 45'000))
        << "the board did not finish; samples: " << session->store().size();
    EXPECT_EQ(*board->sent_lines(), kLines);
    const long long garbage = board->garbage_lines().value_or(0);
    EXPECT_GE(garbage, kLines / 100 - 1);
    ASSERT_TRUE(wait_for_samples(std::size_t(kLines), 10'000)) << "samples: " << session->store().size();
    QTest::qWait(200);
    EXPECT_EQ(session->store().size(), std::size_t(kLines));

    // The board steps its clock by 1/20 s per line and prints it with three
    // decimals: a lost, added or misread line would leave the grid.
    const auto history = session->store().history_snapshot();
    ASSERT_EQ(history.time.size(), std::size_t(kLines));
    std::size_t off_step = 0;
    for (std::size_t i = 0; i < history.time.size(); ++i) {
        if (std::abs(history.time[i] - 0.05 * double(i)) > 0.0011) ++off_step;
    }
    EXPECT_EQ(off_step, 0u) << "samples off the 1/20 s grid";

    // Some of the garbage (blank lines, status words, the data lines in two
    // parts) is not an ignored line; the rest is counted.
    const IgnoredLines ignored = session->ignored_lines();
    EXPECT_GT(ignored.count, 0u);
    EXPECT_LE(ignored.count, std::size_t(garbage));
    EXPECT_FALSE(ignored.last.isEmpty());
}

// The same with garbage whose kind is known: each line the protocol cannot
// use is counted once, and the last of them is kept as shown to the user
// (shortened to 80 characters).
TEST_F(SessionTest, IgnoredLinesAreCountedWithTheLastOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString replay = dir.filePath(QStringLiteral("replay.txt"));
    struct Garbage {
        std::string line;
        bool counted;
    };
    const std::vector<Garbage> kinds = {
        {"hello world", true},               // no time stamp
        {"12.500 2000.0 1.8", true},         // a reading beyond ±1000 V
        {"\xff\xfe 1.0 2.0", true},          // invalid UTF-8 in the time stamp
        {"Changing sampling frequency: 0", true},  // an implausible notice
        {"System ready", false},             // a status line
        {"", false},                         // a blank line carries nothing
        {"12.500 abc def", false},           // a time stamp alone
    };
    const std::string long_line = "#" + std::string(99, 'x');
    constexpr int kData = 3'000;
    std::size_t counted = 0;
    {
        std::ofstream file(replay.toStdString(), std::ios::binary);
        for (int i = 0; i < kData; ++i) {
            if (i % 100 == 50) {
                const Garbage& g = kinds[std::size_t(i / 100) % kinds.size()];
                file << g.line << '\n';
                counted += g.counted ? 1 : 0;
            }
            if (i == kData - 10) {
                file << long_line << '\n';
                ++counted;
            }
            char line[64];
            std::snprintf(line, sizeof line, "%.3f %.4f %.4f", 0.01 * i, 1.8 + 0.0001 * (i % 50), 1.81);
            file << line << '\n';
        }
    }
    start_board({"--replay", replay, "--flood"});
    connect_and_set(20);

    ASSERT_TRUE(wait_until([&] { return board->sent_lines() && session->store().size() >= kData; }, 30'000))
        << "samples: " << session->store().size();
    QTest::qWait(200);
    EXPECT_EQ(session->store().size(), std::size_t(kData));
    const IgnoredLines ignored = session->ignored_lines();
    EXPECT_EQ(ignored.count, counted);
    EXPECT_EQ(ignored.last, QString::fromStdString(long_line.substr(0, 80)) + QStringLiteral("…"));
    const auto history = session->store().history_snapshot();
    ASSERT_EQ(history.time.size(), std::size_t(kData));
    EXPECT_NEAR(history.time.back(), 0.01 * (kData - 1), 1e-9);
}

// ---------------------------------------------------------------- unplug

// A board pulled out mid-recording: the samples read so far stay, and the
// first text the reader reports after it says what failed.
TEST_F(SessionTest, AnUnpluggedBoardIsReportedAsAReadError) {
    start_board({"--unplug-after", "50", "--frequency", "100"});
    connect_and_set(100);

    ReaderLog log(*session);
    const auto is_count = [](const QString& status) {
        return count_in(status) >= 0 || status == QStringLiteral("Frequency changed to 100 Hz");
    };
    ASSERT_TRUE(wait_until(
        [&] {
            log.take(*session);
            return board->unplugged() && !log.statuses.empty() && !is_count(log.statuses.back());
        },
        15'000))
        << "no report after the unplug; samples: " << session->store().size();

    std::size_t first = 0;
    while (first < log.statuses.size() && is_count(log.statuses[first])) ++first;
    ASSERT_LT(first, log.statuses.size());
    const QString prefix = QStringLiteral("Serial read error: ");
    EXPECT_TRUE(log.statuses[first].startsWith(prefix)) << log.statuses[first].toStdString();
    EXPECT_GT(log.statuses[first].size(), prefix.size()) << "the failure has no description";
    EXPECT_EQ(session->store().size(), 50u);
}

// What the board wrote before the record ended belongs to it: a Disconnect
// right after a burst of lines reads them all before the port closes.
TEST_F(SessionTest, DisconnectKeepsTheLinesTheBoardAlreadyWrote) {
    gui_testing::PseudoTerminal board;
    ASSERT_FALSE(board.device().isEmpty());
    ASSERT_EQ(session->connect_to(board.device()), std::nullopt);
    double t = 0.0;
    const auto lines = [&](int n) {
        std::string text;
        for (int i = 0; i < n; ++i, t += 0.001) text += std::to_string(t) + " 1.8101 1.8093\n";
        return text;
    };
    // The reader runs once a first line is stored (after its start-up discard).
    ASSERT_TRUE(wait_until([&] { return session->store().size() > 0 || !board.send(lines(1)); }, 5'000));
    ASSERT_GT(session->store().size(), 0u);
    // A second later on the board's clock: the burst's samples are told
    // apart from the single lines before it (one still on its way, maybe).
    t += 1.0;
    ASSERT_TRUE(board.send(lines(25)));  // about 30 ms at 850 Hz, in the port before the click
    session->disconnect();
    const std::vector<double> time = session->store().history_snapshot().time;
    ASSERT_FALSE(time.empty());
    const auto burst = std::count_if(time.begin(), time.end(), [&](double v) { return v > time.back() - 0.5; });
    EXPECT_EQ(burst, 25) << "lines of the burst in the record";
}

// Connected to a port that sends nothing, the link waits (it is not green)
// and then is silent; lines make it green; a pause makes it silent again and
// an unplug lost. Each silent or lost stretch becomes an event of the
// recording, with its start, end and length, and a line of the Info sheet.
TEST_F(SessionTest, SilentAndLostStretchesAreEventsOfTheRecording) {
    gui_testing::PseudoTerminal board;
    ASSERT_FALSE(board.device().isEmpty());
    // The states as announced, which is what the stretches follow.
    std::vector<LinkState> states;
    QObject context;
    QObject::connect(session.get(), &RecordingSession::link_state_changed, &context,
                     [&](const LinkHealth& health) { states.push_back(health.state); });
    const auto announced = [&](LinkState state) {
        return wait_until([&] { return !states.empty() && states.back() == state; }, 5'000);
    };
    ASSERT_EQ(session->connect_to(board.device()), std::nullopt);
    ASSERT_TRUE(announced(LinkState::waiting));
    // Lines that are not data do not make it green either.
    ASSERT_TRUE(board.send("hello\n"));
    ASSERT_TRUE(announced(LinkState::silent));

    double t = 0.0;
    const auto send_data = [&](int lines) {
        std::string text;
        for (int i = 0; i < lines; ++i, t += 0.05) text += std::to_string(t) + " 1.8101 1.8093\n";
        return board.send(text);
    };
    ASSERT_TRUE(send_data(10));
    ASSERT_TRUE(announced(LinkState::receiving));
    ASSERT_TRUE(wait_until([&] { return session->recording_status().file.has_value(); }, 5'000));
    const std::filesystem::path file = *session->recording_status().file;
    // A pause of more than 2 s, then lines again.
    ASSERT_TRUE(announced(LinkState::silent));
    ASSERT_TRUE(send_data(10));
    ASSERT_TRUE(announced(LinkState::receiving));
    board.unplug();
    ASSERT_TRUE(announced(LinkState::lost));
    QTest::qWait(300);
    session->disconnect();

    const auto outages = session->link_outages();
    ASSERT_EQ(outages.size(), 3u);
    const std::vector<std::string> kinds{outages[0].kind, outages[1].kind, outages[2].kind};
    EXPECT_EQ(kinds, (std::vector<std::string>{"board silent", "board silent", "board lost"}));
    const QRegularExpression detail(QStringLiteral(
        "^from (\\d{4}-\\d\\d-\\d\\dT[0-9:.]+([+-]\\d\\d:\\d\\d|Z)) to (\\S+), (\\d+\\.\\d) s$"));
    for (const auto& outage : outages) {
        const auto match = detail.match(QString::fromStdString(outage.detail));
        ASSERT_TRUE(match.hasMatch()) << outage.detail;
        const QDateTime from = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
        const QDateTime to = QDateTime::fromString(match.captured(3), Qt::ISODateWithMs);
        ASSERT_TRUE(from.isValid() && to.isValid()) << outage.detail;
        EXPECT_NEAR(from.msecsTo(to) / 1000.0, match.captured(4).toDouble(), 0.051) << outage.detail;
        if (outage.kind == "board silent") {
            EXPECT_GE(match.captured(4).toDouble(), 2.0) << outage.detail;
        }
    }

    // The record's file holds them, the silence before its first sample too.
    const recording::Recording recorded = recording::read_recording(file);
    std::vector<std::string> recorded_details;
    for (const auto& event : recorded.events) {
        if (event.kind == "board silent" || event.kind == "board lost") recorded_details.push_back(event.detail);
    }
    ASSERT_EQ(recorded_details.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(recorded_details[k], outages[k].detail);

    const auto info = session->record_info();
    const auto row = std::find_if(info.begin(), info.end(), [](const auto& r) { return r.label == "Board silent or lost"; });
    ASSERT_NE(row, info.end());
    EXPECT_EQ(std::get<double>(row->value), 3.0);
    ASSERT_GE(info.end() - row, 4);
    EXPECT_EQ((row + 3)->label, "Board lost");
    EXPECT_EQ(std::get<std::string>((row + 3)->value), outages[2].detail);

    // An opened recording lists its own.
    session->open_recording(file);
    ASSERT_EQ(session->link_outages().size(), 3u);
    EXPECT_EQ(session->link_outages()[2].detail, outages[2].detail);
}

// A save is an event of the recording only once its file is in place: a
// save that failed is not listed as one.
TEST_F(SessionTest, OnlyASaveThatSucceededIsAnEventOfTheRecording) {
    gui_testing::PseudoTerminal board;
    ASSERT_FALSE(board.device().isEmpty());
    std::vector<LinkState> states;
    QObject context;
    QObject::connect(session.get(), &RecordingSession::link_state_changed, &context,
                     [&](const LinkHealth& health) { states.push_back(health.state); });
    ASSERT_EQ(session->connect_to(board.device()), std::nullopt);
    // The port is open (and its old input discarded) once the link waits for lines.
    ASSERT_TRUE(wait_until([&] { return !states.empty() && states.back() == LinkState::waiting; }, 5'000));
    // As a board that says something first: once that is seen, lines are taken.
    ASSERT_TRUE(board.send("hello\n"));
    ASSERT_TRUE(wait_until([&] { return states.back() == LinkState::silent; }, 5'000));
    std::string text;
    for (int i = 0; i < 40; ++i) text += std::to_string(i * 0.05) + " 1.8101 1.8093\n";
    ASSERT_TRUE(board.send(text));
    ASSERT_TRUE(wait_for_samples(40, 5'000));
    ASSERT_TRUE(wait_until([&] { return session->recording_status().file.has_value(); }, 5'000));
    const std::filesystem::path file = *session->recording_status().file;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* name : {"missing/folder/failed.csv", "saved.csv"}) {
        std::optional<SaveOutcome> outcome;
        const auto finished = QObject::connect(session.get(), &RecordingSession::save_finished,
                                               [&](const SaveOutcome& o) { outcome = o; });
        ASSERT_TRUE(session->start_save(dir.filePath(QString::fromUtf8(name)).toStdString(), SaveFormat::csv));
        ASSERT_TRUE(wait_until([&] { return outcome.has_value(); }, 30'000));
        QObject::disconnect(finished);
        EXPECT_EQ(outcome->error.has_value(), std::string(name) != "saved.csv") << name;
    }
    session->disconnect();
    std::vector<std::string> saves;
    for (const auto& event : recording::read_recording(file).events) {
        if (event.kind == recording::event_kind::save) saves.push_back(event.detail);
    }
    EXPECT_EQ(saves, std::vector<std::string>{"saved.csv"});
}

// ---------------------------------------------------------------- record

// Clear empties the record while the board goes on sending: the connection
// stays, and the samples after it continue the same time axis.
// Opening the file this session is recording ends the record first, so the
// whole record opens, not the part its last commit held.
TEST_F(SessionTest, OpeningTheRecordingBeingTakenOpensAllOfIt) {
    start_board({"--frequency", "850"});
    connect_and_set(850);
    ASSERT_TRUE(wait_until([&] { return session->recording_status().file.has_value(); }, 10'000));
    ASSERT_TRUE(wait_for_samples(2000, 20'000));
    const std::filesystem::path file = *session->recording_status().file;
    const std::size_t before = session->store().size();
    const recording::Recording opened = session->open_recording(file);
    EXPECT_FALSE(session->is_connected());
    EXPECT_GE(session->store().size(), before);
    EXPECT_EQ(opened.end_reason, recording::EndReason::disconnect);
    EXPECT_EQ(recording::read_recording(file).samples.time.size(), session->store().size());
}

// A Clear Data right after Save: the save keeps the record as it was at the
// click, as the recording file does, whatever it had copied by then.
TEST_F(SessionTest, AClearDuringASaveKeepsTheRecordAsItWasAtTheClick) {
    constexpr std::size_t n = 1'000'000;
    processing::HistorySnapshot record;
    for (std::size_t i = 0; i < n; ++i) {
        record.time.push_back(static_cast<double>(i) / 850.0);
        record.raw[0].push_back(20.0 + static_cast<double>(i % 1000) * 1e-3);
        record.raw[1].push_back(30.0 - static_cast<double>(i % 777) * 1e-3);
    }
    session->set_filtering(false);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const int clears : {1, 2}) {
        SCOPED_TRACE(clears);
        writable_store(*session).load(record);
        const std::string path = dir.filePath(QStringLiteral("cleared%1.csv").arg(clears)).toStdString();
        std::optional<SaveOutcome> outcome;
        const auto connection = QObject::connect(session.get(), &RecordingSession::save_finished,
                                                 [&](const SaveOutcome& o) { outcome = o; });
        ASSERT_TRUE(session->start_save(path, SaveFormat::csv));
        for (int k = 0; k < clears; ++k) {
            session->clear();
            writable_store(*session).ingest(1.0, {0.1, 0.1});  // the next record begins
        }
        const bool ended = wait_until([&] { return outcome.has_value(); }, 60'000);
        QObject::disconnect(connection);
        ASSERT_TRUE(ended);
        ASSERT_FALSE(outcome->error.has_value()) << outcome->error->toStdString();
        EXPECT_EQ(outcome->samples, n);
        std::ifstream csv(path);
        std::string line;
        std::size_t rows = 0;
        std::getline(csv, line);  // header
        double last_time = -1.0;
        while (std::getline(csv, line)) {
            ++rows;
            last_time = std::strtod(line.c_str(), nullptr);
        }
        EXPECT_EQ(rows, n);
        EXPECT_NEAR(last_time, record.time.back(), 1e-3);
    }
}

TEST_F(SessionTest, ClearEmptiesTheRecordAndKeepsTheConnection) {
    start_board({"--frequency", "100"});
    connect_and_set(100);
    ASSERT_TRUE(wait_for_samples(20, 10'000)) << "samples: " << session->store().size();

    const double newest_before = session->store().history_snapshot().time.back();
    session->clear();
    // The reader goes on meanwhile (a sample every 10 ms): whatever the store
    // holds right after the clear came after it.
    const auto right_after = session->store().history_snapshot();
    if (!right_after.time.empty()) {
        EXPECT_GT(right_after.time.front(), newest_before) << "samples from before the clear are left";
    }
    ASSERT_TRUE(session->is_connected());

    ASSERT_TRUE(wait_for_samples(20, 10'000)) << "no sample after the clear";
    const auto history = session->store().history_snapshot();
    EXPECT_GT(history.time.front(), newest_before) << "the time axis restarted at the clear";
    EXPECT_TRUE(board->closes().empty());
    EXPECT_EQ(board->opens().size(), 1u);
    EXPECT_EQ(board->rx_texts(), std::vector<QString>{QStringLiteral("f100")});
}

// ---------------------------------------------------------------- save

using Row = std::vector<std::string>;

// The workbook's rows as openpyxl reads them (tests/export/dump_workbook.py),
// each cell as the script prints it ("n:<number>" or "s:<text>").
std::vector<Row> read_workbook(const std::string& path) {
    const std::string command = "/usr/bin/python3 '" HALVORN_SOURCE_DIR "/tests/export/dump_workbook.py' full '" +
                                path + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
    std::string output;
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed (status " + std::to_string(status) + "): " + command);

    std::vector<Row> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        Row fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        if (!fields.empty() && fields.front() == "row") rows.emplace_back(fields.begin() + 1, fields.end());
    }
    return rows;
}

double number_in(const std::string& cell) {
    if (cell.rfind("n:", 0) != 0) throw std::runtime_error("not a number: " + cell);
    return std::strtod(cell.c_str() + 2, nullptr);
}

// Save writes every sample of the record, raw and filtered as the settings
// say (here after a disconnect, which keeps the record).
TEST_F(SessionTest, SaveWritesEverySampleRawAndFiltered) {
    start_board({"--frequency", "100"});
    connect_and_set(100);
    ASSERT_TRUE(wait_for_samples(150, 15'000)) << "samples: " << session->store().size();
    session->disconnect();
    processing::WindowCopy window;
    ASSERT_TRUE(session->refresh(window));  // the rate estimate the filter uses
    ASSERT_NEAR(session->sampling_rate(), 100.0, 0.5);
    session->set_cutoff(2.5);
    const auto history = session->store().history_snapshot();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const bool filtering : {true, false}) {
        SCOPED_TRACE(filtering ? "filtering on" : "filtering off");
        session->set_filtering(filtering);
        const std::string path = dir.filePath(filtering ? "on.xlsx" : "off.xlsx").toStdString();

        std::optional<SaveOutcome> outcome;
        const auto finished = QObject::connect(session.get(), &RecordingSession::save_finished,
                                               [&](const SaveOutcome& o) { outcome = o; });
        ASSERT_TRUE(session->start_save(path, SaveFormat::workbook));
        ASSERT_TRUE(wait_until([&] { return outcome.has_value(); }, 120'000)) << "the save did not end";
        QObject::disconnect(finished);
        EXPECT_EQ(outcome->error.value_or(QString()).toStdString(), "");
        EXPECT_FALSE(outcome->cancelled);
        EXPECT_EQ(outcome->samples, history.time.size());

        // The data rows, then the "Info" worksheet's, which begin with "Exported".
        const std::vector<Row> rows = read_workbook(path);
        ASSERT_GT(rows.size(), history.time.size() + 1);
        EXPECT_EQ(rows[history.time.size() + 1].at(0), "s:Exported") << "more rows than samples";
        EXPECT_EQ(rows[0], (Row{"s:Time (s)", "s:Channel1_Raw (C)", "s:Channel2_Raw (C)",
                                "s:Channel1_Filtered (C)", "s:Channel2_Filtered (C)"}));
        const std::vector<double> f0 =
            filtering ? processing::butter_filtfilt(history.raw[0], 2.5, session->sampling_rate(), 4) : history.raw[0];
        const std::vector<double> f1 =
            filtering ? processing::butter_filtfilt(history.raw[1], 2.5, session->sampling_rate(), 4) : history.raw[1];
        const auto near = [](double a, double b) { return std::abs(a - b) <= 1e-12 * std::max(1.0, std::abs(b)); };
        // The filtered values are written on the record's 1e-9 grid.
        const auto near_grid = [](double a, double b) { return std::abs(a - b) <= 5e-10 + 1e-12 * std::abs(b); };
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < history.time.size(); ++i) {
            const Row& row = rows[i + 1];
            if (row.size() < 5 || !near(number_in(row[0]), history.time[i]) ||
                !near(number_in(row[1]), history.raw[0][i]) || !near(number_in(row[2]), history.raw[1][i]) ||
                !near_grid(number_in(row[3]), f0[i]) || !near_grid(number_in(row[4]), f1[i])) {
                if (++wrong <= 3) ADD_FAILURE() << "row " << i + 2 << " differs from sample " << i;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// A record taken at 20, 100 and 850 Hz is saved, as a workbook and as CSV,
// with each stretch filtered at its own rate (the values scipy gives for each
// stretch on its own), and the workbook's Info sheet lists the stretches.
TEST_F(SessionTest, SaveFiltersEachStretchOfOneRateOnItsOwn) {
    const auto records = test_support::load_stretch_reference();
    const auto& r = records.at(0);
    ASSERT_EQ(r.stretches.size(), 3u);
    writable_store(*session).load(r.raw);
    processing::WindowCopy window;
    ASSERT_TRUE(session->refresh(window));  // the live estimate: 850 Hz, the last stretch's
    session->set_cutoff(r.cutoff_hz);
    session->set_filtering(true);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto near = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); };
    const auto expect_row = [&](std::size_t i, const std::array<double, 5>& got) {
        const std::array<double, 5> want = {r.raw.time[i], r.raw.raw[0][i], r.raw.raw[1][i], r.filtered[0][i], r.filtered[1][i]};
        for (std::size_t k = 0; k < 5; ++k) {
            if (!near(got[k], want[k])) {
                ADD_FAILURE() << "sample " << i << " column " << k + 1 << ": " << got[k] << ", expected " << want[k];
                return false;
            }
        }
        return true;
    };
    const auto save = [&](const std::string& name, SaveFormat format) {
        const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
        QSignalSpy finished(session.get(), &RecordingSession::save_finished);
        EXPECT_TRUE(session->start_save(path, format));
        EXPECT_TRUE(finished.wait(30'000));
        return path;
    };

    {
        SCOPED_TRACE("CSV");
        std::ifstream csv(save("record.csv", SaveFormat::csv));
        std::string line;
        ASSERT_TRUE(std::getline(csv, line));
        std::size_t i = 0;
        for (; std::getline(csv, line) && i < r.raw.time.size(); ++i) {
            std::array<double, 5> got{};
            ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf", &got[0], &got[1], &got[2], &got[3], &got[4]), 5);
            if (!expect_row(i, got)) break;
        }
        EXPECT_EQ(i, r.raw.time.size());
    }
    {
        SCOPED_TRACE("workbook");
        const std::vector<Row> rows = read_workbook(save("record.xlsx", SaveFormat::workbook));
        ASSERT_GT(rows.size(), r.raw.time.size());
        for (std::size_t i = 0; i < r.raw.time.size(); ++i) {
            const Row& row = rows[i + 1];
            ASSERT_EQ(row.size(), 5u);
            if (!expect_row(i, {number_in(row[0]), number_in(row[1]), number_in(row[2]), number_in(row[3]),
                                number_in(row[4])}))
                break;
        }
        std::map<std::string, std::string> info;
        for (std::size_t i = r.raw.time.size() + 1; i < rows.size(); ++i) {
            if (rows[i].size() >= 2) info[rows[i][0]] = rows[i][1];
        }
        EXPECT_EQ(info["s:Sampling rate used by the filter (Hz)"], "s:per stretch, see below");
        EXPECT_EQ(info["s:Stretches (one rate, no gap)"], "n:3.0");
        EXPECT_EQ(info["s:Stretch 1"], "s:0.000 s to 9.950 s, 200 samples, 20.000 Hz");
        EXPECT_EQ(info["s:Stretch 2"], "s:9.960 s to 14.950 s, 500 samples, 100.000 Hz");
        EXPECT_EQ(info["s:Stretch 3"], "s:14.951 s to 16.950 s, 1700 samples, 850.427 Hz");
    }
}

// A board's lines whose times and volts give float noise when taken as
// doubles (100.05 − 100.0, 0.9096 V × 13.33 °C/V): the CSV the window saves
// and the one the command line exports from the recording write the numbers
// as the board gave them, the workbook and the recording hold exactly what
// the record holds.
TEST_F(SessionTest, SavesWriteTheBoardsNumbersWithoutFloatNoise) {
    gui_testing::PseudoTerminal board;
    ASSERT_FALSE(board.device().isEmpty());
    const struct {
        const char* line;
        const char* csv_fields;  // time, channel 1, channel 2 as the CSV writes them
    } cases[] = {
        {"100.000 1.8101 0.0003", "0,24.128633,0.003999"},
        {"100.050 0.9096 2.0146", "0.05,12.124968,26.854618"},
        {"100.100 -0.4034 1.5737", "0.1,-5.377322,20.977421"},
        {"100.150 -1.6274 2.6349", "0.15,-21.693242,35.123217"},
        {"100.200 -0.3727 -1.6015", "0.2,-4.968091,-21.347995"},
        {"100.250 2.2222 0.7501", "0.25,29.621926,9.998833"},
        {"100.300 1.0001 -0.0751", "0.3,13.331333,-1.001083"},
        {"100.350 1.8012 1.8101", "0.35,24.009996,24.128633"},
    };
    const std::size_t n = std::size(cases);
    // The lines go out once the session reads the port, not into its opening.
    std::optional<LinkState> state;
    QObject context;
    QObject::connect(session.get(), &RecordingSession::link_state_changed, &context,
                     [&](const LinkHealth& health) { state = health.state; });
    ASSERT_EQ(session->connect_to(board.device()), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return state == LinkState::waiting; }, 5'000));
    // A line that is no data, read (the board is then "silent"), shows the
    // port is read from; the data follows.
    ASSERT_TRUE(board.send("ready\n"));
    ASSERT_TRUE(wait_until([&] { return state == LinkState::silent; }, 5'000));
    std::string text;
    for (const auto& c : cases) text += std::string(c.line) + "\n";
    ASSERT_TRUE(board.send(text));
    ASSERT_TRUE(wait_for_samples(n, 5'000)) << "samples: " << session->store().size();
    ASSERT_TRUE(wait_until([&] { return session->recording_status().file.has_value(); }, 5'000));
    const std::filesystem::path file = *session->recording_status().file;
    session->disconnect();
    const auto history = session->store().history_snapshot();
    ASSERT_EQ(history.time.size(), n);
    session->set_filtering(false);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto save = [&](const QString& name, SaveFormat format) {
        const std::string path = dir.filePath(name).toStdString();
        QSignalSpy finished(session.get(), &RecordingSession::save_finished);
        EXPECT_TRUE(session->start_save(path, format));
        EXPECT_TRUE(finished.wait(30'000));
        return path;
    };
    // The first three fields of each data row.
    const auto csv_rows = [](const std::string& path) {
        std::ifstream csv(path);
        std::vector<std::string> rows;
        std::string line;
        std::getline(csv, line);  // the header
        while (std::getline(csv, line)) {
            std::size_t end = line.find(',');
            for (int k = 1; k < 3 && end != std::string::npos; ++k) end = line.find(',', end + 1);
            rows.push_back(line.substr(0, end));
        }
        return rows;
    };
    const std::string window_csv = save(QStringLiteral("window.csv"), SaveFormat::csv);
    const std::string cli_csv = dir.filePath(QStringLiteral("cli.csv")).toStdString();
    FileExportOptions options;
    options.filtering = false;
    EXPECT_EQ(export_recording_csv(file, cli_csv, options).rows, n);
    for (const std::string& path : {window_csv, cli_csv}) {
        SCOPED_TRACE(path);
        const std::vector<std::string> rows = csv_rows(path);
        ASSERT_EQ(rows.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(rows[i], cases[i].csv_fields) << cases[i].line;
    }

    // The recording and the workbook read back as the record holds them, bit for bit.
    const recording::Recording recorded = recording::read_recording(file);
    EXPECT_EQ(recorded.samples.time, history.time);
    EXPECT_EQ(recorded.samples.raw[0], history.raw[0]);
    EXPECT_EQ(recorded.samples.raw[1], history.raw[1]);
    const std::vector<Row> rows = read_workbook(save(QStringLiteral("record.xlsx"), SaveFormat::workbook));
    ASSERT_GT(rows.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const Row& row = rows[i + 1];
        ASSERT_GE(row.size(), 3u);
        EXPECT_EQ(number_in(row[0]), history.time[i]) << cases[i].line;
        EXPECT_EQ(number_in(row[1]), history.raw[0][i]) << cases[i].line;
        EXPECT_EQ(number_in(row[2]), history.raw[1][i]) << cases[i].line;
    }
}

// A calibration changed mid-record is an event of the record: listed in a
// save's Events (the CSV's events sidecar) and Info, with the record time
// it applies from, and the samples from then on carry it.
TEST_F(SessionTest, ACalibrationChangedMidRecordIsListedInTheSavesEventsAndInfo) {
    start_board({"--frequency", "100"});
    connect_and_set(100);
    ASSERT_TRUE(wait_for_samples(50, 15'000)) << "samples: " << session->store().size();
    ChannelSetups setups = session->channel_setups();
    setups[0].offset = 0.5;
    session->set_channel_setups(setups);
    ASSERT_EQ(session->calibration_changes().size(), 1u);
    const std::size_t first = session->calibration_changes().front().first_sample;
    ASSERT_TRUE(wait_for_samples(first + 50, 15'000)) << "samples: " << session->store().size();
    session->disconnect();
    const auto history = session->store().history_snapshot();
    const double from = history.time[first];
    EXPECT_EQ(session->calibration_change_time(session->calibration_changes().front()), from);
    const QString expected = QStringLiteral("from %1 s: Channel 1: gain 1, offset 0.5 °C").arg(from, 0, 'f', 1);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("calibrated.csv")).toStdString();
    std::optional<SaveOutcome> outcome;
    QObject context;
    QObject::connect(session.get(), &RecordingSession::save_finished, &context,
                     [&](const SaveOutcome& o) { outcome = o; });
    ASSERT_TRUE(session->start_save(path, SaveFormat::csv));
    ASSERT_TRUE(wait_until([&] { return outcome.has_value(); }, 30'000)) << "the save did not end";
    EXPECT_FALSE(outcome->error) << outcome->error->toStdString();

    const auto read_all = [](const std::string& file) {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string events = read_all(dir.filePath(QStringLiteral("calibrated.events.csv")).toStdString());
    EXPECT_NE(events.find("calibration changed"), std::string::npos) << events;
    EXPECT_NE(events.find("Channel 1: gain 1, offset 0.5 °C"), std::string::npos) << events;
    bool listed = false;
    for (const exporting::InfoRow& row : session->record_info()) {
        if (row.label == "Calibration changed") {
            ASSERT_TRUE(std::holds_alternative<std::string>(row.value));
            EXPECT_EQ(std::get<std::string>(row.value), expected.toStdString());
            listed = true;
        }
    }
    EXPECT_TRUE(listed) << "no \"Calibration changed\" line in the Info";
    const std::string info = read_all(dir.filePath(QStringLiteral("calibrated.info.txt")).toStdString());
    EXPECT_NE(info.find(expected.toStdString()), std::string::npos) << info;
}

// Save As gives a workbook the CSV's "Time (local)" column after "Time (s)",
// the same text row by row; the Excel button's workbook keeps its five columns.
TEST_F(SessionTest, SaveAsGivesTheWorkbookTheCsvsLocalTimeColumn) {
    start_board({"--frequency", "100"});
    connect_and_set(100);
    ASSERT_TRUE(wait_for_samples(120, 15'000)) << "samples: " << session->store().size();
    processing::WindowCopy window;
    ASSERT_TRUE(session->refresh(window));  // the window's tick: the record's clock time is known
    session->disconnect();
    ASSERT_TRUE(session->record_origin().has_value());
    const auto history = session->store().history_snapshot();
    const std::size_t n = history.time.size();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto save = [&](const QString& name, SaveFormat format, bool local_time) {
        const std::string path = dir.filePath(name).toStdString();
        std::optional<SaveOutcome> outcome;
        QObject context;
        QObject::connect(session.get(), &RecordingSession::save_finished, &context,
                         [&](const SaveOutcome& o) { outcome = o; });
        EXPECT_TRUE(session->start_save(path, format, {}, local_time));
        EXPECT_TRUE(wait_until([&] { return outcome.has_value(); }, 30'000)) << "the save did not end";
        EXPECT_EQ(outcome.value_or(SaveOutcome{}).error.value_or(QString()).toStdString(), "");
        return path;
    };
    // The CSV's second field, row by row.
    std::vector<std::string> csv_local;
    {
        std::ifstream csv(save(QStringLiteral("as.csv"), SaveFormat::csv, true));
        std::string line;
        ASSERT_TRUE(std::getline(csv, line));
        EXPECT_EQ(line.rfind("Time (s),Time (local),Channel1_Raw (C)", 0), 0u) << line;
        while (std::getline(csv, line)) {
            const std::size_t from = line.find(',') + 1;
            csv_local.push_back(line.substr(from, line.find(',', from) - from));
        }
    }
    ASSERT_EQ(csv_local.size(), n);
    EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(csv_local[0]), Qt::ISODateWithMs).isValid())
        << csv_local[0];

    const std::vector<Row> as = read_workbook(save(QStringLiteral("as.xlsx"), SaveFormat::workbook, true));
    ASSERT_GT(as.size(), n);
    EXPECT_EQ(as[0], (Row{"s:Time (s)", "s:Time (local)", "s:Channel1_Raw (C)", "s:Channel2_Raw (C)",
                          "s:Channel1_Filtered (C)", "s:Channel2_Filtered (C)"}));
    for (std::size_t i = 0; i < n; ++i) {
        const Row& row = as[i + 1];
        ASSERT_EQ(row.size(), 6u) << "row " << i + 2;
        EXPECT_EQ(number_in(row[0]), history.time[i]) << "row " << i + 2;
        ASSERT_EQ(row[1], "s:" + csv_local[i]) << "row " << i + 2;
        EXPECT_EQ(number_in(row[2]), history.raw[0][i]) << "row " << i + 2;
    }

    const std::vector<Row> button = read_workbook(save(QStringLiteral("button.xlsx"), SaveFormat::workbook, false));
    ASSERT_GT(button.size(), n);
    EXPECT_EQ(button[0], (Row{"s:Time (s)", "s:Channel1_Raw (C)", "s:Channel2_Raw (C)", "s:Channel1_Filtered (C)",
                              "s:Channel2_Filtered (C)"}));
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(button[i + 1].size(), 5u) << "row " << i + 2;
        EXPECT_EQ(number_in(button[i + 1][1]), history.raw[0][i]) << "row " << i + 2;
    }
}

// A recording with a missing temperature (NULL, as SQLite keeps a NaN) and an
// infinity opens, says what is missing, and saves with every other sample
// filtered: each run between missing values is filtered on its own, and the
// missing values' cells, raw and filtered, stay empty in the CSV and the
// workbook. Before, one NULL emptied its whole filtered column.
TEST_F(SessionTest, ARecordingWithMissingValuesOpensAndSavesTheRestFiltered) {
    recording::testing::TempFolder folder;
    processing::HistorySnapshot history = recording::testing::make_history(442);
    for (std::size_t i = 0; i < history.time.size(); ++i) history.raw[0][i] += 0.3 * double((i * 7919) % 13) / 13.0;
    const auto file = recording::testing::write_recording(folder.path(), history);
    recording::sqlite::Database(file, recording::sqlite::Database::Mode::read_write)
        .exec("UPDATE sample SET ch1_c = NULL WHERE seq = 200; UPDATE sample SET ch2_c = 9e999 WHERE seq = 442");
    const recording::Recording opened = session->open_recording(file);
    EXPECT_EQ(opened.missing, (std::array<std::size_t, 2>{1, 1}));
    processing::WindowCopy window;
    ASSERT_TRUE(session->refresh(window));
    EXPECT_TRUE(session->noise().pkpk[0].has_value()) << "the missing value emptied the noise figure";
    session->set_cutoff(20.0);
    session->set_filtering(true);
    const double fs = session->sampling_rate();

    // What each column must hold: NaN where the value is missing.
    const auto run_filtered = [&](std::vector<double> raw, std::size_t missing_at) {
        std::vector<double> out(raw.size(), std::nan(""));
        const std::span<const double> all(raw);
        const auto a = processing::butter_filtfilt(all.first(missing_at), 20.0, fs, 4);
        const auto b = processing::butter_filtfilt(all.subspan(missing_at + 1), 20.0, fs, 4);
        std::copy(a.begin(), a.end(), out.begin());
        std::copy(b.begin(), b.end(), out.begin() + std::ptrdiff_t(missing_at) + 1);
        return out;
    };
    std::vector<double> raw0 = history.raw[0], raw1 = history.raw[1];
    raw0[199] = std::nan("");
    raw1[441] = std::nan("");
    const std::vector<std::vector<double>> want = {history.time, raw0, raw1, run_filtered(history.raw[0], 199),
                                                   run_filtered(history.raw[1], 441)};
    ASSERT_GT(std::abs(want[3][10] - raw0[10]), 1e-3) << "the cutoff filters nothing";

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto save = [&](const QString& name, SaveFormat format) {
        const std::string path = dir.filePath(name).toStdString();
        std::optional<SaveOutcome> outcome;
        const auto finished = QObject::connect(session.get(), &RecordingSession::save_finished,
                                               [&](const SaveOutcome& o) { outcome = o; });
        EXPECT_TRUE(session->start_save(path, format));
        EXPECT_TRUE(wait_until([&] { return outcome.has_value(); }, 60'000));
        QObject::disconnect(finished);
        EXPECT_FALSE(outcome && outcome->error) << outcome->error->toStdString();
        return path;
    };
    const auto check = [&](const std::vector<std::vector<std::optional<double>>>& rows) {
        ASSERT_EQ(rows.size(), 442u);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            for (std::size_t c = 0; c < 5; ++c) {
                const std::optional<double> got = rows[i][c];
                const double w = want[c][i];
                const bool ok = std::isnan(w) ? !got.has_value()
                                              : got && std::abs(*got - w) <= 1e-9 * std::max(1.0, std::abs(w));
                if (!ok && ++wrong <= 5) {
                    ADD_FAILURE() << "row " << i << " column " << c << ": "
                                  << (got ? std::to_string(*got) : std::string("empty")) << ", expected " << w;
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    };
    {
        SCOPED_TRACE("CSV");
        std::ifstream csv(save(QStringLiteral("missing.csv"), SaveFormat::csv));
        std::string line;
        ASSERT_TRUE(std::getline(csv, line));
        std::vector<std::vector<std::optional<double>>> rows;
        while (std::getline(csv, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::vector<std::optional<double>> row;
            std::stringstream fields(line);
            for (std::string field; std::getline(fields, field, ',');) {
                row.push_back(field.empty() ? std::nullopt : std::optional<double>(std::stod(field)));
            }
            if (!line.empty() && line.back() == ',') row.push_back(std::nullopt);
            ASSERT_EQ(row.size(), 5u) << line;
            rows.push_back(std::move(row));
        }
        check(rows);
    }
    {
        SCOPED_TRACE("workbook");
        const std::vector<Row> cells = read_workbook(save(QStringLiteral("missing.xlsx"), SaveFormat::workbook));
        ASSERT_GT(cells.size(), 443u);
        std::vector<std::vector<std::optional<double>>> rows;
        for (std::size_t i = 1; i <= 442; ++i) {
            std::vector<std::optional<double>> row;
            for (std::size_t c = 0; c < 5; ++c) {
                const std::string cell = c < cells[i].size() ? cells[i][c] : std::string();
                row.push_back(cell.empty() ? std::nullopt : std::optional<double>(number_in(cell)));
            }
            rows.push_back(std::move(row));
        }
        check(rows);
    }
}

// ---------------------------------------------------------------- short stretches

// A stretch too short for the zero-phase pass (edge padding 15 samples at
// order 4) shows its raw values wherever filtered values are shown: the live
// window (and through it the page's filtered value), the export's filtered
// columns. Never a climb from 0 °C. From 16 samples it is filtered, and a
// steady reading stays where it is.
TEST_F(SessionTest, AStretchTooShortToFilterGivesItsRawValuesLiveAndInTheExport) {
    const processing::PerChannel<double> steady{24.02, 19.5};
    for (const std::size_t length : {11u, 12u, 13u, 14u, 15u, 16u}) {
        for (const bool between_gaps : {false, true}) {
            SCOPED_TRACE(::testing::Message() << length << " samples" << (between_gaps ? " between two gaps" : ", the record after a connect"));
            session = std::make_unique<RecordingSession>();
            session->use_frequency(500);  // a window of 1000 samples holds the whole record
            processing::SampleStore& store = writable_store(*session);
            double device_time = 100.0;
            const auto run = [&](std::size_t n, double level) {
                for (std::size_t i = 0; i < n; ++i, device_time += 0.01) {
                    store.ingest(device_time, {level / kCelsiusPerVolt, (level - 4.52) / kCelsiusPerVolt});
                }
            };
            std::size_t first = 0;
            if (between_gaps) {
                run(300, 30.0);
                store.continue_after_gap(0.0, 5.0);  // the board came back with its clock restarted
                device_time = 0.0;
                first = store.size();
            }
            run(length, steady[0]);
            const std::size_t end = store.size();
            if (between_gaps) {
                store.continue_after_gap(0.0, 5.0);
                device_time = 0.0;
                run(300, 18.0);
            }
            const processing::HistorySnapshot h = store.history_snapshot();
            const bool filtered = length >= processing::min_filter_length(session->filter_order());

            processing::WindowCopy window;
            ASSERT_TRUE(session->refresh(window));
            ASSERT_EQ(window.time.size(), h.time.size());
            const processing::FilteredRecord saved = processing::filter_record(
                h.time, {h.raw[0], h.raw[1]}, store.gaps(), true, session->cutoff(), session->filter_order(), 20.0);
            for (std::size_t c = 0; c < processing::kChannels; ++c) {
                for (std::size_t i = first; i < end; ++i) {
                    if (filtered) {
                        EXPECT_NEAR(window.temp[c][i], h.raw[c][i], 1e-9) << "live, channel " << c << " sample " << i;
                        EXPECT_NEAR(saved.filtered[c][i], h.raw[c][i], 1e-9) << "saved, channel " << c << " sample " << i;
                    } else {
                        EXPECT_EQ(window.temp[c][i], h.raw[c][i]) << "live, channel " << c << " sample " << i;
                        EXPECT_EQ(saved.filtered[c][i], h.raw[c][i]) << "saved, channel " << c << " sample " << i;
                    }
                }
            }
            if (!between_gaps) {
                // The newest value the page and MQTT show as filtered.
                ASSERT_TRUE(session->display_readings());
                for (std::size_t c = 0; c < processing::kChannels; ++c) {
                    EXPECT_NEAR((*session->display_readings())[c], h.raw[c].back(), filtered ? 1e-9 : 0.0);
                }
            }
        }
    }
}

// The noise figure is figured within each stretch: after the board came
// back at another temperature, the step across the gap is no noise.
TEST_F(SessionTest, TheNoiseFigureNeverSpansAGap) {
    session->use_frequency(100);
    session->set_filtering(false);
    processing::SampleStore& store = writable_store(*session);
    std::mt19937 random(5);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    double t = 0.0;
    for (int i = 0; i < 300; ++i, t += 0.01) store.ingest(t, {(20.0 + noise(random)) / kCelsiusPerVolt, 5.0 / kCelsiusPerVolt});
    store.continue_after_gap(0.0, 30.0);
    t = 0.0;
    for (int i = 0; i < 100; ++i, t += 0.01) store.ingest(t, {(69.3 + noise(random)) / kCelsiusPerVolt, 5.0 / kCelsiusPerVolt});

    processing::WindowCopy window;
    ASSERT_TRUE(session->refresh(window));
    ASSERT_EQ(window.breaks.size(), 1u) << "the window holds both sides of the gap";
    ASSERT_TRUE(session->noise().pkpk[0]);
    EXPECT_LE(*session->noise().pkpk[0], 0.1 + 1e-9);
    EXPECT_GT(*session->noise().pkpk[0], 0.05);
    EXPECT_NEAR(session->noise().pkpk[1].value_or(-1.0), 0.0, 1e-9);
}

// ---------------------------------------------------------------- auto-tune

// 3 s at 100 Hz of 25 °C and 20 °C with ±0.05 °C of noise: far noisier than
// the auto-tune's target at the start cutoff.
void fill_noisy_record(RecordingSession& session) {
    session.use_frequency(100);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    for (int i = 0; i < 300; ++i) {
        writable_store(session).ingest(i / 100.0, {(25.0 + noise(random)) / kCelsiusPerVolt, (20.0 + noise(random)) / kCelsiusPerVolt});
    }
    processing::WindowCopy window;
    session.refresh(window);
}

TEST_F(SessionTest, AutoTuneLowersTheCutoffAndStopsAtOnce) {
    fill_noisy_record(*session);
    ASSERT_NEAR(session->sampling_rate(), 100.0, 1e-6);
    QSignalSpy tuned(session.get(), &RecordingSession::cutoff_tuned);

    session->start_autotune();
    EXPECT_TRUE(session->autotune_running());
    ASSERT_TRUE(tuned.wait(10'000)) << "no cutoff_tuned within 10 s";
    const double first = tuned.front().front().toDouble();
    EXPECT_LT(first, 1.0);
    EXPECT_GT(first, 0.0);
    EXPECT_LE(session->cutoff(), first);

    // Stopped mid-way: at once, and nothing changes the cutoff afterwards.
    QTest::qWait(300);
    session->stop_autotune();
    EXPECT_FALSE(session->autotune_running());
    const double at_stop = session->cutoff();
    QTest::qWait(500);
    EXPECT_EQ(session->cutoff(), at_stop);
    // Whatever the window was told last is the cutoff in use.
    ASSERT_GT(tuned.count(), 0);
    EXPECT_EQ(tuned.back().front().toDouble(), at_stop);

    // After the stop the cutoff is the user's; a new start searches from it.
    session->set_cutoff(3.0);
    QTest::qWait(200);
    EXPECT_EQ(session->cutoff(), 3.0);
    session->start_autotune();
    EXPECT_TRUE(session->autotune_running());
    ASSERT_TRUE(wait_until([&] { return session->cutoff() < 3.0; }, 10'000));
    session->stop_autotune();
    EXPECT_FALSE(session->autotune_running());
}


// ---------------------------------------------------------------- announced state

// Samples as the reader stores them: 0.05 s apart, 25 °C and 13.33 °C with a
// small wobble on channel 1.
void fill_record(RecordingSession& session, int samples) {
    for (int i = 0; i < samples; ++i) {
        writable_store(session).ingest(i * 0.05, {(25.0 + 0.01 * (i % 3)) / kCelsiusPerVolt, 1.0});
    }
}

// The window shows only what the session announces: the count, the rate and
// noise figures of a refresh, and what a clear takes away.
TEST_F(SessionTest, TheRecordsStateIsAnnouncedAsItChanges) {
    QSignalSpy counts(session.get(), &RecordingSession::record_count_changed);
    QSignalSpy rates(session.get(), &RecordingSession::sampling_rate_changed);
    QSignalSpy noise(session.get(), &RecordingSession::noise_changed);
    ReaderLog log(*session);
    fill_record(*session, 12);

    session->publish();
    ASSERT_EQ(counts.count(), 1);
    EXPECT_EQ(counts.back().front().value<std::size_t>(), 12u);
    session->publish();
    EXPECT_EQ(counts.count(), 1) << "an unchanged count is announced again";

    processing::WindowCopy window;
    ASSERT_TRUE(session->refresh(window));
    ASSERT_EQ(rates.count(), 1);
    EXPECT_DOUBLE_EQ(rates.back().front().toDouble(), 20.0);
    ASSERT_EQ(noise.count(), 1);
    const NoiseFigures figures = session->noise();
    ASSERT_TRUE(figures.pkpk[0] && figures.pkpk[1]);
    EXPECT_EQ(*figures.pkpk[0], processing::noise_pkpk(window.temp[0]).value());
    EXPECT_EQ(*figures.pkpk[1], processing::noise_pkpk(window.temp[1]).value());
    ASSERT_TRUE(session->refresh(window));
    EXPECT_EQ(noise.count(), 1) << "the same figures are announced again";

    session->clear();
    EXPECT_EQ(log.statuses, std::vector<QString>{QStringLiteral("Disconnected | Data points: 0")});
    ASSERT_EQ(log.readings.size(), 1u);
    EXPECT_FALSE(log.readings.back().has_value());
    EXPECT_EQ(noise.count(), 2);
    EXPECT_EQ(session->noise(), NoiseFigures{});
    session->publish();
    EXPECT_EQ(counts.back().front().value<std::size_t>(), 0u);
}

// A background save says what it saves where, that it runs, and how it
// ended; the status line goes back to the record's count.
TEST_F(SessionTest, ASaveAnnouncesItsStartAndItsEnd) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    fill_record(*session, 12);
    struct Case {
        const char* what;
        QString path;
        bool fails;
    };
    for (const Case& c : {Case{"written", dir.filePath(QStringLiteral("record.csv")), false},
                          Case{"failed", dir.filePath(QStringLiteral("missing/record.csv")), true}}) {
        SCOPED_TRACE(c.what);
        ReaderLog log(*session);
        QSignalSpy running(session.get(), &RecordingSession::save_running_changed);
        QSignalSpy finished(session.get(), &RecordingSession::save_finished);

        ASSERT_TRUE(session->start_save(c.path.toStdString(), SaveFormat::csv));
        ASSERT_EQ(log.statuses.size(), 1u);
        EXPECT_EQ(log.statuses[0], QStringLiteral("Saving 12 samples to record.csv…"));
        ASSERT_TRUE(finished.wait(10'000));

        EXPECT_EQ(log.statuses.back(), QStringLiteral("Disconnected | Data points: 12"));
        ASSERT_EQ(running.count(), 2);
        EXPECT_TRUE(running[0].front().toBool());
        EXPECT_FALSE(running[1].front().toBool());
        const auto outcome = finished.front().front().value<SaveOutcome>();
        EXPECT_EQ(outcome.error.has_value(), c.fails);
        EXPECT_FALSE(outcome.cancelled);
        EXPECT_EQ(QFileInfo::exists(c.path), !c.fails);
    }
}

// The Save As answer decides the format: the CSV filter or a ".csv" name
// (any case) make CSV, anything else a workbook; a missing suffix is added.
TEST(SaveTargets, TheChosenFilterOrTheSuffixDecidesTheFormat) {
    struct Case {
        QString chosen;
        bool csv_filter;
        std::string path;
        SaveFormat format;
    };
    const Case cases[] = {
        {QStringLiteral("/data/run"), false, "/data/run.xlsx", SaveFormat::workbook},
        {QStringLiteral("/data/run.xlsx"), false, "/data/run.xlsx", SaveFormat::workbook},
        {QStringLiteral("/data/run.XLSX"), false, "/data/run.XLSX", SaveFormat::workbook},
        {QStringLiteral("/data/run"), true, "/data/run.csv", SaveFormat::csv},
        {QStringLiteral("/data/run.CSV"), false, "/data/run.CSV", SaveFormat::csv},
        {QStringLiteral("/data/run.xlsx"), true, "/data/run.xlsx.csv", SaveFormat::csv},
        {QStringLiteral("/data/run.txt"), false, "/data/run.txt.xlsx", SaveFormat::workbook},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen.toStdString() + (c.csv_filter ? " (CSV filter)" : ""));
        const SaveTarget target = RecordingSession::save_target_for(c.chosen, c.csv_filter);
        EXPECT_EQ(target.path.string(), c.path);
        EXPECT_EQ(target.format, c.format);
    }
}

// Save's own target is the time-stamped workbook in the working folder, as an
// absolute path; a working folder that is gone gives the reason instead.
TEST(SaveTargets, TheDefaultIsATimeStampedWorkbookInTheWorkingFolder) {
    core_application();
    RecordingSession session;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString old = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));

    const auto target = session.default_save_target();
    ASSERT_TRUE(std::holds_alternative<SaveTarget>(target));
    const SaveTarget& chosen = std::get<SaveTarget>(target);
    EXPECT_EQ(chosen.format, SaveFormat::workbook);
    EXPECT_EQ(QString::fromStdString(chosen.path.parent_path().string()), QDir(dir.path()).canonicalPath());
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^Vendra_Data_filtered_\d{8}_\d{6}\.xlsx$)"))
                    .match(QString::fromStdString(chosen.path.filename().string()))
                    .hasMatch())
        << chosen.path;

    const QString gone = QDir(dir.path()).filePath(QStringLiteral("gone"));
    ASSERT_TRUE(QDir().mkdir(gone));
    ASSERT_TRUE(QDir::setCurrent(gone));
    ASSERT_TRUE(QDir().rmdir(gone));
    const auto failed = session.default_save_target();
    QDir::setCurrent(old);
    ASSERT_TRUE(std::holds_alternative<QString>(failed));
    EXPECT_FALSE(std::get<QString>(failed).isEmpty());
}

// ---------------------------------------------------------------- recovery

// A recording whose program died is offered once, with its count and start,
// and is marked as ended by that crash whatever the answer.
TEST_F(SessionTest, AnUnfinishedRecordingIsOfferedOnce) {
    namespace rt = recording::testing;
    rt::TempFolder folder;
    session->set_recordings_folder(folder.path());
    EXPECT_EQ(session->take_recovery_offer(), std::nullopt);

    const std::filesystem::path file = rt::write_recording(folder.path(), rt::make_history(42));
    {
        // What a killed program leaves: a recording without an end.
        recording::sqlite::Database db(file, recording::sqlite::Database::Mode::read_write);
        db.exec("UPDATE recording SET end_utc = NULL, end_reason = NULL");
    }
    const std::string start_local = recording::read_recording(file).start_local;

    const std::optional<RecoveryOffer> offer = session->take_recovery_offer();
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->path, file);
    EXPECT_EQ(offer->question, QStringLiteral("The last recording (42 samples, started %1) did not end cleanly. Open it?")
                                   .arg(QString::fromStdString(start_local)));
    EXPECT_EQ(recording::read_recording(file).end_reason, recording::EndReason::crash);
    EXPECT_EQ(session->take_recovery_offer(), std::nullopt);
}

}  // namespace
}  // namespace halvorn::session
