#include "app/vendra_data_acquisition.h"

#include "app/alarm_banner.h"
#include "app/alarm_view.h"
#include "app/notebook_view.h"
#include "app/channels_dialog.h"
#if HALVORN_REMOTE_VIEWS
#include "app/remote_view.h"
#endif
#include "app/bench_settings.h"
#include "app/help_pages.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QLoggingCategory>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <variant>

#include "app/desktop_autostart.h"
#include "app/record_painter.h"
#include "app/record_view.h"
#include "app/recordings_dialog.h"
#include "app/steady_label.h"
#include "halvorn_version.h"
#include "link/serial_connection.h"
#include "recording/sqlite.h"
#include "session/status_texts.h"
#include "session/qt_paths.h"

Q_LOGGING_CATEGORY(lcWindow, "halvorn.window")

namespace halvorn::app {

namespace {

constexpr int kTickMs = 50;
const QString kWindowTitle = QStringLiteral("Halvorn Data Logger");

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString temperature_text(double celsius) {
    return QStringLiteral("%1 °C").arg(celsius, 0, 'f', 4);
}

QString noise_text(const char* prefix, std::optional<double> figure) {
    if (!figure) return QStringLiteral("%1--- °C").arg(QLatin1String(prefix));
    return QStringLiteral("%1%2 °C").arg(QLatin1String(prefix)).arg(*figure, 0, 'f', 6);
}

}  // namespace

// Shrinks and moves `window` (frame included) into its screen's available
// area: a size kept on a larger screen, or one that grew, must not leave the
// status bar below the bottom of this one.
void fit_on_screen(QWidget* window) {
    const QScreen* screen = window->screen();
    if (screen == nullptr || window->isMaximized() || window->isFullScreen()) return;
    const QRect available = screen->availableGeometry();
    const QSize decorations = window->frameGeometry().size() - window->geometry().size();
    const QSize most = (available.size() - decorations).expandedTo(window->minimumSize());
    if (window->width() > most.width() || window->height() > most.height()) window->resize(window->size().boundedTo(most));
    QRect frame = window->frameGeometry();
    if (frame.right() > available.right()) frame.moveRight(available.right());
    if (frame.bottom() > available.bottom()) frame.moveBottom(available.bottom());
    if (frame.left() < available.left()) frame.moveLeft(available.left());
    if (frame.top() < available.top()) frame.moveTop(available.top());
    if (frame.topLeft() != window->frameGeometry().topLeft()) window->move(frame.topLeft());
}

namespace {

// Runs the close path when the window manager asks the window to close.
class CloseFilter : public QObject {
public:
    CloseFilter(VendraDataAcquisition* app, QObject* parent) : QObject(parent), app_(app) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && !closing_) {
            if (!app_->may_close()) {
                event->ignore();
                return true;
            }
            closing_ = true;
            app_->on_closing();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    VendraDataAcquisition* app_;
    bool closing_ = false;
};

}  // namespace

VendraDataAcquisition::VendraDataAcquisition(QMainWindow* root_window)
    : QObject(root_window),
      root(root_window),
      session(new session::RecordingSession(this)),
      boxes_(std::make_unique<QtMessageBoxes>(root_window)) {
    root->setWindowTitle(kWindowTitle);
    // Fits a 1366×768 laptop screen with its task bar (the first layout
    // asked for 1200×1000, taller than such a screen).
    root->resize(1200, 720);

    scaling_options = {{QStringLiteral("AutoScale"), std::nullopt},
                       {QStringLiteral("±10°C"), 10.0},
                       {QStringLiteral("±40°C"), 40.0}};

    create_widgets();
    root->installEventFilter(new CloseFilter(this, this));
    // Enter in the Port field connects, as the button next to it would.
    QObject::connect(port_combo->lineEdit(), &QLineEdit::returnPressed, this, [this] {
        if (!session->is_connected() && !session->is_connecting()) connect();
    });

    alarm_view = new AlarmView(session->alarms(), alarm_banner, {ax0, ax1}, record_view->overview(), webhook_label,
                               this);
    alarm_view->apply(load_alarm_choices());
    QObject::connect(alarm_view, &AlarmView::active_changed, this, [this](bool active) {
        alarm_active_ = active;
        show_link_health(last_health_);
    });
#if HALVORN_REMOTE_VIEWS
    // The remote views the user left switched on are on again.
    remote_view = new RemoteView(*session, mqtt_label, this);
    if (const QString problems = remote_view->apply(load_remote_choices()); !problems.isEmpty()) {
        qCWarning(lcWindow).noquote() << problems;
        QTimer::singleShot(0, this, [this, problems] { boxes_->warning(QStringLiteral("Remote View"), problems); });
    }
#endif
    notebook_view = new NotebookView(
        *session, *record_view, [this]() -> MessageBoxes& { return *boxes_; }, root, this);
    bind_session();
    create_menus();
    add_tooltips();

    notice_timer_ = new QTimer(this);
    notice_timer_->setSingleShot(true);
    QObject::connect(notice_timer_, &QTimer::timeout, notice_label, &QWidget::hide);

    tick_timer_ = new QTimer(this);
    tick_timer_->setSingleShot(true);
    // A coarse timer may fire a little early, and two early ticks fall short
    // of the refresh spacing, so the refresh would wait for a third.
    tick_timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(tick_timer_, &QTimer::timeout, this, [this] { update_plots_periodically(); });
#ifdef Q_OS_WIN
    // On Windows Qt's precise timers are multimedia timers (timeSetEvent),
    // and the tick arms a new one 20 times a second. wine's timer service
    // ends its thread whenever its last timer is gone and starts a new one
    // with the next: a thread started and ended for every tick, a fifth of
    // the program's CPU at 850 samples/s. A periodic timer that lives as long
    // as the window keeps the service's thread. It does nothing and wakes
    // once a minute (the service's longest period is 65 s).
    auto* timer_service_keeper = new QTimer(this);
    timer_service_keeper->setTimerType(Qt::PreciseTimer);
    timer_service_keeper->start(60'000);
#endif

    update_ports();
    update_plots_periodically();
    // Once the window is up: a recording a crash left unfinished is offered.
    QTimer::singleShot(0, this, [this] { offer_recovery(); });
}

VendraDataAcquisition::~VendraDataAcquisition() {
    end_remote_view();
    session->shutdown();
}

void VendraDataAcquisition::end_remote_view() {
#if HALVORN_REMOTE_VIEWS
    // Before the session: the page and MQTT read its record from their
    // threads, and so does the statistics panel's worker.
    delete remote_view;
    remote_view = nullptr;
#endif
    delete notebook_view;
    notebook_view = nullptr;
}

void VendraDataAcquisition::bind_session() {
    using S = session::RecordingSession;
    // The session says when the board is ready for its frequency, and what
    // the auto-tune chose; the window takes both like a user's own action.
    QObject::connect(session, &S::frequency_due, this, [this] { set_frequency(); });
    QObject::connect(session, &S::cutoff_tuned, this, [this](double cutoff) { set_cutoff(cutoff); });
    QObject::connect(session, &S::channel_setups_changed, this, [this] { show_channel_names(); });
    // Everything else it reports is shown as it is told.
    QObject::connect(session, &S::status_text_changed, this, [this](const QString& text) { status_var.set(text); });
    QObject::connect(session, &S::connection_changed, this, [this](bool connected) {
        connect_btn->setText(connected ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));
        // A new record, or none coming in: the last rate no longer holds
        // until a refresh estimates one again.
        shown_rate_.reset();
        rate_shown_once_ = true;
        rate_is_live_ = connected;
        show_rate();
        // The session started a new, empty record; the plots follow it.
        if (connected) clear_plots();
    });
    // The port opens on the reader thread; meanwhile the window goes on, and
    // the button says what is happening rather than offering a second connect.
    QObject::connect(session, &S::connecting_changed, this, [this](bool connecting) {
        connect_btn->setEnabled(!connecting);
        if (connecting) {
            connect_btn->setText(QStringLiteral("Connecting…"));
        } else {
            connect_btn->setText(session->is_connected() ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));
        }
    });
    QObject::connect(session, &S::connect_failed, this, [this](const QString& port, const QString& failure) {
        // A resume waits for its board quietly: after a power cut the
        // computer is often up before the board's port is.
        if (!resume_port_.isEmpty() && port == resume_port_) {
            resume_retry_->start();
            return;
        }
        // The box names the port: the text alone ("No such file or
        // directory") does not say which one was tried.
        boxes_->error(QStringLiteral("Connection Error"), QStringLiteral("%1: %2").arg(port, failure));
    });
    QObject::connect(session, &S::frequency_failed, this, [this](const QString& failure) {
        boxes_->error(QStringLiteral("Error"), QStringLiteral("Failed to set frequency: %1").arg(failure));
    });
    QObject::connect(session, &S::link_state_changed, this,
                     [this](const session::LinkHealth& health) { show_link_health(health); });
    QObject::connect(session, &S::readings_changed, this, [this](const session::Readings& readings) {
        for (std::size_t c = 0; c < processing::kChannels; ++c) {
            current_temps[c]->set(readings ? temperature_text((*readings)[c]) : QStringLiteral("--- °C"));
        }
    });
    QObject::connect(session, &S::board_frequency_changed, this,
                     [this](int hz) { current_freq_label->setText(QStringLiteral("%1 Hz").arg(hz)); });
    QObject::connect(session, &S::recording_status_changed, this,
                     [this](const session::RecordingStatus& status) { show_recording_status(status); });
    QObject::connect(session, &S::disk_recording_failed, this, [this](const QString& reason) {
        boxes_->warning(QStringLiteral("Not Recording to Disk"), session::disk_failure_warning(reason));
    });
    QObject::connect(session, &S::ignored_lines_changed, this,
                     [this](const session::IgnoredLines& ignored) { show_ignored_lines(ignored); });
    QObject::connect(session, &S::noise_changed, this,
                     [this](const session::NoiseFigures& noise) { show_noise(noise); });
    QObject::connect(session, &S::sampling_rate_changed, this, [this](double rate) {
        if (!rate_is_live_) return;
        shown_rate_ = rate;
        show_rate();
    });
    QObject::connect(session, &S::autotune_changed, this, [this](bool running) {
        autotune_btn->setText(running ? QStringLiteral("Stop Auto-Tune") : QStringLiteral("Start Auto-Tune"));
    });
    QObject::connect(session, &S::save_running_changed, this, [this](bool running) {
        save_btn->setEnabled(!running);
        save_progress->setVisible(running);
        save_cancel_btn->setVisible(running);
    });
    QObject::connect(session, &S::save_progress_changed, this,
                     [this](double fraction) { save_progress->setValue(int(fraction * 1000)); });
    QObject::connect(session, &S::save_finished, this,
                     [this](const session::SaveOutcome& outcome) { on_save_finished(outcome); });
    QObject::connect(session, &S::notice, this, [this](const QString& text) { show_notice(text); });
}

void VendraDataAcquisition::show_notice(const QString& text) {
    notice_label->setText(text);
    notice_label->setToolTip(text);
    notice_label->show();
    notice_timer_->start(notice_duration_ms);
}

// ---------------------------------------------------------------- window

void VendraDataAcquisition::on_closing() {
    keep_bench();
    // Stops the auto-tune worker (joined within one candidate's filtering),
    // then the reader (at most 1 s) and the port. The page closes and MQTT
    // says "offline" first.
    end_remote_view();
    session->shutdown(close_reason_);
    root->deleteLater();
}

void VendraDataAcquisition::restore_bench() {
    const Bench bench = load_bench();
    if (!bench.port.isEmpty()) port_combo->setEditText(bench.port);
    if (const int index = freq_combo->findText(bench.frequency); !bench.frequency.isEmpty() && index >= 0) {
        freq_combo->setCurrentIndex(index);
    }
    if (!bench.frequency.isEmpty()) {
        // The board may sample at the kept frequency or at its own start-up
        // one: nothing is known until it answers. (A first start, with
        // nothing kept, shows the board's start-up frequency and rate.)
        current_freq_label->setText(QStringLiteral("—"));
        rate_shown_once_ = true;
        show_rate();
        show_pending_texts();
    }
    if (bench.cutoff_hz && std::isfinite(*bench.cutoff_hz)) set_cutoff(std::clamp(*bench.cutoff_hz, 0.05, 5.0));
    if (bench.filtering) filter_check->setChecked(*bench.filtering);
    if (const auto found = scaling_buttons.find(bench.scaling); found != scaling_buttons.end()) {
        found->second->setChecked(true);
    }
    if (!bench.geometry.isEmpty()) {
        root->restoreGeometry(bench.geometry);
        fit_on_screen(root);
    }
    record_view->set_live_span_choice(bench.live_span);
    if (bench.clock_time) record_view->set_clock_time(*bench.clock_time);
    apply_channel_setups(session::load_channel_setups(), false);
}

void VendraDataAcquisition::apply_channel_setups(const session::ChannelSetups& setups, bool keep) {
    session->set_channel_setups(setups);
    if (keep) session::keep_channel_setups(setups);
}

void VendraDataAcquisition::edit_channels() {
    ChannelsDialog dialog(*session, root);
    if (dialog.exec() == QDialog::Accepted) apply_channel_setups(dialog.setups(), true);
}

void VendraDataAcquisition::show_channel_names() {
    const session::ChannelSetups& setups = session->record_setups();
    processing::PerChannel<QString> titles;
    for (std::size_t c = 0; c < processing::kChannels; ++c) {
        titles[c] = session::channel_title(int(c), setups[c]);
        current_temp_caption[c]->setText(titles[c] + QLatin1Char(':'));
    }
    record_view->set_channel_titles(titles);
    // Where a calibration changed within the record, on every plot of it.
    std::vector<double> calibrated;
    for (const session::CalibrationChange& change : session->calibration_changes()) {
        calibrated.push_back(session->calibration_change_time(change));
    }
    for (QCustomPlot* plot : {ax0.axes, ax1.axes, record_view->plot(0).axes, record_view->plot(1).axes}) {
        if (plot != nullptr) place_calibration_markers(plot, calibrated);
    }
    ax0.name = titles[0];
    ax1.name = titles[1];
    if (!record_view->paused()) update_plots();
}

void VendraDataAcquisition::keep_bench() const {
    // A size the screen cannot show is never kept.
    fit_on_screen(root);
    save_bench(Bench{port_combo->currentText().trimmed(), selected_frequency.get(), session->cutoff(),
                     filter_enabled.get(), scaling_var.get(), root->saveGeometry(),
                     record_view->live_span_choice(), record_view->clock_time()});
}

void VendraDataAcquisition::quit() {
    if (!may_stop_acquisition(QStringLiteral("Quit"), QStringLiteral("Quitting"), QStringLiteral("Stop and quit?"))) {
        return;
    }
    root->close();
}

bool VendraDataAcquisition::may_stop_acquisition(const QString& title, const QString& consequence,
                                                 const QString& ask) {
    if (!session->is_connected()) return true;
    const session::RecordingStatus recording = session->recording_status();
    const bool on_disk = recording.file.has_value() && !recording.failure.has_value();
    return boxes_->question(title, session::stop_acquisition_question(session->port(), session->store().size(),
                                                                      on_disk || !session->has_samples(),
                                                                      consequence, ask));
}

void VendraDataAcquisition::close_for(recording::EndReason reason) {
    close_reason_ = reason;
    asked_to_end_ = true;
    // A box or dialog open in its own event loop is dismissed first; the
    // window closes once that loop has returned, so the code that opened it
    // never runs on a window that is gone.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
        QTimer::singleShot(10, this, [this, reason] { close_for(reason); });
        return;
    }
    root->close();
}

void VendraDataAcquisition::end_now(recording::EndReason reason) {
    close_reason_ = reason;
    end_remote_view();
    session->shutdown(reason);
}

void VendraDataAcquisition::on_frequency_change(int /*index*/) {
    // Choosing a frequency only changes the selection; "Set Frequency" sends it.
}

void VendraDataAcquisition::on_cutoff_change(double /*value*/) {
    // The binding already handed the cutoff to the session; the next refresh
    // and the next auto-tune cycle pick it up.
}

void VendraDataAcquisition::show_noise(const session::NoiseFigures& noise) {
    pending_texts_.post(ch1_noise_lbl, noise_text("Channel 1 pk-pk (noise): ", noise.pkpk[0]), true);
    pending_texts_.post(ch2_noise_lbl, noise_text("Channel 2 pk-pk (noise): ", noise.pkpk[1]), true);
}

// ---------------------------------------------------------------- board link

void VendraDataAcquisition::update_ports() {
    const auto ports = link::available_ports();
    const QString typed = port_combo->currentText();
    const QSignalBlocker block(port_combo);
    port_combo->clear();
    for (const auto& port : ports) {
        port_combo->addItem(port.name);
        if (!port.description.isEmpty()) {
            port_combo->setItemData(port_combo->count() - 1, port.description, Qt::ToolTipRole);
        }
    }
    // A name already in the field stays, even if that port is gone.
    if (!typed.isEmpty()) {
        port_combo->setEditText(typed);
    } else if (!ports.empty()) {
        port_combo->setEditText(ports.front().name);
    } else {
        port_combo->setEditText(QString());
    }
}

void VendraDataAcquisition::toggle_connection() {
    if (session->is_connected()) {
        disconnect();
    } else if (!session->is_connecting()) {
        connect();
    }
}

void VendraDataAcquisition::connect() {
    // The user's own connect ends a resume's wait for its port.
    resume_port_.clear();
    if (resume_retry_) resume_retry_->stop();
    const QString port = port_combo->currentText().trimmed();
    if (port.isEmpty()) {
        boxes_->error(QStringLiteral("Error"), QStringLiteral("No port selected."));
        return;
    }
    // The port opens in the background; the session reports the connect,
    // or its failure, when the open has ended.
    session->start_connect(port);
}

void VendraDataAcquisition::show_recording_status(const session::RecordingStatus& status) {
    const std::optional<session::RecordingNote> note = session::recording_note(status);
    recording_label->setVisible(note.has_value());
    recording_label->setText(note ? note->text : QString());
    recording_label->setToolTip(note ? note->detail : QString());
}

void VendraDataAcquisition::show_link_health(const session::LinkHealth& health) {
    last_health_ = health;
    const bool stale = health.state == session::LinkState::silent || health.state == session::LinkState::lost;
    // Seen from across the room, in the task bar too: the title says it.
    QString title = kWindowTitle;
    if (health.state == session::LinkState::silent) title += QStringLiteral(" — board silent");
    if (health.state == session::LinkState::lost) title += QStringLiteral(" — board lost");
    if (root->windowTitle() != title) root->setWindowTitle(title);
    show_rate();
    // Readings that are no longer coming in must not look live.
    const QString temperature_style = stale ? QStringLiteral("color: gray;") : QString();
    for (QLabel* label : current_temp_label) {
        if (label->styleSheet() != temperature_style) label->setStyleSheet(temperature_style);
    }
    QString colour;
    switch (health.state) {
    case session::LinkState::disconnected:
        link_label->hide();
        return;
    case session::LinkState::waiting:
        colour = QStringLiteral("#6a737d");
        break;
    case session::LinkState::receiving:
        colour = QStringLiteral("#1a7f37");
        break;
    case session::LinkState::silent:
        colour = QStringLiteral("#b58900");
        break;
    case session::LinkState::lost:
        colour = QStringLiteral("#c62828");
        break;
    }
    link_label->setText(session::link_label_text(health));
    link_label->setToolTip(session::link_detail_text(health));
    if (alarm_active_) {
        // An alarm outranks the link's own colour: it is what needs a person.
        colour = QStringLiteral("#b00020");
        link_label->setText(QStringLiteral("⚠ Alarm | ") + link_label->text());
        link_label->setToolTip(QStringLiteral("An alarm is active (see the banner above the plots). ") +
                               link_label->toolTip());
    }
    link_label->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    link_label->show();
}

void VendraDataAcquisition::show_rate() {
    if (sampling_label == nullptr) return;
    const bool no_lines =
        last_health_.state == session::LinkState::silent || last_health_.state == session::LinkState::lost;
    // Until the first estimate or connect the label keeps its start-up text.
    if (!shown_rate_ && !rate_shown_once_) return;
    rate_shown_once_ = true;
    const QString text = (shown_rate_ && !no_lines)
                             ? QStringLiteral("Actual sampling rate: %1 Hz").arg(*shown_rate_, 0, 'f', 2)
                             : QStringLiteral("Actual sampling rate: —");
    pending_texts_.post(sampling_label, text, true);
}

void VendraDataAcquisition::show_ignored_lines(const session::IgnoredLines& ignored) {
    ignored_label->setVisible(ignored.count > 0);
    if (ignored.count == 0) return;
    ignored_label->setText(session::ignored_lines_text(ignored));
    ignored_label->setToolTip(session::ignored_lines_detail(ignored));
}

void VendraDataAcquisition::disconnect() { session->disconnect(); }

void VendraDataAcquisition::set_frequency() {
    if (!session->is_connected()) {
        boxes_->warning(QStringLiteral("Not Connected"),
                        QStringLiteral("Please connect to Arduino first"));
        return;
    }
    bool ok = false;
    const int frequency = selected_frequency.get().toInt(&ok);
    const std::optional<QString> failure =
        ok ? session->set_frequency(frequency)
           : std::optional<QString>(QStringLiteral("not a frequency: %1").arg(selected_frequency.get()));
    if (failure) {
        boxes_->error(QStringLiteral("Error"), QStringLiteral("Failed to set frequency: %1").arg(*failure));
    }
}

// ---------------------------------------------------------------- record

void VendraDataAcquisition::clear_data() {
    session->clear();
    clear_plots();
}

void VendraDataAcquisition::clear_plots() {
    // The refresh draws nothing while the record is empty, so the cleared
    // record's curves are taken off here rather than left standing; a new
    // record is followed live.
    hide_curve(ax0);
    hide_curve(ax1);
    record_view->record_cleared();
    request_redraw(ax0);
    request_redraw(ax1);
}

// ---------------------------------------------------------------- plots

void VendraDataAcquisition::update_plots_periodically() {
    const double now = monotonic_seconds();
    // A failing step is logged and skipped; the ticks go on, and nothing on
    // the refresh path ever shows a box.
    try {
        if (now - last_plot_update >= plot_update_interval) {
            update_plots();
            last_plot_update = now;
        }
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "plot refresh abandoned:" << e.what();
    }
    // A refresh has shown the waiting texts; without one they wait for the
    // next (at 10 refreshes a second every other tick), but one tick only.
    if (!pending_texts_.empty()) {
        if (texts_passed_over_) {
            show_pending_texts();
        } else {
            texts_passed_over_ = true;
        }
    }
    tick_timer_->start(kTickMs);
}

void VendraDataAcquisition::show_pending_texts() {
    pending_texts_.show_all();
    texts_passed_over_ = false;
}

void VendraDataAcquisition::update_plots() {
    // Also when the refresh fails or has nothing to draw: the texts waited
    // for this pass.
    struct ShowTexts {
        VendraDataAcquisition* window;
        ~ShowTexts() { window->show_pending_texts(); }
    } show_texts{this};
    record_view->sync_with_session();
    processing::WindowCopy window;
    // The refresh also announces the rate and the noise figures it found.
    if (!session->refresh(window)) return;

    const double newest = window.time.back();
    const double live_span = record_view->live_span();
    double x_lower = std::max(0.0, newest - get_time_window_for_frequency());
    if (std::isinf(live_span)) {
        x_lower = session->store().time_range().first;
    } else if (live_span > 0.0) {
        x_lower = std::max(session->store().time_range().first, newest - live_span);
    }
    // Paused, the plots keep the view the user chose; the figures below
    // still follow the newest samples.
    if (!record_view->paused() && (live_span > 0.0 || filter_enabled.get())) {
        // A longer span is drawn from the record; filtered samples come from
        // a filter run that starts before the span (the window alone would
        // show the filter's start-up swing at its left edge on every frame).
        record_view->draw_live(window.time.front(), x_lower, newest, live_span == 0.0);
    } else if (!record_view->paused()) {
        const bool autoscale = !scaling_options.at(scaling_var.get()).has_value();
        const auto draw = [&](const ChannelPlot& plot, bool shown, const std::vector<double>& values) {
            if (shown) {
                show_curve(plot, window.time, values, window.breaks, x_lower, newest, autoscale);
            } else {
                hide_curve(plot);
            }
        };
        draw(ax0, ch0_var, window.temp[0]);
        draw(ax1, ch1_var, window.temp[1]);
        record_view->follow(x_lower, newest);
    }

    record_view->after_refresh();
    request_redraw(ax0);
    request_redraw(ax1);
}

void VendraDataAcquisition::update_scaling() {
    const auto found = scaling_options.find(scaling_var.get());
    if (found == scaling_options.end() || ax0.axes == nullptr) return;
    apply_y_scaling(ax0, found->second);
    apply_y_scaling(ax1, found->second);
    // A paused view takes the choice too, in place of a range set by hand.
    record_view->set_scaling(found->second);
    request_redraw(ax0);
    request_redraw(ax1);
}

// ---------------------------------------------------------------- auto-tune

void VendraDataAcquisition::toggle_autotune() {
    if (session->autotune_running()) {
        session->stop_autotune();
    } else {
        session->start_autotune();
    }
}

// ---------------------------------------------------------------- recording files

void VendraDataAcquisition::open_recording() {
    // Opening replaces the record on screen and ends the connection.
    if (!may_stop_acquisition(QStringLiteral("Open Recording"), QStringLiteral("Opening a recording"),
                              QStringLiteral("Stop and open a recording?"))) {
        return;
    }
    const QString folder = session::to_qstring(session->recordings_folder());
    const QString path = QFileDialog::getOpenFileName(root, QStringLiteral("Open Recording"), folder,
                                                      QStringLiteral("Recordings (*.sqlite);;All files (*)"));
    if (!path.isEmpty()) open_recording_file(path);
}

bool VendraDataAcquisition::open_recording_file(const QString& path) {
    // The file is read on the session's worker while the window goes on
    // drawing and answering; a progress dialog offers Cancel, which leaves
    // the record shown as it was. The dialog is modal, so nothing else is
    // asked of the session meanwhile; this waits in a loop of its own for
    // the end, as a file dialog would.
    if (session->open_running()) return false;
    resume_port_.clear();
    if (resume_retry_) resume_retry_->stop();
    const QPointer<VendraDataAcquisition> self(this);
    std::optional<session::OpenOutcome> outcome;
    QEventLoop loop;
    const QMetaObject::Connection finished = QObject::connect(
        session, &session::RecordingSession::open_finished, &loop, [&](const session::OpenOutcome& o) {
            outcome = o;
            loop.quit();
        });
    if (!session->start_open(session::to_path(path))) {
        QObject::disconnect(finished);
        return false;
    }
    auto* const dialog = new QProgressDialog(
        QStringLiteral("Opening %1…").arg(QFileInfo(path).fileName()), QStringLiteral("Cancel"), 0, 1000, root);
    const QPointer<QProgressDialog> progress(dialog);
    dialog->setWindowTitle(QStringLiteral("Open Recording"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAutoReset(false);
    dialog->setAutoClose(false);
    // A short open shows no dialog at all.
    dialog->setMinimumDuration(400);
    dialog->setValue(0);
    QObject::connect(session, &session::RecordingSession::open_progress_changed, dialog,
                     [dialog](double fraction) { dialog->setValue(int(fraction * 1000.0)); });
    QObject::connect(dialog, &QProgressDialog::canceled, session, &session::RecordingSession::cancel_open);
    QObject::connect(dialog, &QDialog::rejected, session, &session::RecordingSession::cancel_open);
    if (!outcome) loop.exec();
    if (progress) delete progress.data();
    // The window may have been closed meanwhile (the program was asked to end).
    if (!self || !outcome) return false;
    if (outcome->cancelled) return false;
    if (outcome->error) {
        boxes_->error(QStringLiteral("Open Recording"), QStringLiteral("Cannot open the recording:\n%1").arg(*outcome->error));
        return false;
    }
    // The opened record's last rate is not a board's actual rate.
    rate_is_live_ = false;
    shown_rate_.reset();
    rate_shown_once_ = true;
    show_rate();
    last_plot_update = 0.0;
    update_plots();
    QString notice = session::missing_values_notice(outcome->missing);
    if (const QString notes = session::unreadable_notes_notice(outcome->unreadable_notes); !notes.isEmpty()) {
        notice += (notice.isEmpty() ? QString() : QStringLiteral("\n\n")) + notes;
    }
    if (!notice.isEmpty()) {
        boxes_->information(QStringLiteral("Open Recording"), notice);
    }
    return true;
}

void VendraDataAcquisition::offer_recovery() {
    const session::RecordingsSettings kept = session::load_recordings_settings();
    if (kept.resume_on_start) {
        if (const std::optional<session::UncleanEnd> previous = session::take_unclean_end(session->recordings_folder())) {
            resume_recording(*previous);
        }
    } else {
        const std::optional<session::RecoveryOffer> offer = session->take_recovery_offer();
        if (offer && boxes_->question(QStringLiteral("Recover Recording"), offer->question)) {
            open_recording_file(session::to_qstring(offer->path));
        }
    }
    // After the recovery, which gives the unfinished recording its end.
    if (!retention_) {
        retention_ = new session::RetentionKeeper(session->recordings_folder(), kept.policy(), this);
        QObject::connect(retention_, &session::RetentionKeeper::removed, this,
                         [this](const QString& notice) { show_notice(notice); });
    }
    retention_->run();
}

void VendraDataAcquisition::resume_recording(const session::UncleanEnd& previous) {
    if (previous.port.isEmpty()) return;
    port_combo->setCurrentText(previous.port);
    if (previous.frequency_hz) {
        const QString hz = QString::number(*previous.frequency_hz);
        if (freq_combo->findText(hz) >= 0) selected_frequency.set(hz);
    }
    auto* resume = new session::UncleanEndResume(*session, previous, this);
    QObject::connect(resume, &session::UncleanEndResume::noted, this, [this, resume](const QString& text) {
        show_notice(text);
        resume->deleteLater();
    });
    if (!resume_retry_) {
        resume_retry_ = new QTimer(this);
        resume_retry_->setSingleShot(true);
        resume_retry_->setInterval(2000);
        QObject::connect(resume_retry_, &QTimer::timeout, this, [this] {
            if (resume_port_.isEmpty() || session->is_connected() || session->is_connecting()) return;
            session->start_connect(resume_port_);
        });
        // A connect made, by the resume or by the user, ends the wait.
        QObject::connect(session, &session::RecordingSession::connection_changed, this, [this](bool connected) {
            if (connected) {
                resume_port_.clear();
                resume_retry_->stop();
            }
        });
    }
    resume_port_ = previous.port;
    show_notice(QStringLiteral("The last recording did not end cleanly: resuming on %1").arg(previous.port));
    session->start_connect(previous.port);
}

void VendraDataAcquisition::edit_recordings_settings() {
    RecordingsDialog dialog(session::load_recordings_settings(), autostart_enabled(), session->recordings_folder(),
                            root);
    if (dialog.exec() != QDialog::Accepted) return;
    const session::RecordingsSettings chosen = dialog.settings();
    session::save_recordings_settings(chosen);
    if (dialog.autostart() != autostart_enabled()) {
        if (const std::optional<QString> failure = set_autostart(dialog.autostart(), QCoreApplication::applicationFilePath())) {
            boxes_->error(QStringLiteral("Recordings Settings"),
                          QStringLiteral("Cannot change the start with the desktop session:\n%1").arg(*failure));
        }
    }
    if (retention_) {
        retention_->set_policy(chosen.policy());
        retention_->run();
    }
}

// ---------------------------------------------------------------- export

void VendraDataAcquisition::save_data() {
    if (!session->has_samples()) {
        boxes_->warning(QStringLiteral("No Data"), QStringLiteral("No data to save!"));
        return;
    }
    const std::variant<session::SaveTarget, QString> target = session->default_save_target();
    if (const auto* reason = std::get_if<QString>(&target)) {
        boxes_->error(QStringLiteral("Error"), QStringLiteral("Failed to save:\n%1").arg(*reason));
        return;
    }
    const auto& chosen = std::get<session::SaveTarget>(target);
    start_save(session::to_qstring(chosen.path), chosen.format);
}

void VendraDataAcquisition::save_data_as() {
    if (!session->has_samples()) {
        boxes_->warning(QStringLiteral("No Data"), QStringLiteral("No data to save!"));
        return;
    }
    const std::variant<session::SaveTarget, QString> default_target = session->default_save_target();
    const QString workbook_filter = QStringLiteral("Excel workbook (*.xlsx)");
    const QString csv_filter = QStringLiteral("CSV file (*.csv)");
    QString chosen_filter = workbook_filter;
    // Proposes the name Save would give, in the folder Save writes to.
    QString proposal = QDir::currentPath();
    if (const auto* target = std::get_if<session::SaveTarget>(&default_target)) {
        proposal = session::to_qstring(target->path);
    }
    const QString path = QFileDialog::getSaveFileName(root, QStringLiteral("Save As"), proposal,
                                                      workbook_filter + QStringLiteral(";;") + csv_filter,
                                                      &chosen_filter);
    if (path.isEmpty()) return;
    const session::SaveTarget target = session::RecordingSession::save_target_for(path, chosen_filter == csv_filter);
    // Save As adds the samples' local date and time to a CSV or a workbook; the Excel
    // button's workbook keeps its five columns.
    session->start_save(target.path, target.format, {}, true);
}

bool VendraDataAcquisition::start_save(const QString& path, session::SaveFormat format) {
    return session->start_save(session::to_path(path), format);
}

void VendraDataAcquisition::cancel_save() { session->cancel_save(); }

void VendraDataAcquisition::on_save_finished(const session::SaveOutcome& outcome) {
    // The session has set the status line already; a cancel shows no box.
    if (outcome.cancelled) return;
    const QString name = QFileInfo(session::to_qstring(outcome.path)).fileName();
    if (outcome.error) {
        boxes_->error(QStringLiteral("Error"), QStringLiteral("Failed to save:\n%1").arg(*outcome.error));
        return;
    }
    // The box names the file as it always has; where it went is shown in
    // full beside it and stays in the status row for a while.
    const QString full_path = QDir::toNativeSeparators(QFileInfo(session::to_qstring(outcome.path)).absoluteFilePath());
    show_notice(QStringLiteral("Saved to %1").arg(full_path));
    boxes_->file_written(QStringLiteral("Saved"), QStringLiteral("Saved to %1").arg(name), full_path);
}

bool VendraDataAcquisition::may_close() {
    if (!session->save_running()) return true;
    if (asked_to_end_) {
        // Nobody is there to answer: the program was told to end.
        session->cancel_save();
        return true;
    }
    if (!boxes_->question(QStringLiteral("Save Running"),
                          QStringLiteral("A save is still running. Cancel it and quit?"))) {
        return false;
    }
    session->cancel_save();
    return true;
}

// ---------------------------------------------------------------- menus

void VendraDataAcquisition::add_tooltips() {
    const auto tip = [](QWidget* widget, const QString& text) {
        if (widget != nullptr) widget->setToolTip(text);
    };
    tip(port_combo, QStringLiteral("The board's serial port; type a device path or pick one, then press Enter"));
    tip(connect_btn, QStringLiteral("Open the port at 1,000,000 baud and start a new record, or close it"));
    tip(freq_combo, QStringLiteral("The sampling frequency to ask the board for"));
    tip(set_freq_btn, QStringLiteral("Send the chosen sampling frequency to the board"));
    tip(current_freq_label, QStringLiteral("The board's sampling frequency as last set or reported"));
    tip(ch0_check, QStringLiteral("Draw channel 1"));
    tip(ch1_check, QStringLiteral("Draw channel 2"));
    tip(filter_check, QStringLiteral("Draw and export the low-pass filtered values"));
    tip(cutoff_slider, QStringLiteral("Cutoff of the zero-phase Butterworth low-pass, 0.05 to 5 Hz"));
    tip(cutoff_value_label, QStringLiteral("The low-pass cutoff"));
    tip(autotune_btn, QStringLiteral("Lower the cutoff until both channels' noise is at most 0.005 °C, and keep tracking"));
    for (const auto& [text, button] : scaling_buttons) {
        tip(button, text == QStringLiteral("AutoScale") ? QStringLiteral("Fit the temperature axis to the curves")
                                                        : QStringLiteral("Fixed temperature axis of %1").arg(text));
    }
    for (std::size_t c = 0; c < processing::kChannels; ++c) {
        tip(current_temp_label[c], QStringLiteral("The newest reading of channel %1; grey while no data arrives")
                                       .arg(processing::channel_number(c)));
    }
    tip(clear_btn, QStringLiteral("Empty the record and the plots; the recording file ends and the next sample starts a new one"));
    tip(save_btn, QStringLiteral("Save the whole record, raw and filtered, as a time-stamped workbook in the working directory (Ctrl+S)"));
    tip(open_recording_btn, QStringLiteral("Open a recording file from the recordings folder and browse it"));
    tip(sampling_label, QStringLiteral("The sampling rate the newest samples show"));
    tip(ch1_noise_lbl, QStringLiteral("Peak-to-peak noise of channel 1 over the plotted window"));
    tip(ch2_noise_lbl, QStringLiteral("Peak-to-peak noise of channel 2 over the plotted window"));
    tip(status_bar, QStringLiteral("What the logger is doing"));
    // Controls the layout creates without keeping them.
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (button->toolTip().isEmpty() && button->text() == QStringLiteral("Refresh Ports")) {
            button->setToolTip(QStringLiteral("List the serial ports again"));
        }
    }
}

void VendraDataAcquisition::create_menus() {
    QMenu* file = root->menuBar()->addMenu(QStringLiteral("&File"));
    QAction* open = file->addAction(QStringLiteral("&Open Recording…"), this, [this] { open_recording(); });
    open->setShortcut(QKeySequence::Open);
    open->setToolTip(QStringLiteral("Open a recording file and browse it"));
    QAction* save = file->addAction(QStringLiteral("&Save"), this, [this] { save_data(); });
    save->setShortcut(QKeySequence::Save);
    QAction* save_as = file->addAction(QStringLiteral("Save &As…"), this, [this] { save_data_as(); });
    save_as->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+S")));
    file->addSeparator();
    QAction* recordings = file->addAction(QStringLiteral("Recordings Se&ttings…"), this,
                                          [this] { edit_recordings_settings(); });
    recordings->setObjectName(QStringLiteral("recordings_settings_action"));
    recordings->setToolTip(
        QStringLiteral("How long recordings are kept, resuming after a power cut, starting with the desktop"));
    file->addSeparator();
    QAction* quit = file->addAction(QStringLiteral("&Quit"), this, [this] { this->quit(); });
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    QMenu* record = root->menuBar()->addMenu(QStringLiteral("&Record"));
    QAction* statistics = record->addAction(QStringLiteral("Span &Statistics…"), this, [this] {
        if (notebook_view) notebook_view->show_span_statistics();
    });
    statistics->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+T")));
    statistics->setToolTip(QStringLiteral("Statistics of a span of the record (select one with Alt+drag on a plot)"));
    record->addSeparator();
    QAction* add_note = record->addAction(QStringLiteral("Add &Note…"), this, [this] {
        if (notebook_view) notebook_view->add_note();
    });
    add_note->setObjectName(QStringLiteral("add_note_action"));
    add_note->setShortcut(QKeySequence(QStringLiteral("Ctrl+M")));
    add_note->setToolTip(QStringLiteral("A note at the newest sample (live) or at the cursor's time (paused)"));
    QAction* notes = record->addAction(QStringLiteral("N&otes…"), this, [this] {
        if (notebook_view) notebook_view->show_notes();
    });
    notes->setToolTip(QStringLiteral("The record's notes: jump to one, edit or delete it"));
    record->addSeparator();
    QAction* channels = record->addAction(QStringLiteral("&Channels…"), this, [this] { edit_channels(); });
    channels->setToolTip(QStringLiteral("Name the channels and calibrate them (gain and offset, two-point helper)"));
    QMenu* alarms = root->menuBar()->addMenu(QStringLiteral("&Alarms"));
    QAction* edit_alarms = alarms->addAction(QStringLiteral("&Alarms…"), this, [this] { alarm_view->edit(root); });
    edit_alarms->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+A")));
    edit_alarms->setToolTip(QStringLiteral("Set limits and rules that raise an alarm, and how it reaches you"));
    QAction* acknowledge = alarms->addAction(QStringLiteral("Acknowledge A&ll"), this,
                                             [this] { session->alarms().acknowledge_all(); });
    acknowledge->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+K")));
    // Alt+M: Alt+R opens the Record menu.
    QMenu* remote = root->menuBar()->addMenu(QStringLiteral("Re&mote"));
    QAction* remote_view_action = remote->addAction(QStringLiteral("Remote &View…"), this, [this] {
#if HALVORN_REMOTE_VIEWS
        if (remote_view) remote_view->edit(root, *boxes_);
#else
        boxes_->information(QStringLiteral("Remote View"),
                            QStringLiteral("The live page and MQTT publishing are not available in this build "
                                           "of Halvorn Data Logger."));
#endif
    });
    remote_view_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+R")));
    remote_view_action->setToolTip(
        QStringLiteral("Watch the run from a browser elsewhere, or publish it to an MQTT broker"));
    QMenu* help = root->menuBar()->addMenu(QStringLiteral("&Help"));
    QAction* browsing = help->addAction(QStringLiteral("&Browsing the Record"), this, [this] {
        show_help_page(root, QStringLiteral("Browsing the Record"), browsing_help_html());
    });
    browsing->setShortcut(QKeySequence::HelpContents);
    help->addAction(QStringLiteral("&Keyboard Shortcuts"), this, [this] {
        show_help_page(root, QStringLiteral("Keyboard Shortcuts"), keyboard_shortcuts_html(root));
    });
    help->addSeparator();
    help->addAction(QStringLiteral("&About"), this, [this] { show_about(); });
}

void VendraDataAcquisition::show_about() {
    QMessageBox::about(
        root, QStringLiteral("About Halvorn Data Logger"),
        QStringLiteral("<h3>Halvorn Data Logger %1</h3>"
                       "<p>Records two temperature channels from an acquisition board on a serial port, "
                       "filters them, and saves the record.</p>"
                       "<p>Licensed under the GNU General Public License, version 3 or later.</p>"
                       "<p>Built with:<br>Qt %2 (LGPL-3.0)<br>QCustomPlot (GPL-3.0)<br>"
                       "libxlsxwriter (BSD-2-Clause)<br>SQLite %3 (public domain)</p>")
            .arg(QString::fromLatin1(halvorn::version), QString::fromLatin1(qVersion()),
                 QString::fromStdString(recording::sqlite::library_version())));
}

}  // namespace halvorn::app
