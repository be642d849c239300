#pragma once
// The program's one application object: the main window's controls and the
// settings bound to them, wired to the recording session. The session owns
// the record, the link, the workers and the save; each handler here binds a
// control to the session or shows what the session reports.
//
// Everything here runs on the GUI thread. The session announces its state by
// signals (bind_session), which the window shows as it is told; the refresh
// tick (every 50 ms) only draws: at most every `plot_update_interval` it
// redraws the plots from the session's refresh step.

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/bound_value.h"
#include "app/message_boxes.h"
#include "app/plot_panel.h"
#include "app/steady_label.h"
#include "session/defaults.h"
#include "session/recording_session.h"
#include "session/recordings_upkeep.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSlider;
class QTimer;
class QWidget;

namespace halvorn::app {

class AlarmBanner;
class AlarmView;
class NotebookView;
class RemoteView;
class RecordView;

// Shrinks and moves a top-level window, frame included, into its screen's
// available area (a kept geometry from a larger screen, a window that grew).
void fit_on_screen(QWidget* window);

class VendraDataAcquisition : public QObject {
public:
    explicit VendraDataAcquisition(QMainWindow* root);
    ~VendraDataAcquisition() override;

    // Window
    void create_widgets();
    void on_closing();
    // Takes the bench the last run kept (port, frequency selection, cutoff,
    // filtering, Y-axis choice, window geometry; see bench_settings.h); a
    // kept value the window no longer offers is passed over. The entry calls
    // it unless started with --fresh; tests never do, so they start fresh.
    void restore_bench();
    // File → Quit (Ctrl+Q): asks first while a board is being recorded,
    // then closes the window as its close button does.
    void quit();
    // Closes the window as the user would, without asking anything (a
    // running save is cancelled, open boxes are dismissed): the program was
    // asked to end. The record being taken ends with `reason`.
    void close_for(recording::EndReason reason);
    // The program is ending without its event loop (the toolkit lost the
    // display and exits): ends the record with `reason` at once, as the
    // close path would.
    void end_now(recording::EndReason reason);
    void on_frequency_change(int index);
    void on_cutoff_change(double value);

    // Board link
    void update_ports();
    void toggle_connection();
    void connect();
    void disconnect();
    void set_frequency();

    // Record
    void clear_data();
    double get_time_window_for_frequency() const { return session->time_window(); }

    // Plots
    void update_plots_periodically();
    // Redraws the plots from the session's refresh step, and shows the
    // labels' waiting texts in the same paint pass.
    void update_plots();
    // Shows the labels' texts waiting for the next refresh now.
    void show_pending_texts();
    void update_scaling();

    // Filter and auto-tune
    void toggle_autotune();
    // Writes a cutoff (Hz) as given, moving the slider to its nearest position.
    void set_cutoff(double cutoff_hz);

    // Export
    // Saves the record in the background to the working directory under the
    // time-stamped workbook name.
    void save_data();
    // Asks for a file (workbook or CSV, any folder and name) and saves there.
    void save_data_as();
    // Saves to `path` in the background; false when a save already runs.
    bool start_save(const QString& path, session::SaveFormat format);
    void cancel_save();
    // Asked before the window closes: false keeps it open (a save is
    // running and the user does not want to cancel it).
    bool may_close();

    // Channels
    // "Channels…": names and calibration (with the two-point helper); what
    // the user accepts is applied and kept for the next run.
    void edit_channels();
    // Applies a setup (and keeps it for the next run when `keep`).
    void apply_channel_setups(const session::ChannelSetups& setups, bool keep);

    // Recording files
    // Asks for a recording file in the recordings folder and opens it.
    void open_recording();
    // Loads `path` into the record, disconnected; a box says why it cannot.
    bool open_recording_file(const QString& path);
    // At start: the newest recording that did not end cleanly is offered,
    // once, for opening; with "Resume recording when the program starts" it
    // is ended and the record resumed on its port instead (resume_recording).
    // Then the recordings folder's retention runs, and every hour from then on.
    void offer_recovery();
    // Connects to the unclean end's port at its frequency and records; the
    // new record and the old file get their note and events once the new
    // file exists. A port that is not back yet is tried again every 2 s
    // until it is, or the user connects or opens a recording.
    void resume_recording(const session::UncleanEnd& previous);
    // "Recordings Settings…": retention, resume at start, start with the
    // desktop session; what the user accepts is applied and kept.
    void edit_recordings_settings();

    // Replaces the message boxes (tests record them instead of showing them).
    void set_message_boxes(std::unique_ptr<MessageBoxes> boxes) { boxes_ = std::move(boxes); }

    QMainWindow* root;
    // The program's core; owned by this object (a QObject child).
    session::RecordingSession* session;

    // Settings the window shows. The record's own settings (cutoff,
    // filtering, target frequency, estimated rate) live in the session.
    const double conversion_factor = session::defaults::conversion_factor;  // °C per V
    const double default_Fs = session::defaults::sampling_rate_hz;          // Hz
    const int filter_order = session::defaults::filter_order;
    const double target_pkpk = session::defaults::target_pkpk;  // °C
    Bound<QString> scaling_var{QStringLiteral("AutoScale")};
    std::map<QString, std::optional<double>> scaling_options;  // half range, °C
    Bound<bool> filter_enabled{true};
    std::vector<int> available_frequencies{session::defaults::available_frequencies.begin(),
                                           session::defaults::available_frequencies.end()};
    Bound<QString> selected_frequency{QString::number(session::defaults::frequency_hz)};
    double last_plot_update = 0.0;      // s, monotonic clock
    double plot_update_interval = 0.1;  // s
    int notice_duration_ms = 8000;      // how long a passing notice stays in the status row
    // The window's long-established names meet the channel rule
    // (processing/per_channel.h) here and keep their spelling: names that end
    // in 0 or 1 (current_temp0, ch0_var, ax0, …) count channels from 0, so
    // they name "Channel 1" with 0; ch1_noise_lbl and ch2_noise_lbl count
    // from 1, as the window's texts do.
    Bound<QString> current_temp0{QStringLiteral("--- °C")};
    Bound<QString> current_temp1{QStringLiteral("--- °C")};
    const processing::PerChannel<Bound<QString>*> current_temps{&current_temp0, &current_temp1};
    Bound<bool> ch0_var{true};  // channel 1 drawn
    Bound<bool> ch1_var{true};  // channel 2 drawn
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
    processing::PerChannel<QLabel*> current_temp_caption{};  // "Channel 1:", with the channel's name after it
    processing::PerChannel<QLabel*> current_temp_label{};    // shows current_temp0, current_temp1
    QLabel* sampling_label = nullptr;
    QLabel* ch1_noise_lbl = nullptr;  // channel 1
    QLabel* ch2_noise_lbl = nullptr;  // channel 2
    QLabel* status_bar = nullptr;
    QLabel* ignored_label = nullptr;  // "Ignored lines: N", shown only when N > 0
    QLabel* link_label = nullptr;     // the link's health, while connected
    QLabel* webhook_label = nullptr;  // a failed alarm delivery, for a while
    QLabel* mqtt_label = nullptr;     // "MQTT: …" while publishing to a broker
    QLabel* notice_label = nullptr;   // a passing notice (where a cleared record went), for a while
    QLabel* recording_label = nullptr;  // the recording file, or why there is none
    QProgressBar* save_progress = nullptr;  // while a save runs
    QPushButton* save_cancel_btn = nullptr;     // cancels the running save
    QPushButton* clear_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QPushButton* open_recording_btn = nullptr;
    QCheckBox* filter_check = nullptr;
    QCheckBox* ch0_check = nullptr;
    QCheckBox* ch1_check = nullptr;
    std::map<QString, QRadioButton*> scaling_buttons;

    // Plot area: the record view (pause, browse, overview, readout) and its
    // two plots.
    QWidget* canvas = nullptr;
    RecordView* record_view = nullptr;
    AlarmBanner* alarm_banner = nullptr;  // the alarms that are up, above the plots
    AlarmView* alarm_view = nullptr;      // the alarms' banner, marks, notifications
    RemoteView* remote_view = nullptr;    // the live page and MQTT ("Remote View…")
    NotebookView* notebook_view = nullptr;  // span statistics, notes

    ChannelPlot ax0;
    ChannelPlot ax1;

private:
    // Set by close_for: how the record ends when the window closes, and
    // that nothing may be asked first.
    recording::EndReason close_reason_ = recording::EndReason::close;
    bool asked_to_end_ = false;

    // create_widgets, one group at a time (main_window_layout.cpp).
    void create_connection_group(QGridLayout* grid);
    void create_frequency_group(QGridLayout* grid);
    void create_channels_group(QGridLayout* grid);
    void create_filtering_group(QGridLayout* grid);
    void create_scaling_group(QGridLayout* grid);
    void create_data_group(QGridLayout* grid);
    void create_figures_row(QGridLayout* grid);
    void create_plot_group(QGridLayout* grid);
    QWidget* create_status_row(QWidget* parent);

    // Ties every state signal of the session to what shows it.
    void bind_session();
    void show_noise(const session::NoiseFigures& noise);
    // The record's channel names in the plot titles, legends and the
    // current-temperature captions.
    void show_channel_names();
    void show_ignored_lines(const session::IgnoredLines& ignored);
    void show_link_health(const session::LinkHealth& health);
    // The rate label: the last estimate, or "—" while no line arrives (the
    // board is silent or lost) and after a connect or disconnect until the
    // next estimate.
    void show_rate();
    void show_recording_status(const session::RecordingStatus& status);
    void on_save_finished(const session::SaveOutcome& outcome);
    // Shows `text` beside the status line for `notice_duration`.
    void show_notice(const QString& text);
    // Asked before an action that would stop a running acquisition: true
    // when none runs or the user agrees. `consequence` names the action
    // ("Opening a recording"), `ask` is the question's last line.
    bool may_stop_acquisition(const QString& title, const QString& consequence, const QString& ask);
    // Takes the ended record's curves off the plots; the view follows the new one.
    void clear_plots();
    // The menu bar: File (Open Recording…, Save, Save As…, Quit), Record
    // (Span Statistics…, Add Note…, Notes…, Channels…), Alarms (Alarms…, Acknowledge All), Remote
    // (Remote View…), Help (About).
    void create_menus();
    // Stops the live page and MQTT (MQTT says "offline"); before the session ends.
    void end_remote_view();
    // One line on every control saying what it does.
    void add_tooltips();
    void show_about();
    // Keeps the bench for the next run (on the way out).
    void keep_bench() const;

    std::unique_ptr<MessageBoxes> boxes_;
    session::RetentionKeeper* retention_ = nullptr;  // from the first offer_recovery on
    QTimer* resume_retry_ = nullptr;  // reconnects a resume whose port is not back yet
    QString resume_port_;             // that port, while it is waited for
    QTimer* tick_timer_ = nullptr;
    QTimer* notice_timer_ = nullptr;  // hides notice_label
    // The link's health as last told, shown again when an alarm comes or goes.
    session::LinkHealth last_health_;
    std::optional<double> shown_rate_;  // Hz, the last estimate that still holds
    bool rate_shown_once_ = false;      // the label left its start-up text
    // False from a disconnect or an opened recording until the next connect:
    // no board is sampling, so no estimate is an actual rate.
    bool rate_is_live_ = true;
    bool alarm_active_ = false;
    // The readings, the status line, the rate and the noise figures as the
    // session last reported them, shown at the next refresh: the labels
    // then repaint in the refresh's paint pass, not in passes of their own.
    // A text that a tick without a refresh found waiting is shown at the
    // next tick whatever it does, so none waits past the tick after its own.
    PendingTexts pending_texts_;
    bool texts_passed_over_ = false;
};

}  // namespace halvorn::app
