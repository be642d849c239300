#pragma once
// Debian's chromium, headless, as a child process of a test: it opens one
// URL, and the test asks the page questions (a JavaScript expression whose
// value comes back as JSON) over the DevTools protocol, through a WebSocket
// on 127.0.0.1. Killed, with its private profile removed, when this goes.
// Callers run the event loop while they wait (evaluate does).

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

#include <optional>

namespace halvorn::gui_testing {

class HeadlessChromium {
public:
    // Starts the browser on `url`; failure() says why when it could not.
    explicit HeadlessChromium(const QString& url) {
        QString program = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (program.isEmpty()) {
            failure_ = QStringLiteral("chromium is not installed");
            return;
        }
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start(program, {QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"),
                                 QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
                                 QStringLiteral("--disable-extensions"), QStringLiteral("--mute-audio"),
                                 QStringLiteral("--remote-debugging-address=127.0.0.1"),
                                 QStringLiteral("--remote-debugging-port=0"),
                                 QStringLiteral("--user-data-dir=") + profile_.path(), url});
        if (!process_.waitForStarted(10'000)) {
            failure_ = QStringLiteral("chromium did not start: ") + process_.errorString();
            return;
        }
        // The browser names its DevTools port in its profile once it listens.
        QFile port_file(profile_.path() + QStringLiteral("/DevToolsActivePort"));
        QElapsedTimer waited;
        waited.start();
        while (!port_file.exists() && waited.elapsed() < 30'000) QTest::qWait(100);
        QTest::qWait(200);
        if (!port_file.open(QIODevice::ReadOnly)) {
            failure_ = QStringLiteral("chromium named no DevTools port");
            return;
        }
        const QByteArray port = port_file.readLine().trimmed();
        // The page's own DevTools socket.
        QNetworkAccessManager net;
        while (waited.elapsed() < 30'000 && page_socket_.isEmpty()) {
            QNetworkReply* reply = net.get(QNetworkRequest(QUrl("http://127.0.0.1:" + port + "/json/list")));
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            for (const QJsonValue& t : QJsonDocument::fromJson(reply->readAll()).array()) {
                if (t[QStringLiteral("type")].toString() == QLatin1String("page")) {
                    page_socket_ = t[QStringLiteral("webSocketDebuggerUrl")].toString();
                }
            }
            reply->deleteLater();
            if (page_socket_.isEmpty()) QTest::qWait(200);
        }
        if (page_socket_.isEmpty()) {
            failure_ = QStringLiteral("chromium showed no page");
            return;
        }
        QObject::connect(&devtools_, &QWebSocket::textMessageReceived, [this](const QString& m) {
            const QJsonObject o = QJsonDocument::fromJson(m.toUtf8()).object();
            if (o[QStringLiteral("id")].toInt() == asked_) answer_ = o;
        });
        devtools_.open(QUrl(page_socket_));
        if (!QTest::qWaitFor([this] { return devtools_.state() == QAbstractSocket::ConnectedState; }, 10'000)) {
            failure_ = QStringLiteral("the page's DevTools socket did not open");
        }
    }

    ~HeadlessChromium() {
        devtools_.abort();
        if (process_.state() != QProcess::NotRunning) {
            // Asked to end, the browser ends its helper processes too.
            process_.terminate();
            if (!process_.waitForFinished(5000)) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
        // Its last helpers may still be writing into the profile for a moment.
        for (int i = 0; i < 50 && !profile_.remove(); ++i) QTest::qWait(100);
    }

    const QString& failure() const { return failure_; }

    // The value of `expression` in the page (JSON), or none when it threw
    // or the browser did not answer within 10 s.
    std::optional<QJsonValue> evaluate(const QString& expression) {
        answer_ = {};
        ++asked_;
        const QJsonObject request{{QStringLiteral("id"), asked_},
                                  {QStringLiteral("method"), QStringLiteral("Runtime.evaluate")},
                                  {QStringLiteral("params"), QJsonObject{{QStringLiteral("expression"), expression},
                                                                         {QStringLiteral("returnByValue"), true}}}};
        devtools_.sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
        if (!QTest::qWaitFor([this] { return !answer_.isEmpty(); }, 10'000)) return std::nullopt;
        const QJsonObject result = answer_[QStringLiteral("result")].toObject();
        if (result.contains(QStringLiteral("exceptionDetails"))) return std::nullopt;
        return result[QStringLiteral("result")].toObject()[QStringLiteral("value")];
    }

private:
    QTemporaryDir profile_;
    QProcess process_;
    QString failure_;
    QString page_socket_;
    QWebSocket devtools_;
    int asked_ = 0;
    QJsonObject answer_;
};

}  // namespace halvorn::gui_testing
