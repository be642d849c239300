/*
 * Turns seconds on a plot's time axis into tick positions and labels in one of three forms: plain
 * seconds, h:mm:ss, or local time of day when an origin is set. QCustomPlot asks the ticker for
 * the step first, and that call stores the clock, date and decimals choices which the sub-tick and
 * label calls then read. The free functions at the end install the ticker on an axis and keep the
 * axis title in line with the form in use.
 */
#include "app/time_axis.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace halvorn::app {

namespace {

constexpr double kHour = 3600.0;  // s

// Digits after the point that write every multiple of `step` exactly:
// those of the step itself (0.25 s needs two, 2.5 s one), so that ticks
// every 0.25 s read 124.00, 124.25, 124.50 and not 124.0, 124.3, 124.5.
int decimals_for_step(double step) {
    if (!(step > 0.0)) return 0;
    for (int d = 0; d < 9; ++d) {
        const double scaled = step * std::pow(10.0, d);
        // The tolerance is relative to the scaled step, so a tiny step is not taken for zero: 0.25
        // gives 0.25, 2.5, then 25, and two digits are returned.
        if (std::abs(scaled - std::round(scaled)) <= 1e-6 * scaled) return d;
    }
    return 9;
}

}  // namespace

bool uses_clock_format(const QCPRange& range) {
    // Either end decides, so a range from -4000 to 0 s reads as clock time too.
    return std::max(std::abs(range.lower), std::abs(range.upper)) >= kHour;
}

QString clock_text(double seconds, int decimals) {
    const bool negative = seconds < 0.0;
    double rest = std::abs(seconds);
    // Round once, at the precision shown, so 59.9996 s does not read 0:00:60.000.
    const double scale = std::pow(10.0, decimals);
    rest = std::round(rest * scale) / scale;
    const auto hours = static_cast<long long>(rest / kHour);
    rest -= double(hours) * kHour;
    const int minutes = int(rest / 60.0);
    rest -= minutes * 60.0;
    // Two digits for the seconds, plus the point and the decimals: 3725.5 s at one decimal is
    // padded to four characters and reads 1:02:05.5.
    const int width = decimals > 0 ? decimals + 3 : 2;
    return QStringLiteral("%1%2:%3:%4")
        .arg(negative ? QStringLiteral("-") : QString())
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(rest, width, 'f', decimals, QLatin1Char('0'));
}

QString local_clock_text(const QDateTime& origin, double t, int decimals, bool with_date) {
    // Rounded once at the precision shown, as clock_text does.
    const double scale = std::pow(10.0, decimals);
    const double shown = std::round(t * scale) / scale;
    const QDateTime at = origin.addMSecs(std::llround(shown * 1000.0));
    QString text = at.toString(decimals > 0 ? QStringLiteral("HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss"));
    // Qt writes three millisecond digits here, so one decimal drops the last two.
    if (decimals > 0 && decimals < 3) text.chop(3 - decimals);
    if (with_date) text = at.toString(QStringLiteral("yyyy-MM-dd ")) + text;
    return text;
}

bool crosses_midnight(const QDateTime& origin, double t_from, double t_to) {
    return origin.addMSecs(std::llround(t_from * 1000.0)).date() != origin.addMSecs(std::llround(t_to * 1000.0)).date();
}

double TimeAxisTicker::getTickStep(const QCPRange& range) {
    clock_ = origin_.has_value() || uses_clock_format(range);
    with_date_ = origin_ && crosses_midnight(*origin_, range.lower, range.upper);
    const double wanted = range.size() / double(std::max(1, mTickCount) + 1e-10);
    double step = 0.0;
    // Below one second the base class's decimal steps serve clock labels as well.
    if (clock_ && wanted >= 1.0) {
        // Steps a clock face makes sense of.
        static constexpr std::array<double, 22> kSteps = {
            1,    2,    5,    10,   15,    30,    60,    120,   300,    600,    900,
            1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 432000, 864000, 1728000};
        // Stays in force when even the longest step is under three quarters of the wanted one.
        step = kSteps.back();
        for (double candidate : kSteps) {
            // Accepts a step up to a quarter shorter than wanted: 100 s over 5 ticks wants 20 s,
            // the limit is 15 s, and 15 is taken instead of 30.
            if (candidate >= wanted * 0.75) {
                step = candidate;
                break;
            }
        }
    } else {
        step = QCPAxisTicker::getTickStep(range);
    }
    decimals_ = decimals_for_step(step);
    return step;
}

QString TimeAxisTicker::getTickLabel(double tick, const QLocale& /*locale*/, QChar /*format_char*/,
                                     int /*precision*/) {
    if (std::abs(tick) < 1e-12) tick = 0.0;  // no "-0"
    // The date goes on a line above the time; decimals stop at 3 because QDateTime resolves
    // milliseconds.
    if (origin_) return local_clock_text(*origin_, tick, std::min(decimals_, 3), with_date_).replace(QLatin1Char(' '), QLatin1Char('\n'));
    if (clock_) return clock_text(tick, decimals_);
    return QString::number(tick, 'f', decimals_);
}

int TimeAxisTicker::getSubTickCount(double tick_step) {
    if (!clock_) return QCPAxisTicker::getSubTickCount(tick_step);
    // Quarters of 15-unit steps and of whole hours, fifths of 5 and 10, halves else.
    const double mantissa = tick_step >= 3600 ? tick_step / 3600 : tick_step >= 60 ? tick_step / 60 : tick_step;
    // Three sub-ticks make four parts: a 900 s step has mantissa 15 and is divided every 225 s.
    if (mantissa == 15.0 || mantissa == 1.0) return 3;
    if (mantissa == 5.0 || mantissa == 10.0) return 4;
    return 1;
}

QVector<double> TimeAxisTicker::createTickVector(double tick_step, const QCPRange& range) {
    if (!origin_) return QCPAxisTicker::createTickVector(tick_step, range);
    // Multiples of the step on the clock: time t is `offset` + t seconds
    // after the origin's midnight.
    const double offset = origin_->time().msecsSinceStartOfDay() / 1000.0;
    QVector<double> ticks;
    const double first = std::ceil((range.lower + offset) / tick_step - 1e-9);
    const double last = std::floor((range.upper + offset) / tick_step + 1e-9);
    // With an origin at 10:07:20 and a 60 s step, ticks fall at -20, 40 and 100 s, which is 10:07,
    // 10:08 and 10:09. One extra tick past each end lets sub-ticks reach the edges, and the cap
    // bounds the list.
    for (double k = first - 1; k <= last + 1 && ticks.size() < 1000; ++k) ticks.push_back(k * tick_step - offset);
    return ticks;
}

void set_clock_origin(QCPAxis* axis, const std::optional<QDateTime>& origin) {
    // Must come first: it makes sure the axis carries a TimeAxisTicker, which the unchecked cast
    // below relies on.
    update_time_axis(axis);
    auto* ticker = static_cast<TimeAxisTicker*>(axis->ticker().data());
    if (ticker->origin() == origin) return;
    ticker->set_origin(origin);
    // The title depends on the origin just changed, so it is chosen again.
    update_time_axis(axis);
}

void update_time_axis(QCPAxis* axis) {
    auto* ticker = dynamic_cast<TimeAxisTicker*>(axis->ticker().data());
    if (ticker == nullptr) {
        ticker = new TimeAxisTicker;
        axis->setTicker(QSharedPointer<QCPAxisTicker>(ticker));
    }
    // Uses the same range test as getTickStep, so title and tick labels agree; call again after
    // the range changes, as it may have passed an hour.
    const QString label = ticker->origin()                     ? QStringLiteral("Time (local)")
                          : uses_clock_format(axis->range()) ? QStringLiteral("Time (h:mm:ss)")
                                                             : QStringLiteral("Time (s)");
    if (axis->label() != label) axis->setLabel(label);
}

}  // namespace halvorn::app
