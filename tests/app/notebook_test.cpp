// The record read like a notebook, in the window: a span selected with
// Alt+drag or typed, its statistics panel (the figures are the Qt-free
// function's, checked against numpy in tests/processing), Copy, and Save
// Span As, whose rows must be the same rows of a whole-record save.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDoubleSpinBox>
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHeaderView>
#include <QRegularExpression>
#include <QScrollBar>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "app/notebook_view.h"
#include "app/record_view.h"
#include "processing/span_statistics.h"
#include "tests/app/test_window.h"
#include "tests/export/export_test_support.h"
#include "tests/support/session_test_access.h"

namespace halvorn::app {
namespace {

namespace fs = std::filesystem;
using test_support::TestWindow;
using test_support::volts_for;

// The window is really shown and given a fixed size, because the drag test below works in pixels
// of the axis rectangle and in visible widgets. Tests that need neither use TestWindow as it is.
struct ShownWindow : TestWindow {
    ShownWindow() : TestWindow(Show::yes) { root->resize(1200, 720); }
    RecordView& view() { return *app->record_view; }
};

// A repeatable signal: channel 0 swings around 25 and the other around -5, by 1 on a slow sine and
// by 0.05 on a fast one. The slow sine takes about 628 samples a turn, which is 31 s at 20 Hz and
// 6.3 s at 100 Hz. The channel number shifts the fast part, so the channels differ by more than an
// offset.
double value(int channel, int i) {
    return (channel == 0 ? 25.0 : -5.0) + std::sin(i * 0.01) + 0.05 * std::sin(i * 12.9898 + channel);
}

// 20 Hz for 100 s, a 60 s pause, then 100 Hz for 50 s.
void record_with_gap(VendraDataAcquisition& app) {
    // The first stretch is stamped 0 to 99.95 s. After the gap the stamps handed over count from
    // zero again, 0.01 to 50.00 s, and the store places them behind the pause; spans such as 50 to
    // 190 s in the tests rely on that.
    processing::SampleStore& store = writable_store(*app.session);
    for (int i = 0; i < 2000; ++i) store.ingest(i / 20.0, {volts_for(value(0, i)), volts_for(value(1, i))});
    store.continue_after_gap(0.0, 60.0);
    for (int i = 1; i <= 5000; ++i) store.ingest(i / 100.0, {volts_for(value(0, i)), volts_for(value(1, i))});
}

// Polls `done` until it holds or `ms` milliseconds have passed. The condition is tested before the
// clock, so a condition that is already true succeeds without waiting, and one that turns true
// during the last pause still counts.
bool wait_until(const std::function<bool()>& done, int ms = 60'000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        // qWait runs the event loop while it waits, so queued signals and timers are still served.
        // A plain sleep would hold up the very work that is being waited for.
        QTest::qWait(10);
    }
    return true;
}

// Delivers one mouse event synchronously: the widget has handled it when this returns, so a press,
// a move and a release sent in turn make a complete drag. `pos` is in the widget's own
// coordinates.
void send_mouse(QWidget* widget, QEvent::Type type, QPoint pos, Qt::KeyboardModifiers modifiers) {
    // Qt's set of held buttons no longer contains the button being released, so a release must
    // carry none, while a press and a move carry the left one.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
    QMouseEvent event(type, QPointF(pos), widget->mapToGlobal(QPointF(pos)), Qt::LeftButton, buttons, modifiers);
    QApplication::sendEvent(widget, &event);
}

// Works out the reference figures from the store's whole history and the session's filter settings
// as they are at the moment of the call. Call it after the last change to either, or the two sides
// describe different records.
processing::SpanStatistics expected_statistics(VendraDataAcquisition& app, double from, double to, double threshold) {
    const processing::HistorySnapshot h = app.session->store().history_snapshot();
    const processing::StatisticsRecord record = processing::make_statistics_record(
        h.time, {h.raw[0], h.raw[1]}, app.session->store().gaps(), app.session->filtering(), app.session->cutoff(),
        app.session->filter_order(), app.session->sampling_rate());
    return processing::span_statistics(record, from, to, threshold);
}

TEST(SpanStatisticsPanel, AltDragSelectsASpanAndThePanelShowsItsFiguresCopiesAndFollowsTypedTimes) {
    ShownWindow w;
    VendraDataAcquisition& app = *w.app;
    record_with_gap(app);
    app.update_plots();
    w.view().show_whole_record();
    QCustomPlot* axes = app.ax0.axes;
    // An immediate replot brings the layout up to date, so the axis rectangle and the
    // pixel-to-time conversion used next belong to the whole-record view.
    axes->replot();

    // Alt+drag across the gap selects a span and pauses; the panel opens on release.
    const QRect rect = axes->axisRect()->rect();
    const QPoint a(rect.left() + rect.width() / 4, rect.center().y());
    const QPoint b(rect.left() + 3 * rect.width() / 4, rect.center().y());
    // The expected ends come from the same pixels the drag will use, and are converted before it:
    // pixelToCoord depends on the current range, so a shift of the view would change the answer.
    const double t_a = axes->xAxis->pixelToCoord(a.x()), t_b = axes->xAxis->pixelToCoord(b.x());
    const QCPRange view_before = axes->xAxis->range();
    send_mouse(axes, QEvent::MouseButtonPress, a, Qt::AltModifier);
    send_mouse(axes, QEvent::MouseMove, b, Qt::AltModifier);
    send_mouse(axes, QEvent::MouseButtonRelease, b, Qt::AltModifier);
    EXPECT_EQ(axes->xAxis->range(), view_before) << "selecting must not pan";
    // Asserted, not just expected, because the next lines dereference the selection.
    ASSERT_TRUE(w.view().selection());
    EXPECT_NEAR(w.view().selection()->lower, t_a, 1e-9);
    EXPECT_NEAR(w.view().selection()->upper, t_b, 1e-9);
    SpanStatisticsPanel* panel = app.notebook_view->span_panel();
    ASSERT_TRUE(panel->isVisible());
    // Both parts are needed: a panel that has not begun its work is not busy either, and shown()
    // is dereferenced below.
    ASSERT_TRUE(wait_until([&] { return !panel->busy() && panel->shown(); }));

    // The threshold is read from the panel's own field, so the comparison holds whatever value the
    // panel opens with.
    const processing::SpanStatistics expected = expected_statistics(app, t_a, t_b, panel->threshold_field()->value());
    const processing::SpanStatistics& shown = *panel->shown();
    EXPECT_EQ(shown.first, expected.first);
    EXPECT_EQ(shown.last, expected.last);
    for (int c = 0; c < 2; ++c) {
        // Exact equality is meant here: the same function on the same record must give the same
        // doubles, so a tolerance would only hide a different input.
        EXPECT_EQ(shown.raw[c].mean, expected.raw[c].mean);
        EXPECT_EQ(shown.filtered[c].mean, expected.filtered[c].mean);
        EXPECT_EQ(shown.filtered[c].slope_per_min, expected.filtered[c].slope_per_min);
        EXPECT_EQ(shown.raw[c].time_above_s, expected.raw[c].time_above_s);
    }
    // Row 6 is the mean and column 1 is channel 1 filtered, shown with four decimals.
    EXPECT_EQ(panel->table()->item(6, 1)->text(), QString::number(*expected.filtered[0].mean, 'f', 4));

    // Copy: a header line and one tab-separated line per figure.
    panel->copy_table();
    // Skipping empty parts drops the piece after a final line break, so the count below is of real
    // lines only: one header and twelve figures.
    const QStringList lines = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 13);
    EXPECT_EQ(lines[0], QStringLiteral("\tChannel 1 raw\tChannel 1 filtered\tChannel 2 raw\tChannel 2 filtered"));
    EXPECT_EQ(lines[7].split(QLatin1Char('\t')).value(0), QStringLiteral("Mean (°C)"));
    EXPECT_EQ(lines[7].split(QLatin1Char('\t')).value(2), QString::number(*expected.filtered[0].mean, 'f', 4));

    // A typed span moves the selection and the figures; a new threshold too.
    panel->from_field()->setValue(10.0);
    panel->to_field()->setValue(20.0);
    panel->threshold_field()->setValue(25.5);
    // The selection must follow the typed times at once, before any wait; only the figures may
    // take longer.
    EXPECT_DOUBLE_EQ(w.view().selection()->lower, 10.0);
    EXPECT_DOUBLE_EQ(w.view().selection()->upper, 20.0);
    ASSERT_TRUE(wait_until([&] { return !panel->busy(); }));
    const processing::SpanStatistics typed = expected_statistics(app, 10.0, 20.0, 25.5);
    // At 20 Hz, 10.0 s is sample 200 and 20.0 s is sample 400. Both ends belong to the span, which
    // makes 201 samples.
    EXPECT_EQ(panel->shown()->raw[0].samples, 201u);
    EXPECT_EQ(panel->shown()->raw[0].time_above_s, typed.raw[0].time_above_s);
    EXPECT_EQ(panel->shown()->filtered[1].stddev, typed.filtered[1].stddev);
}

// Named channels' column titles are whole, raw and filtered apart; a span
// across the gap says how much of it holds data; Save Span As proposes a
// name that says which span.
TEST(SpanStatisticsPanel, ColumnTitlesAreWholeAndASpanAcrossAGapSaysHowMuchOfItHoldsData) {
    ShownWindow w;
    VendraDataAcquisition& app = *w.app;
    session::ChannelSetups setups = app.session->channel_setups();
    setups[0].name = QStringLiteral("Inlet");
    setups[1].name = QStringLiteral("Outlet");
    app.apply_channel_setups(setups, false);
    record_with_gap(app);
    app.update_plots();
    // The span starts in the 20 Hz stretch and ends in the 100 Hz one, so of its roughly 140 s
    // only about 80 s hold data.
    const double from = 50.0, to = 190.0;
    app.notebook_view->show_span_statistics();
    SpanStatisticsPanel* panel = app.notebook_view->span_panel();
    panel->set_span(from, to);
    ASSERT_TRUE(wait_until([&] { return !panel->busy() && panel->shown(); }));
    // Lets pending layout work finish before column widths are measured.
    QApplication::processEvents();

    QTableWidget* table = panel->table();
    const QFontMetrics metrics(table->horizontalHeader()->font());
    // Columns run in pairs, raw then filtered: 0 and 1 belong to channel 1, 2 and 3 to channel 2.
    for (int c = 0; c < 4; ++c) {
        const QString title = table->horizontalHeaderItem(c)->text();
        SCOPED_TRACE(title.toStdString());
        EXPECT_TRUE(title.startsWith(c < 2 ? QStringLiteral("Channel 1") : QStringLiteral("Channel 2")));
        EXPECT_TRUE(title.endsWith(c % 2 == 0 ? QStringLiteral("\nraw") : QStringLiteral("\nfiltered")));
        // The title has a line break in it, and horizontalAdvance measures a single line, so each
        // line is checked against the column's width by itself.
        for (const QString& line : title.split(QLatin1Char('\n'))) {
            EXPECT_GT(table->horizontalHeader()->sectionSize(c), metrics.horizontalAdvance(line));
        }
    }
    // The panel is as large as its table: nothing scrolls out of sight.
    QApplication::processEvents();
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(table->verticalScrollBar()->isVisible());
    // A picture is written only when the variable names a folder; an ordinary run leaves no file
    // behind.
    if (const QString shots = qEnvironmentVariable("HALVORN_SCREENSHOT_DIR"); !shots.isEmpty()) {
        EXPECT_TRUE(panel->grab().save(QDir(shots).filePath(QStringLiteral("span-statistics.png"))));
    }
    // The copied text puts title and "raw" on one line with a space, where the header on screen
    // breaks the line; a break inside a title would split the copied header row.
    EXPECT_TRUE(panel->table_text().startsWith(QStringLiteral("\t%1 raw\t").arg(session::channel_title(0, setups[0]))));

    // The duration counts the gap; how much of it is data is said beside it.
    const processing::HistorySnapshot h = app.session->store().history_snapshot();
    // The rows are half-open: `first` is in the span, `last` is one past its end.
    const auto [first, last] = processing::rows_between(h.time, from, to);
    const std::vector<std::size_t> gaps = app.session->store().gaps();
    double data = 0.0;
    // Adds up the steps between neighbouring samples and leaves out a step that ends on a row
    // listed in `gaps`, since such a row is the first after a pause. Starting at first + 1 keeps
    // both ends of each step inside the span.
    for (std::size_t i = first + 1; i < last; ++i) {
        if (std::find(gaps.begin(), gaps.end(), i) == gaps.end()) data += h.time[i] - h.time[i - 1];
    }
    const double whole = h.time[last - 1] - h.time[first];
    ASSERT_GT(whole - data, 50.0) << "the span must hold the gap";
    const QString duration = table->item(1, 0)->text();
    QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^([0-9.]+) \\(([0-9.]+) of data\\)$")).match(duration);
    ASSERT_TRUE(m.hasMatch()) << duration.toStdString();
    // The text is rounded to three decimals, so the tolerance has to be wider than that rounding.
    EXPECT_NEAR(m.captured(1).toDouble(), whole, 0.002);
    EXPECT_NEAR(m.captured(2).toDouble(), data, 0.002);
    // Within one stretch there is nothing to say.
    panel->set_span(10.0, 20.0);
    ASSERT_TRUE(wait_until([&] { return !panel->busy(); }));
    EXPECT_EQ(table->item(1, 0)->text(), QStringLiteral("10.000"));

    // The name is built from the arguments, not from the panel, which now shows 10 to 20 s.
    const QString proposed = app.notebook_view->proposed_span_path(from, to);
    EXPECT_TRUE(proposed.endsWith(QStringLiteral("_span_50.0-190.0s.csv"))) << proposed.toStdString();
    EXPECT_EQ(QFileInfo(proposed).absolutePath(), QDir::currentPath());
}

// Every line of a CSV file.
std::vector<std::string> csv_lines(const fs::path& path) {
    // A file that cannot be opened gives no lines, so a missing save shows up as a wrong count in
    // the caller.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(SpanStatisticsPanel, SaveSpanWritesTheSameRowsAsAWholeSaveRawAndFiltered) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    record_with_gap(app);
    app.update_plots();
    // The process id keeps test processes running side by side out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("notebook_span_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // Saves and waits for the end, so the file can be read when this returns. Without a span it
    // takes the whole-record path, with one the notebook's path; the test compares the two
    // results.
    const auto save = [&](const fs::path& path, session::SaveFormat format, std::optional<std::pair<double, double>> span) {
        // The spy must exist before the save starts, or a save that finishes quickly would go
        // unnoticed.
        QSignalSpy finished(app.session, &session::RecordingSession::save_finished);
        const bool started = span ? app.notebook_view->save_span(QString::fromStdString(path.string()), format,
                                                                 span->first, span->second)
                                  : app.start_save(QString::fromStdString(path.string()), format);
        EXPECT_TRUE(started);
        EXPECT_TRUE(finished.wait(120'000) || finished.count() > 0);
    };
    // Across the gap, from a time between two samples to one on a sample.
    const double from = 95.02, to = 165.0;
    // A note before the span and one in it: the span's save carries its own only.
    EXPECT_FALSE(app.session->add_note(50.0, QStringLiteral("before")));
    // 120 s lies in the pause, where there is no sample: a note belongs to the span by its time,
    // not by a row. A false result goes with an accepted note, as the counts below show.
    EXPECT_FALSE(app.session->add_note(120.0, QStringLiteral("inside")));
    save(folder / "whole.csv", session::SaveFormat::csv, std::nullopt);
    save(folder / "span.csv", session::SaveFormat::csv, std::pair{from, to});
    // One header line and both notes; the span's own file has the header and one note.
    EXPECT_EQ(csv_lines(folder / "whole.notes.csv").size(), 3u);
    const std::vector<std::string> span_notes = csv_lines(folder / "span.notes.csv");
    ASSERT_EQ(span_notes.size(), 2u);
    EXPECT_NE(span_notes[1].find("inside"), std::string::npos);
    const std::vector<std::string> whole = csv_lines(folder / "whole.csv");
    const std::vector<std::string> part = csv_lines(folder / "span.csv");
    const auto [first, last] = processing::rows_between(app.session->store().history_snapshot().time, from, to);
    ASSERT_EQ(part.size(), 1 + (last - first));
    EXPECT_EQ(part[0], whole[0]);
    // The CSV keeps every double exactly: equal text is an equal value.
    for (std::size_t i = first; i < last; ++i) ASSERT_EQ(part[1 + i - first], whole[1 + i]) << "row " << i;

    save(folder / "whole.xlsx", session::SaveFormat::workbook, std::nullopt);
    save(folder / "span.xlsx", session::SaveFormat::workbook, std::pair{from, to});
    const std::vector<std::string> whole_rows = exporting::testing_support::dumped_sheet_rows(folder / "whole.xlsx", "Data");
    const std::vector<std::string> part_rows = exporting::testing_support::dumped_sheet_rows(folder / "span.xlsx", "Data");
    ASSERT_EQ(part_rows.size(), 1 + (last - first));
    // The same row arithmetic holds for the workbook, whose sheet also begins with one header row.
    for (std::size_t i = first; i < last; ++i) ASSERT_EQ(part_rows[1 + i - first], whole_rows[1 + i]) << "row " << i;

    // A span without a sample saves nothing and says so.
    EXPECT_FALSE(app.notebook_view->save_span(QString::fromStdString((folder / "none.csv").string()),
                                              session::SaveFormat::csv, 100.5, 101.0));
    // The first stretch ends at 99.95 s, so 100.5 to 101.0 s lies wholly in the pause. The refusal
    // must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(folder / "none.csv"));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace halvorn::app
