#pragma once
// The alarm banner above the plots: one row per alarm that is up, newest
// first (rule, channel, value, since when), each with its Acknowledge
// button; more than two, the second row counts the rest, with one button
// acknowledging them. Red while an alarm holds, amber once it cleared without anyone
// acknowledging it, grey once acknowledged. Hidden while nothing is up.

#include <QFrame>
#include <QPointer>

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
    // The Acknowledge buttons follow `widget` in the Tab order, where the
    // banner sits in the window, rather than coming after every other control.
    void set_tab_predecessor(QWidget* widget) { tab_predecessor_ = widget; }
    // Where the keyboard focus goes once an acknowledged alarm's button is
    // gone and no other Acknowledge is left (the plots, where Space pauses):
    // never on to whatever control Qt would pick next, such as the Port field.
    void set_focus_home(QWidget* widget) { focus_home_ = widget; }

signals:
    void acknowledge(const halvorn::processing::AlarmId& id);

private:
    QVBoxLayout* rows_ = nullptr;
    QPointer<QWidget> tab_predecessor_;
    QPointer<QWidget> focus_home_;
};

// "Channel 1 above 30.00 °C: 30.42 °C, since 03:12:07" and how it stands;
// with a name, "Channel 1 — Inlet above …".
QString banner_text(const processing::ShownAlarm& alarm, const session::ChannelNames& names = {});

}  // namespace halvorn::app

Q_DECLARE_METATYPE(halvorn::processing::AlarmId)
