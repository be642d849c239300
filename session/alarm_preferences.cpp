#include "session/alarm_preferences.h"

#include <QSettings>

#include "session/alarm_monitor.h"

namespace halvorn::session {

AlarmPreferences load_alarm_preferences() {
    QSettings settings;
    AlarmPreferences preferences;
    settings.beginGroup(QStringLiteral("alarms"));
    const auto rules = AlarmMonitor::settings_from_json(settings.value(QStringLiteral("rules")).toString());
    // Rules edited by hand into something that cannot work are not used.
    if (rules && !processing::validate(*rules)) preferences.rules = *rules;
    preferences.desktop_notification = settings.value(QStringLiteral("desktop"), true).toBool();
    preferences.sound = settings.value(QStringLiteral("sound"), false).toBool();
    preferences.webhook_url = settings.value(QStringLiteral("webhook")).toString();
    settings.endGroup();
    return preferences;
}

void save_alarm_preferences(const AlarmPreferences& preferences) {
    QSettings settings;
    settings.beginGroup(QStringLiteral("alarms"));
    settings.setValue(QStringLiteral("rules"), AlarmMonitor::settings_json(preferences.rules));
    settings.setValue(QStringLiteral("desktop"), preferences.desktop_notification);
    settings.setValue(QStringLiteral("sound"), preferences.sound);
    // The URL may hold a secret: it is kept in the user's own settings file
    // (readable by the user alone, as the rest of it), never logged or exported.
    settings.setValue(QStringLiteral("webhook"), preferences.webhook_url);
    settings.endGroup();
}

}  // namespace halvorn::session
