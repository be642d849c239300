#include "app/vendra_data_acquisition.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QLoggingCategory>
#include <QLabel>
#include <QMainWindow>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "app/record_view.h"
#include "export/workbook_export.h"
#include "link/serial_connection.h"
#include "processing/butterworth.h"

Q_LOGGING_CATEGORY(lcWindow, "halvorn.window")

namespace halvorn::app {

namespace {

constexpr int kTickMs = 50;
// Above this many samples an export shows a progress dialog.
constexpr std::size_t kProgressDialogSamples = 100'000;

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

    // The session says when the board is ready for its frequency, and what
    // the auto-tune chose; the window shows both like a user's own action.
    QObject::connect(session, &session::RecordingSession::frequency_due, this,
                     [this] { set_frequency(); });
    QObject::connect(session, &session::RecordingSession::cutoff_tuned, this,
                     [this](double cutoff) { set_cutoff(cutoff); });

    tick_timer_ = new QTimer(this);
    tick_timer_->setSingleShot(true);
    // A coarse timer may fire a little early, and two early ticks fall short
    // of the refresh spacing, so the refresh would wait for a third.
    tick_timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(tick_timer_, &QTimer::timeout, this, [this] { update_plots_periodically(); });

    update_ports();
    update_plots_periodically();
}

VendraDataAcquisition::~VendraDataAcquisition() { session->shutdown(); }

// ---------------------------------------------------------------- window

void VendraDataAcquisition::on_closing() {
    // Stops the auto-tune worker (joined within one candidate's filtering),
    // then the reader (at most 1 s) and the port.
    session->shutdown();
    root->deleteLater();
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
        boxes_->error(QStringLiteral("Connection Error"), *failure);
        return;
    }
    connect_btn->setText(QStringLiteral("Disconnect"));
    clear_data();
    status_var.set(QStringLiteral("Connected to %1 | Data points: 0").arg(port));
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

// ---------------------------------------------------------------- export

void VendraDataAcquisition::save_data() {
    if (session->store().size() == 0) {
        boxes_->warning(QStringLiteral("No Data"), QStringLiteral("No data to save!"));
        return;
    }
    try {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
#ifdef _WIN32
        localtime_s(&local, &now);
#else
        localtime_r(&now, &local);
#endif
        const std::string name = exporting::export_file_name(local);

        QApplication::setOverrideCursor(Qt::WaitCursor);
        struct CursorRestore {
            ~CursorRestore() { QApplication::restoreOverrideCursor(); }
        } restore_cursor;

        std::unique_ptr<QProgressDialog> dialog;
        exporting::ExportProgress progress;
        const std::size_t samples = session->store().size();
        if (samples > kProgressDialogSamples) {
            dialog = std::make_unique<QProgressDialog>(QStringLiteral("Saving %1 samples…").arg(samples),
                                                       QString(), 0, 1000, root);
            dialog->setWindowTitle(QStringLiteral("Saving"));
            dialog->setWindowModality(Qt::WindowModal);
            dialog->setMinimumDuration(0);
            // The rows take the first part of the work; packing the workbook
            // afterwards reports nothing, so the bar stops short of full and
            // says what is still going on.
            progress = [&dialog](std::size_t done, std::size_t total) {
                if (done == total) dialog->setLabelText(QStringLiteral("Packing the workbook…"));
                dialog->setValue(int(total == 0 ? 900 : done * 900 / total));
            };
        }
        session->save_workbook(std::filesystem::current_path() / name, progress);
        dialog.reset();
        boxes_->information(QStringLiteral("Saved"),
                            QStringLiteral("Saved to %1").arg(QString::fromStdString(name)));
    } catch (const std::exception& e) {
        boxes_->error(QStringLiteral("Error"),
                      QStringLiteral("Failed to save:\n%1").arg(QString::fromUtf8(e.what())));
    }
}

}  // namespace halvorn::app
