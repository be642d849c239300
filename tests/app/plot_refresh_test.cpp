// The live plot refresh: the rate estimate, the x range ending at the newest
// sample, filtered or raw curves, the channel switches, the noise figures and
// the Y-axis scaling choice.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <vector>

#include "processing/butterworth.h"
#include "tests/app/test_window.h"
#include "tests/support/session_test_access.h"

namespace halvorn::app {
namespace {

using test_support::curve_points;
using test_support::TestWindow;
using test_support::volts_for;

// A fixed, irregular pattern of ±0.2 °C around `base`, so that filtering
// visibly changes the values.
double wiggle(double base, int i) { return base + 0.2 * std::sin(i * 2.3) * ((i % 3) - 1); }

// Stamps start at zero, so this fills a fresh store; a test that adds more samples goes on from i
// = count with the same spacing. The second channel runs five steps ahead in the pattern, so
// mixed-up channels would show.
void ingest_wiggles(VendraDataAcquisition& app, int count, double spacing_s) {
    for (int i = 0; i < count; ++i) {
        writable_store(*app.session).ingest(i * spacing_s, {volts_for(wiggle(25.0, i)), volts_for(wiggle(-5.0, i + 5))});
    }
}

// Builds the exact label text for a channel counted from 1, with the peak-to-peak value to six
// decimals: values from 24.9 to 25.1 read 0.200000. `values` must not be empty, because both
// iterators are dereferenced.
QString noise_text(int channel, const std::vector<double>& values) {
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return QStringLiteral("Channel %1 pk-pk (noise): %2 °C").arg(channel).arg(*hi - *lo, 0, 'f', 6);
}

// Without a sample, neither a direct refresh nor the window's own ticks may touch labels, curves
// or ranges.
TEST(PlotRefresh, EmptyStoreChangesNothing) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;

    app.update_plots();
    QTest::qWait(300);  // several ticks

    // One decimal is the label's starting text; a refresh with samples writes two, as the next
    // test shows. So this text also proves that nothing has rewritten the label.
    EXPECT_EQ(app.sampling_label->text(), "Actual sampling rate: 20.0 Hz");
    EXPECT_EQ(app.ch1_noise_lbl->text(), "Channel 1 pk-pk (noise): --- °C");
    EXPECT_EQ(app.ch2_noise_lbl->text(), "Channel 2 pk-pk (noise): --- °C");
    EXPECT_EQ(app.ax0.line->data()->size(), 0);
    EXPECT_EQ(app.ax1.line->data()->size(), 0);
    EXPECT_EQ(app.ax0.axes->xAxis->range().lower, 0.0);
    EXPECT_EQ(app.ax0.axes->xAxis->range().upper, 10.0);
    EXPECT_EQ(app.session->sampling_rate(), 20.0);
}

TEST(PlotRefresh, RateLabelShowsTheEstimateWithTwoDecimals) {
    struct Case {
        const char* name;
        std::vector<double> times;
        const char* label;
    };
    // The estimate needs more than two samples and a step above zero. Two samples 0.5 s apart
    // would give 2 Hz but count as too few, and equal stamps have no usable step, so both show 20.
    // In the repeated case only the 0.25 s steps count, which gives 4 Hz.
    const std::vector<Case> cases = {
        {"two samples fall back to the default", {0.0, 0.5}, "Actual sampling rate: 20.00 Hz"},
        {"0.05 s apart", {0.0, 0.05, 0.1, 0.15, 0.2, 0.25}, "Actual sampling rate: 20.00 Hz"},
        {"0.1 s apart", {0.0, 0.1, 0.2, 0.3}, "Actual sampling rate: 10.00 Hz"},
        {"repeated stamps are ignored", {0.0, 0.0, 0.25, 0.25, 0.5}, "Actual sampling rate: 4.00 Hz"},
        {"all stamps equal fall back to the default", {1.0, 1.0, 1.0}, "Actual sampling rate: 20.00 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window for each case, because samples left in the store would change the next
        // estimate.
        TestWindow w;
        for (double t : c.times) writable_store(*w.app->session).ingest(t, {1.0, 1.0});
        w.app->update_plots();
        EXPECT_EQ(w.app->sampling_label->text(), c.label);
    }
}

// The range ends at the newest time and reaches back by the span, but not past the start of the
// record: at 20 Hz with a newest time of 3 s it is 0 to 3, not -7 to 3. With 25 s it is 15 to 25.
TEST(PlotRefresh, XRangeEndsAtTheNewestSampleOverTheFrequencySpan) {
    struct Case {
        int target_frequency;  // Hz
        int samples;           // 20 a second from 0 s
        double lower, upper;   // s
    };
    // Newest times 3 s and 25 s; spans 10 s (20 Hz), 5 s (100 Hz), 1 s (850 Hz).
    for (const Case& c : {Case{20, 61, 0.0, 3.0}, Case{20, 501, 15.0, 25.0},
                          Case{100, 501, 20.0, 25.0}, Case{850, 501, 24.0, 25.0}}) {
        SCOPED_TRACE(testing::Message() << c.target_frequency << " Hz, " << c.samples << " samples");
        TestWindow w;
        VendraDataAcquisition& app = *w.app;
        // Samples come in at 20 a second whatever the target, so the span seen here follows the
        // chosen frequency and not the measured rate. The frequency is set before the first sample
        // goes in.
        app.session->use_frequency(c.target_frequency);
        for (int i = 0; i < c.samples; ++i) writable_store(*app.session).ingest(i / 20.0, {volts_for(25.0), volts_for(30.0)});
        app.update_plots();

        for (const ChannelPlot* plot : {&app.ax0, &app.ax1}) {
            EXPECT_DOUBLE_EQ(plot->axes->xAxis->range().lower, c.lower);
            EXPECT_DOUBLE_EQ(plot->axes->xAxis->range().upper, c.upper);
        }
        // The curve holds the whole window, whatever the visible span.
        const auto points = curve_points(app.ax0);
        // The store keeps at most capacity() samples in its window, so a run of 501 may be cut;
        // the newest sample must still be the last point.
        ASSERT_EQ(points.times.size(), std::min<std::size_t>(c.samples, app.session->store().capacity()));
        EXPECT_DOUBLE_EQ(points.times.back(), c.upper);
    }
}

// With a single sample the smallest and largest value are the same on both axes, so a range fitted
// straight to the data would have no width. The range must be widened and still contain the point.
TEST(PlotRefresh, OneSampleGetsAVisibleRangeAroundIt) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    writable_store(*app.session).ingest(7.0, {volts_for(25.0), volts_for(25.0)});
    app.update_plots();

    const auto points = curve_points(app.ax0);
    // The checks below index element 0, so stop here if the curve is empty.
    ASSERT_EQ(points.times.size(), 1u);
    const QCPRange x = app.ax0.axes->xAxis->range();
    const QCPRange y = app.ax0.axes->yAxis->range();
    EXPECT_GT(x.size(), 0.0);
    EXPECT_LE(x.lower, points.times[0]);
    EXPECT_GE(x.upper, points.times[0]);
    EXPECT_GT(y.size(), 0.0);
    EXPECT_LE(y.lower, points.values[0]);
    EXPECT_GE(y.upper, points.values[0]);
}

// From 16 samples (one more than the zero-phase pass's edge padding): a
// shorter window shows its raw values, never a pass from rest.
TEST(PlotRefresh, CurvesAreFilteredFromSixteenSamplesWhenFilteringIsOn) {
    // The cases sit on either side of the limit, 15 and 16 samples, and cover the switch being off
    // at 16 and at 150.
    struct Case {
        int samples;
        bool filtering;
        bool filtered;
    };
    for (const Case& c : {Case{15, true, false}, Case{16, true, true}, Case{16, false, false},
                          Case{150, true, true}, Case{150, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples, filtering " << c.filtering);
        TestWindow w;
        VendraDataAcquisition& app = *w.app;
        app.filter_check->setChecked(c.filtering);
        // Confirms that the check box drives the variable, so a wrong curve further down cannot be
        // blamed on a switch that did nothing.
        ASSERT_EQ(app.filter_enabled.get(), c.filtering);
        ingest_wiggles(app, c.samples, 0.05);

        app.update_plots();

        const auto raw = app.session->store().window_snapshot();
        const double fs = app.session->sampling_rate();
        // The reference is filtered at the session's own estimate, not at a round 20, because the
        // result depends on the rate and is compared almost to the last digit.
        ASSERT_NEAR(fs, 20.0, 1e-6);
        // Raw values are the expectation unless the case says filtered. The constants 1.0 and 4
        // must match the filter settings a new session starts with.
        std::vector<double> expected0 = raw.raw[0];
        std::vector<double> expected1 = raw.raw[1];
        if (c.filtered) {
            expected0 = processing::butter_filtfilt(raw.raw[0], 1.0, fs, 4);
            expected1 = processing::butter_filtfilt(raw.raw[1], 1.0, fs, 4);
            // Without this, a filter that changed nothing would let the filtered and the raw cases
            // pass alike.
            ASSERT_NE(expected0, raw.raw[0]) << "the pattern must change under the filter";
        }
        const auto curve0 = curve_points(app.ax0);
        const auto curve1 = curve_points(app.ax1);
        // The sizes are settled first, since the loop indexes both curves by the expected length.
        ASSERT_EQ(curve0.values.size(), expected0.size());
        ASSERT_EQ(curve1.values.size(), expected1.size());
        for (std::size_t i = 0; i < expected0.size(); ++i) {
            EXPECT_DOUBLE_EQ(curve0.values[i], expected0[i]) << "channel 1, sample " << i;
            EXPECT_DOUBLE_EQ(curve1.values[i], expected1[i]) << "channel 2, sample " << i;
        }
        // The noise figure is taken from the values on display: filtered where the curve is
        // filtered, raw where it is not.
        EXPECT_EQ(app.ch1_noise_lbl->text(), noise_text(1, expected0));
        EXPECT_EQ(app.ch2_noise_lbl->text(), noise_text(2, expected1));
        // The display values in the store are what the curves show.
        EXPECT_EQ(app.session->store().window_copy().temp[0], curve0.values);
    }
}

// At 850 Hz the window holds 1 s; filtered on its own it starts with the
// filter's start-up swing at its left edge on every frame. The curve is
// drawn from a filter run that starts on the samples before the window, so
// it is the whole record's filtered values there; the noise figure is still
// that of the window filtered on its own.
TEST(PlotRefresh, TheLiveFilteredCurveRunsInOnTheSamplesBeforeTheWindow) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    app.session->use_frequency(850);
    const double fs = 850.0;
    // 8500 samples at 850 Hz make 10 s, of which the window shows the last one. That leaves about
    // nine seconds in front of it for the filter to settle.
    for (int i = 0; i < 8500; ++i) {
        const double slow = std::sin(i / fs * 2.0 * M_PI * 0.3);  // a 0.3 Hz swing the filter passes
        writable_store(*app.session).ingest(i / fs, {volts_for(wiggle(25.0 + slow, i)), volts_for(wiggle(-5.0 - slow, i))});
    }
    app.update_plots();

    const auto whole = app.session->store().history_snapshot();
    const auto stretches = app.session->store().stretches(20.0);
    // The record has no gap, so there must be one stretch. The reference filters the history in a
    // single pass at that stretch's rate, which would be wrong across a pause.
    ASSERT_EQ(stretches.size(), 1u);
    const auto reference = processing::butter_filtfilt(whole.raw[0], 1.0, stretches[0].rate_hz, 4);
    const auto window = app.session->store().window_snapshot();
    // The window filtered with nothing before it: the curve must not look like this, but the noise
    // label must be computed from it.
    const auto alone = processing::butter_filtfilt(window.raw[0], 1.0, app.session->sampling_rate(), 4);

    const auto curve = curve_points(app.ax0);
    ASSERT_EQ(curve.values.size(), window.n);
    // The window is the tail of the history. With 8500 samples kept and a window of 850, its first
    // sample is history row 7650.
    const std::size_t first = whole.raw[0].size() - window.n;
    double drawn_error = 0.0, alone_error = 0.0;
    for (std::size_t i = 0; i < window.n; ++i) {
        EXPECT_EQ(curve.times[i], whole.time[first + i]);
        // Both results are measured against the same reference, so the two figures can be compared
        // directly: how far the drawn curve strays, and how far it would stray without the run-in.
        drawn_error = std::max(drawn_error, std::abs(curve.values[i] - reference[first + i]));
        alone_error = std::max(alone_error, std::abs(alone[i] - reference[first + i]));
    }
    // A small tolerance and not equality, because the drawn curve need not come from a run over
    // the whole record.
    EXPECT_LT(drawn_error, 1e-6);
    EXPECT_GT(alone_error, 1e-3) << "the window filtered alone must show the swing this guards against";
    // The label is checked against the window filtered alone, not against the drawn curve, so the
    // two must not be merged into one calculation.
    EXPECT_EQ(app.ch1_noise_lbl->text(), noise_text(1, alone));
}

TEST(PlotRefresh, SwitchingFilteringOffShowsRawValuesAtTheNextRefresh) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    ingest_wiggles(app, 60, 0.05);
    app.update_plots();
    // No sample arrives after this snapshot, so it serves as the reference both before and after
    // the switch.
    const auto raw = app.session->store().window_snapshot();
    // Shows that filtering is on to begin with; otherwise switching it off would prove nothing.
    ASSERT_NE(curve_points(app.ax0).values, raw.raw[0]);

    app.filter_check->setChecked(false);
    app.update_plots();

    EXPECT_EQ(curve_points(app.ax0).values, raw.raw[0]);
    EXPECT_EQ(curve_points(app.ax1).values, raw.raw[1]);
    EXPECT_EQ(app.ch1_noise_lbl->text(), noise_text(1, raw.raw[0]));
    EXPECT_EQ(app.ch2_noise_lbl->text(), noise_text(2, raw.raw[1]));
}

// Check boxes and plots count from 0 and noise labels from 1: ch1_check switches ax1, whose figure
// is in ch2_noise_lbl.
TEST(PlotRefresh, AHiddenChannelLosesItsCurveButKeepsLegendAndNoiseFigure) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    // With filtering off, curves and noise figures can be compared with the raw window directly.
    app.filter_check->setChecked(false);
    ingest_wiggles(app, 40, 0.05);
    app.update_plots();
    ASSERT_EQ(app.ax1.line->data()->size(), 40);
    const QCPRange x_before = app.ax1.axes->xAxis->range();

    app.ch1_check->setChecked(false);
    ASSERT_FALSE(app.ch1_var.get());
    for (int i = 40; i < 60; ++i) {
        // The second channel also steps up by 1.0 here. That widens its peak-to-peak value, so a
        // figure left over from before the channel was hidden would not match.
        writable_store(*app.session).ingest(i * 0.05, {volts_for(wiggle(25.0, i)), volts_for(wiggle(-5.0, i + 5) + 1.0)});
    }
    app.update_plots();

    // Hiding empties the curve but keeps the plottable, and with it the legend entry.
    EXPECT_EQ(app.ax1.line->data()->size(), 0);
    EXPECT_EQ(app.ax1.axes->legend->itemCount(), 1);
    EXPECT_TRUE(app.ax1.axes->legend->hasItemWithPlottable(app.ax1.line));
    // Its x range stays where it was; the shown channel moves on.
    EXPECT_EQ(app.ax1.axes->xAxis->range(), x_before);
    // The newest of the 60 samples is number 59, at 2.95 s.
    EXPECT_DOUBLE_EQ(app.ax0.axes->xAxis->range().upper, 59 * 0.05);
    EXPECT_EQ(app.ax0.line->data()->size(), 60);
    // The hidden channel's noise figure follows its new samples.
    EXPECT_EQ(app.ch2_noise_lbl->text(), noise_text(2, app.session->store().window_snapshot().raw[1]));

    app.ch1_check->setChecked(true);
    app.update_plots();
    // All 60 points are back, including the 20 that came in while the channel was hidden: hiding
    // affects the drawing, not the recording.
    EXPECT_EQ(app.ax1.line->data()->size(), 60);
}

TEST(PlotRefresh, FixedScalingHoldsAcrossRefreshesAndAutoScaleFitsTheData) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    ingest_wiggles(app, 40, 0.05);
    app.update_plots();

    // A fixed range has to be met exactly and on both channels, as one choice applies to both
    // plots.
    const auto expect_y = [&](double lower, double upper) {
        for (const ChannelPlot* plot : {&app.ax0, &app.ax1}) {
            EXPECT_EQ(plot->axes->yAxis->range().lower, lower);
            EXPECT_EQ(plot->axes->yAxis->range().upper, upper);
        }
    };
    // Fitted means two things: the range holds every point of the curve, and it is less than twice
    // as tall as the data. The second part fails for data without any spread, so the helper needs
    // a curve that varies.
    const auto expect_fitted = [&] {
        for (const ChannelPlot* plot : {&app.ax0, &app.ax1}) {
            const auto values = curve_points(*plot).values;
            const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
            const QCPRange y = plot->axes->yAxis->range();
            EXPECT_LE(y.lower, *lo);
            EXPECT_GE(y.upper, *hi);
            // Fitted, not merely wide: the data fill most of the range.
            EXPECT_LT(y.size(), 2.0 * (*hi - *lo));
        }
    };
    expect_fitted();

    // The choice takes effect on the click itself, before any refresh. The first channel lies near
    // 25 °C, outside ±10, so a range that gave way to the data would be noticed.
    app.scaling_buttons.at("±10°C")->click();
    EXPECT_EQ(app.scaling_var.get(), "±10°C");
    expect_y(-10.0, 10.0);
    // A refresh must not fit the axis again while a fixed range is chosen.
    app.update_plots();
    expect_y(-10.0, 10.0);

    app.scaling_buttons.at("±40°C")->click();
    expect_y(-40.0, 40.0);
    app.update_plots();
    expect_y(-40.0, 40.0);

    app.scaling_buttons.at("AutoScale")->click();
    EXPECT_EQ(app.scaling_var.get(), "AutoScale");
    // Going back to AutoScale fits the data at once, without waiting for the next refresh.
    expect_fitted();

    // And it keeps following the data at later refreshes.
    for (int i = 40; i < 60; ++i) writable_store(*app.session).ingest(i * 0.05, {volts_for(60.0), volts_for(-30.0)});
    // The new samples jump to 60 and -30 °C, far from the earlier 25 and -5, so a range kept from
    // the click could not hold them.
    app.update_plots();
    expect_fitted();
}

}  // namespace
}  // namespace halvorn::app

namespace halvorn::app {
namespace {

// Without a lower limit, a steady reading would be stretched until single steps filled the plot.
// The range must stop at 0.01 °C and stay centred on the data.
TEST(PlotRefresh, AutoScaleNeverZoomsBelowAHundredthOfADegree) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    // Filtering is off so that the curve keeps the bare steps and its spread is known.
    app.filter_enabled.set(false);
    // A steady reading: the board's smallest steps, 0.0013 °C apart.
    for (int i = 0; i < 100; ++i) {
        // Two cases in one run: the first channel alternates between two neighbouring values, the
        // second never changes and has no spread at all.
        writable_store(*app.session).ingest(i * 0.05, {1.8000 + 0.0001 * (i % 2), 1.8120});
    }
    app.update_plots();
    for (const ChannelPlot* plot : {&app.ax0, &app.ax1}) {
        const QCPRange y = plot->axes->yAxis->range();
        // Both plots end at the same 0.01 °C. A spread of 0.0013 °C leaves about 0.0044 °C free on
        // either side, and a constant value gets 0.005 °C above and below.
        EXPECT_NEAR(y.size(), 0.01, 1e-9);
        const auto values = curve_points(*plot).values;
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        EXPECT_LE(y.lower, *lo);
        EXPECT_GE(y.upper, *hi);
        EXPECT_NEAR((y.lower + y.upper) / 2, (*lo + *hi) / 2, 1e-9) << "centred on the curve";
    }
}

}  // namespace
}  // namespace halvorn::app
