#pragma once
// The program's one application object: it owns the main window's controls,
// the bound settings, the sample store, the serial connection and the
// background workers, and wires the user's actions to the subsystems.
//
// Threads: everything here runs on the GUI thread except the reader (inside
// the serial connection) and the auto-tune worker. Those two never see this
// object: they hold the shared state below; the reader leaves its texts in
// an outbox that the refresh tick reads, and the worker posts tasks through
// a GuiPoster, which drops them once this object is gone.

#include <QObject>
#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "app/bound_value.h"
#include "app/message_boxes.h"
#include "app/plot_panel.h"
#include "processing/sample_store.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QMainWindow;
class QPushButton;
class QRadioButton;
class QSlider;
class QTimer;
class QWidget;

namespace halvorn::link {
class SerialConnection;
}

namespace halvorn::app {

class GuiPoster;
class ReaderOutbox;

// What the GUI thread shares with the reader and the auto-tune worker. Held
// by shared_ptr so a worker that outlives the window still has valid memory.
struct SharedState {
    explicit SharedState(double conversion_factor) : store(200, conversion_factor) {}
    processing::SampleStore store;  // plot window sized for 20 Hz at start
    std::atomic<double> current_fs{20.0};   // Hz, written by the refresh
    std::atomic<double> cutoff_var{1.0};    // Hz, the cutoff setting
    std::atomic<bool> autotune_running{false};
    std::atomic<bool> stop_thread{false};   // reader stop request
};

class VendraDataAcquisition : public QObject {
public:
    explicit VendraDataAcquisition(QMainWindow* root);
    ~VendraDataAcquisition() override;

    // Window
    void create_widgets();
    void on_closing();
    void on_frequency_change(int index);
    void on_cutoff_change(double value);

    // Board link
    void update_ports();
    void toggle_connection();
    void connect();
    void disconnect();
    void set_frequency();

    // Sample store
    void clear_data();
    void resize_plot_buffers();
    double get_time_window_for_frequency() const;

    // Plots
    void update_plots_periodically();
    void update_plots();
    void update_scaling();

    // Filter and auto-tune
    std::vector<double> _butter_filtfilt(std::span<const double> data, double cutoff_hz,
                                         int order = 4) const;
    void toggle_autotune();

    // Export
    void save_data();

    // Replaces the message boxes (tests record them instead of showing them).
    void set_message_boxes(std::unique_ptr<MessageBoxes> boxes) { boxes_ = std::move(boxes); }
    // Writes a cutoff (Hz) as given, moving the slider to its nearest position.
    void set_cutoff(double cutoff_hz);

    QMainWindow* root;

    const double conversion_factor = 13.33;  // °C per V of a board reading

    // Shared with the background threads.
    std::shared_ptr<SharedState> shared;
    processing::SampleStore& store;
    std::atomic<double>& current_fs;
    std::atomic<double>& cutoff_var;
    std::atomic<bool>& autotune_running;
    std::atomic<bool>& stop_thread;

    // Board link
    std::unique_ptr<link::SerialConnection> ser;  // the connection, with its reader thread
    bool is_connected = false;

    // Settings
    Bound<QString> scaling_var{QStringLiteral("AutoScale")};
    std::map<QString, std::optional<double>> scaling_options;  // half range, °C
    double default_Fs = 20.0;  // Hz
    Bound<bool> filter_enabled{true};
    int filter_order = 4;
    double target_pkpk = 0.005;  // °C
    std::vector<int> available_frequencies{1, 5, 10, 20, 50, 100, 250, 500, 850};
    Bound<QString> selected_frequency{QStringLiteral("20")};
    int target_frequency = 20;  // Hz
    std::thread::id autotune_thread;
    double last_plot_update = 0.0;        // s, monotonic clock
    double plot_update_interval = 0.1;    // s
    Bound<QString> current_temp0{QStringLiteral("--- °C")};
    Bound<QString> current_temp1{QStringLiteral("--- °C")};
    Bound<bool> ch0_var{true};
    Bound<bool> ch1_var{true};
    Bound<QString> status_var{QStringLiteral("Disconnected | Data points: 0")};

    // Controls
    QComboBox* port_combo = nullptr;
    QPushButton* connect_btn = nullptr;
    QComboBox* freq_combo = nullptr;
    QPushButton* set_freq_btn = nullptr;
    QLabel* current_freq_label = nullptr;
    QSlider* cutoff_slider = nullptr;
    QLabel* cutoff_value_label = nullptr;
    QPushButton* autotune_btn = nullptr;
    QLabel* current_temp0_label = nullptr;
    QLabel* current_temp1_label = nullptr;
    QLabel* sampling_label = nullptr;
    QLabel* ch1_noise_lbl = nullptr;
    QLabel* ch2_noise_lbl = nullptr;
    QLabel* status_bar = nullptr;
    QPushButton* clear_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QCheckBox* filter_check = nullptr;
    QCheckBox* ch0_check = nullptr;
    QCheckBox* ch1_check = nullptr;
    std::map<QString, QRadioButton*> scaling_buttons;

    // Plot area
    QWidget* canvas = nullptr;
    ChannelPlot ax0;
    ChannelPlot ax1;

private:
    void reset_noise_labels();
    // Shows the latest texts the reader left in its outbox.
    void apply_reader_updates();
    void send_frequency_after_connect();
    void finish_autotune();

    std::unique_ptr<MessageBoxes> boxes_;
    std::shared_ptr<GuiPoster> poster_;
    QTimer* tick_timer_ = nullptr;
    QTimer* connect_frequency_timer_ = nullptr;
    std::shared_ptr<ReaderOutbox> live_outbox_;  // none: no reader's texts are shown
    std::shared_ptr<std::atomic<bool>> autotune_worker_flag_;
};

}  // namespace halvorn::app
