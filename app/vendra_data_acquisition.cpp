#include "app/vendra_data_acquisition.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QEvent>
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
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "app/record_view.h"
#include <sqlite3.h>

#include "export/workbook_export.h"
#include "halvorn_version.h"
#include "link/serial_connection.h"
#include "processing/butterworth.h"

Q_LOGGING_CATEGORY(lcWindow, "halvorn.window")

namespace halvorn::app {

namespace {

constexpr int kTickMs = 50;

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
    root->setWindowTitle(QStringLiteral("Halvorn Data Logger"));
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
        if (!session->is_connected()) connect();
    });

    // The session says when the board is ready for its frequency, and what
    // the auto-tune chose; the window shows both like a user's own action.
    QObject::connect(session, &session::RecordingSession::frequency_due, this,
                     [this] { set_frequency(); });
    QObject::connect(session, &session::RecordingSession::cutoff_tuned, this,
                     [this](double cutoff) { set_cutoff(cutoff); });
    QObject::connect(session, &session::RecordingSession::save_finished, this,
                     [this](const session::SaveOutcome& outcome) { on_save_finished(outcome); });
    create_menus();
    add_tooltips();

    tick_timer_ = new QTimer(this);
    tick_timer_->setSingleShot(true);
    // A coarse timer may fire a little early, and two early ticks fall short
    // of the refresh spacing, so the refresh would wait for a third.
    tick_timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(tick_timer_, &QTimer::timeout, this, [this] { update_plots_periodically(); });

    update_ports();
    update_plots_periodically();
    // Once the window is up: a recording a crash left unfinished is offered.
    QTimer::singleShot(0, this, [this] { offer_recovery(); });
}

VendraDataAcquisition::~VendraDataAcquisition() { session->shutdown(); }

// ---------------------------------------------------------------- window

void VendraDataAcquisition::on_closing() {
    // Stops the auto-tune worker (joined within one candidate's filtering),
    // then the reader (at most 1 s) and the port.
    session->shutdown(close_reason_);
    root->deleteLater();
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
    session->shutdown(reason);
}

void VendraDataAcquisition::on_frequency_change(int /*index*/) {
    // Choosing a frequency only changes the selection; "Set Frequency" sends it.
}

void VendraDataAcquisition::on_cutoff_change(double /*value*/) {
    // The binding already handed the cutoff to the session; the next refresh
    // and the next auto-tune cycle pick it up.
}

void VendraDataAcquisition::reset_noise_labels() {
    ch1_noise_lbl->setText(noise_text("Channel 1 pk-pk (noise): ", std::nullopt));
    ch2_noise_lbl->setText(noise_text("Channel 2 pk-pk (noise): ", std::nullopt));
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
    } else {
        connect();
    }
}

void VendraDataAcquisition::connect() {
    const QString port = port_combo->currentText().trimmed();
    if (port.isEmpty()) {
        boxes_->error(QStringLiteral("Error"), QStringLiteral("No port selected."));
        return;
    }
    if (auto failure = session->connect_to(port)) {
        // The box names the port: the text alone ("No such file or
        // directory") does not say which one was tried.
        boxes_->error(QStringLiteral("Connection Error"), QStringLiteral("%1: %2").arg(port, *failure));
        return;
    }
    connect_btn->setText(QStringLiteral("Disconnect"));
    clear_data();
    status_var.set(QStringLiteral("Connected to %1 | Data points: 0").arg(port));
    show_link_health();
}

void VendraDataAcquisition::apply_reader_updates() {
    const session::ReaderUpdates updates = session->take_reader_updates();
    if (updates.temperatures) {
        current_temp0.set(temperature_text(updates.temperatures->first));
        current_temp1.set(temperature_text(updates.temperatures->second));
    }
    if (updates.frequency_label) current_freq_label->setText(*updates.frequency_label);
    if (updates.status) status_var.set(*updates.status);
    show_ignored_lines();
    show_link_health();
    show_recording_status();
    show_save_progress();
}

void VendraDataAcquisition::show_save_progress() {
    const bool running = session->save_running();
    save_btn->setEnabled(!running);
    save_progress->setVisible(running);
    save_cancel_btn->setVisible(running);
    if (running) save_progress->setValue(int(session->save_progress() * 1000));
}

void VendraDataAcquisition::show_recording_status() {
    const session::RecordingStatus status = session->recording_status();
    if (status.failure) {
        recording_label->setText(QStringLiteral("Not recording to disk: %1").arg(*status.failure));
        recording_label->setToolTip(QString::fromStdString(session->recordings_folder().string()));
        recording_label->show();
        // Once per record: the notice stays in the status bar, the box
        // does not come back every tick.
        if (warned_record_ != status.record) {
            warned_record_ = status.record;
            boxes_->warning(QStringLiteral("Not Recording to Disk"),
                            QStringLiteral("Not recording to disk: %1\n\nAcquisition goes on in memory; "
                                           "save the record before closing.")
                                .arg(*status.failure));
        }
        return;
    }
    const std::optional<std::filesystem::path> file = status.file ? status.file : session->opened_file();
    if (!file) {
        recording_label->setToolTip(QString());
        recording_label->hide();
        return;
    }
    const QString name = QString::fromStdString(file->filename().string());
    recording_label->setText(status.file ? QStringLiteral("Recording to %1").arg(name) : QStringLiteral("Opened %1").arg(name));
    recording_label->setToolTip(QString::fromStdString(file->string()));
    recording_label->show();
}

void VendraDataAcquisition::show_link_health() {
    const session::LinkHealth health = session->link_health();
    const bool stale = health.state == session::LinkState::silent || health.state == session::LinkState::lost;
    // Readings that are no longer coming in must not look live.
    const QString temperature_style = stale ? QStringLiteral("color: gray;") : QString();
    if (current_temp0_label->styleSheet() != temperature_style) {
        current_temp0_label->setStyleSheet(temperature_style);
        current_temp1_label->setStyleSheet(temperature_style);
    }
    QString text;
    QString tip;
    QString colour;
    switch (health.state) {
    case session::LinkState::disconnected:
        link_label->hide();
        return;
    case session::LinkState::receiving:
        text = QStringLiteral("● Receiving");
        tip = QStringLiteral("Receiving %1 lines/s from %2").arg(health.lines_per_second, 0, 'f', 0).arg(session->port());
        colour = QStringLiteral("#1a7f37");
        break;
    case session::LinkState::silent:
        text = QStringLiteral("● Silent");
        tip = QStringLiteral("No line from %1 for more than %2 s")
                  .arg(session->port())
                  .arg(std::chrono::duration<double>(session::silent_after).count());
        colour = QStringLiteral("#b58900");
        break;
    case session::LinkState::lost:
        text = QStringLiteral("● Lost");
        tip = QStringLiteral("Board lost: waiting for %1 to return").arg(session->port());
        colour = QStringLiteral("#c62828");
        break;
    }
    link_label->setText(text);
    link_label->setToolTip(tip);
    link_label->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    link_label->show();
}

void VendraDataAcquisition::show_ignored_lines() {
    const session::IgnoredLines ignored = session->ignored_lines();
    ignored_label->setVisible(ignored.count > 0);
    if (ignored.count == 0) return;
    ignored_label->setText(QStringLiteral("Ignored lines: %1").arg(ignored.count));
    ignored_label->setToolTip(QStringLiteral("Last ignored line: %1").arg(ignored.last));
}

void VendraDataAcquisition::disconnect() {
    session->disconnect();
    connect_btn->setText(QStringLiteral("Connect"));
    status_var.set(QStringLiteral("Disconnected"));
    show_link_health();
    show_recording_status();
}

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
        return;
    }
    current_freq_label->setText(QStringLiteral("%1 Hz").arg(frequency));
    status_var.set(QStringLiteral("Set sampling frequency to %1 Hz").arg(frequency));
}

// ---------------------------------------------------------------- record

void VendraDataAcquisition::clear_data() {
    session->clear();
    current_temp0.set(QStringLiteral("--- °C"));
    current_temp1.set(QStringLiteral("--- °C"));
    reset_noise_labels();
    status_var.set(session->is_connected() ? QStringLiteral("Connected | Data points: 0")
                                           : QStringLiteral("Disconnected | Data points: 0"));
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
        apply_reader_updates();
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "showing the reader's texts failed:" << e.what();
    }
    try {
        if (now - last_plot_update >= plot_update_interval) {
            update_plots();
            last_plot_update = now;
        }
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "plot refresh abandoned:" << e.what();
    }
    tick_timer_->start(kTickMs);
}

void VendraDataAcquisition::update_plots() {
    record_view->sync_with_session();
    processing::WindowCopy window;
    if (!session->refresh(window)) return;

    sampling_label->setText(
        QStringLiteral("Actual sampling rate: %1 Hz").arg(session->sampling_rate(), 0, 'f', 2));

    const double newest = window.time.back();
    const double x_lower = std::max(0.0, newest - get_time_window_for_frequency());
    // Paused, the plots keep the view the user chose; the figures below
    // still follow the newest samples.
    if (!record_view->paused()) {
        const bool autoscale = !scaling_options.at(scaling_var.get()).has_value();
        const auto draw = [&](const ChannelPlot& plot, bool shown, const std::vector<double>& values) {
            if (shown) {
                show_curve(plot, window.time, values, x_lower, newest, autoscale);
            } else {
                hide_curve(plot);
            }
        };
        draw(ax0, ch0_var, window.temp0);
        draw(ax1, ch1_var, window.temp1);
        record_view->follow(x_lower, newest);
    }

    ch1_noise_lbl->setText(noise_text("Channel 1 pk-pk (noise): ", processing::noise_pkpk(window.temp0)));
    ch2_noise_lbl->setText(noise_text("Channel 2 pk-pk (noise): ", processing::noise_pkpk(window.temp1)));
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
        autotune_btn->setText(QStringLiteral("Start Auto-Tune"));
        return;
    }
    session->start_autotune();
    autotune_btn->setText(QStringLiteral("Stop Auto-Tune"));
}

// ---------------------------------------------------------------- recording files

void VendraDataAcquisition::open_recording() {
    const QString folder = QString::fromStdString(session->recordings_folder().string());
    const QString path = QFileDialog::getOpenFileName(root, QStringLiteral("Open Recording"), folder,
                                                      QStringLiteral("Recordings (*.sqlite);;All files (*)"));
    if (!path.isEmpty()) open_recording_file(path);
}

bool VendraDataAcquisition::open_recording_file(const QString& path) {
    try {
        session->open_recording(path.toStdString());
    } catch (const std::exception& e) {
        boxes_->error(QStringLiteral("Open Recording"),
                      QStringLiteral("Cannot open the recording:\n%1").arg(QString::fromUtf8(e.what())));
        return false;
    }
    connect_btn->setText(QStringLiteral("Connect"));
    autotune_btn->setText(QStringLiteral("Start Auto-Tune"));
    current_temp0.set(QStringLiteral("--- °C"));
    current_temp1.set(QStringLiteral("--- °C"));
    reset_noise_labels();
    status_var.set(QStringLiteral("Disconnected | Data points: %1").arg(session->store().size()));
    show_link_health();
    show_recording_status();
    last_plot_update = 0.0;
    update_plots();
    return true;
}

void VendraDataAcquisition::offer_recovery() {
    std::optional<recording::UnfinishedRecording> found;
    try {
        found = recording::find_unfinished(session->recordings_folder());
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "looking for an unfinished recording failed:" << e.what();
        return;
    }
    if (!found) return;
    const QString path = QString::fromStdString(found->path.string());
    // Offered once: whatever the answer, the file is marked as ended by the crash.
    try {
        recording::mark_abandoned(found->path);
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "marking" << path << "as abandoned failed:" << e.what();
    }
    const bool open = boxes_->question(
        QStringLiteral("Recover Recording"),
        QStringLiteral("The last recording (%1 samples, started %2) did not end cleanly. Open it?")
            .arg(found->sample_count)
            .arg(QString::fromStdString(found->start_local)));
    if (open) open_recording_file(path);
}

// ---------------------------------------------------------------- export

void VendraDataAcquisition::save_data() {
    if (session->store().size() == 0) {
        boxes_->warning(QStringLiteral("No Data"), QStringLiteral("No data to save!"));
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    const std::string name = exporting::export_file_name(local);
    // The folder is fixed now, as an absolute path: the save runs on after
    // this handler, and the working directory could change meanwhile.
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::current_path(error);
    if (error) {
        boxes_->error(QStringLiteral("Error"), QStringLiteral("Failed to save:\n%1").arg(QString::fromStdString(error.message())));
        return;
    }
    start_save(QString::fromStdString((folder / name).string()), session::SaveFormat::workbook);
}

void VendraDataAcquisition::save_data_as() {
    if (session->store().size() == 0) {
        boxes_->warning(QStringLiteral("No Data"), QStringLiteral("No data to save!"));
        return;
    }
    const QString workbook_filter = QStringLiteral("Excel workbook (*.xlsx)");
    const QString csv_filter = QStringLiteral("CSV file (*.csv)");
    QString chosen_filter = workbook_filter;
    QString path = QFileDialog::getSaveFileName(root, QStringLiteral("Save As"), QDir::currentPath(),
                                                workbook_filter + QStringLiteral(";;") + csv_filter,
                                                &chosen_filter);
    if (path.isEmpty()) return;
    const bool csv = chosen_filter == csv_filter || path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive);
    const QString suffix = csv ? QStringLiteral(".csv") : QStringLiteral(".xlsx");
    if (!path.endsWith(suffix, Qt::CaseInsensitive)) path += suffix;
    start_save(path, csv ? session::SaveFormat::csv : session::SaveFormat::workbook);
}

bool VendraDataAcquisition::start_save(const QString& path, session::SaveFormat format) {
    if (!session->start_save(path.toStdString(), format)) return false;
    save_path_ = path;
    show_save_progress();
    status_var.set(QStringLiteral("Saving %1 samples to %2…")
                       .arg(session->store().size())
                       .arg(QFileInfo(path).fileName()));
    return true;
}

void VendraDataAcquisition::cancel_save() { session->cancel_save(); }

void VendraDataAcquisition::on_save_finished(const session::SaveOutcome& outcome) {
    show_save_progress();
    const QString name = QFileInfo(QString::fromStdString(outcome.path.string())).fileName();
    // The status bar goes back to the record's count, as after any action.
    const QString count = QStringLiteral("%1 | Data points: %2")
                              .arg(session->is_connected() ? QStringLiteral("Connected") : QStringLiteral("Disconnected"))
                              .arg(session->store().size());
    if (outcome.cancelled) {
        status_var.set(QStringLiteral("Save cancelled"));
        return;
    }
    status_var.set(count);
    if (outcome.error) {
        boxes_->error(QStringLiteral("Error"), QStringLiteral("Failed to save:\n%1").arg(*outcome.error));
        return;
    }
    boxes_->information(QStringLiteral("Saved"), QStringLiteral("Saved to %1").arg(name));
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
    tip(current_temp0_label, QStringLiteral("The newest reading of channel 1; grey while no data arrives"));
    tip(current_temp1_label, QStringLiteral("The newest reading of channel 2; grey while no data arrives"));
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
    QAction* quit = file->addAction(QStringLiteral("&Quit"), root, [this] { root->close(); });
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    QMenu* help = root->menuBar()->addMenu(QStringLiteral("&Help"));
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
                 QString::fromLatin1(sqlite3_libversion())));
}

}  // namespace halvorn::app
