/*
 * Sends an alarm's title and text to the desktop by one of two routes. On Linux it makes a D-Bus
 * call and returns at once; the tray is tried when the reply turns out to be an error. Elsewhere
 * the tray is used directly. The tray icon is created on first need and kept for later messages,
 * and one flag limits the log to a single warning.
 */
#include "app/desktop_notifier.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QVariantMap>

#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

#include "app/program_icon.h"

Q_LOGGING_CATEGORY(lcNotify, "halvorn.notify")

namespace halvorn::app {

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {}

void DesktopNotifier::notify(const QString& title, const QString& body, bool critical) {
#if defined(Q_OS_LINUX)
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    // The service expects the urgency as a single byte, hence uchar: 2 is critical, 1 is normal.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(critical ? 2 : 1));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("local.halvorn.DataLogger"));
    // The order and types must match the Notify signature. The 0 asks for a new notification
    // instead of replacing one, and -1 leaves the display time to the desktop.
    call << QStringLiteral("Halvorn Data Logger") << uint(0) << QStringLiteral("halvorn-data-logger") << title
         << body << QStringList() << hints << int(-1);
    // Asynchronous: a desktop that is slow to answer never holds the window.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    // The texts are captured as copies, since the caller's strings may be gone when the reply
    // arrives.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, title, body, critical](QDBusPendingCallWatcher* w) {
                // The watcher is still emitting its signal here, so it is deleted later, from the
                // event loop.
                w->deleteLater();
                if (!w->isError()) return;
                // A desktop without the notification service may still have a
                // tray (some window managers have one and nothing else).
                const bool shown = show_in_tray(title, body, critical);
                if (!warned_) {
                    warned_ = true;
                    qCWarning(lcNotify).noquote() << "desktop notification service not reached:" << w->error().message()
                                                  << (shown ? "(shown as the tray's message)" : "(nothing shown)");
                }
            });
#else
    // The tray is tried before the flag is looked at, so later messages still get their chance
    // after the warning.
    if (!show_in_tray(title, body, critical) && !warned_) {
        warned_ = true;
        qCWarning(lcNotify) << "no system tray: desktop notifications are not shown";
    }
#endif
}

// Availability is asked on each call, so a tray that appears after the program started is picked
// up by the next message.
bool DesktopNotifier::show_in_tray(const QString& title, const QString& body, bool critical) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    if (!tray_) {
        // The tray shows no entry, and so no message, without an icon.
        const QIcon window_icon = QApplication::windowIcon();
        tray_ = new QSystemTrayIcon(window_icon.isNull() ? program_icon() : window_icon, this);
        tray_->setToolTip(QStringLiteral("Halvorn Data Logger"));
        tray_->show();
    }
    tray_->showMessage(title, body, critical ? QSystemTrayIcon::Critical : QSystemTrayIcon::Warning);
    return true;
}

}  // namespace halvorn::app
