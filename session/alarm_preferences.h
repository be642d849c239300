#pragma once
// The alarm rules and the ways an alarm reaches a person, as the user set
// them in "Alarms…": kept between runs in the program's settings, and used
// alike by the window and by `record` on the command line.

#include <QString>

#include "processing/alarm_rules.h"

namespace halvorn::session {

struct AlarmPreferences {
    processing::AlarmSettings rules;
    bool desktop_notification = true;
    bool sound = false;
    QString webhook_url;  // empty: none
    bool operator==(const AlarmPreferences&) const = default;
};

// Reads and writes the preferences in the program's settings (QSettings,
// group "alarms"); what cannot be read is left at its default.
AlarmPreferences load_alarm_preferences();
void save_alarm_preferences(const AlarmPreferences& preferences);

}  // namespace halvorn::session
