#pragma once
// The recording session: the program's core, without a window. It owns the
// record (the sample store and the settings that shape what is derived from
// it), the link to the board with its reader pipeline, the frequency command,
// the journal, the auto-tune worker and the save. Its state is typed and
// announced: every change of what the user should see (the status line, the
// link's health, the newest readings, the record's count, the recording file,
// ignored lines, noise figures, a save's progress and end) comes as a signal,
// and the texts that state the program's condition are built here, once
// (see status_texts.h). The window binds its controls to this API and shows
// what it is told; nothing here knows a widget.
//
// Threads. Every member function is called, and every signal emitted, on the
// thread the session lives on (the GUI thread). Four threads work for it:
// - the reader thread of the current connection (inside
//   link::SerialConnection) turns lines into samples in the store and leaves
//   what it has to report in the connection's outbox (ReaderOutbox); it also
//   opens the port, writes the frequency command and closes the port, and
//   answers through a GuiPoster: the session never waits for the port;
// - the journal's writer thread (inside recording::Journal) follows the
//   store and writes the record to its recording file;
// - the auto-tune worker, a std::jthread owned here, reads window snapshots
//   and posts each new cutoff back to this object through a GuiPoster;
// - the save worker, a std::jthread owned here, copies, filters and writes
//   the record of a background save and posts its end the same way (a
//   workbook is packed by a helper process it starts, not by a thread).
// The alarm monitor's webhook has a thread of its own (AlarmWebhook), which
// only posts deliveries and touches nothing of the record.
// The reader and the auto-tune worker share only `Shared` (the store behind
// its own mutex, atomics, and the ignored-line tally behind its mutex). The
// reader never signals across threads: it leaves its news in its outbox,
// and news in an outbox taken since posts one wake-up, which takes it all
// (so the newest sample is shown at once, and a board at 850 lines/s costs
// the GUI thread one small step per read burst, not one per line); once
// every `publish_interval` the session's own timer takes the outbox too,
// with the counters, and emits what changed. Every thread is stopped and joined by `shutdown`, which
// the destructor also runs, with one exception: a reader thread still inside
// a port call (an open that hangs) is left to the link's lingering readers,
// which own it and join it at the program's end
// (link::join_lingering_readers).
//
// Channels: per-channel data is indexed by channel from 0, and the user sees
// index 0 as "Channel 1" (processing/per_channel.h holds the rule).

#include <QDateTime>
#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <variant>

#include "export/workbook_export.h"
#include "link/serial_connection.h"
#include "processing/sample_store.h"
#include "session/alarm_monitor.h"
#include "session/defaults.h"
#include "session/channel_setup.h"
#include "session/notes.h"
#include "recording/journal.h"
#include "recording/recording_reader.h"
#include "recording/writer_lock.h"
#include "session/reader_outbox.h"

class QTimer;

namespace halvorn::link {
class SerialConnection;
}

namespace halvorn::session {

class GuiPoster;

// How the link to the board is doing, at a glance.
enum class LinkState {
    disconnected,
    waiting,    // connected, no data line yet (for at most `silent_after`)
    receiving,  // data lines arrive
    silent,     // connected, but no line (or, since the connect, no data line) for more than `silent_after`
    lost,       // the board went away; waiting for its port to return
};
inline constexpr std::chrono::milliseconds silent_after{2000};

struct LinkHealth {
    LinkState state = LinkState::disconnected;
    double lines_per_second = 0.0;  // over the last second or so, while receiving
    QString port;                   // the board's port, while connected
    bool operator==(const LinkHealth&) const = default;
};

// Where the record goes on disk.
struct RecordingStatus {
    std::optional<std::filesystem::path> file;    // once the recording file exists
    std::optional<QString> failure;               // why the record is not written to disk
    std::optional<std::filesystem::path> opened;  // the file the shown record was loaded from
    std::filesystem::path folder;                 // where recording files go
    std::uint64_t record = 0;                     // changes with every new record
    bool operator==(const RecordingStatus&) const = default;
};

// The newest sample's temperatures (°C), channel 1 and 2; none after a clear.
using Readings = std::optional<processing::PerChannel<double>>;

// Peak-to-peak noise (°C) of channel 1 and 2 over the plotted window, as
// drawn (filtered when filtering is on), figured within each stretch of it
// (see window_noise); none while the record is empty.
struct NoiseFigures {
    processing::PerChannel<std::optional<double>> pkpk;
    bool operator==(const NoiseFigures&) const = default;
};

// The noise figures of a refreshed window whose stretches (indexes into the
// window, as processing::RefreshInput gives them) are `stretches`: per
// channel the largest peak-to-peak spread within one stretch, so that a
// figure never spans a gap or a rate change; none where no stretch holds two
// values.
NoiseFigures window_noise(const processing::WindowCopy& window, std::span<const processing::Stretch> stretches);

// The file formats a record can be saved in.
enum class SaveFormat { workbook, csv };

// The part of the record a save writes: the samples with from ≤ time ≤ to
// (s from the record's start); an unset end is the record's own.
struct SaveSpan {
    std::optional<double> from;
    std::optional<double> to;
};

// The folder recordings go to unless told otherwise: the user's data
// location + "/recordings" (needs the application's name set).
std::filesystem::path default_recordings_folder();

// Where a save goes, and in which format.
struct SaveTarget {
    std::filesystem::path path;
    SaveFormat format = SaveFormat::workbook;
};

// The lines the workbook's "Info" worksheet gains from the stretches a save
// filtered by (see processing::Stretch): their number, then one line each
// with its first and last time (s), its samples and its rate (Hz). The line
// of the filter's rate gets the one stretch's rate, or points to the list
// when there are several.
void add_stretch_rows(std::vector<exporting::InfoRow>& info, const std::vector<processing::Stretch>& stretches,
                      std::span<const double> time);
// The same for a record whose times are read one at a time: `time_at(i)`
// gives sample i's time (s), for i below `count`.
void add_stretch_rows(std::vector<exporting::InfoRow>& info, const std::vector<processing::Stretch>& stretches,
                      const std::function<double(std::size_t)>& time_at, std::size_t count);

// `time` as ISO 8601 local time with milliseconds and the UTC offset,
// "2026-12-17T03:00:00.125+01:00" ("+00:00" where local time is UTC): the
// one form of every date and time the Info sheet and the CSV carry.
QString local_time_text(const QDateTime& time);

// How a background save ended.
struct SaveOutcome {
    std::filesystem::path path;
    std::size_t samples = 0;
    bool cancelled = false;
    std::optional<QString> error;  // the reason, when it failed
};

// How opening a recording in the background ended.
struct OpenOutcome {
    std::filesystem::path path;
    bool cancelled = false;
    std::optional<QString> error;        // why it cannot be opened, for the user
    processing::PerChannel<std::size_t> missing{};  // missing temperatures per channel (Recording::missing)
    std::size_t unreadable_notes = 0;  // note events passed over (see unreadable_notes_notice)
};

// Lines the protocol could not use, per connection: how many, and the last
// one as received (decoded, stripped, shortened for display).
struct IgnoredLines {
    std::size_t count = 0;
    QString last;
    bool operator==(const IgnoredLines&) const = default;
};

// A recording an earlier run of the program left unfinished, to be offered
// for opening. It is already marked as ended by that crash when offered, so
// it is offered once, whatever the answer.
struct RecoveryOffer {
    std::filesystem::path path;
    QString question;  // what to ask the user
};

class RecordingSession : public QObject {
    Q_OBJECT
public:
    explicit RecordingSession(QObject* parent = nullptr);
    ~RecordingSession() override;
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    // ------------------------------------------------------------ link
    // Opens `port` at the board's baud rate and, on success, starts a new
    // record: the store is cleared, the time origin reset, the reader started
    // and, 0.5 s later, `frequency_due` emitted so the caller sends the
    // frequency it has selected. The status says "Connected to <port>".
    // Returns the failure's description; the session is then unchanged.
    // Waits for the open (up to 10 s): for callers without a window, which
    // use start_connect.
    std::optional<QString> connect_to(const QString& port);
    // connect_to without waiting: the port is opened on the new connection's
    // reader thread, `connecting_changed(true)` comes at once and
    // `connecting_changed(false)` when the open ended, with either the
    // connect done as connect_to does it or `connect_failed` (the session
    // then unchanged). False, with nothing started, while a connect is under
    // way. A disconnect() or shutdown() meanwhile gives the connect up: its
    // port is closed once the open returns, and nothing else happens.
    bool start_connect(const QString& port);
    bool is_connecting() const { return connecting_; }
    // Stops the reader, lets its thread close the port, and gives up a
    // connect under way; the record stays. Also ends the wait for a lost
    // board at once. Waits for nothing but a line being stored at this
    // moment (at most 1 s for a reader stuck in it).
    void disconnect();
    // True from a successful connect until disconnect, including while the
    // board is lost and its port is watched for.
    bool is_connected() const { return connected_; }
    LinkHealth link_health() const;
    QString port() const { return port_; }

    // Sets the board's frequency: the plot window is resized for it, then the
    // command is written on the reader thread and, once written, announced
    // (`board_frequency_changed`, status); a failed write comes as
    // `frequency_failed`. Returns the failure's description when nothing was
    // sent at all: it requires a connection (the caller says so to the user
    // when there is none) and a frequency. The answer of a write to a
    // connection that has ended meanwhile is dropped.
    std::optional<QString> set_frequency(int frequency_hz);
    int target_frequency() const { return target_frequency_; }
    // Sizes the plot window and the live time span for `frequency_hz`
    // without telling the board (what set_frequency does before its command).
    void use_frequency(int frequency_hz);
    // Time span (s) the live plots show for the target frequency.
    double time_window() const;

    IgnoredLines ignored_lines() const;

    // ------------------------------------------------------------ state
    // The status line as last announced by `status_text_changed`.
    const QString& status_text() const { return status_; }
    // The newest readings as last announced by `readings_changed`.
    const Readings& readings() const { return readings_; }
    // The newest sample of the plot window as the last refresh showed it
    // (°C, filtered while filtering is on); none after a clear.
    const Readings& display_readings() const { return display_readings_; }
    // The board's frequency (Hz) as last set or reported.
    int board_frequency() const { return board_frequency_; }
    // Takes what the reader left and announces every change since the last
    // call. The session's own timer calls it every `publish_interval`;
    // callers that cannot wait for it (tests) may call it too.
    void publish();
    static constexpr std::chrono::milliseconds publish_interval{50};
    // A slower pace for a user who looks less often (the command line's
    // status line): fewer wake-ups, the same news a little later.
    void set_publish_interval(std::chrono::milliseconds interval);
    // How long the reader lets dense input gather before it reads (see
    // link::kDefaultBurstWait), for connections made from now on. A run
    // without a window, whose samples reach the file only with the
    // journal's commits, can let them gather longer for fewer wake-ups.
    void set_reader_burst_wait(std::chrono::milliseconds wait);

    // ------------------------------------------------------------ record
    // The record, to read; only the session and its reader change it.
    const processing::SampleStore& store() const { return shared_->store; }
    bool has_samples() const { return shared_->store.size() > 0; }
    // Empties the record; the connection, the origin and the settings stay.
    // While connected, the record's recording file ends and the next sample
    // starts a new one. Readings and noise figures go, the status says
    // "Data points: 0", and a `notice` says where the cleared record went.
    void clear();

    // Every record taken while connected is written to a recording file in
    // this folder as it arrives (see recording::Journal). By default the
    // user's data location + "/recordings".
    void set_recordings_folder(std::filesystem::path folder) { recordings_folder_ = std::move(folder); }
    const std::filesystem::path& recordings_folder() const { return recordings_folder_; }
    RecordingStatus recording_status() const;
    // Notes an event in the current recording file (nothing while no record
    // is being taken). Kinds: recording::event_kind.
    void note_event(std::string_view kind, const QString& detail = {});

    // Loads a recording file into the store, disconnected (a connection and
    // an auto-tune are ended first), and sizes the plot window for its
    // sampling rate. Throws recording::RecordingError with a text for the
    // user. The file this session is recording is ended first (as a
    // disconnect does), so that it opens whole rather than as a snapshot; a
    // file another copy of the program is recording is refused as in use,
    // unless `while_written` asks for it as its last commit left it (an
    // export from the command line).
    // The returned recording's samples are empty: they were moved into the
    // store, so a long record is held once.
    recording::Recording open_recording(const std::filesystem::path& path,
                                        recording::WhileWritten while_written = recording::WhileWritten::refuse);
    // open_recording in the background: the file is read and its record
    // built on a worker thread while the record shown stays as it is; only
    // once the new one is whole does it replace it, in one short step on this
    // thread, as open_recording does. `open_progress_changed` says how far
    // the read has got, `open_finished` how it ended. A cancel, or a
    // shutdown meanwhile, leaves the record as it was (the file this session
    // is recording is still ended first, as open_recording does). False,
    // with nothing started, while another open runs.
    bool start_open(const std::filesystem::path& path);
    // Asks the running open to stop; it reports itself cancelled within
    // some tens of milliseconds.
    void cancel_open();
    bool open_running() const { return open_worker_.joinable(); }
    // The file the record was loaded from, while it is the one shown.
    std::optional<std::filesystem::path> opened_file() const { return opened_file_; }
    // The newest recording in the recordings folder that did not end cleanly
    // (its program died while recording), marked as ended by that crash now.
    // None when there is none or the folder cannot be read (logged).
    std::optional<RecoveryOffer> take_recovery_offer();

    // ------------------------------------------------------------ notes
    // The user's notes on the record shown, in time order (see notes.h).
    // They go with the record: a new record starts without, an opened one
    // brings its own.
    const std::vector<Note>& notes() const { return notes_.notes(); }
    // Adds, edits and deletes a note; each change is an event of the
    // record's file (the one being recorded, or the ended or opened one the
    // record is held in). Returns why the change could not be written to the
    // file (it is kept in the record, and saved with it, all the same); none
    // when it was, or when the record is held in no file.
    std::optional<QString> add_note(double time_s, const QString& text);
    std::optional<QString> edit_note(std::int64_t id, const QString& text);
    std::optional<QString> delete_note(std::int64_t id);

    // ------------------------------------------------------------ channels
    // The channels' names and calibration in force: the calibration applies
    // to samples from now on, and the change is an event of the recording
    // being taken (as is the setup in force when a recording begins, unless
    // it is the default).
    void set_channel_setups(const ChannelSetups& setups);
    const ChannelSetups& channel_setups() const { return setups_; }
    // The setup of the record shown: an opened recording's own (its last
    // "channel setup" event), else the one in force. Its names are what the
    // window shows; its setup goes to the Info sheet and a CSV's comment.
    const ChannelSetups& record_setups() const { return opened_setups_ ? *opened_setups_ : setups_; }
    // The calibration changes within the record shown (an opened
    // recording's, from its events), oldest first, and the record time (s)
    // each applies from: marked on the plots, listed in a save's Events and
    // Info.
    const std::vector<CalibrationChange>& calibration_changes() const { return calibration_changes_; }
    double calibration_change_time(const CalibrationChange& change) const;

    // ------------------------------------------------------------ alarms
    // The record's alarms: rules, what is up, acknowledgements, deliveries.
    AlarmMonitor& alarms() { return *alarms_; }
    const AlarmMonitor& alarms() const { return *alarms_; }

    // ------------------------------------------------------------ filter
    void set_filtering(bool on) { shared_->filter_enabled = on; }
    bool filtering() const { return shared_->filter_enabled; }
    void set_cutoff(double cutoff_hz) { shared_->cutoff = cutoff_hz; }
    double cutoff() const { return shared_->cutoff; }
    int filter_order() const { return defaults::filter_order; }
    // Estimated sampling rate (Hz), as of the last refresh.
    double sampling_rate() const { return shared_->sampling_rate; }

    // The refresh's locked step: estimates the rate from the newest times,
    // filters the plot window (when filtering is on and the window is long
    // enough) and copies it into `out`. False when the window is empty.
    // Announces a changed rate and changed noise figures of the window.
    bool refresh(processing::WindowCopy& out);
    const NoiseFigures& noise() const { return noise_; }

    // ------------------------------------------------------------ auto-tune
    void start_autotune();
    // Takes effect at once: the worker is stopped and joined, which takes at
    // most one candidate's filtering.
    void stop_autotune();
    bool autotune_running() const { return autotune_.joinable(); }

    // ------------------------------------------------------------ save
    // The Save action's target: the time-stamped workbook name in the
    // working folder, fixed now as an absolute path (the save runs on after
    // the click, and the working folder could change meanwhile). The reason
    // when the working folder cannot be named.
    std::variant<SaveTarget, QString> default_save_target() const;
    // The Save As dialog's answer: CSV when the CSV filter was chosen or the
    // name ends in ".csv" (any case), else a workbook; the path gets the
    // format's suffix when it lacks it.
    static SaveTarget save_target_for(const QString& chosen_path, bool csv_filter_chosen);

    // Saves in the background: the record is copied now (what a save
    // holds is the record at this moment), then filtered and written on a
    // worker thread while recording goes on. The status says what is saved
    // where; `save_finished` reports the end. False (nothing started) while
    // another save runs. With a `span`, only its samples are written,
    // filtered as the whole record is (the filter runs over the whole record
    // first, then the rows are cut), and the "Info" worksheet names the span.
    // With `local_time` (Save As), a CSV or a workbook gets a "Time (local)" column after
    // "Time (s)": each sample's local date and time, ISO 8601 with
    // milliseconds and the UTC offset, from the record's start
    // (record_origin); without a known start there is no such column.
    bool start_save(const std::filesystem::path& path, SaveFormat format, SaveSpan span = {},
                    bool local_time = false);
    // Stops the running save; it ends within about 50 ms, leaving no file,
    // and reports itself cancelled.
    void cancel_save();
    bool save_running() const { return save_worker_.joinable(); }
    // How far the running save has got, 0 … 1.
    double save_progress() const { return save_fraction_; }
    // What the workbook's "Info" worksheet says of the record.
    std::vector<exporting::InfoRow> record_info() const;
    // The local date and time of the record's time 0 (its first sample),
    // for showing times as clock time: for a record being taken, when the
    // first refresh saw its samples (the newest one's time back from then,
    // so within about a refresh, 0.1 s); for an opened one, the start its
    // file gives. None for a record without samples or of unknown start.
    std::optional<QDateTime> record_origin() const;

    // A stretch of the record during which the board was silent or lost, as
    // its event says it: the kind (recording::event_kind::board_silent or
    // board_lost) and the detail (start, end, length).
    struct LinkOutage {
        std::string kind;
        std::string detail;
        std::optional<double> time_s;  // s: the record's newest sample when it ended; none when unknown
    };
    // The record's silent and lost stretches that have ended, oldest first.
    const std::vector<LinkOutage>& link_outages() const { return outages_; }

    // Stops everything: auto-tune worker, reader, port. Safe to call twice.
    // A record being taken ends with `reason` (the window closed, or the
    // program was asked to end by a signal or lost its display).
    void shutdown(recording::EndReason reason = recording::EndReason::close);

signals:
    // The status line changed (every text is built in this class).
    void status_text_changed(const QString& text);
    // Connected or not (a lost board still counts as connected).
    void connection_changed(bool connected);
    // A start_connect began (true) or ended (false), either way.
    void connecting_changed(bool connecting);
    // A start_connect failed to open `port`; `failure` is the link's own text.
    void connect_failed(const QString& port, const QString& failure);
    // Writing the frequency command failed; `failure` names the port.
    void frequency_failed(const QString& failure);
    void link_state_changed(const halvorn::session::LinkHealth& health);
    void readings_changed(const halvorn::session::Readings& readings);
    // The board's frequency (Hz), as set or as the board reported it.
    void board_frequency_changed(int frequency_hz);
    // The record holds `samples` samples (announced at most every publish).
    void record_count_changed(std::size_t samples);
    void recording_status_changed(const halvorn::session::RecordingStatus& status);
    // The record's recording file failed; once per record. `reason` is the
    // journal's own words.
    void disk_recording_failed(const QString& reason);
    void ignored_lines_changed(const halvorn::session::IgnoredLines& ignored);
    void noise_changed(const halvorn::session::NoiseFigures& noise);
    // Estimated sampling rate (Hz) as of the last refresh.
    void sampling_rate_changed(double rate_hz);
    void autotune_changed(bool running);
    // A save started or ended.
    void save_running_changed(bool running);
    // How far the running save has got, 0 … 1.
    void save_progress_changed(double fraction);
    // 0.5 s after a connect: time to send the selected frequency.
    void frequency_due();
    // The lost board's port is back and reading again; the record goes on.
    void resumed();
    // A background save ended (done, failed or cancelled).
    void save_finished(const halvorn::session::SaveOutcome& outcome);
    // The auto-tune worker chose a cutoff (Hz); already stored.
    void cutoff_tuned(double cutoff_hz);
    // How far the running open has read its file, 0 … 1.
    void open_progress_changed(double fraction);
    // A background open ended (opened, failed or cancelled).
    void open_finished(const halvorn::session::OpenOutcome& outcome);
    // The notes changed (added, edited, deleted, or another record shown).
    void notes_changed();
    // record_setups() changed (set, or another record shown).
    void channel_setups_changed();
    // A passing note for the status row, beside the status line, worth a
    // few seconds of the user's attention (where a cleared record went).
    void notice(const QString& text);

private:
    // Tests fill the record without a board (tests/support/session_test_access.h).
    friend struct SessionTestAccess;

    // What the reader and the auto-tune worker share with the session. Held
    // by shared_ptr so a thread finishing its last step never sees freed memory.
    struct Shared {
        explicit Shared(double factor) : store(processing::capacity_for_frequency(defaults::frequency_hz), factor) {}
        processing::SampleStore store;
        std::atomic<double> sampling_rate{defaults::sampling_rate_hz};  // Hz, written by the refresh
        std::atomic<double> cutoff{defaults::cutoff_hz};                // Hz
        std::atomic<bool> filter_enabled{true};
        mutable std::mutex ignored_mutex;  // guards ignored
        IgnoredLines ignored;
        // Link health, written by the reader: lines received, the steady
        // clock (ns) of the last line and of the last sample, and whether
        // the next sample continues the record after the board came back.
        std::atomic<std::uint64_t> lines{0};
        std::atomic<std::int64_t> last_line_ns{0};
        std::atomic<std::int64_t> last_sample_ns{0};
        std::atomic<bool> continue_after_gap{false};
        std::atomic<bool> failed{false};  // the reader ended with a read failure
        // The channel alarm rules, checked on every stored sample (reader thread).
        std::shared_ptr<SampleAlarms> alarms;
        QString last_failure;             // its description; guarded by ignored_mutex
        QString failure_description() const {
            std::lock_guard lock(ignored_mutex);
            return last_failure;
        }
    };

    // The reader's handling of one received line (reader thread).
    static void on_line(Shared& shared, ReaderOutbox& outbox, std::string_view raw);
    static void on_partial_line(ReaderOutbox& outbox, std::string_view raw);
    // A frequency notice, whole or in a line the board left unfinished.
    static void note_frequency(ReaderOutbox& outbox, int frequency_hz);
    static void note_ignored(Shared& shared, std::string_view text);
    // Once a second while connected: the line rate, and the lost board's port.
    void watch_link();
    // The link's alarm rules at the steady clock `now` (ns).
    void check_link_alarms(std::int64_t now);
    void set_status(const QString& text);
    // The status line for the record's count, connected or not.
    QString count_status() const;
    void set_readings(const Readings& readings);
    void set_noise(const NoiseFigures& noise);
    void publish_link_health();
    // Follows the link's state into and out of silent and lost stretches;
    // each that ends becomes an event of the record and a line of its Info.
    void track_outage(const LinkHealth& health);
    // Ends the stretch under way now (before the record's file ends).
    void end_outage();
    void publish_recording_status();
    // Filtered or raw display values of the two series, as the settings say.
    processing::DisplayValues display_values(const processing::RefreshInput& in) const;
    // The one way the reader is stopped: Disconnect, close and destruction.
    void stop_link();
    // A connection made, its reader's outbox, and the port it is for.
    struct PendingConnection {
        std::unique_ptr<link::SerialConnection> connection;
        std::shared_ptr<ReaderOutbox> outbox;
        QString port;
    };
    PendingConnection make_connection();
    // The rest of a connect once its port is open.
    void take_connection(PendingConnection pending);
    void finish_connect(std::uint64_t job, const std::optional<QString>& failure);
    void cancel_connect(bool announce = true);
    // Shows what the live connection's reader left: its newest readings and,
    // in order, the events that decide the status line.
    void take_reader_news();
    void run_autotune_worker(std::stop_token stop);
    // The record's journal: started with each new record while connected,
    // ended with the reason the record ended.
    void start_journal();
    void end_journal(recording::EndReason reason);
    // Announces the ending journal's failure unless this record's was already.
    void warn_of_ended_failure();
    // Empties the store and ends the record's file (see clear()); returns
    // the file that holds the cleared record, none when it is held nowhere.
    std::optional<std::filesystem::path> clear_record();

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<GuiPoster> poster_;

    std::unique_ptr<link::SerialConnection> connection_;
    std::uint64_t link_serial_ = 0;  // counts connections taken; tells a late answer from a current one
    // A start_connect whose open is under way.
    std::optional<PendingConnection> pending_;
    bool connecting_ = false;
    std::uint64_t connect_job_ = 0;  // counts connects started or given up
    std::shared_ptr<ReaderOutbox> live_outbox_;  // none: no reader's texts are shown
    QString port_;
    bool connected_ = false;
    int target_frequency_ = defaults::frequency_hz;
    QTimer* frequency_timer_ = nullptr;
    QTimer* watch_timer_ = nullptr;   // once a second while connected
    bool lost_ = false;               // waiting for the board's port to return
    bool resume_pending_ = false;     // an attempt to reopen it is under way
    void on_resume_attempt(const link::SerialConnection* connection, const std::optional<QString>& failure);
    std::int64_t connected_ns_ = 0;   // steady clock of the connect
    std::uint64_t rate_lines_ = 0;    // line count at the last rate measurement
    std::int64_t rate_ns_ = 0;        // its steady clock
    double lines_per_second_ = 0.0;

    std::jthread autotune_;

    std::filesystem::path recordings_folder_;
    std::unique_ptr<recording::Journal> journal_;
    std::uint64_t journal_record_ = 0;  // counts journals started
    std::optional<std::filesystem::path> opened_file_;
    // The complete file that holds the record in the store once it is no
    // longer being written: the ended recording, or the one opened.
    std::optional<std::filesystem::path> ended_file_;
    // The hold on the file the shown record is held in (ended_file_), so
    // that no retention, here or in another copy of the program, removes a
    // recording a window shows. Follows ended_file_ at every recording
    // status publish.
    recording::ReaderHold shown_hold_;
    std::optional<std::filesystem::path> hold_for_;  // the file shown_hold_ was taken (or tried) for
    void hold_shown_file();
    QString record_start_;  // local time the record began, ISO 8601
    // record_origin() and the store's record it belongs to.
    std::optional<QDateTime> origin_;
    std::uint64_t origin_record_ = 0;

    // Opening a recording: the part that touches no session state (read the
    // file, build its record in a store of its own), for any thread, and
    // the part that shows it, on this thread.
    struct LoadedRecording {
        recording::Recording recording;  // without its samples
        std::unique_ptr<processing::SampleStore> record;
        double rate_hz = 0.0;  // the rate its newest samples show
    };
    static LoadedRecording load_recording(const std::filesystem::path& path, const recording::ReadControl& control,
                                          double conversion_factor);
    recording::Recording show_loaded(const std::filesystem::path& path, LoadedRecording&& loaded);
    // Ends the record first when `path` is the file it is being recorded to.
    void release_own_file(const std::filesystem::path& path);
    void finish_open(std::uint64_t job, std::shared_ptr<std::optional<LoadedRecording>> loaded, OpenOutcome outcome);
    std::jthread open_worker_;
    std::uint64_t open_job_ = 0;  // counts opens started; an ended one's answer is ignored
    std::filesystem::path open_path_;
    std::atomic<double> open_fraction_{0.0};
    double published_open_fraction_ = -1.0;

    std::size_t unreadable_notes_ = 0;  // of the recording opened last
    std::jthread save_worker_;
    std::atomic<double> save_fraction_{0.0};
    // What a Clear Data hands to a save still copying the record it clears,
    // so the save keeps the record as it was at the click (see clear()).
    struct SaveHandover {
        std::mutex mutex;  // guards everything below; held by clear() across the store's clear
        processing::HistoryMark mark;          // the record the save was asked for
        std::atomic<std::size_t> copied{0};   // samples the save has copied so far
        // Once cleared: the record's samples rest_first..mark.size. The save
        // may have copied a little past `copied` when the clear came.
        std::optional<processing::HistorySnapshot> rest;
        std::size_t rest_first = 0;
    };
    std::shared_ptr<SaveHandover> save_handover_;
    // Clears the store; a save still copying the cleared record gets the
    // samples it has yet to copy. Returns the cleared history.
    processing::HistorySnapshot clear_store();

    AlarmMonitor* alarms_ = nullptr;
    NoteBook notes_;
    ChannelSetups setups_;
    std::optional<ChannelSetups> opened_setups_;  // while an opened recording is shown
    std::vector<CalibrationChange> calibration_changes_;  // of the record shown
    // Sample i's time (s) in the record shown; none past its end.
    std::optional<double> sample_time(std::size_t i) const;
    // Writes a note's event to the record's file (see add_note).
    std::optional<QString> record_note_event(const NoteBook::Event& event);
    // The recording file's size at the last watch, for the free-space rule's growth.
    std::uintmax_t watched_file_bytes_ = 0;
    std::int64_t watched_file_ns_ = 0;
    double file_growth_ = 0.0;  // bytes/s

    // What was last announced, so that only changes are.
    QTimer* publish_timer_ = nullptr;
    std::chrono::milliseconds reader_burst_wait_ = link::kDefaultBurstWait;
    QString status_{QStringLiteral("Disconnected | Data points: 0")};
    Readings readings_;
    Readings display_readings_;
    int board_frequency_ = defaults::frequency_hz;
    std::size_t published_count_ = 0;
    IgnoredLines published_ignored_;
    LinkHealth published_health_;
    RecordingStatus published_recording_;
    std::uint64_t warned_record_ = 0;  // the record whose disk failure was announced
    NoiseFigures noise_;
    double published_rate_ = std::numeric_limits<double>::quiet_NaN();  // none yet
    double published_fraction_ = -1.0;

    // The silent or lost stretch under way: its state and when it began.
    struct OpenOutage {
        LinkState state;
        QDateTime start;
    };
    std::optional<OpenOutage> outage_;
    std::vector<LinkOutage> outages_;
};

}  // namespace halvorn::session
