// Alarms in the session against the simulated board: a channel ramped
// through a limit raises, is acknowledged, clears when the board comes back
// cool, and raises again when it warms up; every step is an event of the
// recording file in order and reaches the webhook (a real HTTP server on
// 127.0.0.1). A webhook that never answers costs no sample.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "recording/recording_reader.h"
#include "session/recording_session.h"
#include "tests/session/webhook_receiver.h"
#include "tests/support/board_sim_process.h"

namespace halvorn::session {
namespace {

using gui_testing::BoardSim;
using processing::AlarmRule;

void core_application() {
    static QTemporaryDir data_home;
    static const bool redirected = qputenv("XDG_DATA_HOME", data_home.path().toLocal8Bit());
    (void)redirected;
    static int argc = 1;
    static char name[] = "alarm_session_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    (void)instance;
}

using Receiver = testing::WebhookReceiver;

// Channel 1 above 27 °C for 1 s; the link's rules stay off (as by
// default), so that the board's comings and goings raise nothing of their own.
processing::AlarmSettings above_27() {
    processing::AlarmSettings s;
    s.channels[0].above = 27.0;
    s.hold_s = 1.0;
    return s;
}

std::string kinds_of(const std::vector<recording::RecordedEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        if (e.kind.rfind("alarm ", 0) == 0 && e.kind != "alarm rules") out += e.kind + ";";
    }
    return out;
}

// The free-space alarm says how long the disk lasts at the rate the
// recording grows now, in the unit a person plans by.
TEST(AlarmSession, TheFreeSpaceAlarmSaysHowLongTheDiskLasts) {
    struct Case {
        double free_bytes, growth;
        const char* text;
    };
    const double rate = 30'000.0;  // bytes/s: 850 Hz at 35 B a sample
    for (const Case& c : std::initializer_list<Case>{
             {3 * 86'400.0 * rate, rate, "about 3 days left"},
             {2.6 * 86'400.0 * rate, rate, "about 3 days left"},
             {47 * 3'600.0 * rate, rate, "about 47 h left"},
             {2 * 3'600.0 * rate, rate, "about 2 h left"},
             {119 * 60.0 * rate, rate, "about 119 min left"},
             {10.0 * rate, rate, "about 1 min left"},
             {1e9, 0.0, ""},
             {1e9, -5.0, ""},
         }) {
        EXPECT_EQ(AlarmMonitor::time_left_text(c.free_bytes, c.growth).toStdString(), c.text)
            << c.free_bytes << " B at " << c.growth << " B/s";
    }
}

TEST(AlarmSession, RaiseAcknowledgeClearAndRaiseAgainAreRecordedAndDelivered) {
    core_application();
    QTemporaryDir folder;
    Receiver receiver("ok");
    const QString link = folder.path() + QStringLiteral("/board");
    RecordingSession session;
    session.set_recordings_folder(folder.path().toStdString());
    session.set_channel_setups({ChannelSetup{QStringLiteral("Inlet")}, ChannelSetup{}});
    session.alarms().set_settings(above_27());
    session.alarms().set_webhook(receiver.url());
    QSignalSpy raised(&session.alarms(), &AlarmMonitor::raised);

    // Warming by 1 °C/s from about 24 °C: above 27 °C after about 3 s.
    auto board = std::make_unique<BoardSim>(
        QStringList{"--link", link, "--frequency", "50", "--ramp", "60", "--unplug-after", "350"});
    QObject::connect(&session, &RecordingSession::frequency_due, &session, [&] { session.set_frequency(50); });
    ASSERT_EQ(session.connect_to(link), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return raised.size() == 1; }, 20'000));
    auto shown = session.alarms().shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].id, (processing::AlarmId{AlarmRule::above, 0}));
    // Raised once the crossing has held for 1 s, about 1 °C above the limit.
    EXPECT_GT(shown[0].value, 27.6);
    EXPECT_LT(shown[0].value, 28.5);
    session.alarms().acknowledge(shown[0].id);
    EXPECT_TRUE(session.alarms().shown().at(0).acknowledged);

    // The board goes, comes back cool (clear), goes, and comes back warming (raise).
    ASSERT_TRUE(QTest::qWaitFor([&] { return board->unplugged(); }, 20'000));
    board.reset();
    board = std::make_unique<BoardSim>(QStringList{"--link", link, "--frequency", "50", "--unplug-after", "150"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.alarms().shown().empty(); }, 20'000))
        << "an acknowledged alarm that clears leaves nothing";
    ASSERT_TRUE(QTest::qWaitFor([&] { return board->unplugged(); }, 20'000));
    board.reset();
    board = std::make_unique<BoardSim>(QStringList{"--link", link, "--frequency", "50", "--ramp", "60"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return raised.size() == 2; }, 30'000));
    ASSERT_EQ(session.alarms().shown().size(), 1u);
    EXPECT_FALSE(session.alarms().shown()[0].acknowledged) << "raised again: news again";

    const auto file = session.recording_status().file;
    ASSERT_TRUE(file);
    session.disconnect();
    const recording::Recording rec = recording::read_recording(*file);
    EXPECT_EQ(kinds_of(rec.events), "alarm raised;alarm acknowledged;alarm cleared;alarm raised;");
    bool rules_recorded = false;
    for (const auto& e : rec.events) {
        if (e.kind == "alarm rules") rules_recorded = AlarmMonitor::settings_from_json(QString::fromStdString(e.detail)) == above_27();
        if (e.kind == "alarm raised") {
            const QJsonObject detail = QJsonDocument::fromJson(QByteArray::fromStdString(e.detail)).object();
            EXPECT_EQ(detail["rule"].toString(), "above");
            EXPECT_EQ(detail["channel"].toInt(), 1);
            EXPECT_DOUBLE_EQ(detail["limit"].toDouble(), 27.0);
        }
    }
    EXPECT_TRUE(rules_recorded) << "the recording holds the rules that watched it";

    // The record's exports list the events: a workbook's "Events" worksheet
    // (counted in "Info") and a CSV's sidecar; opened again, the record shows
    // them and the rules that watched it.
    const auto save = [&](const std::filesystem::path& path, SaveFormat format) {
        QSignalSpy finished(&session, &RecordingSession::save_finished);
        EXPECT_TRUE(session.start_save(path, format));
        EXPECT_TRUE(finished.wait(30'000));
        EXPECT_FALSE(finished.first().at(0).value<SaveOutcome>().error);
    };
    const std::filesystem::path out = folder.path().toStdString();
    save(out / "run.csv", SaveFormat::csv);
    std::ifstream sidecar(out / "run.events.csv");
    std::vector<std::string> lines;
    for (std::string line; std::getline(sidecar, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Time (local),Record time (s),Event,Rule,Channel,Value,Limit,Unit,Message\r");
    EXPECT_NE(lines[1].find(",alarm raised,above,1,"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(",alarm acknowledged,above,1,"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(",alarm cleared,above,1,"), std::string::npos) << lines[3];
    save(out / "run.xlsx", SaveFormat::workbook);
    QProcess dump;
    dump.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(HALVORN_SOURCE_DIR "/tests/export/dump_workbook.py"),
                                                    QStringLiteral("full"), QString::fromStdString((out / "run.xlsx").string())});
    ASSERT_TRUE(dump.waitForFinished(60'000));
    const QString sheets = QString::fromUtf8(dump.readAllStandardOutput());
    ASSERT_EQ(dump.exitCode(), 0) << dump.readAllStandardError().toStdString();
    EXPECT_TRUE(sheets.contains(QStringLiteral("sheet\tEvents\nrow\ts:Time (local)\ts:Record time (s)\ts:Event")));
    EXPECT_EQ(sheets.count(QStringLiteral("\ts:alarm raised\ts:above\tn:1.0\t")), 2);
    EXPECT_TRUE(sheets.contains(QStringLiteral("row\ts:Alarm events\tn:4.0")));
    EXPECT_LT(sheets.indexOf(QStringLiteral("sheet\tEvents")), sheets.indexOf(QStringLiteral("sheet\tInfo")))
        << "Info stays the last worksheet";
    session.open_recording(*file);
    EXPECT_EQ(session.alarms().history().size(), 4u);
    EXPECT_EQ(session.alarms().shown_rules(), above_27());
    EXPECT_TRUE(session.alarms().shown().empty()) << "a finished record has nothing to acknowledge";

    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.bodies().size() == 3; }, 10'000));
    const auto bodies = receiver.bodies();
    EXPECT_EQ(bodies[0]["state"].toString(), "raised");
    EXPECT_EQ(bodies[1]["state"].toString(), "acknowledged");
    EXPECT_EQ(bodies[2]["state"].toString(), "raised");
    EXPECT_EQ(bodies[0]["port"].toString(), link);
    EXPECT_EQ(bodies[0]["recording_file"].toString(), QString::fromStdString(file->filename().string()));
    // The channel as the user named it, beside its number.
    EXPECT_EQ(bodies[0]["channel"].toInt(), 1);
    EXPECT_EQ(bodies[0]["channel_name"].toString(), QStringLiteral("Inlet"));
    EXPECT_TRUE(bodies[0]["message"].toString().startsWith(QStringLiteral("Channel 1 — Inlet above 27.00 °C: ")))
        << bodies[0]["message"].toString().toStdString();
    EXPECT_TRUE(bodies[0]["text"].toString().startsWith(QStringLiteral("Channel 1 — Inlet above 27.00 °C: ")))
        << bodies[0]["text"].toString().toStdString();
    EXPECT_EQ(raised.first().at(0).toString(), QStringLiteral("Channel 1 — Inlet above 27.00 °C"))
        << "the desktop notification's title";
}

TEST(AlarmSession, AWebhookThatNeverAnswersCostsNoSample) {
    core_application();
    QTemporaryDir folder;
    Receiver receiver("silent");
    RecordingSession session;
    session.set_recordings_folder(folder.path().toStdString());
    session.alarms().set_settings(above_27());
    session.alarms().set_webhook(receiver.url());
    QSignalSpy raised(&session.alarms(), &AlarmMonitor::raised);
    // The board starts sending on the frequency command, as a real one does
    // after the logger's connect, so every line it sends belongs to the record.
    BoardSim board({"--frequency", "200", "--ramp", "120", "--count", "1400"});
    QObject::connect(&session, &RecordingSession::frequency_due, &session, [&] { session.set_frequency(200); });
    ASSERT_EQ(session.connect_to(board.device()), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.sent_lines().has_value(); }, 30'000));
    QTest::qWait(500);
    EXPECT_EQ(raised.size(), 1);
    EXPECT_GE(receiver.bodies().size(), 1u) << "the delivery was tried";
    EXPECT_EQ(static_cast<long long>(session.store().size()), *board.sent_lines()) << "sent = stored";
}

}  // namespace
}  // namespace halvorn::session
