#pragma once
// The time axis of the plots: relative time in seconds, shown as plain
// seconds while the view stays within the first hour and as h:mm:ss beyond
// it, always in fixed notation (a long record's seconds would otherwise be
// printed as "1.13293·10⁶").

#include <QDateTime>
#include <QString>
#include <qcustomplot.h>

#include <optional>

namespace halvorn::app {

// True when a view of [range.lower, range.upper] (s) reads better as clock
// time: any part of it lies an hour or more from the record's start.
bool uses_clock_format(const QCPRange& range);

// "h:mm:ss" for `seconds`, with `decimals` digits of the second after a
// point (0 for none); negative times get a leading minus.
QString clock_text(double seconds, int decimals);

// Time `t` (s from time 0) as local clock time, `origin` being the local
// date and time of time 0: "HH:mm:ss" with `decimals` digits of the second
// after a point (0 for none), after the date ("yyyy-MM-dd ") when `with_date`.
QString local_clock_text(const QDateTime& origin, double t, int decimals, bool with_date);

// Whether [t_from, t_to] (s) spans more than one local date from `origin`.
bool crosses_midnight(const QDateTime& origin, double t_from, double t_to);

// Ticks of a time axis. With a clock origin (see set_clock_origin): local
// time of day at steps of whole seconds, minutes or hours (or fractions of a
// second zoomed in), falling on the clock's own round times (12:00:00, not
// 12:00:00.340), each labelled HH:mm:ss, and over the date too where the
// span crosses midnight. Otherwise, within the first hour: decimal steps and labels in
// fixed notation with as many decimals as the step needs. From an hour on:
// steps of whole seconds, minutes or hours (1, 2, 5, 10, 15, 30 of each),
// or decimal fractions of a second when zoomed in further, labelled h:mm:ss.
class TimeAxisTicker : public QCPAxisTicker {
public:
    void set_origin(std::optional<QDateTime> origin) { origin_ = std::move(origin); }
    const std::optional<QDateTime>& origin() const { return origin_; }

protected:
    double getTickStep(const QCPRange& range) override;
    QString getTickLabel(double tick, const QLocale& locale, QChar format_char, int precision) override;
    int getSubTickCount(double tick_step) override;
    QVector<double> createTickVector(double tick_step, const QCPRange& range) override;

private:
    std::optional<QDateTime> origin_;  // local date-time of time 0; none: seconds
    bool with_date_ = false;           // the range being ticked crosses midnight
    bool clock_ = false;  // the range being ticked reads as clock time
    int decimals_ = 0;    // digits after the point the step needs
};

// Gives `axis` the time ticker and the label that names its format:
// "Time (s)", "Time (h:mm:ss)" or, with a clock origin, "Time (local)".
// Call again after the range changes.
void update_time_axis(QCPAxis* axis);
// Shows `axis`'s times as local clock time from `origin` (the local date
// and time of time 0), or as seconds (none).
void set_clock_origin(QCPAxis* axis, const std::optional<QDateTime>& origin);

}  // namespace halvorn::app
