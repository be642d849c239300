/*
 * Keeps one Bench as separate keys under one QSettings group, written by one function and read
 * back by the other. A key's spelling has to match in both, or its field comes back empty on the
 * next run. The optional fields are written when set, and read so that a missing key stays
 * distinct from a stored 0 or false.
 */
#include "app/bench_settings.h"

#include <QSettings>
#include <QVariant>

namespace halvorn::app {

namespace {

constexpr const char* kGroup = "bench";

}  // namespace

Bench load_bench() {
    QSettings settings;
    settings.beginGroup(QLatin1String(kGroup));
    Bench bench;
    bench.port = settings.value(QStringLiteral("port")).toString();
    bench.frequency = settings.value(QStringLiteral("frequency")).toString();
    bool ok = false;
    // A missing or unreadable number converts to 0 with ok false, so the cutoff stays empty
    // instead of becoming 0 Hz.
    const double cutoff = settings.value(QStringLiteral("cutoff_hz")).toDouble(&ok);
    if (ok) bench.cutoff_hz = cutoff;
    const QVariant filtering = settings.value(QStringLiteral("filtering"));
    // A missing key gives an invalid QVariant, whose toBool() is false; without this test it would
    // read as filtering switched off.
    if (filtering.isValid()) bench.filtering = filtering.toBool();
    bench.scaling = settings.value(QStringLiteral("scaling")).toString();
    bench.geometry = settings.value(QStringLiteral("geometry")).toByteArray();
    bench.live_span = settings.value(QStringLiteral("live_span")).toString();
    if (const QVariant clock = settings.value(QStringLiteral("clock_time")); clock.isValid()) {
        bench.clock_time = clock.toBool();
    }
    return bench;
}

void save_bench(const Bench& bench) {
    QSettings settings;
    settings.beginGroup(QLatin1String(kGroup));
    settings.setValue(QStringLiteral("port"), bench.port);
    settings.setValue(QStringLiteral("frequency"), bench.frequency);
    // An empty optional leaves a value stored earlier under its key in place.
    if (bench.cutoff_hz) settings.setValue(QStringLiteral("cutoff_hz"), *bench.cutoff_hz);
    if (bench.filtering) settings.setValue(QStringLiteral("filtering"), *bench.filtering);
    settings.setValue(QStringLiteral("scaling"), bench.scaling);
    settings.setValue(QStringLiteral("geometry"), bench.geometry);
    settings.setValue(QStringLiteral("live_span"), bench.live_span);
    if (bench.clock_time) settings.setValue(QStringLiteral("clock_time"), *bench.clock_time);
}

}  // namespace halvorn::app
