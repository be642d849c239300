// The main window as the user meets it: its state at start-up, the frequency
// list, "Clear Data", closing, the link buttons' error boxes and the export
// button's outcomes.

#include <gtest/gtest.h>

#include "app/record_view.h"

#include <string>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <functional>

#include "app/channels_dialog.h"
#include "app/help_pages.h"
#include "link/serial_connection.h"
#include "recording/recording_reader.h"
#include "tests/app/test_window.h"
#include "tests/support/session_test_access.h"

namespace halvorn::app {
namespace {

using test_support::RecordingBoxes;
using test_support::ShownBox;
using test_support::TestWindow;
using test_support::volts_for;

QString title_of(const ChannelPlot& plot) {
    auto* title = qobject_cast<QCPTextElement*>(plot.axes->plotLayout()->element(0, 0));
    return title ? title->text() : QString();
}

TEST(MainWindowStart, ControlsTextsAndPlotsHaveTheirStartValues) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;

    EXPECT_EQ(w.root->windowTitle(), "Halvorn Data Logger");
    EXPECT_EQ(app.freq_combo->currentText(), "20");
    EXPECT_EQ(app.current_freq_label->text(), "20 Hz");
    EXPECT_EQ(app.session->target_frequency(), 20);

    EXPECT_EQ(app.cutoff_slider->minimum(), 5);
    EXPECT_EQ(app.cutoff_slider->maximum(), 500);
    EXPECT_EQ(app.cutoff_slider->value(), 100);
    EXPECT_EQ(app.session->cutoff(), 1.0);

    EXPECT_TRUE(app.filter_check->isChecked());
    EXPECT_TRUE(app.ch0_check->isChecked());
    EXPECT_TRUE(app.ch1_check->isChecked());
    EXPECT_TRUE(app.scaling_buttons.at("AutoScale")->isChecked());
    EXPECT_FALSE(app.scaling_buttons.at("±10°C")->isChecked());
    EXPECT_FALSE(app.scaling_buttons.at("±40°C")->isChecked());

    EXPECT_EQ(app.status_bar->text(), "Disconnected | Data points: 0");
    EXPECT_EQ(app.sampling_label->text(), "Actual sampling rate: 20.0 Hz");
    EXPECT_EQ(app.ch1_noise_lbl->text(), "Channel 1 pk-pk (noise): --- °C");
    EXPECT_EQ(app.ch2_noise_lbl->text(), "Channel 2 pk-pk (noise): --- °C");
    EXPECT_EQ(app.current_temp_label[0]->text(), "--- °C");
    EXPECT_EQ(app.current_temp_label[1]->text(), "--- °C");
    EXPECT_EQ(app.connect_btn->text(), "Connect");
    EXPECT_EQ(app.autotune_btn->text(), "Start Auto-Tune");
    EXPECT_FALSE(app.session->autotune_running());
    EXPECT_FALSE(app.session->is_connected());

    EXPECT_EQ(app.session->store().capacity(), 200u);
    EXPECT_EQ(app.session->store().size(), 0u);
    EXPECT_FALSE(app.session->store().has_time_origin());

    struct Expected {
        const ChannelPlot* plot;
        const char* title;
        QColor colour;
    };
    for (const Expected& e : {Expected{&app.ax0, "Channel 1", QColor(0, 0, 255)},
                              Expected{&app.ax1, "Channel 2", QColor(255, 0, 0)}}) {
        SCOPED_TRACE(e.title);
        const ChannelPlot& plot = *e.plot;
        EXPECT_EQ(title_of(plot), e.title);
        EXPECT_EQ(plot.axes->xAxis->label(), "Time (s)");
        EXPECT_EQ(plot.axes->yAxis->label(), "Temperature (°C)");
        EXPECT_EQ(plot.axes->xAxis->range().lower, 0.0);
        EXPECT_EQ(plot.axes->xAxis->range().upper, 10.0);
        EXPECT_EQ(plot.axes->graphCount(), 1);
        EXPECT_EQ(plot.line->data()->size(), 0);
        EXPECT_EQ(plot.line->pen().color(), e.colour);
        EXPECT_EQ(plot.line->pen().widthF(), 2.0);
        EXPECT_EQ(plot.line->pen().style(), Qt::SolidLine);
        EXPECT_EQ(plot.line->name(), e.title);
        EXPECT_TRUE(plot.axes->legend->visible());
        ASSERT_EQ(plot.axes->legend->itemCount(), 1);
        EXPECT_TRUE(plot.axes->legend->hasItemWithPlottable(plot.line));
    }
}

TEST(MainWindowStart, ChoosingAnotherFrequencyOnlyChangesTheSelection) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;

    // As the user does it: the arrow key moves the list to the next entry.
    QTest::keyClick(app.freq_combo, Qt::Key_Down);
    ASSERT_EQ(app.freq_combo->currentText(), "50");
    EXPECT_EQ(app.selected_frequency.get(), "50");

    EXPECT_EQ(app.current_freq_label->text(), "20 Hz");
    EXPECT_EQ(app.session->target_frequency(), 20);
    EXPECT_EQ(app.session->store().capacity(), 200u);
    EXPECT_TRUE(w.boxes->empty());
}

// What the session reports between refreshes (readings, status, rate, noise
// figures) is held at once and reaches the screen with the next refresh, in
// its paint pass; a tick without a refresh holds it once at most.
TEST(MainWindowTexts, ReportedTextsWaitForTheRefreshButNeverPastTheNextTick) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    app.update_plots_periodically();
    const QString before = app.current_temp_label[0]->text();

    app.current_temp0.set(QStringLiteral("44.0000 °C"));
    app.current_temp0.set(QStringLiteral("45.0000 °C"));
    EXPECT_EQ(app.current_temp0.get(), "45.0000 °C");
    EXPECT_EQ(app.current_temp_label[0]->text(), before);
    // Two ticks, refreshing or not: the newest text is shown.
    app.update_plots_periodically();
    app.update_plots_periodically();
    EXPECT_EQ(app.current_temp_label[0]->text(), "45.0000 °C");

    // A refresh shows what waits, also one that has nothing to draw.
    app.current_temp1.set(QStringLiteral("13.3300 °C"));
    emit app.session->noise_changed(session::NoiseFigures{{0.0, std::nullopt}});
    ASSERT_EQ(app.session->store().size(), 0u);
    app.update_plots();
    EXPECT_EQ(app.current_temp_label[1]->text(), "13.3300 °C");
    EXPECT_EQ(app.ch1_noise_lbl->text(), "Channel 1 pk-pk (noise): 0.000000 °C");
}

TEST(MainWindowClear, ResetsTextsAndStoreAndKeepsTheTimeAxis) {
    struct Case {
        bool connected;
        const char* status;
    };
    for (const Case& c : {Case{false, "Disconnected | Data points: 0"},
                          Case{true, "Connected | Data points: 0"}}) {
        SCOPED_TRACE(c.status);
        TestWindow w;
        VendraDataAcquisition& app = *w.app;
        gui_testing::PseudoTerminal board;
        if (c.connected) {
            app.port_combo->setEditText(board.device());
            app.connect_btn->click();
            ASSERT_TRUE(w.settle_connect());
            ASSERT_TRUE(app.session->is_connected());
        }

        // 20 samples from device time 50 s, 0.1 s apart.
        for (int i = 0; i < 20; ++i) writable_store(*app.session).ingest(50.0 + i / 10.0, {volts_for(25.0 + i), 1.0});
        app.current_temp0.set(QStringLiteral("44.0000 °C"));
        app.current_temp1.set(QStringLiteral("13.3300 °C"));
        app.status_var.set(QStringLiteral("Connected | Data points: 20"));
        app.update_plots();
        ASSERT_NE(app.ch1_noise_lbl->text(), "Channel 1 pk-pk (noise): --- °C");
        const QString rate_text = app.sampling_label->text();
        ASSERT_EQ(rate_text, "Actual sampling rate: 10.00 Hz");

        app.clear_btn->click();
        w.show_waiting_texts();

        EXPECT_EQ(app.status_bar->text(), c.status);
        EXPECT_EQ(app.status_var.get(), c.status);
        EXPECT_EQ(app.current_temp_label[0]->text(), "--- °C");
        EXPECT_EQ(app.current_temp_label[1]->text(), "--- °C");
        EXPECT_EQ(app.ch1_noise_lbl->text(), "Channel 1 pk-pk (noise): --- °C");
        EXPECT_EQ(app.ch2_noise_lbl->text(), "Channel 2 pk-pk (noise): --- °C");
        EXPECT_EQ(app.session->store().size(), 0u);
        EXPECT_EQ(app.session->store().window_size(), 0u);
        EXPECT_EQ(app.session->store().capacity(), 200u);
        EXPECT_EQ(app.sampling_label->text(), rate_text);

        // The next sample continues the same time axis: 52 s on the board is
        // 2 s after the first sample before the clear.
        writable_store(*app.session).ingest(52.0, {1.0, 1.0});
        const auto history = app.session->store().history_snapshot();
        ASSERT_EQ(history.time.size(), 1u);
        EXPECT_DOUBLE_EQ(history.time[0], 2.0);
    }
}

// Runs an event loop in which the window is asked to close as the window
// manager would; returns the loop's exit code (1 when the watchdog fired).
int close_in_event_loop(TestWindow& w) {
    QEventLoop loop;
    QObject::connect(w.root.data(), &QObject::destroyed, &loop, [&loop] { loop.exit(0); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
    watchdog.start(5000);
    QTimer::singleShot(0, w.root.data(), [root = w.root] { root->close(); });
    return loop.exec();
}

TEST(MainWindowClose, ClosingDestroysTheWindowAndEndsTheLoop) {
    TestWindow w;
    w.root->show();

    EXPECT_EQ(close_in_event_loop(w), 0) << "the window was not destroyed within 5 s";
    EXPECT_TRUE(w.root.isNull());
}

// The link's actions that fail before any board is involved: each shows its
// box and leaves the window disconnected, with its texts and the record as
// they were. (Closing while connected, flooding and auto-tuning is an
// end-to-end test: it needs the board.)
TEST(MainWindowLink, FailedActionsShowTheirBoxAndChangeNothing) {
    struct Case {
        const char* what;
        std::function<void(VendraDataAcquisition&)> act;
        ShownBox::Kind kind;
        QString title;
        QString text;
    };
    const Case cases[] = {
        {"Set Frequency while disconnected",
         [](VendraDataAcquisition& app) {
             app.freq_combo->setCurrentIndex(app.freq_combo->findText("100"));
             app.set_freq_btn->click();
         },
         ShownBox::Kind::warning, QStringLiteral("Not Connected"), QStringLiteral("Please connect to Arduino first")},
        {"Connect with a blank port field",
         [](VendraDataAcquisition& app) {
             app.port_combo->setEditText(QStringLiteral("   "));
             app.connect_btn->click();
         },
         ShownBox::Kind::error, QStringLiteral("Error"), QStringLiteral("No port selected.")},
        {"Connect to a port that does not exist",
         [](VendraDataAcquisition& app) {
             app.port_combo->setEditText(QStringLiteral("/dev/nonexistent-halvorn"));
             app.connect_btn->click();
         },
         ShownBox::Kind::error, QStringLiteral("Connection Error"),
         QStringLiteral("/dev/nonexistent-halvorn: ") + QString::fromLocal8Bit(std::strerror(ENOENT))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestWindow w;
        VendraDataAcquisition& app = *w.app;
        writable_store(*app.session).ingest(0.0, {1.0, 1.0});  // a record that must survive

        c.act(app);
        ASSERT_TRUE(w.settle_connect());

        ASSERT_EQ(w.boxes->size(), 1u);
        EXPECT_EQ(w.boxes->at(0).kind, c.kind);
        EXPECT_EQ(w.boxes->at(0).title, c.title);
        EXPECT_EQ(w.boxes->at(0).text, c.text);
        EXPECT_FALSE(app.session->is_connected());
        EXPECT_EQ(app.connect_btn->text(), "Connect");
        EXPECT_EQ(app.status_bar->text(), "Disconnected | Data points: 0");
        EXPECT_EQ(app.current_freq_label->text(), "20 Hz");
        EXPECT_EQ(app.session->target_frequency(), 20);
        EXPECT_EQ(app.session->store().capacity(), 200u);
        EXPECT_EQ(app.session->store().size(), 1u);
    }
}

// A silent or lost board is in the title, where it is seen from across the
// room, and the rate label gives no rate while no line arrives; the link's
// label turns green only with the first data line.
TEST(MainWindowLink, TitleAndRateLabelSayWhenTheBoardIsSilentOrLost) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    gui_testing::PseudoTerminal board;
    const auto shown = [&](const char* title, const char* link, const char* rate) {
        w.show_waiting_texts();
        return w.root->windowTitle() == QString::fromUtf8(title) && app.link_label->text() == QString::fromUtf8(link) &&
               app.sampling_label->text() == QString::fromUtf8(rate);
    };
    const auto state = [&] {
        return (w.root->windowTitle() + " | " + app.link_label->text() + " | " + app.sampling_label->text()).toStdString();
    };
    app.port_combo->setEditText(board.device());
    app.connect_btn->click();
    ASSERT_TRUE(w.settle_connect());
    ASSERT_TRUE(app.session->is_connected());
    app.session->publish();
    EXPECT_TRUE(shown("Halvorn Data Logger", "● Waiting", "Actual sampling rate: —")) << state();

    ASSERT_TRUE(QTest::qWaitFor([&] { return app.link_label->text() == "● Silent"; }, 5000)) << state();
    EXPECT_TRUE(shown("Halvorn Data Logger — board silent", "● Silent", "Actual sampling rate: —")) << state();
    EXPECT_TRUE(app.link_label->toolTip().contains("powered")) << app.link_label->toolTip().toStdString();

    std::string lines;
    for (int i = 0; i < 40; ++i) lines += std::to_string(i * 0.05) + " 1.8101 1.8093\n";
    ASSERT_TRUE(board.send(lines));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("Halvorn Data Logger", "● Receiving", "Actual sampling rate: 20.00 Hz"); },
                                5000))
        << state();

    board.unplug();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.link_label->text() == "● Lost"; }, 5000)) << state();
    EXPECT_TRUE(shown("Halvorn Data Logger — board lost", "● Lost", "Actual sampling rate: —")) << state();

    // Disconnected, the title is plain again and no rate is claimed.
    app.connect_btn->click();
    w.show_waiting_texts();
    EXPECT_EQ(w.root->windowTitle(), "Halvorn Data Logger");
    EXPECT_EQ(app.sampling_label->text(), "Actual sampling rate: —");
    EXPECT_TRUE(app.link_label->isHidden());
}

// Holds every open of one port, as a device that never answers does (a
// wedged USB adapter, a Bluetooth port waiting for its peer), until
// released; released at the latest when it goes.
class HeldOpens {
public:
    explicit HeldOpens(QString port) : state_(std::make_shared<State>()) {
        link::set_open_hook_for_tests([state = state_, port = std::move(port)](const QString& opened) {
            if (opened != port) return;
            std::unique_lock lock(state->mutex);
            ++state->entered;
            state->cv.wait(lock, [&] { return state->released; });
        });
    }
    ~HeldOpens() {
        release();
        link::set_open_hook_for_tests({});
    }
    int entered() const {
        std::lock_guard lock(state_->mutex);
        return state_->entered;
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->cv.notify_all();
    }

private:
    struct State {
        mutable std::mutex mutex;  // guards entered and released
        std::condition_variable cv;
        int entered = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

// The longest interval (ms) between two runs of a 5 ms timer on the GUI
// thread while it lives: how long the window was held.
class GuiGapProbe {
public:
    GuiGapProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (since_.isValid()) longest_ = std::max(longest_, since_.restart());
            else since_.start();
            ++ticks_;
        });
        timer_.start(5);
    }
    qint64 longest_ms() const { return longest_; }
    int ticks() const { return ticks_; }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 longest_ = 0;
    int ticks_ = 0;
};

// A port whose open hangs holds neither the window nor its way out: the
// click returns, the button says it is connecting and takes no second
// click, the event loop runs on; a Disconnect and then closing the window
// while the open still hangs return at once, show nothing, and the reader
// threads left inside the open end once it returns and are joined.
TEST(MainWindowLink, AnOpenThatHangsHoldsNeitherTheWindowNorItsClose) {
    auto w = std::make_unique<TestWindow>();
    VendraDataAcquisition& app = *w->app;
    gui_testing::PseudoTerminal board;
    HeldOpens held(board.device());
    app.port_combo->setEditText(board.device());

    GuiGapProbe probe;
    QElapsedTimer call;
    call.start();
    app.connect_btn->click();
    const qint64 click_ms = call.elapsed();
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.entered() == 1; }, 5000)) << "the open never started";
    EXPECT_EQ(app.connect_btn->text(), QString::fromUtf8("Connecting…"));
    EXPECT_FALSE(app.connect_btn->isEnabled());
    EXPECT_TRUE(app.session->is_connecting());
    EXPECT_FALSE(app.session->is_connected());
    // The event loop goes on while the open hangs.
    const int ticks = probe.ticks();
    EXPECT_TRUE(QTest::qWaitFor([&] { return probe.ticks() >= ticks + 40; }, 5000)) << probe.ticks() - ticks;
    app.connect_btn->click();  // disabled: no second connect
    QTest::qWait(50);
    EXPECT_EQ(held.entered(), 1);

    call.restart();
    app.disconnect();
    const qint64 disconnect_ms = call.elapsed();
    EXPECT_FALSE(app.session->is_connecting());
    EXPECT_FALSE(app.session->is_connected());
    EXPECT_TRUE(app.connect_btn->isEnabled());
    EXPECT_EQ(app.connect_btn->text(), "Connect");
    EXPECT_EQ(app.status_var.get(), "Disconnected");

    // Again, and this time the window is closed during the open.
    app.connect_btn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.entered() == 2; }, 5000)) << "the second open never started";
    EXPECT_TRUE(w->boxes->empty()) << w->last_box().toStdString();
    QPointer<QMainWindow> root = w->root;
    call.restart();
    root->close();
    const qint64 close_ms = call.elapsed();
    EXPECT_TRUE(QTest::qWaitFor([&] { return root.isNull(); }, 5000)) << "the window was not destroyed";
    const qint64 longest_gap_ms = probe.longest_ms();
    w.reset();

    RecordProperty("click_ms", int(click_ms));
    RecordProperty("disconnect_ms", int(disconnect_ms));
    RecordProperty("close_ms", int(close_ms));
    RecordProperty("longest_gui_gap_ms", int(longest_gap_ms));
    std::printf("hanging open: click %lld ms, disconnect %lld ms, close %lld ms, longest GUI gap %lld ms\n",
                static_cast<long long>(click_ms), static_cast<long long>(disconnect_ms),
                static_cast<long long>(close_ms), static_cast<long long>(longest_gap_ms));
    // Generous bounds: the fault they catch held the window for the open's
    // whole 10 s timeout.
    EXPECT_LT(click_ms, 1000);
    EXPECT_LT(disconnect_ms, 1000);
    EXPECT_LT(close_ms, 1000);

    // Both readers are still inside their opens, owned; released, they close
    // what they opened and end, and are joined.
    EXPECT_GE(link::join_lingering_readers(std::chrono::milliseconds(0)), 2u);
    held.release();
    EXPECT_EQ(link::join_lingering_readers(std::chrono::seconds(10)), 0u);
    // The port is free again: a new connect opens it.
    TestWindow again;
    again.app->port_combo->setEditText(board.device());
    again.app->connect_btn->click();
    ASSERT_TRUE(again.settle_connect());
    EXPECT_TRUE(again.app->session->is_connected()) << again.last_box().toStdString();
}

// The bench is kept between runs: a window closed with its choices gives
// them to the next one that restores the bench; a fresh window (the tests',
// --fresh) keeps the defaults; kept values the window does not offer are
// passed over.
TEST(MainWindowBench, TheNextRunRestoresTheBenchAndAFreshOneStartsWithTheDefaults) {
    {
        // A first start: nothing kept, the board's start-up texts stand. The
        // window comes first: it gives the process its own settings folder,
        // which Qt reads once, at the first use of any settings.
        TestWindow first;
        QSettings().remove(QStringLiteral("bench"));
        first.app->restore_bench();
        EXPECT_EQ(first.app->current_freq_label->text(), QStringLiteral("20 Hz"));
        EXPECT_EQ(first.app->sampling_label->text(), QStringLiteral("Actual sampling rate: 20.0 Hz"));
    }
    {
        TestWindow w;
        VendraDataAcquisition& app = *w.app;
        app.port_combo->setEditText(QStringLiteral("/dev/ttyKEPT0"));
        ASSERT_TRUE(w.choose_frequency(QStringLiteral("100")));
        app.set_cutoff(2.5);
        app.filter_check->setChecked(false);
        app.scaling_buttons.at(QStringLiteral("±40°C"))->setChecked(true);
        app.record_view->set_live_span_choice(QStringLiteral("10 min"));
        w.root->resize(900, 640);
        app.on_closing();
    }
    {
        TestWindow fresh;
        EXPECT_NE(fresh.app->port_combo->currentText(), "/dev/ttyKEPT0");
        EXPECT_EQ(fresh.app->freq_combo->currentText(), "20");
        EXPECT_EQ(fresh.app->session->cutoff(), 1.0);
        EXPECT_TRUE(fresh.app->filter_check->isChecked());
        EXPECT_TRUE(fresh.app->scaling_buttons.at(QStringLiteral("AutoScale"))->isChecked());
        EXPECT_EQ(fresh.app->record_view->live_span(), 0.0);
    }
    {
        TestWindow w;
        VendraDataAcquisition& app = *w.app;
        app.restore_bench();
        EXPECT_EQ(app.port_combo->currentText(), "/dev/ttyKEPT0");
        EXPECT_EQ(app.freq_combo->currentText(), "100");
        EXPECT_EQ(app.selected_frequency.get(), "100");
        // Restoring sends nothing: until the board answers, its frequency
        // and rate are not known.
        EXPECT_EQ(app.current_freq_label->text(), QStringLiteral("—"));
        EXPECT_EQ(app.sampling_label->text(), QStringLiteral("Actual sampling rate: —"));
        EXPECT_EQ(app.session->cutoff(), 2.5);
        EXPECT_EQ(app.cutoff_slider->value(), 250);
        EXPECT_FALSE(app.filter_check->isChecked());
        EXPECT_FALSE(app.session->filtering());
        EXPECT_EQ(app.scaling_var.get(), "±40°C");
        EXPECT_EQ(app.ax0.axes->yAxis->range().upper, 40.0);
        // (A smaller screen gets what fits of it.)
        const QRect available = w.root->screen()->availableGeometry();
        EXPECT_EQ(w.root->size(), QSize(900, 640).boundedTo(available.size().expandedTo(w.root->minimumSize())));
        EXPECT_EQ(app.record_view->live_span(), 600.0);
    }
    {
        QSettings settings;
        settings.setValue(QStringLiteral("bench/frequency"), QStringLiteral("7"));
        settings.setValue(QStringLiteral("bench/cutoff_hz"), QStringLiteral("fast"));
        settings.setValue(QStringLiteral("bench/scaling"), QStringLiteral("±1000°C"));
        settings.sync();
        TestWindow w;
        w.app->restore_bench();
        EXPECT_EQ(w.app->freq_combo->currentText(), "20");
        EXPECT_EQ(w.app->session->cutoff(), 1.0);
        EXPECT_TRUE(w.app->scaling_buttons.at(QStringLiteral("AutoScale"))->isChecked());
    }
}

// Actions that would stop a running acquisition ask first; "no" leaves the
// board recording. Quit while disconnected closes at once, as it always did.
TEST(MainWindowAsks, QuitAndOpenRecordingAskWhileConnectedAndNoKeepsTheAcquisition) {
    struct Case {
        const char* what;
        std::function<void(VendraDataAcquisition&)> act;
        const char* title;
        const char* last_line;
    };
    const Case cases[] = {
        {"Quit", [](VendraDataAcquisition& app) { app.quit(); }, "Quit", "Stop and quit?"},
        {"Open Recording", [](VendraDataAcquisition& app) { app.open_recording(); }, "Open Recording",
         "Stop and open a recording?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestWindow w;
        gui_testing::PseudoTerminal board;
        w.app->port_combo->setEditText(board.device());
        w.app->connect_btn->click();
        ASSERT_TRUE(w.settle_connect());
        ASSERT_TRUE(w.app->session->is_connected());
        for (int i = 0; i < 30; ++i) writable_store(*w.app->session).ingest(i * 0.05, {1.0, 1.0});

        c.act(*w.app);

        ASSERT_EQ(w.boxes->size(), 1u);
        EXPECT_EQ(w.boxes->at(0).kind, ShownBox::Kind::question);
        EXPECT_EQ(w.boxes->at(0).title, c.title);
        const QString& text = w.boxes->at(0).text;
        EXPECT_TRUE(text.contains(board.device()) && text.contains(QStringLiteral("30 samples")) &&
                    text.endsWith(QLatin1String(c.last_line)))
            << text.toStdString();
        QApplication::processEvents();
        ASSERT_FALSE(w.root.isNull());
        EXPECT_TRUE(w.app->session->is_connected());
        EXPECT_EQ(w.app->session->store().size(), 30u);
    }
}

TEST(MainWindowAsks, QuitClosesWithoutAskingWhileDisconnectedAndAfterAYes) {
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected, answered yes" : "disconnected");
        TestWindow w;
        gui_testing::PseudoTerminal board;
        auto boxes = std::make_unique<RecordingBoxes>(w.boxes);
        boxes->answer = true;
        w.app->set_message_boxes(std::move(boxes));
        if (connected) {
            w.app->port_combo->setEditText(board.device());
            w.app->connect_btn->click();
            ASSERT_TRUE(w.settle_connect());
            ASSERT_TRUE(w.app->session->is_connected());
        }
        QPointer<VendraDataAcquisition> app = w.app;

        QEventLoop loop;
        QObject::connect(w.root.data(), &QObject::destroyed, &loop, [&loop] { loop.exit(0); });
        QTimer::singleShot(5000, &loop, [&loop] { loop.exit(1); });
        QTimer::singleShot(0, w.app.data(), [app] { app->quit(); });
        EXPECT_EQ(loop.exec(), 0) << "the window was not closed within 5 s";
        EXPECT_EQ(w.boxes->size(), connected ? 1u : 0u);
    }
}

// Clear Data empties the plots; the status row says where the record went,
// for a while, and the file named holds it.
TEST(MainWindowClear, SaysWhereTheClearedRecordWentForAWhile) {
    TestWindow w;
    gui_testing::PseudoTerminal board;
    w.app->port_combo->setEditText(board.device());
    w.app->connect_btn->click();
    ASSERT_TRUE(w.settle_connect());
    ASSERT_TRUE(w.app->session->is_connected());

    w.app->clear_btn->click();  // nothing recorded yet: nothing to say
    EXPECT_TRUE(w.app->notice_label->isHidden());

    for (int i = 0; i < 25; ++i) writable_store(*w.app->session).ingest(i * 0.05, {1.0, 1.0});
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.app->session->recording_status().file.has_value(); }, 5000));
    const std::filesystem::path file = *w.app->session->recording_status().file;

    w.app->notice_duration_ms = 300;
    w.app->clear_btn->click();

    EXPECT_EQ(w.app->status_bar->text(), "Connected | Data points: 0");
    EXPECT_FALSE(w.app->notice_label->isHidden());
    EXPECT_EQ(w.app->notice_label->text(), QStringLiteral("Record saved as %1").arg(QString::fromStdString(file.string())));
    EXPECT_EQ(recording::read_recording(file).samples.time.size(), 25u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.app->notice_label->isHidden(); }, 5000)) << "the notice stayed";
}

// Help's shortcut list is read off the window itself: it names the menus'
// keys and the view's own, and no two commands share a key (a clash would
// leave one of them unreachable).
// The two-point helper never changes what it computed: a reversed sensor's
// negative gain is taken as it is, a line the fields cannot hold is refused
// with a note, and a gain of 0 is refused on OK; the dialog says a change
// applies from now on.
TEST(ChannelsDialogTwoPoint, ComputedValuesAreAppliedAsComputedOrRefusedWithANote) {
    TestWindow window;
    const struct {
        const char* name;
        double r1, k1, r2, k2;
        std::optional<std::pair<double, double>> applied;  // gain, offset
    } rows[] = {
        {"a reversed sensor", 10.0, 0.0, 20.0, -10.0, std::pair{-1.0, 10.0}},
        {"a gain finer than the field's decimals", 0.0, 0.0, 3.0, 1.0, std::pair{1.0 / 3.0, 0.0}},
        {"an ordinary sensor", 0.8, 0.0, 99.1, 100.0, std::pair{100.0 / 98.3, -0.8 * 100.0 / 98.3}},
        {"a gain beyond the field", 0.0, 0.0, 0.001, 100.0, std::nullopt},
        {"equal known temperatures", 10.0, 5.0, 20.0, 5.0, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ChannelsDialog dialog(*window.app->session);
        const ChannelsDialog::Fields& f = dialog.fields(1);
        f.reading[0]->setValue(row.r1);
        f.known[0]->setValue(row.k1);
        f.reading[1]->setValue(row.r2);
        f.known[1]->setValue(row.k2);
        EXPECT_EQ(dialog.compute_two_point(1), row.applied.has_value());
        const session::ChannelSetup applied = dialog.setups()[1];
        if (row.applied) {
            EXPECT_DOUBLE_EQ(applied.gain, row.applied->first);
            EXPECT_NEAR(applied.offset, row.applied->second, 1e-12);
        } else {
            EXPECT_EQ(applied.gain, 1.0) << "a refused line leaves the fields alone";
            EXPECT_EQ(applied.offset, 0.0);
            EXPECT_FALSE(f.helper_note->text().isEmpty());
        }
    }

    ChannelsDialog dialog(*window.app->session);
    EXPECT_EQ(dialog.from_now_on_note()->text(), ChannelsDialog::kAppliesFromNowOn);
    EXPECT_TRUE(dialog.from_now_on_note()->text().contains(QStringLiteral("apply to samples from now on")));
    // A gain the user edits after a computation is taken as typed.
    const ChannelsDialog::Fields& f = dialog.fields(0);
    f.reading[1]->setValue(3.0);
    f.known[1]->setValue(1.0);
    ASSERT_TRUE(dialog.compute_two_point(0));
    f.gain->setValue(0.5);
    EXPECT_EQ(dialog.setups()[0].gain, 0.5);
    // A gain of 0 is refused on OK, with a note; the dialog stays open.
    f.gain->setValue(0.0);
    dialog.show();
    auto* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), 0);
    EXPECT_TRUE(f.helper_note->text().contains(QStringLiteral("gain of 0")));
    f.gain->setValue(-2.0);
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), int(QDialog::Accepted));
    EXPECT_EQ(dialog.setups()[0].gain, -2.0);
}

TEST(MainWindowHelp, TheShortcutListNamesEveryKeyAndNoKeyServesTwoCommands) {
    TestWindow w;
    const auto shortcuts = app::keyboard_shortcuts(w.root);
    const auto listed = [&](const QString& keys, const QString& what) {
        return std::any_of(shortcuts.begin(), shortcuts.end(),
                           [&](const auto& s) { return s.first == keys && s.second == what; });
    };
    EXPECT_TRUE(listed(QKeySequence(QKeySequence::Save).toString(QKeySequence::NativeText), QStringLiteral("File \u203a Save")));
    EXPECT_TRUE(listed(QStringLiteral("Ctrl+Shift+S"), QStringLiteral("File \u203a Save As")));
    EXPECT_TRUE(listed(QStringLiteral("Space"), QStringLiteral("Pause the view, or go Live again")));
    QStringList keys;
    for (const auto& [key, what] : shortcuts) keys << key;
    for (const QAction* action : w.root->findChildren<QAction*>()) {
        if (!action->shortcut().isEmpty()) {
            EXPECT_TRUE(keys.contains(action->shortcut().toString(QKeySequence::NativeText))) << action->text().toStdString();
        }
    }
    QStringList seen;
    for (const QString& key : keys) {
        EXPECT_FALSE(seen.contains(key)) << key.toStdString() << " serves two commands";
        seen << key;
    }
    EXPECT_TRUE(app::keyboard_shortcuts_html(w.root).contains(QStringLiteral("Browsing the Record")));
}

// Runs the test body with the working directory set to a fresh temporary
// directory, and restores the old one afterwards.
class SaveDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        old_dir_ = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir_.path()));
    }
    void TearDown() override { QDir::setCurrent(old_dir_); }

    QStringList files() const { return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir dir_;
    QString old_dir_;
    TestWindow w;
};

TEST_F(SaveDataTest, EmptyStoreWarnsAndWritesNothing) {
    w.app->save_btn->click();

    ASSERT_EQ(w.boxes->size(), 1u);
    EXPECT_EQ(w.boxes->at(0).kind, ShownBox::Kind::warning);
    EXPECT_EQ(w.boxes->at(0).title, "No Data");
    EXPECT_EQ(w.boxes->at(0).text, "No data to save!");
    EXPECT_TRUE(files().isEmpty()) << files().join(", ").toStdString();
}

TEST_F(SaveDataTest, SavesATimeStampedWorkbookInTheWorkingDirectory) {
    for (int i = 0; i < 12; ++i) writable_store(*w.app->session).ingest(i * 0.05, {volts_for(25.0 + (i % 3) * 0.1), 1.0});
    ASSERT_TRUE(w.app->filter_check->isChecked());

    w.app->save_btn->click();
    // The save runs in the background; its box comes when it is done.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.boxes->empty(); }, 20'000));

    ASSERT_EQ(w.boxes->size(), 1u);
    EXPECT_EQ(w.boxes->at(0).kind, ShownBox::Kind::information);
    EXPECT_EQ(w.boxes->at(0).title, "Saved");
    const QRegularExpression expected(
        QStringLiteral(R"(^Saved to (Vendra_Data_filtered_\d{8}_\d{6}\.xlsx)$)"));
    const auto match = expected.match(w.boxes->at(0).text);
    ASSERT_TRUE(match.hasMatch()) << w.boxes->at(0).text.toStdString();

    const QFileInfo file(QDir(dir_.path()).filePath(match.captured(1)));
    EXPECT_TRUE(file.exists());
    EXPECT_GT(file.size(), 0);
    // Where it went, in full: beside the box's text and in the status row.
    const QString full_path = QDir::toNativeSeparators(file.absoluteFilePath());
    EXPECT_EQ(w.boxes->at(0).path, full_path);
    EXPECT_EQ(w.app->notice_label->text(), QStringLiteral("Saved to %1").arg(full_path));
    // Only the workbook: no temporary file left behind.
    EXPECT_EQ(files(), QStringList{match.captured(1)});
    EXPECT_EQ(w.app->session->store().size(), 12u);
}

TEST_F(SaveDataTest, AFailedWriteShowsTheErrorAndKeepsTheRecord) {
    for (int i = 0; i < 12; ++i) writable_store(*w.app->session).ingest(i * 0.05, {volts_for(25.0 + i * 0.01), 1.0});
    const auto before = w.app->session->store().history_snapshot();

    // A working directory that no longer exists cannot take the file (a
    // read-only one would not do: the tests may run as root).
    const QString gone = QDir(dir_.path()).filePath(QStringLiteral("gone"));
    ASSERT_TRUE(QDir().mkdir(gone));
    ASSERT_TRUE(QDir::setCurrent(gone));
    ASSERT_TRUE(QDir().rmdir(gone));

    w.app->save_btn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.boxes->empty(); }, 20'000));

    ASSERT_EQ(w.boxes->size(), 1u);
    EXPECT_EQ(w.boxes->at(0).kind, ShownBox::Kind::error);
    EXPECT_EQ(w.boxes->at(0).title, "Error");
    EXPECT_TRUE(w.boxes->at(0).text.startsWith("Failed to save:\n")) << w.boxes->at(0).text.toStdString();
    EXPECT_GT(w.boxes->at(0).text.size(), QString("Failed to save:\n").size());

    const auto after = w.app->session->store().history_snapshot();
    EXPECT_EQ(after.time, before.time);
    EXPECT_EQ(after.raw[0], before.raw[0]);
    EXPECT_EQ(after.raw[1], before.raw[1]);
    EXPECT_EQ(w.app->session->cutoff(), 1.0);
    EXPECT_TRUE(files().isEmpty());
}

// A long save runs beside the acquisition: the window keeps taking samples,
// the save button waits, Cancel leaves no file, and closing the window while
// it runs asks first.
TEST_F(SaveDataTest, ABackgroundSaveLetsTheRecordGrowAndCanBeCancelled) {
    auto& store = writable_store(*w.app->session);
    for (int i = 0; i < 1'000'000; ++i) store.ingest(i * 0.001, {volts_for(25.0 + (i % 7) * 0.01), 1.0});
    w.root->show();
    QApplication::processEvents();
    const int plot_height = w.app->ax0.axes->height();

    w.app->save_btn->click();
    ASSERT_TRUE(w.app->session->save_running());
    EXPECT_FALSE(w.app->save_btn->isEnabled());
    EXPECT_TRUE(w.app->status_bar->text().startsWith(QStringLiteral("Saving 1000000 samples to Vendra_Data_filtered_")))
        << w.app->status_bar->text().toStdString();
    // The GUI thread is free: samples go on arriving and the tick goes on.
    for (int i = 0; i < 100; ++i) store.ingest(1000.0 + i * 0.001, {1.0, 1.0});
    QTest::qWait(150);
    EXPECT_EQ(store.size(), 1'000'100u);
    EXPECT_TRUE(w.app->save_progress->isVisibleTo(w.root));
    // The progress and its Cancel button take no height from the plots.
    EXPECT_EQ(w.app->ax0.axes->height(), plot_height);

    // Closing asks; "no" keeps the window and the save.
    w.boxes->clear();
    EXPECT_FALSE(w.app->may_close());
    ASSERT_EQ(w.boxes->size(), 1u);
    EXPECT_EQ(w.boxes->at(0).kind, ShownBox::Kind::question);
    EXPECT_TRUE(w.app->session->save_running());

    w.app->save_cancel_btn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app->session->save_running(); }, 5'000));
    EXPECT_EQ(w.app->status_bar->text(), QStringLiteral("Save cancelled"));
    EXPECT_EQ(w.boxes->size(), 1u) << "a cancelled save shows no box";
    // A passing word: the record's count comes back by itself.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return w.app->status_bar->text().startsWith(QStringLiteral("Disconnected | Data points: ")); }, 10'000))
        << w.app->status_bar->text().toStdString();
    EXPECT_TRUE(w.app->save_btn->isEnabled());
    EXPECT_TRUE(files().isEmpty()) << files().join(", ").toStdString();
}

// Save As writes CSV too: the same five columns, every double exactly.
TEST_F(SaveDataTest, SaveAsCsvWritesEveryValueExactly) {
    for (int i = 0; i < 30; ++i) writable_store(*w.app->session).ingest(i * 0.05, {volts_for(25.0 + i * 0.013), 0.1 * i});
    w.app->filter_check->setChecked(false);
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("record.csv"));
    ASSERT_TRUE(w.app->start_save(path, session::SaveFormat::csv));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.boxes->empty(); }, 20'000));
    EXPECT_EQ(w.boxes->at(0).text, QStringLiteral("Saved to record.csv"));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 31);
    EXPECT_EQ(lines[0], QStringLiteral("Time (s),Channel1_Raw (C),Channel2_Raw (C),Channel1_Filtered (C),Channel2_Filtered (C)"));
    const auto history = w.app->session->store().history_snapshot();
    for (int i = 0; i < 30; ++i) {
        const QStringList fields = lines[i + 1].split(QLatin1Char(','));
        ASSERT_EQ(fields.size(), 5);
        EXPECT_EQ(std::stod(fields[0].toStdString()), history.time[std::size_t(i)]);
        EXPECT_EQ(std::stod(fields[1].toStdString()), history.raw[0][std::size_t(i)]);
        EXPECT_EQ(std::stod(fields[4].toStdString()), history.raw[1][std::size_t(i)]);
    }
}

}  // namespace
}  // namespace halvorn::app
