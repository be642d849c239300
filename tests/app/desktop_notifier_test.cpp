// The desktop notification of an alarm reaches the session bus as a call of
// the freedesktop notification service. Run on a private bus
// (dbus-run-session), watched by dbus-monitor.

#include <QApplication>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/desktop_notifier.h"

namespace halvorn::app {
namespace {

int argc_ = 1;
char arg0_[] = "desktop_notifier_test";
char* argv_[] = {arg0_, nullptr};

TEST(DesktopNotifier, SendsNotifyOnTheSessionBus) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        GTEST_SKIP() << "no session bus: run under dbus-run-session (ctest does)";
    }
    if (!QApplication::instance()) new QApplication(argc_, argv_);
    QProcess monitor;
    monitor.start(QStringLiteral("dbus-monitor"),
                  {QStringLiteral("--session"), QStringLiteral("interface='org.freedesktop.Notifications'")});
    ASSERT_TRUE(monitor.waitForStarted(10'000));
    QByteArray seen;
    // dbus-monitor prints the bus's signal about its own name once it watches.
    ASSERT_TRUE(QTest::qWaitFor([&] { seen += monitor.readAllStandardOutput(); return !seen.isEmpty(); }, 10'000));
    QTest::qWait(300);

    DesktopNotifier notifier;
    notifier.notify(QStringLiteral("Channel 1 above 30.00 °C"), QStringLiteral("30.42 °C since 03:12:07"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            seen += monitor.readAllStandardOutput();
            return seen.contains("member=Notify") && seen.contains("30.42");
        },
        10'000))
        << seen.toStdString();
    EXPECT_TRUE(seen.contains("string \"Halvorn Data Logger\""));
    EXPECT_TRUE(seen.contains("Channel 1 above 30.00"));
    monitor.kill();
    monitor.waitForFinished();
}

}  // namespace
}  // namespace halvorn::app
