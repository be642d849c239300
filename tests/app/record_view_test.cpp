// Browsing the whole record: Pause and Live, the drawing of any span from the
// envelope or the samples, gaps, the readout under the mouse, the browsing
// gestures, the overview strip and the layout of the plot area.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/record_view.h"
#include "processing/butterworth.h"
#include "tests/app/test_window.h"
#include "tests/processing/stretch_reference.h"
#include "tests/support/session_test_access.h"

namespace halvorn::app {
namespace {

using test_support::curve_points;
using test_support::TestWindow;
using test_support::volts_for;

// A window on screen at its default size, so the plots have their real widths.
struct ShownWindow : TestWindow {
    // The window must be exposed before the three replots: only then do the axis rects take the
    // widths and heights that the tests read and turn into pixel positions. The check is an EXPECT
    // because googletest's ASSERT macros cannot be used in a constructor.
    ShownWindow() {
        root->resize(1200, 720);
        root->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root));
        view().overview()->replot();
        app->ax0.axes->replot();
        app->ax1.axes->replot();
    }
    RecordView& view() { return *app->record_view; }
};

// Temperatures with slow waves, noise and rare single-sample spikes, so that
// each envelope column's extremes come from different samples.
double pattern(int channel, int i) {
    // Built from sines instead of a random generator, so the same index gives the same value in
    // every run and a test can compute it again.
    const double noise = 0.05 * std::sin(i * 12.9898 + channel) * std::cos(i * 0.37);
    // Spikes fall on samples 0, 977, 1954 and so on, upwards on channel 1 and downwards on channel
    // 2, so an envelope that loses either its maxima or its minima is caught. Sample 0 of channel
    // 1 is 25 + 3 = 28.
    const double spike = (i % 977 == 0) ? (channel == 0 ? 3.0 : -4.0) : 0.0;
    return (channel == 0 ? 25.0 : -5.0) + std::sin(i * 0.003) + noise + spike;
}

// Appends to the record at evenly spaced times from t0. The pattern starts again at index 0 on
// each call, whatever the store already holds. A call that continues a record needs a t0 after its
// newest sample: 6,000 samples at 20 Hz end at 299.95 s, so the next one starts at 300.0.
void record(VendraDataAcquisition& app, int count, double rate_hz, double t0 = 0.0) {
    for (int i = 0; i < count; ++i) {
        writable_store(*app.session).ingest(t0 + i / rate_hz, {volts_for(pattern(0, i)), volts_for(pattern(1, i))});
    }
}

// Points of a curve, with NaN points (breaks) kept.
struct Point {
    double key, value;
};
// The plot library keeps a graph's data sorted by key, so the result is in time order and can be
// searched with lower_bound. A break stays in the list as a point whose value is NaN, which
// callers must expect.
std::vector<Point> points_of(const ChannelPlot& plot) {
    std::vector<Point> points;
    for (auto it = plot.line->data()->constBegin(); it != plot.line->data()->constEnd(); ++it) {
        points.push_back({it->key, it->value});
    }
    return points;
}

// Rounds to a whole pixel at mid height, so the pixel may stand for a time up to half a pixel from
// key. Tests that need the exact time convert the pixel back with pixelToCoord.
QPoint pixel_at(const ChannelPlot& plot, double key) {
    const QRect rect = plot.axes->axisRect()->rect();
    return QPoint(int(std::lround(plot.axes->xAxis->coordToPixel(key))), rect.center().y());
}

// Delivers the event at once, so its effects can be checked on the next line. A drag is a press,
// one or more moves and a release, sent in that order to the same widget.
void send_mouse(QWidget* widget, QEvent::Type type, QPoint pos, Qt::MouseButton button,
                Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // On a release the button is no longer among those held; for a press or a move it is. A move
    // with Qt::NoButton is therefore plain hovering.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, QPointF(pos), widget->mapToGlobal(QPointF(pos)), button, buttons, modifiers);
    QApplication::sendEvent(widget, &event);
}

// Qt counts wheel rotation in eighths of a degree and a usual notch is 15 degrees, hence 120 per
// notch. Positive notches zoom in and negative ones zoom out in the tests below.
void send_wheel(QWidget* widget, QPoint pos, int notches, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWheelEvent event(QPointF(pos), widget->mapToGlobal(QPointF(pos)), QPoint(), QPoint(0, 120 * notches),
                      Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

// ---------------------------------------------------------------- drawing

TEST(RecordViewDrawing, TheEnvelopeDrawnForASpanContainsEverySampleOfIt) {
    ShownWindow w;
    VendraDataAcquisition& app = *w.app;
    app.filter_check->setChecked(false);
    record(app, 120'000, 850.0);  // about 141 s
    app.update_plots();
    const auto history = app.session->store().history_snapshot();

    struct Case {
        const char* name;
        double from, to;  // s
    };
    // The spans differ in how samples fall on pixel columns. Even the shortest, 5 s, holds 4,250
    // samples, several per column. The last one runs past the newest sample at about 141.2 s,
    // which leaves its right-hand columns empty.
    for (const Case& c : {Case{"whole record", 0.0, 141.2}, Case{"a minute from mid-column", 10.0007, 70.0013},
                          Case{"five seconds", 100.0, 105.0}, Case{"past the end", 130.0, 150.0}}) {
        SCOPED_TRACE(c.name);
        w.view().show_span(c.from, c.to);
        // Read back from the view, so that the column width and the samples checked belong to the
        // span really shown.
        const QCPRange view = w.view().view();
        const int columns = app.ax0.axes->axisRect()->width();
        for (const ChannelPlot* plot : {&app.ax0, &app.ax1}) {
            const int channel = plot == &app.ax0 ? 0 : 1;
            SCOPED_TRACE(channel);
            EXPECT_EQ(plot->line->name(), QStringLiteral("Channel %1 (raw min/max)").arg(channel + 1));
            const auto points = points_of(*plot);
            // About two points per pixel column, whatever the span holds.
            EXPECT_LE(points.size(), std::size_t(2 * columns + 2));
            // More than one point per column on average shows that both extremes are drawn. With
            // 130 to 150 s shown, data fills about 56% of the columns, and two points in each
            // still give about 1.1 per column.
            EXPECT_GT(points.size(), std::size_t(columns));
            const double w_col = view.size() / columns;
            const auto& raw = channel == 0 ? history.raw[0] : history.raw[1];
            std::size_t checked = 0;
            for (std::size_t i = 0; i < history.time.size(); ++i) {
                const double t = history.time[i];
                if (t < view.lower || t > view.upper) continue;
                // The column holding t is drawn at its middle, within half a column of t.
                const auto first = std::lower_bound(points.begin(), points.end(), t - w_col * 0.5 - 1e-9,
                                                    [](const Point& p, double k) { return p.key < k; });
                // Starting from the infinities makes a sample with no drawn point near it fail
                // both checks below. A NaN break changes neither value, because std::min and
                // std::max keep their first argument when the comparison with NaN is false.
                double lo = INFINITY, hi = -INFINITY;
                for (auto p = first; p != points.end() && p->key <= t + w_col * 0.5 + 1e-9; ++p) {
                    lo = std::min(lo, p->value);
                    hi = std::max(hi, p->value);
                }
                // No tolerance is allowed: the envelope's values have to be sample values
                // themselves, so even a spike one sample long must lie within them.
                ASSERT_LE(lo, raw[i]) << "sample " << i << " at " << t << " s lies below the drawn envelope";
                ASSERT_GE(hi, raw[i]) << "sample " << i << " at " << t << " s lies above the drawn envelope";
                ++checked;
            }
            // Guards against passing on nothing: if the view lay outside the record, the loop
            // would skip every sample and no check would have run.
            EXPECT_GT(checked, 1000u);
        }
    }
}

// Zoomed in, the samples themselves are drawn, raw or filtered; the filtered
// values are those of the whole record filtered at once (the export's), and
// a record taken at several rates has each stretch filtered at its own rate
// (scipy's values for each stretch on its own).
TEST(RecordViewDrawing, ZoomedInTheSamplesAreDrawnRawOrAsTheWholeRecordFiltered) {
    ShownWindow w;
    VendraDataAcquisition& app = *w.app;
    record(app, 20'000, 850.0);
    app.update_plots();  // the rate estimate: 850 Hz
    // A reference, not a copy: after the load further down, the same name gives the indices of the
    // newly loaded record. The history taken next is a snapshot and stays with the first record.
    const processing::SampleStore& store = writable_store(*app.session);
    const auto history = store.history_snapshot();
    // The reference is filtered over all 20,000 samples at once. A drawn span that had been
    // filtered on its own would differ from it near the span's ends, where the filter lacks the
    // samples beyond.
    const auto whole0 = processing::butter_filtfilt(history.raw[0], 1.0, app.session->sampling_rate(), 4);
    const auto whole1 = processing::butter_filtfilt(history.raw[1], 1.0, app.session->sampling_rate(), 4);

    for (bool filtering : {false, true}) {
        SCOPED_TRACE(filtering ? "filtered" : "raw");
        app.filter_check->setChecked(filtering);
        w.view().show_span(10.0, 10.5);  // 425 samples: fewer than two per column
        const auto curve0 = curve_points(app.ax0);
        const auto curve1 = curve_points(app.ax1);
        // The span's samples and one neighbour on each side.
        const std::size_t first = store.index_at_time(10.0) - 1;
        // Sample 8500 is at 10.0 s and sample 8925 at 10.5 s, so with a neighbour on each side
        // samples 8499 to 8926 are drawn, 428 points. The 1e-9 steps past the sample that lies
        // exactly on the upper end.
        ASSERT_EQ(curve0.times.size(), store.index_at_time(10.5 + 1e-9) - first + 1);
        for (std::size_t k = 0; k < curve0.times.size(); ++k) {
            const std::size_t i = first + k;
            ASSERT_EQ(curve0.times[k], history.time[i]);
            if (filtering) {
                // Filtered values may differ from the reference by rounding, hence the small
                // tolerance; the raw values below are stored samples and must be equal to the last
                // bit.
                ASSERT_NEAR(curve0.values[k], whole0[i], 2e-6) << "channel 1, sample " << i;
                ASSERT_NEAR(curve1.values[k], whole1[i], 2e-6) << "channel 2, sample " << i;
            } else {
                ASSERT_EQ(curve0.values[k], history.raw[0][i]) << "channel 1, sample " << i;
                ASSERT_EQ(curve1.values[k], history.raw[1][i]) << "channel 2, sample " << i;
            }
        }
        EXPECT_EQ(app.ax0.line->name(), "Channel 1");
    }

    const auto records = halvorn::test_support::load_stretch_reference();
    const auto& rates = records.at(0);  // 20, 100 and 850 Hz
    // The cutoff must be the one the reference values were made with. The filter box is still
    // ticked from the loop's last pass, so the curve read below is the filtered one.
    app.session->set_cutoff(rates.cutoff_hz);
    writable_store(*app.session).load(rates.raw);
    w.view().show_span(14.5, 15.5);  // the change from 100 to 850 Hz
    const auto curve0 = curve_points(app.ax0);
    const std::size_t first = store.index_at_time(14.5) - 1;
    // One second at 100 Hz would hold only about 100 samples, so more than 400 points show that
    // the part at 850 Hz is in the span as well.
    ASSERT_GT(curve0.times.size(), 400u);
    for (std::size_t k = 0; k < curve0.times.size(); ++k) {
        ASSERT_EQ(curve0.times[k], rates.raw.time[first + k]);
        ASSERT_NEAR(curve0.values[k], rates.filtered[0][first + k], 2e-6) << "sample " << first + k;
    }
}

// Covers the three ways a span is drawn: the live window, single samples and the envelope. In each
// the gap must appear as exactly one NaN point between the two parts.
TEST(RecordViewDrawing, SamplesAfterAGapAreNotJoinedToThoseBefore) {
    struct Case {
        const char* name;
        int rate;    // Hz
        bool pause;  // else live
        double from, to;
    };
    // The second case ends at 108 s, inside the gap, so the point after the break is the neighbour
    // at 110 s, outside the view. The third holds 12,000 samples, far more than there are pixel
    // columns, and so is drawn from the envelope.
    for (const Case& c : {Case{"live window", 20, false, 0, 0}, Case{"paused, samples", 20, true, 5.0, 108.0},
                          Case{"paused, envelope", 200, true, 0.0, 160.0}}) {
        SCOPED_TRACE(c.name);
        ShownWindow w;
        VendraDataAcquisition& app = *w.app;
        app.filter_check->setChecked(false);
        // 10 s, then the board comes back 100 s later for 50 s.
        for (int i = 0; i < 10 * c.rate; ++i) {
            writable_store(*app.session).ingest(double(i) / c.rate, {volts_for(20.0), volts_for(1.0)});
        }
        for (int i = 0; i < 50 * c.rate; ++i) {
            writable_store(*app.session).ingest(110.0 + double(i) / c.rate, {volts_for(30.0), volts_for(2.0)});
        }
        // Live: a window long enough to reach back over the gap.
        if (!c.pause) writable_store(*app.session).resize(5000);
        app.update_plots();
        if (c.pause) w.view().show_span(c.from, c.to);
        for (const ChannelPlot* plot : {&app.ax0, &app.ax1}) {
            const auto points = points_of(*plot);
            std::size_t breaks = 0;
            for (std::size_t k = 0; k < points.size(); ++k) {
                if (!std::isnan(points[k].value)) continue;
                ++breaks;
                // A break must have a point on both sides; these two checks also keep the indexing
                // of k - 1 and k + 1 inside the list.
                ASSERT_GT(k, 0u);
                ASSERT_LT(k + 1, points.size());
                // The last sample before the gap is just under 10 s and the first after it is at
                // 110 s. The half second allows for envelope points, which sit at the middle of
                // their column: 160 s over roughly a thousand columns is about 0.15 s each.
                EXPECT_LE(points[k - 1].key, 10.5);
                EXPECT_GE(points[k + 1].key, 109.5);
            }
            EXPECT_EQ(breaks, 1u);
        }
    }
}

// ---------------------------------------------------------------- pause, live

TEST(RecordViewPause, PauseKeepsTheViewWhileTheCountRisesAndLiveFollowsAgain) {
    ShownWindow w;
    VendraDataAcquisition& app = *w.app;
    record(app, 400, 20.0);  // newest 19.95 s
    app.update_plots();
    ASSERT_DOUBLE_EQ(app.ax0.axes->xAxis->range().upper, 19.95);

    app.record_view->pause_button()->click();
    ASSERT_TRUE(w.view().paused());
    // No board: nothing is live, the button shows the record's end.
    EXPECT_EQ(w.view().pause_button()->text(), "Show End");
    const QCPRange frozen = app.ax0.axes->xAxis->range();
    EXPECT_DOUBLE_EQ(frozen.upper, 19.95);

    // Continues the record at 20 Hz from 20.0 s to 34.95 s with constant values, which the pk-pk
    // check below relies on.
    for (int i = 400; i < 700; ++i) writable_store(*app.session).ingest(i / 20.0, {volts_for(30.0), volts_for(0.0)});
    app.update_plots();
    // Lets the window's own timer refresh the plots too, since a tick could move the view even
    // where a direct update_plots does not.
    QTest::qWait(250);  // and the ticks
    for (const ChannelPlot* plot : {&app.ax0, &app.ax1}) EXPECT_EQ(plot->axes->xAxis->range(), frozen);
    EXPECT_EQ(app.session->store().size(), 700u);
    // The figures still follow the newest samples.
    EXPECT_EQ(app.ch1_noise_lbl->text(), "Channel 1 pk-pk (noise): 0.000000 °C");

    // No update_plots follows, so the click itself has to bring the view to the end: 10 s up to
    // the newest sample, 24.95 to 34.95 s.
    app.record_view->pause_button()->click();
    EXPECT_FALSE(w.view().paused());
    EXPECT_EQ(w.view().pause_button()->text(), "Pause");
    for (const ChannelPlot* plot : {&app.ax0, &app.ax1}) {
        EXPECT_DOUBLE_EQ(plot->axes->xAxis->range().lower, 24.95);
        EXPECT_DOUBLE_EQ(plot->axes->xAxis->range().upper, 34.95);
        EXPECT_EQ(curve_points(*plot).times.size(), app.session->store().window_size());
    }
}

// A longer Live span rolls with the newest sample, drawn from the raw min/max
// envelope where it holds more samples than pixels; with filtering on the
// plot says that the envelope is raw.
TEST(RecordViewLive, ALongerSpanRollsFromTheEnvelopeAndSaysItIsRawWhenFiltering) {
    ShownWindow w;
    VendraDataAcquisition& app = *w.app;
    record(app, 18000, 100.0);  // 3 min, newest 179.99 s
    app.update_plots();
    // Filtering has to be on here, or the missing note checked below would prove nothing: the note
    // needs both filtering and the envelope.
    ASSERT_TRUE(app.filter_enabled.get());
    EXPECT_DOUBLE_EQ(app.ax0.axes->xAxis->range().lower, 179.99 - 10.0);
    EXPECT_FALSE(w.view().raw_envelope_note_shown());

    struct Case {
        const char* choice;
        bool filtering;
        double lower;  // s
        bool note;
    };
    // The note is expected only where the envelope is drawn and filtering is on. One minute holds
    // 6,000 samples, more than the plot has pixels; "By frequency" goes back to 10 s, or 1,000
    // samples, which are drawn singly and filtered.
    for (const Case& c : {Case{"1 min", true, 179.99 - 60.0, true}, Case{"1 min", false, 179.99 - 60.0, false},
                          Case{"Whole record", true, 0.0, true}, Case{"By frequency", true, 179.99 - 10.0, false}}) {
        SCOPED_TRACE(c.choice);
        app.filter_check->setChecked(c.filtering);
        w.view().set_live_span_choice(QString::fromUtf8(c.choice));
        app.update_plots();
        for (const ChannelPlot* plot : {&app.ax0, &app.ax1}) {
            EXPECT_NEAR(plot->axes->xAxis->range().lower, c.lower, 1e-9);
            EXPECT_DOUBLE_EQ(plot->axes->xAxis->range().upper, 179.99);
        }
        EXPECT_EQ(w.view().raw_envelope_note_shown(), c.note);
        // In these cases any span longer than the 10 s default is drawn from the envelope, so the
        // expected curve name follows from the expected lower end.
        const bool envelope = c.lower < 179.99 - 10.0;
        EXPECT_EQ(app.ax0.line->name(), envelope ? "Channel 1 (raw min/max)" : "Channel 1");
        if (envelope) {
            EXPECT_LT(points_of(app.ax0).size(), 3000u) << "about two points per pixel column";
        }
    }

    // It goes on rolling as samples arrive.
    w.view().set_live_span_choice(QStringLiteral("1 min"));
    for (int i = 18000; i < 18500; ++i) writable_store(*app.session).ingest(i / 100.0, {volts_for(25.0), volts_for(0.0)});
    app.update_plots();
    // The 500 new samples bring the newest to 184.99 s, so the minute shown has to start at 124.99
    // s.
    EXPECT_NEAR(app.ax0.axes->xAxis->range().lower, 184.99 - 60.0, 1e-9);
}

TEST(RecordViewPause, TheSpaceBarTogglesPauseAndLive) {
    ShownWindow w;
    w.root->activateWindow();
    // Qt matches window shortcuts only in the active window, so the key is not sent before the
    // window system has made this one active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.root));
    record(*w.app, 100, 20.0);
    w.app->update_plots();
    QTest::keyClick(w.app->ax0.axes, Qt::Key_Space);
    EXPECT_TRUE(w.view().paused());
    QTest::keyClick(w.app->ax0.axes, Qt::Key_Space);
    EXPECT_FALSE(w.view().paused());
}

// Follows one record through connecting, disconnecting, going to its end and clearing. The
// pseudo-terminal only gives the session a port to open; the samples are put into the store
// directly.
TEST(RecordViewPause, ARecordNoLongerConnectedIsShownPaused) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    gui_testing::PseudoTerminal pty;
    ASSERT_FALSE(pty.device().isEmpty());
    app.port_combo->setEditText(pty.device());
    app.connect();
    // Connecting is not finished when connect() returns; the session's state may be read only
    // after this wait.
    ASSERT_TRUE(w.settle_connect());
    ASSERT_TRUE(app.session->is_connected());
    app.update_plots();
    record(app, 200, 20.0);
    app.update_plots();
    EXPECT_FALSE(app.record_view->paused());
    EXPECT_EQ(app.record_view->state_label()->text(), "Live");
    // Clock time: the record's start is known from its first refresh.
    const std::optional<QDateTime> origin = app.session->record_origin();
    ASSERT_TRUE(origin.has_value());
    // The newest sample, at 199 / 20 = 9.95 s, counts as taken now, so the record's start lies
    // about 9,950 ms back. The two seconds allow for a slow machine.
    EXPECT_LE(std::abs(origin->msecsTo(QDateTime::currentDateTime()) - 9950), 2000);
    app.record_view->set_clock_time(true);
    app.update_plots();
    EXPECT_EQ(app.ax0.axes->xAxis->label(), "Time (local)");
    // At 20 Hz sample 20 lies exactly at 1.0 s, so the readout's clock time must be the origin
    // plus 1,000 ms.
    const auto r = app.record_view->readout_at(1.0);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(app.record_view->readout_text(*r).startsWith(origin->addMSecs(1000).toString("HH:mm:ss.zzz")))
        << app.record_view->readout_text(*r).toStdString();
    app.record_view->set_clock_time(false);
    app.update_plots();
    EXPECT_EQ(app.ax0.axes->xAxis->label(), "Time (s)");

    app.disconnect();
    app.update_plots();
    EXPECT_TRUE(app.record_view->paused());
    EXPECT_EQ(app.record_view->state_label()->text(), "Browsing");
    EXPECT_EQ(app.record_view->pause_button()->text(), "Show End");
    EXPECT_EQ(app.sampling_label->text(), "Actual sampling rate: —");
    // The button leaves the paused state even without a board: the view goes to the record's end
    // at 9.95 s, and the label says "Not connected" because nothing is live.
    app.record_view->pause_button()->click();
    app.update_plots();
    EXPECT_EQ(app.record_view->state_label()->text(), "Not connected");
    EXPECT_DOUBLE_EQ(app.ax0.axes->xAxis->range().upper, 199 / 20.0);

    app.clear_data();
    EXPECT_FALSE(app.record_view->paused());
}

TEST(RecordViewPause, ShowWholeRecordPausesOnTheFirstToTheLastSample) {
    TestWindow w;
    // The first sample sets the time origin; the record starts 5 s later.
    writable_store(*w.app->session).offer_time_origin(0.0);
    record(*w.app, 1000, 20.0, 5.0);
    w.app->update_plots();
    w.app->record_view->show_whole_record();
    EXPECT_TRUE(w.app->record_view->paused());
    for (const ChannelPlot* plot : {&w.app->ax0, &w.app->ax1}) {
        // The view starts at the first sample, not at the time origin 5 s before it, and ends at 5
        // + 49.95 = 54.95 s.
        EXPECT_DOUBLE_EQ(plot->axes->xAxis->range().lower, 5.0);
        EXPECT_DOUBLE_EQ(plot->axes->xAxis->range().upper, 5.0 + 999 / 20.0);
    }
}

TEST(RecordViewPause, ARecordOpenedFromAFileIsShownWholeAndPaused) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    record(app, 50, 20.0);
    app.update_plots();
    // Makes sure that the pause checked at the end comes from loading the record and was not there
    // before.
    ASSERT_FALSE(app.record_view->paused());

    processing::HistorySnapshot opened;
    for (int i = 0; i < 3000; ++i) {
        opened.time.push_back(100.0 + i / 20.0);
        opened.raw[0].push_back(pattern(0, i));
        opened.raw[1].push_back(pattern(1, i));
    }
    // Replaces the 50 samples recorded above. The next refresh alone has to notice this, pause and
    // show 100.0 to 249.95 s; the test asks for neither.
    writable_store(*app.session).load(opened);
    app.update_plots();
    EXPECT_TRUE(app.record_view->paused());
    for (const ChannelPlot* plot : {&app.ax0, &app.ax1}) {
        EXPECT_DOUBLE_EQ(plot->axes->xAxis->range().lower, 100.0);
        EXPECT_DOUBLE_EQ(plot->axes->xAxis->range().upper, 100.0 + 2999 / 20.0);
    }
}

// ---------------------------------------------------------------- gestures

TEST(RecordViewBrowse, WheelDragBoxAndDoubleClickMoveBothPlotsTogether) {
    ShownWindow w;
    VendraDataAcquisition& app = *w.app;
    record(app, 6000, 20.0);  // 300 s
    app.update_plots();
    QCustomPlot* axes = app.ax0.axes;

    // The wheel pauses a live view and zooms the time axis around the mouse.
    const QCPRange before = axes->xAxis->range();
    const double around = before.center();
    // One notch forward multiplies the span by 0.8, so the 10 s shown live become 8 s.
    send_wheel(axes, pixel_at(app.ax0, around), 1);
    ASSERT_TRUE(w.view().paused());
    QCPRange now = axes->xAxis->range();
    EXPECT_NEAR(now.size(), before.size() * 0.8, 1e-6);
    // The time under the mouse must stay in place. It is compared within 1% of the span because
    // the mouse sits on a whole pixel, not exactly on the centre.
    EXPECT_NEAR(axes->xAxis->pixelToCoord(pixel_at(app.ax0, around).x()), around, now.size() / 100);
    EXPECT_EQ(app.ax1.axes->xAxis->range(), now);

    // A drag pans by the distance moved.
    const QPoint start = pixel_at(app.ax0, now.center());
    const double per_pixel = now.size() / axes->axisRect()->width();
    send_mouse(axes, QEvent::MouseButtonPress, start, Qt::LeftButton);
    send_mouse(axes, QEvent::MouseMove, start + QPoint(100, 0), Qt::LeftButton);
    send_mouse(axes, QEvent::MouseButtonRelease, start + QPoint(100, 0), Qt::LeftButton);
    // The plot follows the mouse: moving 100 pixels to the right brings earlier times into view,
    // so the lower end falls by the time those pixels cover.
    EXPECT_NEAR(axes->xAxis->range().lower, now.lower - 100 * per_pixel, 1e-9);
    EXPECT_EQ(app.ax1.axes->xAxis->range(), axes->xAxis->range());

    // Ctrl+wheel zooms the temperature axis of that plot only, and the range
    // set by hand holds through refreshes.
    const QCPRange x_before = axes->xAxis->range();
    const QCPRange y_before = axes->yAxis->range();
    const QCPRange other_y = app.ax1.axes->yAxis->range();
    send_wheel(axes, pixel_at(app.ax0, x_before.center()), -1, Qt::ControlModifier);
    // One notch back divides the range by 0.8, which makes it 1.25 times as large.
    EXPECT_NEAR(axes->yAxis->range().size(), y_before.size() / 0.8, 1e-9);
    EXPECT_EQ(axes->xAxis->range(), x_before);
    EXPECT_EQ(app.ax1.axes->yAxis->range(), other_y);
    const QCPRange y_manual = axes->yAxis->range();
    record(app, 10, 20.0, 300.0);
    app.update_plots();
    EXPECT_EQ(axes->yAxis->range(), y_manual);

    // Shift+drag zooms to the box.
    const QRect rect = axes->axisRect()->rect();
    const QPoint a = rect.topLeft() + QPoint(50, 20), b = rect.topLeft() + QPoint(250, 80);
    // The box's corners are turned into times and temperatures before the drag, because afterwards
    // the same pixels stand for other values.
    const double k0 = axes->xAxis->pixelToCoord(a.x()), k1 = axes->xAxis->pixelToCoord(b.x());
    // Pixel rows count downwards, so the upper corner a gives the higher temperature and b the
    // lower.
    const double v1 = axes->yAxis->pixelToCoord(a.y()), v0 = axes->yAxis->pixelToCoord(b.y());
    send_mouse(axes, QEvent::MouseButtonPress, a, Qt::LeftButton, Qt::ShiftModifier);
    send_mouse(axes, QEvent::MouseMove, b, Qt::LeftButton, Qt::ShiftModifier);
    send_mouse(axes, QEvent::MouseButtonRelease, b, Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_NEAR(axes->xAxis->range().lower, k0, 1e-9);
    EXPECT_NEAR(axes->xAxis->range().upper, k1, 1e-9);
    EXPECT_NEAR(axes->yAxis->range().lower, v0, 1e-9);
    EXPECT_NEAR(axes->yAxis->range().upper, v1, 1e-9);

    // Double-click shows the whole record.
    send_mouse(axes, QEvent::MouseButtonDblClick, a, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(axes->xAxis->range().lower, 0.0);
    EXPECT_DOUBLE_EQ(axes->xAxis->range().upper, app.session->store().time_range().last);
}

TEST(RecordViewBrowse, TheOverviewShowsTheWholeRecordAndMovesTheViewWhenDragged) {
    ShownWindow w;
    VendraDataAcquisition& app = *w.app;
    record(app, 6000, 20.0);  // 0 to 299.95 s
    app.update_plots();
    QCustomPlot* strip = w.view().overview();
    EXPECT_DOUBLE_EQ(strip->xAxis->range().lower, 0.0);
    EXPECT_DOUBLE_EQ(strip->xAxis->range().upper, 299.95);
    ASSERT_EQ(strip->graphCount(), 2);
    EXPECT_GT(strip->graph(0)->data()->size(), 100);

    // A press away from the marked span centres the span there; a drag moves it.
    const double span = w.view().view().size();
    const int y = strip->axisRect()->rect().center().y();
    // The conversion to int drops the fraction of a pixel, so the checks compare with the time at
    // this pixel and not with 100.0 itself. That time is far from the live span, which covers the
    // last 10 s.
    const QPoint at(int(strip->xAxis->coordToPixel(100.0)), y);
    send_mouse(strip, QEvent::MouseButtonPress, at, Qt::LeftButton);
    ASSERT_TRUE(w.view().paused());
    EXPECT_NEAR(app.ax0.axes->xAxis->range().center(), strip->xAxis->pixelToCoord(at.x()), 1e-9);
    EXPECT_NEAR(app.ax0.axes->xAxis->range().size(), span, 1e-9);
    const QPoint later = at + QPoint(40, 0);
    // No release came after the press, so this move continues the same drag. The result is read
    // from the second plot this time, as both must follow the strip.
    send_mouse(strip, QEvent::MouseMove, later, Qt::LeftButton);
    send_mouse(strip, QEvent::MouseButtonRelease, later, Qt::LeftButton);
    EXPECT_NEAR(app.ax1.axes->xAxis->range().center(), strip->xAxis->pixelToCoord(later.x()), 1e-9);
}

// ---------------------------------------------------------------- readout

TEST(RecordViewReadout, ValuesAreTheStoredSamplesNearestTheTime) {
    ShownWindow w;
    VendraDataAcquisition& app = *w.app;
    record(app, 5000, 100.0);
    app.update_plots();
    const auto history = app.session->store().history_snapshot();
    const auto whole0 = processing::butter_filtfilt(history.raw[0], 1.0, app.session->sampling_rate(), 4);
    const auto whole1 = processing::butter_filtfilt(history.raw[1], 1.0, app.session->sampling_rate(), 4);

    struct Case {
        double t;
        std::size_t index;
    };
    // Samples are 0.01 s apart, so the nearest one changes halfway, at 12.345 s: 12.3449 belongs
    // to sample 1234 and 12.3451 to 1235. Times before the start or after the end take the first
    // or last sample.
    for (const Case& c : {Case{12.34, 1234}, Case{12.3449, 1234}, Case{12.3451, 1235}, Case{-3.0, 0},
                          Case{1e6, 4999}}) {
        SCOPED_TRACE(c.t);
        const auto r = w.view().readout_at(c.t);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->sample.index, c.index);
        EXPECT_EQ(r->sample.time, history.time[c.index]);
        EXPECT_EQ(r->sample.raw[0], history.raw[0][c.index]);
        EXPECT_EQ(r->sample.raw[1], history.raw[1][c.index]);
        // The values of the whole record filtered at once, as the export writes them.
        ASSERT_TRUE(r->filtered[0] && r->filtered[1]);
        EXPECT_NEAR(*r->filtered[0], whole0[c.index], 2e-6);
        EXPECT_NEAR(*r->filtered[1], whole1[c.index], 2e-6);
    }
    app.filter_check->setChecked(false);
    EXPECT_FALSE(w.view().readout_at(1.0)->filtered[0].has_value());

    // Hovering: a cursor on both plots at the nearest sample, and its values in the label.
    w.view().show_span(10.0, 20.0);
    const QPoint over = pixel_at(app.ax1, 15.0);
    send_mouse(app.ax1.axes, QEvent::MouseMove, over, Qt::NoButton);
    // Asks for the time of the pixel actually hovered, which rounding may have moved off 15.0, so
    // that both readouts find the same sample.
    const auto r = w.view().readout_at(app.ax1.axes->xAxis->pixelToCoord(over.x()));
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->sample.time, 15.0, 10.0 / app.ax1.axes->axisRect()->width());
    const QString text = w.view().readout_label()->text();
    EXPECT_TRUE(text.contains(QStringLiteral("Channel 1: %1 °C").arg(r->sample.raw[0], 0, 'f', 4))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Channel 2: %1 °C").arg(r->sample.raw[1], 0, 'f', 4))) << text.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("%1 s").arg(r->sample.time, 0, 'f', 3))) << text.toStdString();
    for (const ChannelPlot* plot : {&app.ax0, &app.ax1}) {
        // Relies on the cursor being the first item added to each plot; an item added before it
        // would make the cast or the checks below fail.
        auto* cursor = qobject_cast<QCPItemStraightLine*>(plot->axes->item(0));
        ASSERT_NE(cursor, nullptr);
        EXPECT_TRUE(cursor->visible());
        // The cursor stands at the time of the sample whose values are shown, not at the mouse
        // position between samples.
        EXPECT_EQ(cursor->point1->key(), r->sample.time);
        // Shown, the cursor has a buffer of its own: the mouse moves it
        // without redrawing the curves.
        EXPECT_EQ(plot->axes->layer(QStringLiteral("overlay"))->mode(), QCPLayer::lmBuffered);
    }
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(app.ax1.axes, &leave);
    EXPECT_TRUE(w.view().readout_label()->text().isEmpty());
    for (const ChannelPlot* plot : {&app.ax0, &app.ax1}) {
        EXPECT_FALSE(plot->axes->item(0)->visible());
        // Nothing shown on it: drawn with the plot, no buffer to clear and blend at each replot.
        EXPECT_EQ(plot->axes->layer(QStringLiteral("overlay"))->mode(), QCPLayer::lmLogical);
    }
}

// ---------------------------------------------------------------- layout

TEST(RecordViewLayout, AHiddenChannelGivesItsHeightToTheOther) {
    ShownWindow w;
    VendraDataAcquisition& app = *w.app;
    const int both = app.ax0.axes->height();
    ASSERT_GE(both, 135);

    app.ch1_check->setChecked(false);
    QApplication::processEvents();
    EXPECT_FALSE(app.ax1.axes->isVisible());
    EXPECT_GT(app.ax0.axes->height(), both + both / 2);

    // Channel 2 comes back before channel 1 is hidden, so one plot stays visible throughout.
    app.ch1_check->setChecked(true);
    app.ch0_check->setChecked(false);
    QApplication::processEvents();
    EXPECT_FALSE(app.ax0.axes->isVisible());
    EXPECT_GT(app.ax1.axes->height(), both + both / 2);
}

// Equal times sit at equal x on both plots, however different the widths of
// their temperature labels; a hidden plot's labels do not count.
TEST(RecordViewLayout, BothPlotsTimeAxesLineUp) {
    ShownWindow w;
    VendraDataAcquisition& app = *w.app;
    for (int i = 0; i < 200; ++i) {
        // The second channel lies near -12345 and moves by only a thousandth, so its axis labels
        // need many digits and a much wider margin than those of the first.
        writable_store(*app.session).ingest(i / 20.0, {volts_for(25.0 + 0.1 * std::sin(i * 0.1)), volts_for(-12345.0 + 1e-3 * std::sin(i * 0.1))});
    }
    const auto settle = [&] {
        app.update_plots();
        // One plot's margin depends on the label width of the other, so a single replot of each
        // may still use an old width. Repeating it lets both come to rest before positions are
        // compared.
        for (int pass = 0; pass < 3; ++pass) {
            app.ax0.axes->replot();
            app.ax1.axes->replot();
            QApplication::processEvents();
        }
    };
    settle();
    const int wide = app.ax1.axes->axisRect()->left();
    EXPECT_EQ(app.ax0.axes->axisRect()->left(), wide);
    EXPECT_EQ(app.ax0.axes->xAxis->coordToPixel(5.0), app.ax1.axes->xAxis->coordToPixel(5.0));

    app.ch1_check->setChecked(false);
    settle();
    EXPECT_LT(app.ax0.axes->axisRect()->left(), wide) << "channel 2's wide labels no longer count";
    app.ch1_check->setChecked(true);
    settle();
    EXPECT_EQ(app.ax0.axes->axisRect()->left(), app.ax1.axes->axisRect()->left());
}

TEST(RecordViewLayout, TheMinimumSizeKeepsBothPlotsReadableAndFitsSmallScreens) {
    ShownWindow w;
    const QSize least = w.root->minimumSizeHint();
    EXPECT_LE(least.width(), 1024);
    EXPECT_LE(least.height(), 700);
    // The least size comes last, so the height check after the loop applies to the window as
    // resized to its own minimum.
    for (QSize size : {QSize(1024, 700), least}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        w.root->resize(size);
        QApplication::processEvents();
        EXPECT_GE(w.app->ax0.axes->height(), 135);
        EXPECT_GE(w.app->ax1.axes->height(), 135);
        // No label is squeezed below the width its text needs.
        for (const QLabel* label : w.root->findChildren<QLabel*>()) {
            // Hidden and empty labels have no text to cut off. The readout under the mouse is left
            // out by name, so its width is not held to this rule.
            if (!label->isVisible() || label->text().isEmpty() || label == w.view().readout_label()) continue;
            EXPECT_GE(label->width(), label->minimumSizeHint().width()) << label->text().toStdString();
        }
    }
    EXPECT_LE(w.root->size().height(), 720);
}

}  // namespace
}  // namespace halvorn::app
