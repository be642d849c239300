#pragma once
// The alarm rules and the ways an alarm reaches a person, as the user set
// them in "Alarms…": kept between runs in the program's settings, and used
// alike by the window and by `record` on the command line.

#include <QString>

#include "processing/alarm_rules.h"
#include "session/secret_store.h"

namespace halvorn::session {

struct AlarmPreferences {
    processing::AlarmSettings rules;
    bool desktop_notification = true;
    bool sound = false;
    QString webhook_url;  // empty: none; may carry a token, so never in the settings file
    bool operator==(const AlarmPreferences&) const = default;
};

// Where the webhook address is kept (see secret_store.h).
inline const QString kWebhookSecretName = QStringLiteral("alarms/webhook");
// Lets a headless `record` be given the address without storing it.
inline constexpr char kWebhookEnvironmentVariable[] = "HALVORN_WEBHOOK_URL";

// Reads and writes the preferences in the program's settings (QSettings,
// group "alarms"), the webhook address in the keyring; what cannot be read
// is left at its default. An address an older version left in the settings
// file is moved to the keyring (or this run's memory) and removed there.
AlarmPreferences load_alarm_preferences();
// Says where the webhook address went.
SecretPlace save_alarm_preferences(const AlarmPreferences& preferences);

}  // namespace halvorn::session
