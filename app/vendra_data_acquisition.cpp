#include "app/vendra_data_acquisition.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <variant>

#include "app/gui_poster.h"
#include "app/reader_outbox.h"
#include "export/workbook_export.h"
#include "link/line_protocol.h"
#include "link/serial_connection.h"
#include "processing/autotune.h"
#include "processing/butterworth.h"

namespace halvorn::app {

namespace {

constexpr qint32 kBaudRate = 1'000'000;
constexpr auto kReaderStopWait = std::chrono::milliseconds(1000);
constexpr int kFrequencyAfterConnectMs = 500;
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

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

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
      shared(std::make_shared<SharedState>(conversion_factor)),
      store(shared->store),
      current_fs(shared->current_fs),
      cutoff_var(shared->cutoff_var),
      autotune_running(shared->autotune_running),
      stop_thread(shared->stop_thread),
      boxes_(std::make_unique<QtMessageBoxes>(root_window)),
      poster_(std::make_shared<GuiPoster>(this)) {
    root->setWindowTitle(QStringLiteral("Halvorn Data Logger"));
    root->resize(1200, 1000);

    scaling_options = {{QStringLiteral("AutoScale"), std::nullopt},
                       {QStringLiteral("±10°C"), 10.0},
                       {QStringLiteral("±40°C"), 40.0}};
    current_fs = default_Fs;

    create_widgets();
    root->installEventFilter(new CloseFilter(this, this));

    tick_timer_ = new QTimer(this);
    tick_timer_->setSingleShot(true);
    // A coarse timer may fire a little early, and two early ticks fall short
    // of the refresh spacing, so the refresh would wait for a third.
    tick_timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(tick_timer_, &QTimer::timeout, this, [this] { update_plots_periodically(); });
    connect_frequency_timer_ = new QTimer(this);
    connect_frequency_timer_->setSingleShot(true);
    QObject::connect(connect_frequency_timer_, &QTimer::timeout, this,
                     [this] { send_frequency_after_connect(); });

    update_ports();
    update_plots_periodically();
}

VendraDataAcquisition::~VendraDataAcquisition() {
    poster_->detach();
    if (autotune_worker_flag_) *autotune_worker_flag_ = false;
    autotune_running = false;
    stop_thread = true;
    ser.reset();
}

// ---------------------------------------------------------------- window

void VendraDataAcquisition::on_closing() {
    autotune_running = false;
    if (autotune_worker_flag_) *autotune_worker_flag_ = false;
    stop_thread = true;
    live_outbox_.reset();
    connect_frequency_timer_->stop();
    try {
        if (ser && ser->is_reading()) ser->stop_reading(kReaderStopWait);
    } catch (...) {
    }
    try {
        if (ser && ser->is_open()) ser->close();
    } catch (...) {
    }
    root->deleteLater();
}

void VendraDataAcquisition::on_frequency_change(int /*index*/) {
    // Choosing a frequency only changes the selection; "Set Frequency" sends it.
}

void VendraDataAcquisition::on_cutoff_change(double /*value*/) {
    // The binding already stored the cutoff; the next refresh and the next
    // auto-tune cycle pick it up.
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
    if (is_connected) {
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

    // The reader only leaves its texts in this connection's outbox; the
    // refresh tick shows the latest of them twenty times a second. Posting
    // each sample's texts would repaint the window at the board's rate (850
    // times a second at most), which costs far more than it shows.
    auto outbox = std::make_shared<ReaderOutbox>();
    link::ReaderCallbacks callbacks;
    callbacks.on_line = [shared = shared, outbox](std::string_view raw) {
        std::visit(
            overloaded{
                [&](const link::DataLine& line) {
                    const auto sample =
                        shared->store.ingest(line.time_s, line.ch0_volts, line.ch1_volts);
                    outbox->update([&](ReaderUpdates& u) {
                        u.temperatures = {sample.t0, sample.t1};
                        if (sample.count % 10 == 0) {
                            u.status = QStringLiteral("Connected | Data points: %1").arg(sample.count);
                        }
                    });
                },
                [&](const link::TimeOnlyLine& line) { shared->store.offer_time_origin(line.time_s); },
                [&](const link::FrequencyNotice& notice) {
                    outbox->update([&](ReaderUpdates& u) {
                        u.frequency_label = QStringLiteral("%1 Hz").arg(notice.frequency_hz);
                        u.status = QStringLiteral("Frequency changed to %1 Hz").arg(notice.frequency_hz);
                    });
                },
                [](const auto&) {},
            },
            link::parse_received_line(raw));
    };
    // The window must not keep saying "Connected" while nothing arrives any
    // more: a read failure is shown in the status bar.
    callbacks.on_failure = [outbox](const QString& description) {
        outbox->update([&](ReaderUpdates& u) {
            u.status = QStringLiteral("Serial read error: %1").arg(description);
        });
    };

    auto connection_handle = std::make_unique<link::SerialConnection>(std::move(callbacks));
    if (auto failure = connection_handle->open(port, kBaudRate)) {
        boxes_->error(QStringLiteral("Connection Error"), *failure);
        return;
    }

    try {
        ser = std::move(connection_handle);
        is_connected = true;
        connect_btn->setText(QStringLiteral("Disconnect"));
        clear_data();
        status_var.set(QStringLiteral("Connected to %1 | Data points: 0").arg(port));
        store.reset_time_origin();
        stop_thread = false;
        // Texts of this connection are shown from now until its stop is
        // requested; an earlier reader's outbox is no longer read.
        live_outbox_ = outbox;
        ser->start_reading();
        // The board is told its frequency once the reader runs; a timer keeps
        // the window responsive meanwhile.
        connect_frequency_timer_->start(kFrequencyAfterConnectMs);
    } catch (const std::exception& e) {
        boxes_->error(QStringLiteral("Connection Error"), QString::fromUtf8(e.what()));
    }
}

void VendraDataAcquisition::send_frequency_after_connect() {
    if (is_connected) set_frequency();
}

void VendraDataAcquisition::apply_reader_updates() {
    if (!live_outbox_) return;
    ReaderUpdates updates = live_outbox_->take();
    if (updates.temperatures) {
        current_temp0.set(temperature_text(updates.temperatures->first));
        current_temp1.set(temperature_text(updates.temperatures->second));
    }
    if (updates.frequency_label) current_freq_label->setText(*updates.frequency_label);
    if (updates.status) status_var.set(*updates.status);
}

void VendraDataAcquisition::disconnect() {
    stop_thread = true;
    live_outbox_.reset();
    connect_frequency_timer_->stop();
    if (ser && ser->is_reading()) ser->stop_reading(kReaderStopWait);
    if (ser && ser->is_open()) ser->close();
    is_connected = false;
    connect_btn->setText(QStringLiteral("Connect"));
    status_var.set(QStringLiteral("Disconnected"));
}

void VendraDataAcquisition::set_frequency() {
    if (!is_connected || !ser || !ser->is_open()) {
        boxes_->warning(QStringLiteral("Not Connected"),
                        QStringLiteral("Please connect to Arduino first"));
        return;
    }
    try {
        bool ok = false;
        const int frequency = selected_frequency.get().toInt(&ok);
        if (!ok) {
            throw std::invalid_argument("not a frequency: " + selected_frequency.get().toStdString());
        }
        target_frequency = frequency;
        resize_plot_buffers();
        const std::string command = link::frequency_command(frequency);
        if (auto failure = ser->write(QByteArray::fromStdString(command))) {
            throw std::runtime_error(failure->toStdString());
        }
        current_freq_label->setText(QStringLiteral("%1 Hz").arg(frequency));
        status_var.set(QStringLiteral("Set sampling frequency to %1 Hz").arg(frequency));
    } catch (const std::exception& e) {
        boxes_->error(QStringLiteral("Error"),
                      QStringLiteral("Failed to set frequency: %1").arg(QString::fromUtf8(e.what())));
    }
}

// ---------------------------------------------------------------- sample store

void VendraDataAcquisition::clear_data() {
    store.clear();
    current_temp0.set(QStringLiteral("--- °C"));
    current_temp1.set(QStringLiteral("--- °C"));
    reset_noise_labels();
    status_var.set(is_connected ? QStringLiteral("Connected | Data points: 0")
                                : QStringLiteral("Disconnected | Data points: 0"));
    // The refresh draws nothing while the store is empty, so the cleared
    // record's curves are taken off here rather than left standing.
    hide_curve(ax0);
    hide_curve(ax1);
    request_redraw(ax0);
    request_redraw(ax1);
}

void VendraDataAcquisition::resize_plot_buffers() {
    store.resize(processing::capacity_for_frequency(target_frequency));
}

double VendraDataAcquisition::get_time_window_for_frequency() const {
    return processing::time_span_for_frequency(target_frequency);
}

// ---------------------------------------------------------------- plots

void VendraDataAcquisition::update_plots_periodically() {
    const double now = monotonic_seconds();
    try {
        apply_reader_updates();
    } catch (...) {
    }
    try {
        if (now - last_plot_update >= plot_update_interval) {
            update_plots();
            last_plot_update = now;
        }
    } catch (...) {
        // A failed refresh is abandoned; the ticks go on.
    }
    tick_timer_->start(kTickMs);
}

void VendraDataAcquisition::update_plots() {
    processing::WindowCopy window;
    const bool has_samples = store.refresh(
        [this](const processing::RefreshInput& in) {
            current_fs = processing::estimate_sampling_rate(in.recent_times, default_Fs);
            if (filter_enabled && in.raw0.size() >= processing::min_filter_length(filter_order)) {
                const double cutoff = cutoff_var.load();
                return processing::DisplayValues{_butter_filtfilt(in.raw0, cutoff, filter_order),
                                                 _butter_filtfilt(in.raw1, cutoff, filter_order)};
            }
            return processing::DisplayValues{{in.raw0.begin(), in.raw0.end()},
                                             {in.raw1.begin(), in.raw1.end()}};
        },
        window);
    if (!has_samples) return;

    sampling_label->setText(
        QStringLiteral("Actual sampling rate: %1 Hz").arg(current_fs.load(), 0, 'f', 2));

    const double newest = window.time.back();
    const double x_lower = std::max(0.0, newest - get_time_window_for_frequency());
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

    try {
        ch1_noise_lbl->setText(
            noise_text("Channel 1 pk-pk (noise): ", processing::noise_pkpk(window.temp0)));
        ch2_noise_lbl->setText(
            noise_text("Channel 2 pk-pk (noise): ", processing::noise_pkpk(window.temp1)));
    } catch (...) {
    }
    try {
        request_redraw(ax0);
        request_redraw(ax1);
    } catch (...) {
    }
}

void VendraDataAcquisition::update_scaling() {
    const auto found = scaling_options.find(scaling_var.get());
    if (found == scaling_options.end() || ax0.axes == nullptr) return;
    apply_y_scaling(ax0, found->second);
    apply_y_scaling(ax1, found->second);
    request_redraw(ax0);
    request_redraw(ax1);
}

// ---------------------------------------------------------------- filter and auto-tune

std::vector<double> VendraDataAcquisition::_butter_filtfilt(std::span<const double> data,
                                                            double cutoff_hz, int order) const {
    return processing::butter_filtfilt(data, cutoff_hz, current_fs.load(), order);
}

void VendraDataAcquisition::toggle_autotune() {
    if (autotune_running) {
        autotune_running = false;
        if (autotune_worker_flag_) *autotune_worker_flag_ = false;
        autotune_btn->setText(QStringLiteral("Start Auto-Tune"));
        return;
    }
    autotune_running = true;
    autotune_btn->setText(QStringLiteral("Stop Auto-Tune"));

    // Each worker has its own run flag, so a worker that is still finishing
    // its last step when the user switches the auto-tune on again ends
    // instead of running beside the new one.
    if (autotune_worker_flag_) *autotune_worker_flag_ = false;
    autotune_worker_flag_ = std::make_shared<std::atomic<bool>>(true);

    processing::AutotuneSettings settings;
    settings.target_pkpk = target_pkpk;
    settings.order = filter_order;

    processing::AutotuneHooks hooks;
    hooks.snapshot = [shared = shared] { return shared->store.window_snapshot(); };
    hooks.cutoff = [shared = shared] { return shared->cutoff_var.load(); };
    hooks.sampling_rate = [shared = shared] { return shared->current_fs.load(); };
    hooks.post_cutoff = [poster = poster_, this](double cutoff) {
        poster->post([this, cutoff] { set_cutoff(cutoff); });
    };
    hooks.post_stopped = [poster = poster_, this] { poster->post([this] { finish_autotune(); }); };
    hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

    std::thread worker([flag = autotune_worker_flag_, hooks = std::move(hooks), settings] {
        processing::run_autotune(*flag, hooks, settings);
    });
    autotune_thread = worker.get_id();
    // The worker never keeps the program alive: it holds only shared state
    // and a poster that drops its tasks once the window is gone.
    worker.detach();
}

void VendraDataAcquisition::finish_autotune() {
    // A worker that ends after the user has already started a new one must
    // not make the button say the auto-tune is off.
    if (!autotune_running) autotune_btn->setText(QStringLiteral("Start Auto-Tune"));
}

// ---------------------------------------------------------------- export

void VendraDataAcquisition::save_data() {
    if (store.size() == 0) {
        boxes_->warning(QStringLiteral("No Data"), QStringLiteral("No data to save!"));
        return;
    }
    try {
        const processing::HistorySnapshot history = store.history_snapshot();
        std::vector<double> filtered0;
        std::vector<double> filtered1;
        if (filter_enabled && history.time.size() >= processing::min_filter_length(filter_order)) {
            const double cutoff = cutoff_var.load();
            filtered0 = _butter_filtfilt(history.raw0, cutoff, filter_order);
            filtered1 = _butter_filtfilt(history.raw1, cutoff, filter_order);
        } else {
            filtered0 = history.raw0;
            filtered1 = history.raw1;
        }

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
        if (history.time.size() > kProgressDialogSamples) {
            dialog = std::make_unique<QProgressDialog>(QStringLiteral("Saving %1 samples…")
                                                           .arg(history.time.size()),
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

        const exporting::ExportColumns columns{history.time, history.raw0, history.raw1, filtered0,
                                               filtered1};
        exporting::write_workbook(std::filesystem::current_path() / name, columns, progress);
        dialog.reset();
        boxes_->information(QStringLiteral("Saved"),
                            QStringLiteral("Saved to %1").arg(QString::fromStdString(name)));
    } catch (const std::exception& e) {
        boxes_->error(QStringLiteral("Error"),
                      QStringLiteral("Failed to save:\n%1").arg(QString::fromUtf8(e.what())));
    }
}

}  // namespace halvorn::app
