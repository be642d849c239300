#pragma once
// The alarm banner above the plots: one row per alarm that is up, newest
// first (rule, channel, value, since when), each with its Acknowledge
// button. Red while an alarm holds, amber once it cleared without anyone
// acknowledging it, grey once acknowledged. Hidden while nothing is up.

#include <QFrame>

#include <vector>

#include "processing/alarm_rules.h"
#include "session/alarm_monitor.h"

class QVBoxLayout;

namespace halvorn::app {

class AlarmBanner : public QFrame {
    Q_OBJECT
public:
    explicit AlarmBanner(QWidget* parent = nullptr);
    // `names`: the channels' names, in the rows as the window's titles give them.
    void show_alarms(const std::vector<processing::ShownAlarm>& alarms, const session::ChannelNames& names = {});
    // The text of each row, top first (for the window's tests).
    QStringList row_texts() const;

signals:
    void acknowledge(const halvorn::processing::AlarmId& id);

private:
    QVBoxLayout* rows_ = nullptr;
};

// "Channel 1 above 30.00 °C: 30.42 °C, since 03:12:07" and how it stands;
// with a name, "Channel 1 — Inlet above …".
QString banner_text(const processing::ShownAlarm& alarm, const session::ChannelNames& names = {});

}  // namespace halvorn::app

Q_DECLARE_METATYPE(halvorn::processing::AlarmId)
