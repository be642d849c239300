#pragma once
// What the window shows of the alarms, apart from painting the curves: the
// banner and its acknowledgements, the limits as dashed lines on the plots,
// the raises as marks on the time axis, the desktop notification and the
// bell, and a webhook's failure in the status bar. It listens to the
// session's AlarmMonitor and draws on the window's widgets; the window only
// creates it.

#include <QObject>
#include <QPointer>

#include <vector>

#include "app/alarms_dialog.h"
#include "app/plot_panel.h"
#include "processing/per_channel.h"

class QCPItemStraightLine;
class QCustomPlot;
class QLabel;

namespace halvorn::session {
class AlarmMonitor;
}

namespace halvorn::app {

class AlarmBanner;
class DesktopNotifier;

class AlarmView : public QObject {
    Q_OBJECT
public:
    // `webhook_notice`: a label of the status row, shown while a delivery
    // failed; `overview`: the whole record's strip, where raises are marked too.
    // `plots`: each channel's plot, where its limits are drawn.
    AlarmView(session::AlarmMonitor& monitor, AlarmBanner* banner, const processing::PerChannel<ChannelPlot>& plots,
              QCustomPlot* overview, QLabel* webhook_notice, QObject* parent);

    // The choices in force (rules, desktop, sound, webhook): given to the
    // monitor and drawn as limit lines.
    void apply(const AlarmChoices& choices);
    const AlarmChoices& choices() const { return choices_; }
    // Opens "Alarms…"; applies and keeps what the user accepts.
    void edit(QWidget* parent);

    // The text shown in the status bar for the last webhook failure (tests).
    QString webhook_notice() const;

signals:
    // Any alarm active, or none: for the link-health area's colour.
    void active_changed(bool any_active);

private:
    void show_alarms();
    void draw_limits();
    void mark_raises();

    session::AlarmMonitor& monitor_;
    AlarmBanner* banner_;
    processing::PerChannel<ChannelPlot> plots_;
    QCustomPlot* overview_ = nullptr;
    QLabel* webhook_label_ = nullptr;
    DesktopNotifier* notifier_ = nullptr;
    AlarmChoices choices_;
    std::vector<QPointer<QCPItemStraightLine>> limit_lines_;
    std::vector<QPointer<QCPItemStraightLine>> raise_marks_;
    bool any_active_ = false;
};

}  // namespace halvorn::app
