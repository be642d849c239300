// The window at a laptop's sizes with everything on it at once (alarms up,
// notes, the raw min/max hint, named channels): the plots give up height to
// the alarm banner instead of the window growing, and nothing drawn on or
// around a plot covers its data or another label, nor is cut off.
//
// With HALVORN_SCREENSHOT_DIR set, the scenes are also saved there as PNG
// files (the README's screenshots come from here).

#include <gtest/gtest.h>

#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>

#include <cmath>
#include <vector>

#include "app/alarm_banner.h"
#include "app/notebook_view.h"
#include "app/record_view.h"
#include "session/status_texts.h"
#include "tests/app/test_window.h"
#include "tests/support/session_test_access.h"

namespace halvorn::app {
namespace {

using test_support::application;
using test_support::TestWindow;
using test_support::volts_for;

// An alarm as the monitor would show it, raised `ago_s` seconds ago.
processing::ShownAlarm alarm(processing::AlarmRule rule, int channel, double value, double limit) {
    processing::ShownAlarm a;
    a.id = {rule, channel};
    a.value = value;
    a.limit = limit;
    a.since_wall_us = QDateTime::currentMSecsSinceEpoch() * 1000;
    return a;
}

// Channels named Inlet and Outlet, a 20 Hz record of 300 s (Outlet steady to
// a few thousandths, so its labels need four decimals), three notes (two
// close together with long texts), shown paused whole with filtering on, so
// the raw min/max hint shows too.
void fill(TestWindow& w, int alarms) {
    VendraDataAcquisition& app = *w.app;
    session::ChannelSetups setups = app.session->channel_setups();
    setups[0].name = QStringLiteral("Inlet");
    setups[1].name = QStringLiteral("Outlet");
    app.apply_channel_setups(setups, false);
    processing::SampleStore& store = writable_store(*app.session);
    for (int i = 0; i < 6000; ++i) {
        const double t = i / 20.0;
        store.ingest(t, {volts_for(24.0 + 6.0 * std::tanh((t - 150.0) / 40.0) + 0.02 * std::sin(i * 7.1)),
                         volts_for(21.5 + 0.004 * std::sin(t / 20.0) + 0.001 * std::sin(i * 3.3))});
    }
    app.update_plots();
    // The count a record of this length shows once its board is disconnected
    // (filled here without one, the session has not counted it).
    app.status_var.set(session::data_points_text(false, store.size()));
    EXPECT_FALSE(app.session->add_note(40.0, QStringLiteral("Heater to setpoint 30 °C")));
    EXPECT_FALSE(app.session->add_note(52.0, QStringLiteral("Door opened for a sample, about 30 s")));
    EXPECT_FALSE(app.session->add_note(210.0, QStringLiteral("Fan speed high")));
    std::vector<processing::ShownAlarm> shown;
    if (alarms >= 1) shown.push_back(alarm(processing::AlarmRule::above, 0, 30.42, 30.0));
    if (alarms >= 2) shown.push_back(alarm(processing::AlarmRule::rate, 1, 2.6, 2.0));
    app.alarm_banner->show_alarms(shown);
    app.record_view->show_whole_record();
}

void settle(TestWindow& w) {
    for (int pass = 0; pass < 4; ++pass) {
        QApplication::processEvents();
        w.app->ax0.axes->replot();
        w.app->ax1.axes->replot();
    }
}

// A text item's box on its plot, in pixels.
QRect box_of(QCPItemText* item) {
    return QRectF(item->topLeft->pixelPosition(), item->bottomRight->pixelPosition()).toAlignedRect();
}

// Everything on and around one plot can be read: labels clear of the data
// area and of each other, titles whole, tick labels apart.
void expect_readable(const ChannelPlot& plot) {
    QCustomPlot* axes = plot.axes;
    const QRect data = axes->axisRect()->rect();
    std::vector<QRect> labels;
    int notes_shown = 0;
    for (int i = 0; i < axes->itemCount(); ++i) {
        auto* text = qobject_cast<QCPItemText*>(axes->item(i));
        if (text == nullptr || !text->visible()) continue;
        const QRect box = box_of(text);
        SCOPED_TRACE(text->text().toStdString());
        EXPECT_FALSE(box.intersects(data)) << "covers the data area";
        EXPECT_TRUE(axes->rect().contains(box)) << "cut off";
        for (const QRect& other : labels) EXPECT_FALSE(box.intersects(other)) << "covers another label";
        labels.push_back(box);
        notes_shown += text->objectName() == QStringLiteral("note_label");
    }
    EXPECT_GE(notes_shown, 2) << "the notes' labels were all hidden";
    // The temperature axis' title fits the plot's height, "Time (s)" is
    // inside the plot, and neighbouring tick labels keep a line apart.
    const QFontMetrics title_metrics(axes->yAxis->labelFont());
    EXPECT_LE(title_metrics.horizontalAdvance(axes->yAxis->label()), axes->height()) << "Temperature (°C) cut";
    const QFontMetrics x_title(axes->xAxis->labelFont());
    EXPECT_LE(data.bottom() + axes->xAxis->offset() + axes->xAxis->tickLabelPadding() + x_title.height(),
              axes->height() + 2)
        << "Time (s) below the plot";
    const QFontMetrics ticks(axes->yAxis->tickLabelFont());
    const QVector<double> y = axes->yAxis->tickVector();
    for (int i = 1; i < y.size(); ++i) {
        EXPECT_GE(std::abs(axes->yAxis->coordToPixel(y[i]) - axes->yAxis->coordToPixel(y[i - 1])), ticks.height())
            << "temperature tick labels touch";
    }
    const QVector<double> x = axes->xAxis->tickVector();
    const QVector<QString> x_labels = axes->xAxis->tickVectorLabels();
    for (int i = 1; i < x.size(); ++i) {
        const double apart = axes->xAxis->coordToPixel(x[i]) - axes->xAxis->coordToPixel(x[i - 1]);
        const double needed = (ticks.horizontalAdvance(x_labels[i]) + ticks.horizontalAdvance(x_labels[i - 1])) / 2.0;
        EXPECT_GE(apart, needed) << "time tick labels touch";
    }
}

TEST(WindowLayout, AtLaptopSizesWithAlarmsAndNotesEveryLabelIsClearOfTheDataAndWhole) {
    const QString shots = qEnvironmentVariable("HALVORN_SCREENSHOT_DIR");
    for (const QSize size : {QSize(1366, 768), QSize(1024, 700)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        TestWindow w(TestWindow::Show::yes);
        const QSize window = size;
        w.root->resize(window);
        fill(w, 2);
        settle(w);
        EXPECT_EQ(w.root->size(), window) << "the window grew";
        EXPECT_EQ(w.app->alarm_banner->row_texts().size(), 2);
        // The hint for the envelope is up, on the title's line.
        EXPECT_TRUE(w.app->record_view->raw_envelope_note_shown());
        for (const ChannelPlot* plot : {&w.app->ax0, &w.app->ax1}) {
            SCOPED_TRACE(plot->name.toStdString());
            expect_readable(*plot);
        }
        // No two figures in the bar above the plots overlap.
        const std::vector<QLabel*> figures{w.app->sampling_label, w.app->ch1_noise_lbl, w.app->ch2_noise_lbl};
        for (std::size_t i = 1; i < figures.size(); ++i) {
            const QRect a = figures[i - 1]->geometry(), b = figures[i]->geometry();
            EXPECT_FALSE(a.intersects(b)) << figures[i]->text().toStdString();
        }
        if (!shots.isEmpty()) {
            const QString name = size.width() == 1366 ? QStringLiteral("screenshot.png")
                                                      : QStringLiteral("screenshot-1024x700.png");
            EXPECT_TRUE(w.root->grab().save(QDir(shots).filePath(name)));
        }
    }
}

// Each alarm row takes its height from the plots: the window keeps its size
// however many rows come and go, so the size kept for the next start is the
// one the user gave it.
TEST(WindowLayout, AlarmRowsShrinkThePlotsNotTheWindow) {
    TestWindow w(TestWindow::Show::yes);
    w.root->resize(1200, 720);
    fill(w, 0);
    settle(w);
    const int plots = w.app->ax0.axes->height();
    for (int rows = 1; rows <= 4; ++rows) {
        std::vector<processing::ShownAlarm> shown;
        for (int i = 0; i < rows; ++i) shown.push_back(alarm(processing::AlarmRule::above, i % 2, 30.0 + i, 29.0 + i));
        shown[rows - 1].id.rule = rows > 2 ? processing::AlarmRule::below : shown[rows - 1].id.rule;
        w.app->alarm_banner->show_alarms(shown);
        settle(w);
        EXPECT_EQ(w.root->size(), QSize(1200, 720)) << rows << " alarm rows";
        EXPECT_LT(w.app->ax0.axes->height(), plots) << rows << " alarm rows";
    }
    // The smallest the window may be still holds the banner's rows.
    EXPECT_LE(w.root->minimumSizeHint().height(), 700);
    // Past two alarms the second row stands for the rest, and its one
    // button acknowledges each of them.
    EXPECT_EQ(w.app->alarm_banner->row_texts().size(), 1);
    QPushButton* rest = nullptr;
    for (QPushButton* button : w.app->alarm_banner->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Acknowledge 3 More")) rest = button;
    }
    ASSERT_NE(rest, nullptr);
    QSignalSpy acknowledged(w.app->alarm_banner, &AlarmBanner::acknowledge);
    QTest::mouseClick(rest, Qt::LeftButton);
    ASSERT_EQ(acknowledged.count(), 3);
    EXPECT_EQ(acknowledged[2][0].value<processing::AlarmId>().rule, processing::AlarmRule::below);
}

// What restoring the bench and keeping it do with a size from a larger
// screen, or one that grew: the frame fits the available area again.
TEST(WindowLayout, AWindowLargerThanTheScreenIsFittedIntoIt) {
    application();
    QWidget window;
    window.setMinimumSize(200, 150);
    const QRect available = window.screen()->availableGeometry();
    window.setGeometry(available.left() + 50, available.top() + 80, available.width() + 300, available.height() + 200);
    window.show();
    QApplication::processEvents();
    fit_on_screen(&window);
    EXPECT_TRUE(available.contains(window.frameGeometry()))
        << window.frameGeometry().height() << " high on " << available.height();
    // One that fits stays as it is.
    const QRect fitting(available.left() + 10, available.top() + 10, 300, 200);
    window.setGeometry(fitting);
    fit_on_screen(&window);
    EXPECT_EQ(window.geometry(), fitting);
}

}  // namespace
}  // namespace halvorn::app
