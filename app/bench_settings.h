#pragma once
// The bench as the user left it: the port, the frequency chosen in the list,
// the cutoff, filtering on or off, the Y-axis choice, the Live span, clock time and the
// window's geometry, kept in the program's settings (QSettings) between runs, so that
// a restart after a reboot needs only Connect. A run started with --fresh
// begins with the built-in defaults instead (and still keeps its own bench
// when it closes).

#include <QByteArray>
#include <QString>

#include <optional>

namespace halvorn::app {

struct Bench {
    QString port;              // the port field's text
    QString frequency;         // the frequency list's selection, e.g. "100"
    std::optional<double> cutoff_hz;
    std::optional<bool> filtering;
    QString scaling;           // "AutoScale", "±10°C" or "±40°C"
    QByteArray geometry;       // QWidget::saveGeometry()
    QString live_span;         // the Live span list's text, e.g. "10 min"
    std::optional<bool> clock_time;  // the time axis in local clock time
};

// What the last run kept; fields it did not keep (or kept unreadably) are
// empty. Whether a value still fits the window (a frequency it offers, a
// cutoff within the slider) is the window's to judge.
Bench load_bench();
void save_bench(const Bench& bench);

}  // namespace halvorn::app
