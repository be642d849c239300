// The time axis: plain seconds in fixed notation within the first hour,
// h:mm:ss beyond it, never an exponent.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "app/time_axis.h"
#include "tests/app/test_window.h"
#include "tests/support/session_test_access.h"

namespace halvorn::app {
namespace {

using test_support::TestWindow;
using test_support::volts_for;

// The value is rounded once, to the decimals shown, before it is split into hours, minutes and
// seconds, so a carry reaches each field. 59.9996 s at three decimals becomes 60.000 s and reads
// 0:01:00.000; rounding the seconds field alone would give 0:00:60.000.
TEST(TimeAxis, ClockTextRoundsOnceAtTheShownPrecision) {
    struct Case {
        double seconds;
        int decimals;
        const char* text;
    };
    // Hours are neither padded nor wrapped at a day: 1132930 s is 314 h, 42 min and 10 s. A
    // negative time has its sign in front and the fields of its magnitude, so -3661 s reads
    // -1:01:01.
    for (const Case& c : {Case{0.0, 0, "0:00:00"}, Case{3725.0, 0, "1:02:05"}, Case{3725.5, 3, "1:02:05.500"},
                          Case{59.9996, 3, "0:01:00.000"}, Case{1132930.0, 0, "314:42:10"},
                          Case{-3661.0, 0, "-1:01:01"}, Case{7199.96, 1, "2:00:00.0"}}) {
        EXPECT_EQ(clock_text(c.seconds, c.decimals), c.text) << c.seconds;
    }
}

TEST(TimeAxis, TicksReadSecondsWithinTheFirstHourAndHoursMinutesSecondsBeyond) {
    TestWindow w;
    QCustomPlot* plot = w.app->ax0.axes;
    plot->resize(800, 300);
    const QRegularExpression seconds(QStringLiteral("^-?\\d+(\\.\\d+)?$"));
    // Minutes and seconds must lie in 00 to 59, so a label such as 0:59:60 fails. Neither pattern
    // accepts an exponent.
    const QRegularExpression clock(QStringLiteral("^\\d+:[0-5]\\d:[0-5]\\d(\\.\\d+)?$"));
    struct Case {
        double lower, upper;
        bool clock;
    };
    // One form holds for the whole axis: 3590 to 3599.5 stays in seconds, while 3590 to 3610 reads
    // as clock time even at its ticks before 3600 s. The span from 4000.1 to 4000.3 needs
    // fractions of a second to keep its labels apart.
    for (const Case& c : {Case{0, 10, false}, Case{3590, 3599.5, false}, Case{24.5, 25.0, false},
                          Case{3590, 3610, true}, Case{1132930, 1132940, true}, Case{0, 5 * 3600, true},
                          Case{4000.1, 4000.3, true}}) {
        SCOPED_TRACE(testing::Message() << c.lower << " to " << c.upper);
        plot->xAxis->setRange(c.lower, c.upper);
        // The form depends on the range, so this follows setRange; the replot after it builds the
        // tick and label vectors read below.
        update_time_axis(plot->xAxis);
        plot->replot();
        const QVector<QString> labels = plot->xAxis->tickVectorLabels();
        ASSERT_GE(labels.size(), 2);
        for (qsizetype i = 0; i < labels.size(); ++i) {
            EXPECT_TRUE((c.clock ? clock : seconds).match(labels[i]).hasMatch()) << labels[i].toStdString();
            // Neighbouring ticks never share a label.
            if (i > 0) {
                EXPECT_NE(labels[i], labels[i - 1]);
            }
        }
        EXPECT_EQ(plot->xAxis->label(), c.clock ? "Time (h:mm:ss)" : "Time (s)");
    }
}

TEST(TimeAxis, EachLabelIsItsTickExactly) {
    TestWindow w;
    QCustomPlot* plot = w.app->ax0.axes;
    plot->resize(800, 300);
    // Spans whose steps have more digits than their first one (0.25, 2.5,
    // 0.025 s): a label rounded below its step would repeat or lie.
    for (const auto& [lower, upper] : {std::pair{123.9, 126.1}, std::pair{0.0, 17.0}, std::pair{3.0, 3.2},
                                       std::pair{0.0, 1.0}, std::pair{10.0, 60.0}, std::pair{500.0, 2000.0}}) {
        SCOPED_TRACE(testing::Message() << lower << " to " << upper);
        plot->xAxis->setRange(lower, upper);
        update_time_axis(plot->xAxis);
        plot->replot();
        const QVector<double> ticks = plot->xAxis->tickVector();
        const QVector<QString> labels = plot->xAxis->tickVectorLabels();
        // The step is taken from the first two ticks, so fewer than two must stop the test here.
        ASSERT_GE(ticks.size(), 2);
        const double step = ticks[1] - ticks[0];
        for (qsizetype i = 0; i < ticks.size(); ++i) {
            bool ok = false;
            // Each span ends before 3600 s, so its labels are plain seconds and parse as numbers.
            const double read = labels[i].toDouble(&ok);
            ASSERT_TRUE(ok) << labels[i].toStdString();
            // The allowance is a millionth of a step. At a step of 0.025 s that is 2.5e-8 s, so a
            // tick at 3.025 labelled 3.03 fails.
            EXPECT_NEAR(read, ticks[i], step * 1e-6) << labels[i].toStdString() << " for " << ticks[i];
            if (i > 0) {
                EXPECT_NE(labels[i], labels[i - 1]);
            }
        }
    }
}

TEST(TimeAxis, TheLiveViewPastAnHourReadsClockTime) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    writable_store(*app.session).offer_time_origin(0.0);
    // The 200 samples run from 4000.0 to 4009.95 s, that is from 1:06:40 to 1:06:49.95. The prefix
    // checked below therefore holds only for ticks from 3960 s up to 4020 s.
    for (int i = 0; i < 200; ++i) writable_store(*app.session).ingest(4000.0 + i / 20.0, {volts_for(25.0), volts_for(25.0)});
    app.update_plots();
    for (const ChannelPlot* plot : {&app.ax0, &app.ax1}) {
        plot->axes->replot();
        EXPECT_EQ(plot->axes->xAxis->label(), "Time (h:mm:ss)");
        for (const QString& label : plot->axes->xAxis->tickVectorLabels()) {
            EXPECT_TRUE(label.startsWith(QStringLiteral("1:06:"))) << label.toStdString();
        }
    }
}

// Clock time: each tick on a round time of the local clock, labelled with it
// (and over its date where the span crosses midnight), the axis named
// "Time (local)".
TEST(TimeAxis, ClockTimeTicksFallOnTheClocksOwnRoundTimes) {
    TestWindow w;
    QCustomPlot* plot = w.app->ax0.axes;
    plot->resize(800, 300);
    // Midnight falls 19.66 s after this origin. The odd 340 ms keep round clock times from
    // coinciding with whole seconds counted from the origin.
    const QDateTime origin(QDate(2026, 12, 17), QTime(23, 59, 40, 340));
    set_clock_origin(plot->xAxis, origin);
    struct Case {
        double lower, upper;  // s from the origin
        bool date;
    };
    // Only 0 to 600 s crosses midnight and so carries dates. The last span starts at 00:01:20.340,
    // already past midnight, and needs none.
    for (const Case& c : {Case{0.0, 10.0, false}, Case{2.0, 2.5, false}, Case{0.0, 600.0, true},
                          Case{100.0, 7300.0, false}}) {
        SCOPED_TRACE(testing::Message() << c.lower << " to " << c.upper);
        plot->xAxis->setRange(c.lower, c.upper);
        update_time_axis(plot->xAxis);
        plot->replot();
        EXPECT_EQ(plot->xAxis->label(), "Time (local)");
        const QVector<double> ticks = plot->xAxis->tickVector();
        const QVector<QString> labels = plot->xAxis->tickVectorLabels();
        ASSERT_GE(ticks.size(), 2);
        const double step = ticks[1] - ticks[0];
        for (qsizetype i = 0; i < ticks.size(); ++i) {
            // Ticks stay in seconds from the origin; rounding to whole milliseconds removes
            // floating-point residue before the exact remainder test.
            const QDateTime at = origin.addMSecs(std::llround(ticks[i] * 1000.0));
            const qint64 ms = at.time().msecsSinceStartOfDay();
            // With a 5 s step, a tick at 4.66 s is 23:59:45.000, a multiple of 5000 ms into the
            // day, while one at 5.0 s would leave 340 ms over.
            EXPECT_EQ(ms % std::llround(step * 1000.0), 0) << labels[i].toStdString();
            const QString expected = (c.date ? at.toString(QStringLiteral("yyyy-MM-dd\n")) : QString()) +
                                     at.toString(step < 1.0 ? QStringLiteral("HH:mm:ss.z") : QStringLiteral("HH:mm:ss"));
            EXPECT_EQ(labels[i], expected);
        }
    }
    // 20 s after the origin is 340 ms into the next day, so the date moves on as well.
    EXPECT_EQ(local_clock_text(origin, 20.0, 3, true), "2026-12-18 00:00:00.340");
    EXPECT_EQ(local_clock_text(origin, 0.0, 0, false), "23:59:40");
    // Taking the origin away brings the same axis back to elapsed seconds.
    set_clock_origin(plot->xAxis, std::nullopt);
    plot->xAxis->setRange(0.0, 10.0);
    update_time_axis(plot->xAxis);
    EXPECT_EQ(plot->xAxis->label(), "Time (s)");
}

}  // namespace
}  // namespace halvorn::app
