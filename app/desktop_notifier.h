#pragma once
// Tells the desktop about an alarm, so it reaches a person who is not
// looking at the window: the freedesktop notification service on Linux
// (over the session's D-Bus), the tray's message elsewhere. Sending never
// waits for the desktop; a desktop without the service shows nothing and the
// failure is logged once.

#include <QObject>
#include <QString>

class QSystemTrayIcon;

namespace halvorn::app {

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifier(QObject* parent = nullptr);
    // `critical`: the desktop may keep it until it is dismissed.
    void notify(const QString& title, const QString& body, bool critical = true);

private:
    bool warned_ = false;
    QSystemTrayIcon* tray_ = nullptr;  // only where there is no D-Bus service
};

}  // namespace halvorn::app
