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
#include "tests/session/webhook_receiver.h"

namespace halvorn::session {
namespace {

int argc_ = 1;
char arg0_[] = "alarm_webhook_test";
char* argv_[] = {arg0_, nullptr};

using Receiver = testing::WebhookReceiver;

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

// Receivers that misbehave: each gets two alarms, and the second is not held
// up by the first. A 2xx status has the alarm whatever follows it (no second
// POST); a redirect is a failure at once, not followed and not retried; a
// trickled answer is cut off by the attempt's whole time, not let run.
TEST_F(AlarmWebhookTest, MisbehavingReceiversNeitherStallNorDuplicate) {
    const struct {
        const char* mode;
        bool delivered;
        int posts_each;       // POSTs the server saw for one alarm
        const char* reason;   // part of the failure's reason
    } cases[] = {
        {"trickle", false, 3, "no answer within the time allowed"},
        {"301", false, 1, "HTTP 301"},
        {"302", false, 1, "HTTP 302"},
        {"307", false, 1, "HTTP 307"},
        {"cut200", true, 1, ""},
        {"endless", true, 1, ""},
    };
    for (const auto& c : cases) {
        Receiver receiver(c.mode);
        AlarmWebhook webhook(quick());
        QSignalSpy delivered(&webhook, &AlarmWebhook::delivered);
        QSignalSpy failed(&webhook, &AlarmWebhook::failed);
        webhook.deliver(receiver.url(kSecretPath), kBody);
        webhook.deliver(receiver.url(kSecretPath), kBody);
        // Generous: a trickle takes 3 attempts of 0.7 s each, twice.
        ASSERT_TRUE(QTest::qWaitFor([&] { return delivered.size() + failed.size() == 2; }, 30'000))
            << c.mode << ": " << delivered.size() << " delivered, " << failed.size() << " failed";
        QTest::qWait(300);
        EXPECT_EQ(delivered.size(), c.delivered ? 2 : 0) << c.mode;
        EXPECT_EQ(receiver.posts().size(), 2 * c.posts_each) << c.mode << "\n"
                                                             << receiver.requests().join('\n').toStdString();
        for (const auto& f : failed) {
            const QString reason = f.at(0).toString();
            EXPECT_TRUE(reason.contains(QLatin1String(c.reason))) << c.mode << ": " << reason.toStdString();
            EXPECT_FALSE(reason.contains(QStringLiteral("T0KEN"))) << reason.toStdString();
        }
        for (const QString& r : receiver.requests()) {
            EXPECT_FALSE(r.contains(QStringLiteral("/elsewhere"))) << c.mode << ": followed a redirect: "
                                                                   << r.toStdString();
        }
        if (QLatin1String(c.mode) == QLatin1String("endless")) {
            // The endless body was left, not read to the end of memory.
            EXPECT_TRUE(QTest::qWaitFor([&] { return receiver.requests().filter(QStringLiteral("gone ")).size() == 2; },
                                        10'000))
                << receiver.requests().join('\n').toStdString();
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
