/*
 * Turns the list of shown alarms into coloured rows, and turns clicks on their buttons into
 * acknowledge signals. show_alarms rebuilds everything on each call: it notes which button had the
 * focus, deletes the old rows, adds new ones, then restores the Tab order and the focus. The
 * banner keeps no copy of the alarms, so it changes only when its caller passes a new list.
 * Acknowledging only emits the id, and the row stays as it is until the next show_alarms.
 */
#include "app/alarm_banner.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace halvorn::app {
namespace {

// More than this many alarms: the last row counts the rest. Two rows fit
// over the plots of a 1024×700 window.
constexpr std::size_t kMostRows = 2;

}  // namespace

// The wall time is in microseconds and Qt wants milliseconds, hence the division: 5,000,000
// becomes 5,000, five seconds after the epoch, printed in local time. Cleared is tested before
// acknowledged, so an alarm that is both reads "(cleared)".
QString banner_text(const processing::ShownAlarm& alarm, const session::ChannelNames& names) {
    QString text = session::AlarmMonitor::describe(alarm.id, alarm.limit, names);
    const std::string value = processing::value_text(alarm.id, alarm.value);
    if (!value.empty()) text += QStringLiteral(": ") + QString::fromStdString(value);
    text += QStringLiteral(", since ") +
            QDateTime::fromMSecsSinceEpoch(alarm.since_wall_us / 1000).toString(QStringLiteral("HH:mm:ss"));
    if (!alarm.active) text += QStringLiteral(" (cleared)");
    else if (alarm.acknowledged) text += QStringLiteral(" (acknowledged)");
    return text;
}

AlarmBanner::AlarmBanner(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("alarm_banner"));
    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(2);
    hide();
}

void AlarmBanner::show_alarms(const std::vector<processing::ShownAlarm>& alarms, const session::ChannelNames& names) {
    // An Acknowledge that had the focus is about to go: the focus moves on
    // to the next one, as it stood in the rows, or home.
    int focused_button = -1;
    {
        const QList<QPushButton*> old = findChildren<QPushButton*>(QStringLiteral("acknowledge"));
        for (int i = 0; i < old.size(); ++i) {
            if (old[i]->hasFocus()) focused_button = i;
        }
        // This must come before the rows are deleted: Qt would otherwise hand the focus of a
        // deleted button to a control of its own choosing.
        if (focused_button >= 0 && focus_home_) focus_home_->setFocus(Qt::OtherFocusReason);
    }
    // takeAt hands over the layout item but not its widget, so both are deleted here; the row
    // frame takes its label and button with it. Deleting at once, not later, keeps old buttons out
    // of the next findChildren, whose positions decide where the focus goes.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    std::vector<QPushButton*> buttons;
    const auto add_row = [&](const QString& text, bool active, bool acknowledged, const QString& button_text,
                             const QString& button_name, std::vector<processing::AlarmId> ids, const char* text_name) {
        auto* row = new QFrame(this);
        const char* colour = !active ? "#fff3cd" : acknowledged ? "#e8e8e8" : "#f8d7da";
        const char* edge = !active ? "#d39e00" : acknowledged ? "#9e9e9e" : "#b00020";
        row->setStyleSheet(QStringLiteral("QFrame { background: %1; border-left: 4px solid %2; }").arg(colour, edge));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(6, 2, 6, 2);
        auto* label = new QLabel(QStringLiteral("⚠ ") + text, row);
        label->setObjectName(QLatin1String(text_name));
        // QLabel is itself a QFrame, so the row's style sheet would give the label a coloured left
        // edge too; "border: none" prevents that.
        label->setStyleSheet(QStringLiteral("border: none; font-weight: %1;").arg(acknowledged ? "normal" : "bold"));
        layout->addWidget(label, 1);
        if (!ids.empty()) {
            auto* button = new QPushButton(button_text, row);
            button->setObjectName(QStringLiteral("acknowledge"));
            button->setToolTip(QStringLiteral("Say that you have seen this alarm. It is kept in the record."));
            // Several rows each have one: the name says which alarm.
            button->setAccessibleName(button_name);
            buttons.push_back(button);
            // The ids are captured by value, because the vector is gone long before anyone clicks.
            connect(button, &QPushButton::clicked, this, [this, ids] {
                for (const processing::AlarmId& id : ids) emit acknowledge(id);
            });
            layout->addWidget(button);
        }
        rows_->addWidget(row);
    };
    // Each row takes its height from the plots: past kMostRows, the last
    // row stands for the rest.
    const std::size_t one_by_one = alarms.size() <= kMostRows ? alarms.size() : kMostRows - 1;
    for (std::size_t i = 0; i < one_by_one; ++i) {
        const processing::ShownAlarm& alarm = alarms[i];
        std::vector<processing::AlarmId> ids;
        if (!alarm.acknowledged) ids.push_back(alarm.id);
        add_row(banner_text(alarm, names), alarm.active, alarm.acknowledged, QStringLiteral("Acknowledge"),
                QStringLiteral("Acknowledge %1").arg(session::AlarmMonitor::describe(alarm.id, alarm.limit, names)),
                ids, "alarm_text");
    }
    // With two alarms both get their own row and this is skipped. With five, one_by_one is 1 and
    // this row stands for the other four, so it never stands for a single alarm.
    if (one_by_one < alarms.size()) {
        const std::size_t rest = alarms.size() - one_by_one;
        std::vector<processing::AlarmId> ids;
        bool active = false;
        for (std::size_t i = one_by_one; i < alarms.size(); ++i) {
            active = active || alarms[i].active;
            if (!alarms[i].acknowledged) ids.push_back(alarms[i].id);
        }
        // The text counts all the remaining alarms, the button only those not yet acknowledged:
        // four with one acknowledged give "and 4 more alarms" beside "Acknowledge 3 More". One
        // active alarm makes the row active, but it counts as acknowledged only when no id is
        // left, and then it has no button.
        add_row(QStringLiteral("and %1 more alarms").arg(rest), active,
                ids.empty(), QStringLiteral("Acknowledge %1 More").arg(ids.size()),
                QStringLiteral("Acknowledge the %1 more alarms").arg(ids.size()), ids, "alarm_more");
    }
    setVisible(!alarms.empty());
    // The buttons are new each time, so the chain is laid again: predecessor to first button,
    // first to second. Without a predecessor only the buttons are linked.
    QWidget* previous = tab_predecessor_;
    for (QPushButton* button : buttons) {
        if (previous) QWidget::setTabOrder(previous, button);
        previous = button;
    }
    // The next button has moved up into the old position. If the last of two was acknowledged,
    // position 1 is cut to 0, the one remaining. With no button left, the focus stays where it was
    // sent above.
    if (focused_button >= 0 && !buttons.empty()) {
        buttons[std::size_t(std::min<int>(focused_button, int(buttons.size()) - 1))]->setFocus(Qt::OtherFocusReason);
    }
}

QStringList AlarmBanner::row_texts() const {
    QStringList texts;
    for (const QLabel* label : findChildren<QLabel*>(QStringLiteral("alarm_text"))) texts << label->text();
    return texts;
}

}  // namespace halvorn::app
