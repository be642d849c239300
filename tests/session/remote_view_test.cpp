// The live page against the simulated board: a real browser (headless
// chromium) loads it and sees the values and the chart move; from another
// address (127.0.0.2 with the token rule) a request without the right token
// is refused and counted; a port in use is said plainly; a client that stops
// reading costs acquisition nothing.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

#include <memory>

#include <pty.h>
#include <unistd.h>

#include "session/remote_hub.h"
#include "tests/session/remote_bench.h"
#include "tests/support/headless_chromium.h"

namespace halvorn::session {
namespace {

using testing_remote::Bench;
using testing_remote::core_application;
using gui_testing::HeadlessChromium;

quint16 free_port(const QHostAddress& address = QHostAddress::LocalHost) {
    QTcpServer probe;
    probe.listen(address, 0);
    return probe.serverPort();
}

// A GET on `url`: the HTTP status and the body.
std::pair<int, QByteArray> http_get(const QString& url) {
    QNetworkAccessManager net;
    QNetworkReply* reply = net.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return {status, body};
}

TEST(RemoteView, ABrowserSeesTheValuesAndTheChartMoveAsTheBoardStreams) {
    Bench bench(50);
    ASSERT_EQ(bench.connect_error, std::nullopt);
    ASSERT_TRUE(bench.board->failure().isEmpty()) << bench.board->failure().toStdString();
    // A name is the user's text: shown as given, never taken for markup.
    const QString inlet = QStringLiteral("Inlet <i>A</i>");
    bench.session.set_channel_setups({ChannelSetup{inlet}, ChannelSetup{}});
    PageSettings settings;
    settings.port = free_port();
    ASSERT_EQ(bench.hub.start_page(settings), std::nullopt);
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(bench.hub.page_port());

    HeadlessChromium browser(url);
    ASSERT_TRUE(browser.failure().isEmpty()) << browser.failure().toStdString();
    const QString look = QStringLiteral(
        "JSON.stringify({ch1: document.getElementById('ch1-raw').textContent,"
        " ch2: document.getElementById('ch2-raw').textContent,"
        " samples: document.getElementById('samples').textContent,"
        " link: document.getElementById('link').textContent,"
        " title1: document.getElementById('ch1-title').textContent,"
        " title2: document.getElementById('ch2-title').textContent,"
        " legend: Array.from(document.querySelectorAll('#chart .u-legend .u-label')).map(e => e.textContent),"
        " markup: document.querySelectorAll('main i').length,"
        " updates: Number(document.body.dataset.updates || 0),"
        " points: Number(document.body.dataset.points || 0),"
        " chart: document.querySelectorAll('#chart .uplot canvas').length})");
    auto seen = [&] {
        const auto v = browser.evaluate(look);
        return v ? QJsonDocument::fromJson(v->toString().toUtf8()).object() : QJsonObject();
    };
    QJsonObject first;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        first = seen();
        return first[QStringLiteral("points")].toInt() >= 5 && first[QStringLiteral("ch1")].toString() != "–";
    }, 30'000)) << QJsonDocument(first).toJson().toStdString();
    EXPECT_GE(first[QStringLiteral("chart")].toInt(), 1) << "uPlot drew no canvas";
    // The channels as the window titles them, on the page and in the chart's legend.
    EXPECT_EQ(first[QStringLiteral("title1")].toString(), QStringLiteral("Channel 1 — ") + inlet);
    EXPECT_EQ(first[QStringLiteral("title2")].toString(), QStringLiteral("Channel 2"));
    EXPECT_TRUE(first[QStringLiteral("legend")].toArray().contains(QStringLiteral("Channel 1 — ") + inlet +
                                                                   QStringLiteral(" (°C)")))
        << QJsonDocument(first[QStringLiteral("legend")].toArray()).toJson().toStdString();
    EXPECT_EQ(first[QStringLiteral("markup")].toInt(), 0);
    EXPECT_TRUE(first[QStringLiteral("link")].toString().contains("Receiving", Qt::CaseInsensitive) ||
                first[QStringLiteral("link")].toString().contains("receiving", Qt::CaseInsensitive))
        << first[QStringLiteral("link")].toString().toStdString();

    // The board's noise moves the values; time moves the chart and the count.
    QJsonObject later;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        later = seen();
        return later[QStringLiteral("points")].toInt() > first[QStringLiteral("points")].toInt() + 5 &&
               later[QStringLiteral("samples")].toString() != first[QStringLiteral("samples")].toString() &&
               (later[QStringLiteral("ch1")].toString() != first[QStringLiteral("ch1")].toString() ||
                later[QStringLiteral("ch2")].toString() != first[QStringLiteral("ch2")].toString());
    }, 30'000)) << QJsonDocument(later).toJson().toStdString();
    EXPECT_GT(later[QStringLiteral("updates")].toInt(), first[QStringLiteral("updates")].toInt());

    // What the page shows is the session's: the JSON state agrees.
    const auto [status, body] = http_get(url + QStringLiteral("api/state"));
    ASSERT_EQ(status, 200);
    const QJsonObject state = QJsonDocument::fromJson(body).object();
    EXPECT_EQ(state[QStringLiteral("link")].toString(), QStringLiteral("receiving"));
    EXPECT_EQ(state[QStringLiteral("raw_c")].toArray().size(), 2);
    EXPECT_GE(state[QStringLiteral("page_clients")].toInt(), 1);
}

TEST(RemoteView, APortThatHasSentNothingYetIsWaitingNotDisconnected) {
    core_application();
    QTemporaryDir folder;
    RecordingSession session;
    session.set_recordings_folder(folder.path().toStdString());
    // A device that is there but silent: a pseudo-terminal nobody writes to.
    int board = -1, device = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&board, &device, name, nullptr, nullptr), 0);
    ASSERT_EQ(session.connect_to(QString::fromLocal8Bit(name)), std::nullopt);
    RemoteHub hub{session};
    PageSettings settings;
    settings.port = free_port();
    ASSERT_EQ(hub.start_page(settings), std::nullopt);
    const QString url = QStringLiteral("http://127.0.0.1:%1/api/state").arg(hub.page_port());
    QJsonObject state;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        state = QJsonDocument::fromJson(http_get(url).second).object();
        return state[QStringLiteral("connected")].toBool();
    }, 10'000));
    EXPECT_EQ(state[QStringLiteral("link")].toString(), QStringLiteral("waiting"));
    session.disconnect();
    ::close(device);
    ::close(board);
}

TEST(RemoteView, FromAnotherAddressEveryRequestNeedsTheToken) {
    Bench bench(20);
    ASSERT_EQ(bench.connect_error, std::nullopt);
    PageSettings settings;
    settings.test_address = QHostAddress(QStringLiteral("127.0.0.2"));
    settings.port = free_port(*settings.test_address);
    settings.token = RemoteViewServer::new_token();
    ASSERT_EQ(settings.token.size(), 32);
    EXPECT_NE(settings.token, RemoteViewServer::new_token());
    ASSERT_EQ(bench.hub.start_page(settings), std::nullopt);
    const QString base = QStringLiteral("http://127.0.0.2:%1").arg(bench.hub.page_port());
    QString wrong = settings.token;
    wrong[0] = wrong[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');

    struct Case {
        QString path;
        int status;
    };
    const Case cases[] = {
        {"/", 403},
        {"/api/state", 403},
        {"/uplot.js", 403},
        {"/?token=" + wrong, 403},
        {"/api/state?token=" + settings.token.left(31), 403},
        {"/?token=" + settings.token, 200},
        {"/api/state?token=" + settings.token, 200},
    };
    std::uint64_t refusals = 0;
    for (const Case& c : cases) {
        const auto [status, body] = http_get(base + c.path);
        EXPECT_EQ(status, c.status) << c.path.toStdString();
        if (c.status == 403) {
            ++refusals;
            EXPECT_FALSE(body.contains(settings.token.toLatin1())) << c.path.toStdString();
        }
        if (c.status == 200 && c.path.startsWith("/?")) {
            // The page passes its token on to its own requests.
            EXPECT_TRUE(body.contains("/app.js?token=" + settings.token.toLatin1()));
        }
    }
    EXPECT_EQ(bench.hub.page_counters().refused, refusals);

    // The stream too: without the token the socket is closed, unserved.
    QWebSocket unauthorised;
    QString received;
    QObject::connect(&unauthorised, &QWebSocket::textMessageReceived, [&](const QString& m) { received = m; });
    unauthorised.open(QUrl(QStringLiteral("ws://127.0.0.2:%1/api/stream").arg(bench.hub.page_port())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bench.hub.page_counters().refused == refusals + 1; }, 10'000));
    QTest::qWait(300);
    EXPECT_TRUE(received.isEmpty());

    // With it, a browser shows the values.
    HeadlessChromium browser(base + QStringLiteral("/?token=") + settings.token);
    ASSERT_TRUE(browser.failure().isEmpty()) << browser.failure().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto v = browser.evaluate(QStringLiteral("Number(document.body.dataset.updates || 0)"));
        return v && v->toInt() >= 3;
    }, 30'000));
    EXPECT_EQ(bench.hub.page_counters().refused, refusals + 1);
}

TEST(RemoteView, APortInUseIsSaidPlainly) {
    core_application();
    RecordingSession session;
    RemoteHub hub(session);
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    PageSettings settings;
    settings.port = squatter.serverPort();
    const auto error = hub.start_page(settings);
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->contains(QStringLiteral("Port %1 is in use").arg(settings.port))) << error->toStdString();
    EXPECT_FALSE(hub.page_running());
    // Other computers without a token: refused before listening.
    settings.port = free_port();
    settings.allow_others = true;
    EXPECT_TRUE(hub.start_page(settings).has_value());
}

TEST(RemoteView, AClientThatNeverReadsLeavesAcquisitionAlone) {
    // 850 samples/s, as fast as the board goes.
    Bench bench(850);
    ASSERT_EQ(bench.connect_error, std::nullopt);
    PageSettings settings;
    settings.port = free_port();
    settings.stall_limit_bytes = 16 * 1024;
    settings.send_buffer_bytes = 4 * 1024;
    ASSERT_EQ(bench.hub.start_page(settings), std::nullopt);
    const QString ws_url = QStringLiteral("ws://127.0.0.1:%1/api/stream").arg(bench.hub.page_port());

    // The stalled client: asks for the stream with a tiny receive buffer and
    // never reads a byte.
    QTcpSocket stalled;
    stalled.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    stalled.setReadBufferSize(1);
    stalled.connectToHost(QHostAddress::LocalHost, bench.hub.page_port());
    ASSERT_TRUE(stalled.waitForConnected(5000));
    // Set again now that the socket is there (Qt may not apply it before).
    stalled.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    stalled.write("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(stalled.waitForBytesWritten(5000));

    QWebSocket reader;
    int messages = 0;
    QObject::connect(&reader, &QWebSocket::textMessageReceived, [&](const QString&) { ++messages; });
    reader.open(QUrl(ws_url));

    ASSERT_TRUE(QTest::qWaitFor([&] { return bench.session.store().size() > 0; }, 10'000));
    const std::size_t start = bench.session.store().size();
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(8000);
    const double seconds = clock.elapsed() / 1000.0;
    const double rate = double(bench.session.store().size() - start) / seconds;
    // The board paces itself at 850 lines/s; the record keeps up.
    EXPECT_GT(rate, 850 * 0.9) << rate << " samples/s";
    EXPECT_GE(messages, int(seconds * 3)) << "the reading client was held up";
    EXPECT_EQ(bench.session.ignored_lines().count, 0u);
    // The stalled one is dropped once its backlog passes the limit (the
    // kernel's buffers do not swallow it unseen), and it alone.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bench.hub.page_counters().dropped == 1; }, 90'000))
        << bench.hub.page_counters().dropped;
    EXPECT_EQ(reader.state(), QAbstractSocket::ConnectedState);

    // Switched off (or the program quits) with clients still connected:
    // they are closed, and the server stops cleanly.
    ASSERT_EQ(reader.state(), QAbstractSocket::ConnectedState);
    bench.hub.stop_page();
    EXPECT_FALSE(bench.hub.page_running());
    EXPECT_TRUE(QTest::qWaitFor([&] { return reader.state() == QAbstractSocket::UnconnectedState; }, 5000));
}

// What a raw client gets for `request`: the status of the first answer
// (0 when none came within the wait), and whether the connection was then
// closed. `body_bytes` of body follow the head at once (none: the client
// waits for an answer before sending a body, as with Expect).
struct RawAnswer {
    int status = 0;
    bool closed = false;
};
RawAnswer raw_request(const QHostAddress& address, quint16 port, const QByteArray& head, qint64 body_bytes,
                      bool wait_for_close) {
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(5000)) return {};
    socket.write(head);
    if (body_bytes > 0) socket.write(QByteArray(body_bytes, 'x'));
    QByteArray answer;
    (void)QTest::qWaitFor([&] {
        answer += socket.readAll();
        return answer.contains("\r\n\r\n") || socket.state() != QAbstractSocket::ConnectedState;
    }, 10'000);
    answer += socket.readAll();
    RawAnswer out;
    out.status = answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
    out.closed = wait_for_close && QTest::qWaitFor([&] {
        socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 10'000);
    return out;
}

// Requests the page never answers are refused on their head, before any body
// is read: a body at all (403 without the token, 413 with it, 1 GB announced
// and never sent still gets its answer), a Host that is not the server's
// (DNS rebinding), an Origin that is not the page's own (another site's
// script in the same browser), a head too long.
TEST(RemoteView, RequestsAreJudgedOnTheirHeadBeforeAnyBody) {
    core_application();
    RecordingSession session;
    RemoteHub hub(session);
    PageSettings settings;
    settings.test_address = QHostAddress(QStringLiteral("127.0.0.2"));
    settings.port = free_port(*settings.test_address);
    settings.token = RemoteViewServer::new_token();
    ASSERT_EQ(hub.start_page(settings), std::nullopt);
    const QHostAddress address = *settings.test_address;
    const quint16 port = hub.page_port();
    const QByteArray host = "127.0.0.2:" + QByteArray::number(port);
    const QByteArray token = "?token=" + settings.token.toLatin1();
    const QByteArray upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    auto post = [&](const QByteArray& query, qint64 length) {
        return "POST /api/state" + query + " HTTP/1.1\r\nHost: " + host +
               "\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
    };
    const struct {
        const char* what;
        QByteArray head;
        qint64 body_sent;
        int status;
    } cases[] = {
        {"1 KB, no token", post("", 1024), 1024, 403},
        {"64 KB, no token", post("", 65536), 65536, 403},
        {"1 GB announced, no token", post("", 1LL << 30), 0, 403},
        {"1 KB, token", post(token, 1024), 1024, 413},
        {"64 KB, token", post(token, 65536), 65536, 413},
        {"1 GB announced, token", post(token, 1LL << 30), 0, 413},
        {"chunked, token", "POST /" + token + " HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n", 0,
         413},
        {"GET, token", "GET /api/state" + token + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 0, 200},
        {"Host x", "GET /api/state" + token + " HTTP/1.1\r\nHost: x\r\n\r\n", 0, 403},
        {"Host rebound", "GET /api/state" + token + " HTTP/1.1\r\nHost: evil.example:" + QByteArray::number(port) +
                             "\r\n\r\n", 0, 403},
        {"Host other port", "GET /api/state" + token + " HTTP/1.1\r\nHost: 127.0.0.2:1\r\n\r\n", 0, 403},
        {"no Host", "GET /api/state" + token + " HTTP/1.1\r\n\r\n", 0, 403},
        {"stream, other Origin", "GET /api/stream" + token + " HTTP/1.1\r\nHost: " + host +
                                     "\r\nOrigin: http://evil.example\r\n" + upgrade + "\r\n", 0, 403},
        {"stream, own Origin", "GET /api/stream" + token + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                                   host + "\r\n" + upgrade + "\r\n", 0, 101},
        {"head of 20 KB", "GET /" + token + " HTTP/1.1\r\nHost: " + host + "\r\nX-Filler: " + QByteArray(20'000, 'f') +
                              "\r\n\r\n", 0, 431},
    };
    for (const auto& c : cases) {
        const RawAnswer answer = raw_request(address, port, c.head, c.body_sent, c.status >= 400);
        EXPECT_EQ(answer.status, c.status) << c.what;
        if (c.status >= 400) {
            EXPECT_TRUE(answer.closed) << c.what;
        }
    }
    EXPECT_TRUE(hub.page_running());
}

// Resident memory of this process, in bytes.
qint64 resident_bytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// A client that pipelines GETs of the biggest file and never reads the
// answers holds the server to a bounded backlog, whether it sends them all at
// once or a few at a time: 20,000 answers would be a gigabyte.
TEST(RemoteView, PipelinedRequestsNeverReadCostBoundedMemory) {
    core_application();
    RecordingSession session;
    RemoteHub hub(session);
    PageSettings settings;
    settings.port = free_port();
    ASSERT_EQ(hub.start_page(settings), std::nullopt);
    const QByteArray get = "GET /uplot.js HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(hub.page_port()) + "\r\n\r\n";
    for (const int at_once : {1000, 10}) {
        const qint64 before = resident_bytes();
        QTcpSocket client;
        client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        client.setReadBufferSize(1);
        client.connectToHost(QHostAddress::LocalHost, hub.page_port());
        ASSERT_TRUE(client.waitForConnected(5000));
        int sent = 0;
        QElapsedTimer clock;
        clock.start();
        // As many as the connection takes within 10 s, never more than 64 KB
        // waiting on our side (the test's own memory is not the server's).
        while (sent < 20'000 && clock.elapsed() < 10'000 && client.state() == QAbstractSocket::ConnectedState) {
            if (client.bytesToWrite() < 64 * 1024) {
                QByteArray batch;
                for (int i = 0; i < at_once && sent < 20'000; ++i, ++sent) batch += get;
                client.write(batch);
            }
            QTest::qWait(5);
        }
        QTest::qWait(1000);
        const qint64 grown = resident_bytes() - before;
        EXPECT_LT(grown, 64LL * 1024 * 1024) << at_once << " at once: " << sent << " sent, resident grew by " << grown;
        client.abort();
    }
    // The server still answers others.
    EXPECT_EQ(http_get(QStringLiteral("http://127.0.0.1:%1/api/state").arg(hub.page_port())).first, 200);
}

}  // namespace
}  // namespace halvorn::session
