#pragma once
// The time axis of the plots: relative time in seconds, shown as plain
// seconds while the view stays within the first hour and as h:mm:ss beyond
// it, always in fixed notation (a long record's seconds would otherwise be
// printed as "1.13293·10⁶").

#include <QString>
#include <qcustomplot.h>

namespace halvorn::app {

// True when a view of [range.lower, range.upper] (s) reads better as clock
// time: any part of it lies an hour or more from the record's start.
bool uses_clock_format(const QCPRange& range);

// "h:mm:ss" for `seconds`, with `decimals` digits of the second after a
// point (0 for none); negative times get a leading minus.
QString clock_text(double seconds, int decimals);

// Ticks of a time axis. Within the first hour: decimal steps and labels in
// fixed notation with as many decimals as the step needs. From an hour on:
// steps of whole seconds, minutes or hours (1, 2, 5, 10, 15, 30 of each),
// or decimal fractions of a second when zoomed in further, labelled h:mm:ss.
class TimeAxisTicker : public QCPAxisTicker {
protected:
    double getTickStep(const QCPRange& range) override;
    QString getTickLabel(double tick, const QLocale& locale, QChar format_char, int precision) override;
    int getSubTickCount(double tick_step) override;

private:
    bool clock_ = false;  // the range being ticked reads as clock time
    int decimals_ = 0;    // digits after the point the step needs
};

// Gives `axis` the time ticker and the label that names its format:
// "Time (s)" or "Time (h:mm:ss)". Call again after the range changes.
void update_time_axis(QCPAxis* axis);

}  // namespace halvorn::app
