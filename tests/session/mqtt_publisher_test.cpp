// MQTT against a real mosquitto broker on 127.0.0.1, started by the test:
// the status is retained, readings arrive at the chosen rate, the broker's
// last will says "offline" when the logger is killed, a broker stopped
// and started again mid-run gets every sample of the record (sent = stored),
// and the channels' names reach the page's state and every payload.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QSignalSpy>
#include <QTest>

#include <set>

#include "session/remote_hub.h"
#include "tests/session/remote_bench.h"
#include "tests/support/mosquitto_broker.h"

namespace halvorn::session {
namespace {

using gui_testing::MosquittoBroker;
using gui_testing::MqttSubscriber;
using testing_remote::Bench;
using testing_remote::core_application;

QJsonObject json(const QByteArray& payload) { return QJsonDocument::fromJson(payload).object(); }

MqttSettings settings_for(const MosquittoBroker& broker, const QString& bench) {
    MqttSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = broker.port();
    s.prefix = QStringLiteral("lab");
    s.bench = bench;
    return s;
}

TEST(MqttPublishing, StatusIsRetainedAndReadingsComeAtTheChosenRate) {
    Bench bench(50);
    ASSERT_EQ(bench.connect_error, std::nullopt);
    MosquittoBroker broker;
    ASSERT_TRUE(broker.failure().isEmpty()) << broker.failure().toStdString();
    MqttSettings settings = settings_for(broker, QStringLiteral("bench-7"));
    settings.interval = std::chrono::milliseconds(500);
    ASSERT_EQ(bench.hub.start_mqtt(settings), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bench.hub.mqtt_state() == MqttState::connected; }, 10'000));

    // A subscriber that comes later still gets the status at once: retained.
    QTest::qWait(1500);
    MqttSubscriber late(broker.port(), QStringLiteral("lab/bench-7/status"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !late.messages.empty(); }, 5000));
    const QJsonObject status = json(late.messages.front().payload);
    EXPECT_EQ(status[QStringLiteral("state")].toString(), QStringLiteral("online"));
    EXPECT_EQ(status[QStringLiteral("bench")].toString(), QStringLiteral("bench-7"));
    EXPECT_EQ(status[QStringLiteral("link")].toString(), QStringLiteral("receiving"));

    // Readings every 0.5 s, each the newest sample, moving on.
    MqttSubscriber readings(broker.port(), QStringLiteral("lab/bench-7/reading"));
    QTest::qWait(6000);
    const auto& got = readings.messages;
    // 12 in 6 s; a busy machine may shift one or two across the edges.
    EXPECT_GE(got.size(), 8u);
    EXPECT_LE(got.size(), 16u);
    double last_time = -1;
    for (const auto& m : got) {
        const QJsonObject r = json(m.payload);
        EXPECT_GT(r[QStringLiteral("time_s")].toDouble(), last_time);
        last_time = r[QStringLiteral("time_s")].toDouble();
        EXPECT_TRUE(r[QStringLiteral("ch1_c")].isDouble());
        EXPECT_TRUE(r[QStringLiteral("ch2_c")].isDouble());
    }
    // Stopping says "offline", retained.
    bench.hub.stop_mqtt();
    MqttSubscriber after(broker.port(), QStringLiteral("lab/bench-7/status"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !after.messages.empty(); }, 5000));
    EXPECT_EQ(json(after.messages.back().payload)[QStringLiteral("state")].toString(), QStringLiteral("offline"));
}

TEST(MqttPublishing, TheLastWillSaysOfflineWhenTheLoggerIsKilled) {
    core_application();
    MosquittoBroker broker;
    ASSERT_TRUE(broker.failure().isEmpty()) << broker.failure().toStdString();
    QProcess logger;
    logger.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    logger.start(QStringLiteral(HALVORN_BINARY_DIR "/tests/session/mqtt_logger_child"),
                 {QString::number(broker.port()), QStringLiteral("doomed")});
    ASSERT_TRUE(logger.waitForStarted(5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return logger.readAllStandardOutput().contains("connected") ||
                                             logger.state() != QProcess::Running; }, 10'000));
    ASSERT_EQ(logger.state(), QProcess::Running);
    MqttSubscriber watcher(broker.port(), QStringLiteral("halvorn/doomed/status"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.messages.empty(); }, 5000));
    EXPECT_EQ(json(watcher.messages.back().payload)[QStringLiteral("state")].toString(), QStringLiteral("online"));

    logger.kill();  // no goodbye: the broker speaks for it
    logger.waitForFinished(5000);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return json(watcher.messages.back().payload)[QStringLiteral("state")].toString() == QStringLiteral("offline");
    }, 30'000));
    // And it stays said for whoever looks later.
    MqttSubscriber later(broker.port(), QStringLiteral("halvorn/doomed/status"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !later.messages.empty(); }, 5000));
    EXPECT_EQ(json(later.messages.front().payload)[QStringLiteral("state")].toString(), QStringLiteral("offline"));
}

TEST(MqttPublishing, ABrokerRestartedMidRunGetsEverySample) {
    Bench bench(200);
    ASSERT_EQ(bench.connect_error, std::nullopt);
    MosquittoBroker broker;
    ASSERT_TRUE(broker.failure().isEmpty()) << broker.failure().toStdString();
    // A subscriber whose session outlives the broker's restart.
    MqttSubscriber sink(broker.port(), QStringLiteral("lab/b1/reading"), QStringLiteral("sink-b1"));
    MqttSettings settings = settings_for(broker, QStringLiteral("b1"));
    settings.every_sample = true;
    settings.interval = std::chrono::milliseconds(250);
    QSignalSpy states(&bench.hub, &RemoteHub::mqtt_state_changed);
    ASSERT_EQ(bench.hub.start_mqtt(settings), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bench.hub.mqtt_state() == MqttState::connected; }, 10'000));
    QTest::qWait(2000);

    broker.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bench.hub.mqtt_state() == MqttState::retrying; }, 10'000));
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return bench.hub.state()[QStringLiteral("mqtt_text")].toString() == QStringLiteral("MQTT: disconnected (retrying)");
    }, 5000));
    const std::size_t during = bench.session.store().size();
    QTest::qWait(3000);
    EXPECT_GT(bench.session.store().size(), during) << "acquisition went on without the broker";
    ASSERT_TRUE(broker.start()) << broker.failure().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bench.hub.mqtt_state() == MqttState::connected; }, 40'000));
    QTest::qWait(2000);
    bench.session.disconnect();  // the record stops growing
    const std::size_t stored = bench.session.store().size();
    ASSERT_GT(stored, 1000u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bench.hub.mqtt_counters().samples_sent == stored; }, 20'000))
        << bench.hub.mqtt_counters().samples_sent << " of " << stored;

    // The subscriber got each sample at least once; a batch in flight at the
    // break may have come twice, which "first" tells.
    std::set<std::size_t> seen;
    std::size_t values = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        seen.clear();
        for (const auto& m : sink.messages) {
            const QJsonObject batch = json(m.payload);
            const std::size_t first = std::size_t(batch[QStringLiteral("first")].toDouble());
            const QJsonArray t = batch[QStringLiteral("time_s")].toArray();
            for (qsizetype i = 0; i < t.size(); ++i) seen.insert(first + std::size_t(i));
            values = std::max<std::size_t>(values, batch[QStringLiteral("ch1_c")].toArray().size());
        }
        return seen.size() == stored;
    }, 20'000)) << seen.size() << " of " << stored;
    EXPECT_EQ(*seen.rbegin(), stored - 1);
    EXPECT_GT(values, 0u);
    EXPECT_GE(bench.hub.mqtt_counters().reconnects, 1u);
}

// Bench names and prefixes become topic levels: what the broker cannot take
// is refused before anything starts, in words (the dialog uses the same
// rule), never "connected" while nothing is published. What it can take is
// published under exactly that topic.
TEST(MqttPublishing, TopicNamesAreCheckedAndWhatPassesIsPublished) {
    core_application();
    MosquittoBroker broker;
    ASSERT_TRUE(broker.failure().isEmpty()) << broker.failure().toStdString();
    const struct {
        QString prefix;
        QString bench;
        const char* refused;  // part of the reason, or nullptr: published
    } cases[] = {
        {"lab", "bench\t7", "control character"},
        {"lab", QStringLiteral("bench") + QChar(0x85) + QStringLiteral("7"), "control character"},
        {"lab", QString(70'000, QLatin1Char('b')), "more than 200 bytes"},
        {"lab", QStringLiteral("b") + QChar(0xD800), "not text"},
        {"lab", "a/b", "'/'"},
        {"lab", "b+", "'+' or '#'"},
        {"la\tb", "bench-7", "topic prefix must not hold a control character"},
        {"$SYS", "bench-7", "'$'"},
        {"lab", QStringLiteral("Prüfstand-Ω"), nullptr},
        {"lab/floor-2", "bench-7", nullptr},
    };
    for (const auto& c : cases) {
        RecordingSession session;
        RemoteHub hub(session);
        MqttSettings settings = settings_for(broker, c.bench);
        settings.prefix = c.prefix;
        settings.interval = std::chrono::milliseconds(200);
        const std::string name = (c.prefix + "/" + c.bench.left(20)).toStdString();
        EXPECT_EQ(MqttPublisher::settings_problem(settings).has_value(), c.refused != nullptr) << name;
        const auto error = hub.start_mqtt(settings);
        if (c.refused) {
            ASSERT_TRUE(error.has_value()) << name;
            EXPECT_TRUE(error->contains(QLatin1String(c.refused))) << name << ": " << error->toStdString();
            EXPECT_EQ(hub.mqtt_state(), MqttState::off) << name;
            continue;
        }
        ASSERT_EQ(error, std::nullopt) << name;
        MqttSubscriber status(broker.port(), c.prefix + QLatin1Char('/') + c.bench + QStringLiteral("/status"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !status.messages.empty(); }, 10'000)) << name;
        EXPECT_EQ(json(status.messages.back().payload)[QStringLiteral("bench")].toString(), c.bench) << name;
        EXPECT_EQ(hub.mqtt_state(), MqttState::connected) << name;
    }
}

// Two loggers whose bench names are alike in their first 64 characters keep
// client ids of their own, so the broker keeps both (a shared id makes each
// knock the other off, over and over).
TEST(MqttPublishing, LongAlikeBenchNamesKeepClientIdsOfTheirOwn) {
    core_application();
    const QString common(64, QLatin1Char('B'));
    const QByteArray a = MqttPublisher::client_id(common + QLatin1Char('1'));
    const QByteArray b = MqttPublisher::client_id(common + QLatin1Char('2'));
    EXPECT_NE(a, b);
    EXPECT_LE(a.size(), 64);
    EXPECT_TRUE(a.startsWith("halvorn-BBB")) << a.toStdString();
    EXPECT_EQ(MqttPublisher::client_id(QStringLiteral("bench\t7")).left(16), "halvorn-bench_7-");

    MosquittoBroker broker;
    ASSERT_TRUE(broker.failure().isEmpty()) << broker.failure().toStdString();
    RecordingSession session_a, session_b;
    RemoteHub hub_a(session_a), hub_b(session_b);
    ASSERT_EQ(hub_a.start_mqtt(settings_for(broker, common + QLatin1Char('1'))), std::nullopt);
    ASSERT_EQ(hub_b.start_mqtt(settings_for(broker, common + QLatin1Char('2'))), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return hub_a.mqtt_state() == MqttState::connected && hub_b.mqtt_state() == MqttState::connected;
    }, 10'000));
    // Long enough for a broker to have thrown one of them off a few times.
    QTest::qWait(4000);
    EXPECT_EQ(hub_a.mqtt_state(), MqttState::connected);
    EXPECT_EQ(hub_b.mqtt_state(), MqttState::connected);
    EXPECT_EQ(hub_a.mqtt_counters().reconnects, 0u);
    EXPECT_EQ(hub_b.mqtt_counters().reconnects, 0u);
    MqttSubscriber status(broker.port(), QStringLiteral("lab/+/status"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return status.messages.size() >= 2; }, 5000));
    for (const auto& m : status.messages) {
        EXPECT_EQ(json(m.payload)[QStringLiteral("state")].toString(), QStringLiteral("online")) << m.topic.toStdString();
    }
}

// The names the user gave in Record → Channels… label everything sent out:
// the page's state (names, titles, the alarm's text), the status, each
// reading and each alarm, beside the fields subscribers already use; a
// channel without a name stays "Channel 2" with a null name; a rename
// reaches the next reading.
TEST(MqttPublishing, TheChannelsNamesReachThePageTheReadingsAndTheAlarms) {
    Bench bench(50);
    ASSERT_EQ(bench.connect_error, std::nullopt);
    bench.session.set_channel_setups({ChannelSetup{QStringLiteral("Inlet")}, ChannelSetup{}});
    MosquittoBroker broker;
    ASSERT_TRUE(broker.failure().isEmpty()) << broker.failure().toStdString();
    MqttSettings settings = settings_for(broker, QStringLiteral("named"));
    settings.interval = std::chrono::milliseconds(200);
    MqttSubscriber readings(broker.port(), QStringLiteral("lab/named/reading"));
    MqttSubscriber alarms(broker.port(), QStringLiteral("lab/named/alarm"));
    ASSERT_EQ(bench.hub.start_mqtt(settings), std::nullopt);
    PageSettings page;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        page.port = probe.serverPort();
    }
    ASSERT_EQ(bench.hub.start_page(page), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bench.hub.mqtt_state() == MqttState::connected; }, 10'000));

    // The board sits near 24 °C: channel 1 above 0 °C is up at once.
    processing::AlarmSettings rules;
    rules.channels[0].above = 0.0;
    rules.hold_s = 0.2;
    bench.session.alarms().set_settings(rules);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alarms.messages.empty(); }, 20'000));
    const QJsonObject alarm = json(alarms.messages.front().payload);
    EXPECT_EQ(alarm[QStringLiteral("channel")].toInt(), 1);
    EXPECT_EQ(alarm[QStringLiteral("channel_name")].toString(), QStringLiteral("Inlet"));
    EXPECT_TRUE(alarm[QStringLiteral("message")].toString().startsWith(QStringLiteral("Channel 1 — Inlet above 0.00 °C: ")))
        << alarm[QStringLiteral("message")].toString().toStdString();

    // The page's state, as a browser fetches it. The page takes the alarm
    // with its next state (the session's next refresh), which may come after
    // the broker's message: asked again until it does.
    QNetworkAccessManager net;
    const auto fetch_state = [&] {
        QNetworkReply* reply =
            net.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/api/state").arg(bench.hub.page_port()))));
        EXPECT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 10'000));
        const QJsonObject got = json(reply->readAll());
        reply->deleteLater();
        return got;
    };
    QJsonObject state = fetch_state();
    for (int i = 0; i < 100 && state[QStringLiteral("alarms")].toArray().isEmpty(); ++i) {
        QTest::qWait(100);
        state = fetch_state();
    }
    EXPECT_EQ(state[QStringLiteral("channel_names")].toArray(), (QJsonArray{QStringLiteral("Inlet"), QJsonValue()}));
    EXPECT_EQ(state[QStringLiteral("channel_titles")].toArray(),
              (QJsonArray{QStringLiteral("Channel 1 — Inlet"), QStringLiteral("Channel 2")}));
    const QJsonArray up = state[QStringLiteral("alarms")].toArray();
    ASSERT_EQ(up.size(), 1) << QJsonDocument(state).toJson().toStdString();
    EXPECT_EQ(up[0][QStringLiteral("text")].toString(), QStringLiteral("Channel 1 — Inlet above 0.00 °C"));
    EXPECT_EQ(up[0][QStringLiteral("channel")].toInt(), 1);
    EXPECT_EQ(up[0][QStringLiteral("channel_name")].toString(), QStringLiteral("Inlet"));

    // Readings and the retained status carry the names beside the values.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !readings.messages.empty(); }, 10'000));
    const QJsonObject reading = json(readings.messages.back().payload);
    EXPECT_TRUE(reading[QStringLiteral("ch1_c")].isDouble());
    EXPECT_EQ(reading[QStringLiteral("ch1_name")].toString(), QStringLiteral("Inlet"));
    EXPECT_TRUE(reading.contains(QStringLiteral("ch2_name")) && reading[QStringLiteral("ch2_name")].isNull());
    MqttSubscriber status(broker.port(), QStringLiteral("lab/named/status"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !status.messages.empty(); }, 5000));
    EXPECT_EQ(json(status.messages.back().payload)[QStringLiteral("channel_names")].toArray(),
              (QJsonArray{QStringLiteral("Inlet"), QJsonValue()}));

    bench.session.set_channel_setups({ChannelSetup{QStringLiteral("Inlet")}, ChannelSetup{QStringLiteral("Outlet")}});
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return json(readings.messages.back().payload)[QStringLiteral("ch2_name")].toString() == QStringLiteral("Outlet");
    }, 10'000));
}

}  // namespace
}  // namespace halvorn::session
