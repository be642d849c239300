/*
 * Connects the alarm monitor to the window's widgets. When the monitor reports a change, the
 * banner, the limit lines and the raise marks are rebuilt from its current state; raises and
 * webhook results have handlers of their own. Settings go the other way: edit runs the dialog,
 * saves what was accepted and passes it to apply, which hands it to the monitor. The handler for
 * raises reads choices_, which is why a test alarm swaps that member for a moment.
 */
#include "app/alarm_view.h"

#include <QApplication>
#include <QLabel>

#include <memory>
#include <QTimer>
#include <qcustomplot.h>

#include "app/alarm_banner.h"
#include "app/desktop_notifier.h"
#include "session/alarm_monitor.h"

namespace halvorn::app {
namespace {

// Counted from the latest failure, because starting a running QTimer restarts it: failures at 0 s
// and 10 s keep the notice up until 25 s.
constexpr int kWebhookNoticeMs = 15'000;  // a failed delivery stays readable this long

}  // namespace

// The monitor, banner and notice label are used without a null check and must outlive this object;
// only the overview may be null. The plots are copied, so the QCustomPlot pointers in them must
// stay the same for as long as this object lives.
AlarmView::AlarmView(session::AlarmMonitor& monitor, AlarmBanner* banner,
                     const processing::PerChannel<ChannelPlot>& plots, QCustomPlot* overview, QLabel* webhook_notice,
                     QObject* parent)
    : QObject(parent),
      monitor_(monitor),
      banner_(banner),
      plots_(plots),
      overview_(overview),
      webhook_label_(webhook_notice) {
    notifier_ = new DesktopNotifier(this);
    webhook_label_->setStyleSheet(QStringLiteral("color: #b00020;"));
    webhook_label_->hide();
    auto* hide_timer = new QTimer(this);
    hide_timer->setSingleShot(true);
    connect(hide_timer, &QTimer::timeout, webhook_label_, &QWidget::hide);

    connect(&monitor_, &session::AlarmMonitor::alarms_changed, this, [this] {
        show_alarms();
        draw_limits();
        mark_raises();
    });
    connect(banner_, &AlarmBanner::acknowledge, this, [this](const processing::AlarmId& id) { monitor_.acknowledge(id); });
    // A test alarm notifies the desktop even when that choice is off, but the bell follows the
    // choice in both cases.
    connect(&monitor_, &session::AlarmMonitor::raised, this, [this](const QString& title, const QString& body, bool test) {
        if (choices_.desktop_notification || test) notifier_->notify(title, body);
        if (choices_.sound) QApplication::beep();
    });
    connect(&monitor_, &session::AlarmMonitor::webhook_failed, this, [this, hide_timer](const QString& reason) {
        webhook_label_->setText(QStringLiteral("Webhook failed: %1").arg(reason));
        webhook_label_->show();
        hide_timer->start(kWebhookNoticeMs);
    });
    // A successful delivery makes the failure notice out of date, so it goes at once, without
    // waiting for the timer.
    connect(&monitor_, &session::AlarmMonitor::webhook_delivered, this, [this, hide_timer] {
        hide_timer->stop();
        webhook_label_->hide();
    });
}

void AlarmView::apply(const AlarmChoices& choices) {
    // Stored before the monitor is told, so that a handler run by a signal from the calls below
    // already sees the new choices.
    choices_ = choices;
    monitor_.set_settings(choices.rules);
    monitor_.set_webhook(choices.webhook_url.isEmpty() ? QUrl() : QUrl(choices.webhook_url));
    // Drawn here directly, so that the lines do not depend on the monitor reporting a change in
    // its alarms.
    draw_limits();
}

void AlarmView::edit(QWidget* parent) {
    AlarmsDialog dialog(choices_, parent);
    connect(&dialog, &AlarmsDialog::test_requested, this, [this, &dialog](const AlarmChoices& shown) {
        // The test goes the way the dialog's choices say, not the old ones.
        const QUrl before = monitor_.webhook();
        // The raised handler reads choices_, so the dialog's choices have to stand there while the
        // test is sent. Both they and the webhook are put back afterwards, which means Cancel has
        // nothing to undo.
        const AlarmChoices kept = choices_;
        choices_ = shown;
        monitor_.set_webhook(shown.webhook_url.isEmpty() ? QUrl() : QUrl(shown.webhook_url));
        if (!shown.webhook_url.isEmpty()) {
            // The test's outcome in the dialog itself: the next delivery's
            // answer is the test's (deliveries go one after the other).
            auto once = std::make_shared<QMetaObject::Connection>();
            // Each handler holds both connections and cuts both, so whichever answer comes first
            // is the only one this test reports. Otherwise a later alarm's delivery would
            // overwrite the result. With the dialog as context, both also end when it closes.
            auto twice = std::make_shared<QMetaObject::Connection>();
            *once = connect(&monitor_, &session::AlarmMonitor::webhook_delivered, &dialog,
                            [&dialog, once, twice](int status) {
                                dialog.show_test_result(QStringLiteral("Sent: HTTP %1").arg(status), true);
                                QObject::disconnect(*once);
                                QObject::disconnect(*twice);
                            });
            *twice = connect(&monitor_, &session::AlarmMonitor::webhook_failed, &dialog,
                             [&dialog, once, twice](const QString& reason) {
                                 dialog.show_test_result(QStringLiteral("Not sent: %1").arg(reason), false);
                                 QObject::disconnect(*once);
                                 QObject::disconnect(*twice);
                             });
        }
        // Sent only after the handlers are connected, so that even an immediate answer reaches the
        // dialog.
        monitor_.send_test_alarm();
        monitor_.set_webhook(before);
        choices_ = kept;
    });
    if (dialog.exec() != QDialog::Accepted) return;
    const AlarmChoices accepted = dialog.choices();
    save_alarm_choices(accepted);
    apply(accepted);
}

// isVisible is also false while the window around the label is hidden, and the result is then
// empty even if a failure was set.
QString AlarmView::webhook_notice() const { return webhook_label_->isVisible() ? webhook_label_->text() : QString(); }

void AlarmView::show_alarms() {
    banner_->show_alarms(monitor_.shown(), monitor_.channel_names());
    const bool active = monitor_.any_active();
    // Signals only a change. any_active_ starts as false, so a first call with no active alarm
    // emits nothing.
    if (active != any_active_) {
        any_active_ = active;
        emit active_changed(active);
    }
}

void AlarmView::draw_limits() {
    for (auto& line : limit_lines_) {
        // removeItem also deletes the line, which its plot owns. The QPointer is null if the plot
        // has already destroyed it, and such a line is skipped.
        if (line) line->parentPlot()->removeItem(line);
    }
    limit_lines_.clear();
    for (std::size_t c = 0; c < processing::kChannels; ++c) {
        // The rules of the record shown: an opened recording shows its own.
        const auto& limits = monitor_.shown_rules().channels[c];
        QCustomPlot* plot = plots_[c].axes;
        // Only the temperature limits have a place on this axis; a rate limit gets no line.
        for (const auto& limit : {limits.above, limits.below}) {
            if (!limit) continue;
            auto* line = new QCPItemStraightLine(plot);
            line->setObjectName(QStringLiteral("alarm_limit"));
            line->setPen(QPen(QColor(176, 0, 32), 1.0, Qt::DashLine));
            // Two points with the same value make an endless horizontal line: a limit of 30 runs
            // through (0, 30) and (1, 30), whatever time range is in view.
            line->point1->setCoords(0.0, *limit);
            line->point2->setCoords(1.0, *limit);
            line->setSelectable(false);
            limit_lines_.push_back(line);
        }
        // Needed for a channel without limits too, since its old lines may just have been removed.
        // Queued replots asked for in quick succession are drawn once.
        plot->replot(QCustomPlot::rpQueuedReplot);
    }
}

void AlarmView::mark_raises() {
    for (auto& mark : raise_marks_) {
        if (mark) mark->parentPlot()->removeItem(mark);
    }
    raise_marks_.clear();
    // Each raise of this record as a thin red line across both plots and the
    // overview strip at its time, so that a raise the view has scrolled past
    // can be found again. The newest 200 raises: an alarm that chattered all
    // night needs no more.
    constexpr std::size_t kMostMarks = 200;
    std::vector<double> times;
    for (const auto& event : monitor_.history()) {
        if (event.kind == processing::AlarmEvent::Kind::raised) times.push_back(event.time_s);
    }
    // Drops from the front, so the history has to run oldest first: of 250 raises the first 50 go.
    // The cap matters because each raise costs one item per plot, 600 for 200 raises on two
    // channels and the overview.
    if (times.size() > kMostMarks) times.erase(times.begin(), times.end() - kMostMarks);
    std::vector<QCustomPlot*> targets;
    for (const ChannelPlot& plot : plots_) targets.push_back(plot.axes);
    if (overview_) targets.push_back(overview_);
    for (const double time_s : times) {
        for (QCustomPlot* target : targets) {
            auto* mark = new QCPItemStraightLine(target);
            mark->setObjectName(QStringLiteral("alarm_raise"));
            mark->setPen(QPen(QColor(176, 0, 32, 140), 1.0, Qt::SolidLine));
            // The same time in both points makes the line vertical over the full height, whatever
            // the value range.
            mark->point1->setCoords(time_s, 0.0);
            mark->point2->setCoords(time_s, 1.0);
            mark->setSelectable(false);
            raise_marks_.push_back(mark);
        }
    }
    for (QCustomPlot* target : targets) target->replot(QCustomPlot::rpQueuedReplot);
}

}  // namespace halvorn::app
