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
    const QString legacy_webhook = settings.value(QStringLiteral("webhook")).toString();
    if (settings.contains(QStringLiteral("webhook"))) {
        // Older versions wrote the address, token and all, into this file.
        if (!legacy_webhook.isEmpty()) keep_secret(kWebhookSecretName, legacy_webhook);
        settings.remove(QStringLiteral("webhook"));
        settings.sync();
    }
    settings.endGroup();
    preferences.webhook_url = kept_secret(kWebhookSecretName);
    return preferences;
}

SecretPlace save_alarm_preferences(const AlarmPreferences& preferences) {
    QSettings settings;
    settings.beginGroup(QStringLiteral("alarms"));
    settings.setValue(QStringLiteral("rules"), AlarmMonitor::settings_json(preferences.rules));
    settings.setValue(QStringLiteral("desktop"), preferences.desktop_notification);
    settings.setValue(QStringLiteral("sound"), preferences.sound);
    settings.remove(QStringLiteral("webhook"));
    settings.endGroup();
    // The URL may hold a secret: it goes to the keyring, never to this file,
    // a log or an export.
    return keep_secret(kWebhookSecretName, preferences.webhook_url);
}

}  // namespace halvorn::session
