#pragma once
// A real webhook receiver for the tests: tests/session/webhook_server.py on
// 127.0.0.1 at a free port, in one of its modes ("ok", "flaky", "silent",
// and the misbehaving ones listed there), and the requests it received,
// read as they arrive while the test runs the event loop.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <vector>

namespace halvorn::session::testing {

class WebhookReceiver {
public:
    explicit WebhookReceiver(const char* mode) {
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(HALVORN_SOURCE_DIR "/tests/session/webhook_server.py"), QString::fromLatin1(mode)});
        EXPECT_TRUE(process_.waitForStarted(10'000));
        EXPECT_TRUE(QTest::qWaitFor([&] { read(); return port_ != 0; }, 10'000)) << "no port from the server";
    }
    ~WebhookReceiver() {
        process_.kill();
        process_.waitForFinished(5'000);
    }
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    QUrl url(const QString& path = QStringLiteral("/hook")) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
    }
    // Each POST as the server printed it: "post MONOTONIC_S PATH BODY".
    const QStringList& posts() {
        read();
        return posts_;
    }
    // Every line the server printed for a request ("post …", "get …",
    // "gone …"), in order.
    const QStringList& requests() {
        read();
        return requests_;
    }
    // The JSON bodies of the POSTs, in order.
    std::vector<QJsonObject> bodies() {
        std::vector<QJsonObject> out;
        for (const QString& post : posts()) {
            out.push_back(QJsonDocument::fromJson(post.section(QLatin1Char(' '), 3).toUtf8()).object());
        }
        return out;
    }

private:
    void read() {
        buffer_ += process_.readAllStandardOutput();
        qsizetype end;
        while ((end = buffer_.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(buffer_.left(end));
            buffer_.remove(0, end + 1);
            if (line.startsWith(QStringLiteral("port "))) port_ = line.mid(5).toInt();
            if (line.startsWith(QStringLiteral("post "))) posts_ << line;
            if (!line.startsWith(QStringLiteral("port "))) requests_ << line;
        }
    }
    QProcess process_;
    QByteArray buffer_;
    int port_ = 0;
    QStringList posts_;
    QStringList requests_;
};

}  // namespace halvorn::session::testing
