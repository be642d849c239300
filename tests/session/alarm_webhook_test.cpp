// The webhook against a real HTTP server on 127.0.0.1 (tests/session/
// webhook_server.py): delivered, retried after a failure, given up on a
// server that never answers; the secret in the URL is never in a reason.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "session/alarm_webhook.h"

namespace halvorn::session {
namespace {

int argc_ = 1;
char arg0_[] = "alarm_webhook_test";
char* argv_[] = {arg0_, nullptr};

// The receiver in one of its modes; its POSTs as they arrive.
class Receiver {
public:
    explicit Receiver(const char* mode) {
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(HALVORN_SOURCE_DIR "/tests/session/webhook_server.py"), QString::fromLatin1(mode)});
        EXPECT_TRUE(process_.waitForStarted(10'000));
        EXPECT_TRUE(QTest::qWaitFor([&] { read(); return port_ != 0; }, 10'000)) << "no port from the server";
    }
    ~Receiver() {
        process_.kill();
        process_.waitForFinished(5'000);
    }
    QUrl url(const QString& path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path)); }
    const QStringList& posts() {
        read();
        return posts_;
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
        }
    }
    QProcess process_;
    QByteArray buffer_;
    int port_ = 0;
    QStringList posts_;
};

class AlarmWebhookTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) new QCoreApplication(argc_, argv_);
    }
    AlarmWebhook::Options quick() {
        AlarmWebhook::Options o;
        o.timeout = std::chrono::milliseconds(700);
        o.attempts = 3;
        o.first_wait = std::chrono::milliseconds(100);
        return o;
    }
};

const QByteArray kBody = R"({"rule":"above","channel":1,"value":30.42,"state":"raised"})";
const QString kSecretPath = QStringLiteral("/hooks/T0KEN-s3cret?key=abc123");

TEST_F(AlarmWebhookTest, DeliversRetriesAndGivesUp) {
    const struct {
        const char* mode;
        bool delivered;
        int attempts;  // tries made, as the server saw them
    } cases[] = {{"ok", true, 1}, {"flaky", true, 2}, {"silent", false, 3}};
    for (const auto& c : cases) {
        Receiver receiver(c.mode);
        AlarmWebhook webhook(quick());
        QSignalSpy delivered(&webhook, &AlarmWebhook::delivered);
        QSignalSpy failed(&webhook, &AlarmWebhook::failed);
        webhook.deliver(receiver.url(kSecretPath), kBody);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !delivered.isEmpty() || !failed.isEmpty(); }, 20'000)) << c.mode;
        EXPECT_EQ(!delivered.isEmpty(), c.delivered) << c.mode;
        QTest::qWait(100);
        EXPECT_EQ(receiver.posts().size(), c.attempts) << c.mode;
        if (c.delivered) {
            EXPECT_EQ(delivered.first().at(0).toInt(), 200);
            EXPECT_EQ(delivered.first().at(1).toInt(), c.attempts);
            const QString post = receiver.posts().constFirst();
            EXPECT_TRUE(post.contains(QStringLiteral("/hooks/T0KEN-s3cret?key=abc123"))) << post.toStdString();
            const QJsonObject body =
                QJsonDocument::fromJson(post.section(QLatin1Char(' '), 3).toUtf8()).object();
            EXPECT_EQ(body["rule"].toString(), "above");
            EXPECT_DOUBLE_EQ(body["value"].toDouble(), 30.42);
        } else {
            const QString reason = failed.first().at(0).toString();
            EXPECT_EQ(reason, "no answer within the time allowed");
        }
    }
}

TEST_F(AlarmWebhookTest, FailuresNameNoSecret) {
    AlarmWebhook webhook(quick());
    QSignalSpy failed(&webhook, &AlarmWebhook::failed);
    // A port nobody listens on (the receiver's, once it is gone).
    QUrl closed;
    {
        Receiver gone("ok");
        closed = gone.url(kSecretPath);
    }
    webhook.deliver(closed, kBody);
    webhook.deliver(QUrl(QStringLiteral("ftp://user:pa55@example.com/T0KEN")), kBody);
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.size() == 2; }, 20'000));
    QStringList reasons;
    for (const auto& f : failed) reasons << f.at(0).toString();
    EXPECT_TRUE(reasons.contains(QStringLiteral("connection refused"))) << reasons.join('|').toStdString();
    EXPECT_TRUE(reasons.contains(QStringLiteral("the webhook URL is not an http or https URL")));
    for (const QString& r : reasons) {
        EXPECT_FALSE(r.contains(QStringLiteral("T0KEN")) || r.contains(QStringLiteral("abc123")) ||
                     r.contains(QStringLiteral("pa55")))
            << r.toStdString();
    }
    EXPECT_EQ(AlarmWebhook::redacted_url(QUrl(QStringLiteral("https://u:p@hooks.example.com:8443/T0KEN?k=1"))),
              "https://hooks.example.com:8443/…");
}

}  // namespace
}  // namespace halvorn::session
