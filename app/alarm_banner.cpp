#include "app/alarm_banner.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvorn::app {
namespace {

constexpr int kMostRows = 4;  // more than this many alarms: the rest are counted

}  // namespace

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
    while (QLayoutItem* item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    int shown = 0;
    for (const auto& alarm : alarms) {
        if (shown == kMostRows) {
            auto* more = new QLabel(QStringLiteral("and %1 more").arg(alarms.size() - kMostRows), this);
            rows_->addWidget(more);
            break;
        }
        ++shown;
        auto* row = new QFrame(this);
        const char* colour = !alarm.active ? "#fff3cd" : alarm.acknowledged ? "#e8e8e8" : "#f8d7da";
        const char* edge = !alarm.active ? "#d39e00" : alarm.acknowledged ? "#9e9e9e" : "#b00020";
        row->setStyleSheet(QStringLiteral("QFrame { background: %1; border-left: 4px solid %2; }").arg(colour, edge));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(6, 2, 6, 2);
        auto* text = new QLabel(QStringLiteral("⚠ ") + banner_text(alarm, names), row);
        text->setObjectName(QStringLiteral("alarm_text"));
        text->setStyleSheet(QStringLiteral("border: none; font-weight: %1;").arg(alarm.acknowledged ? "normal" : "bold"));
        layout->addWidget(text, 1);
        if (!alarm.acknowledged) {
            auto* button = new QPushButton(QStringLiteral("Acknowledge"), row);
            button->setToolTip(QStringLiteral("Say that you have seen this alarm. It is kept in the record."));
            const processing::AlarmId id = alarm.id;
            connect(button, &QPushButton::clicked, this, [this, id] { emit acknowledge(id); });
            layout->addWidget(button);
        }
        rows_->addWidget(row);
    }
    setVisible(!alarms.empty());
}

QStringList AlarmBanner::row_texts() const {
    QStringList texts;
    for (const QLabel* label : findChildren<QLabel*>(QStringLiteral("alarm_text"))) texts << label->text();
    return texts;
}

}  // namespace halvorn::app
