#pragma once
// Tells the desktop about an alarm, so it reaches a person who is not
// looking at the window: the freedesktop notification service on Linux
// (over the session's D-Bus), the tray's message on Windows and on a Linux
// desktop without that service. Sending never waits for the desktop; a
// desktop with neither shows nothing and the failure is logged once.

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
    // The tray's balloon; false where the desktop has no tray.
    bool show_in_tray(const QString& title, const QString& body, bool critical);

    bool warned_ = false;
    QSystemTrayIcon* tray_ = nullptr;  // made on first use, where it is used at all
};

}  // namespace halvorn::app
