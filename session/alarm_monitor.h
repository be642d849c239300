#pragma once
// The session's alarms: the rules in force, the alarms a person should see,
// and their delivery (the recording file's events, the webhook). The window
// shows what this reports and sends the acknowledgements back.
//
// Threads. The channel rules are checked on every sample where the samples
// arrive, the reader thread (SampleAlarms, a few ns per sample); what they
// change is posted to the session's thread. The link's rules are checked on
// the session's thread once a second (check_link). Everything else here runs
// on the session's thread. Deliveries run on the webhook's own thread.

#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/workbook_export.h"
#include "processing/alarm_rules.h"
#include "recording/recording_reader.h"

namespace halvorn::session {

class AlarmWebhook;
class GuiPoster;

// The channel rules as the reader thread runs them. New settings and a new
// record are handed over through `configure` / `restart` from any thread
// and taken up at the next sample.
class SampleAlarms {
public:
    using Post = std::function<void(std::vector<processing::AlarmChange>)>;
    explicit SampleAlarms(Post post) : post_(std::move(post)) {}

    void configure(const processing::AlarmSettings& settings);
    void restart();

    // Reader thread: one stored sample (record time s, °C per channel).
    void add_sample(double time_s, const processing::PerChannel<double>& temp) {
        if (generation_.load(std::memory_order_acquire) != applied_) take_changes(time_s);
        detector_.add_sample(time_s, temp, out_);
        if (!out_.empty()) flush();
    }

private:
    void take_changes(double time_s);
    void flush();

    Post post_;
    std::mutex mutex_;  // guards pending_ and restart_
    processing::AlarmSettings pending_;
    bool restart_ = false;
    std::atomic<std::uint64_t> generation_{0};
    // Reader thread only.
    std::uint64_t applied_ = 0;
    processing::AlarmDetector detector_;
    std::vector<processing::AlarmChange> out_;
};

// What the link looks like once a second, for the link's rules.
struct LinkFacts {
    bool connected = false;
    bool lost = false;
    double silent_for_s = 0.0;          // since the last line (or the connect)
    bool recording_failed = false;      // the record is not written to disk
    std::optional<double> free_bytes;   // in the recordings folder
    double growth_bytes_per_s = 0.0;    // of the recording file, lately
    double record_time_s = 0.0;         // the newest sample's time
};

// The names the user gave the channels ("Inlet"; empty: none), index 0 for
// "Channel 1".
using ChannelNames = processing::PerChannel<QString>;

// Where an alarm happened, for the webhook's body.
struct AlarmContext {
    QString port;
    QString recording_file;  // its name, or empty
    ChannelNames channel_names;
};

class AlarmMonitor : public QObject {
    Q_OBJECT
public:
    // `note_event` writes an event (kind, detail) into the current
    // recording file; `context` says where the record is taken.
    AlarmMonitor(std::function<void(std::string_view, const QString&)> note_event,
                 std::function<AlarmContext()> context, QObject* parent = nullptr);
    ~AlarmMonitor() override;

    // The channel rules' half, for the reader (shared with it).
    std::shared_ptr<SampleAlarms> sample_alarms() const { return sample_alarms_; }

    // Rules in force; `settings` must pass processing::validate. The record's
    // file gets the new rules as an event.
    void set_settings(const processing::AlarmSettings& settings);
    const processing::AlarmSettings& settings() const { return settings_; }
    // An empty URL: no webhook.
    void set_webhook(const QUrl& url) { webhook_url_ = url; }
    QUrl webhook() const { return webhook_url_; }
    // The channels' names, for every text and body made from now on (the
    // banner is told through alarms_changed).
    void set_channel_names(const ChannelNames& names);
    const ChannelNames& channel_names() const { return channel_names_; }
    // Where the record is taken, with the channels' names.
    AlarmContext context() const;

    // A new record starts: nothing up, no history; its file gets the rules.
    void new_record();
    // Writes the rules in force into the record's file (at its start).
    void note_rules();
    // Once a second.
    void check_link(const LinkFacts& facts);
    void acknowledge(processing::AlarmId id);
    void acknowledge_all();

    // A record read back from its file: its alarm events and the rules that
    // watched it (the last "alarm rules" event) become what is shown.
    void show_recorded(const std::vector<recording::RecordedEvent>& events);
    // The rules of the record shown: those in force while recording, the
    // recorded ones for a record read back.
    const processing::AlarmSettings& shown_rules() const { return shown_rules_; }
    // The record's alarm events as the workbook's "Events" worksheet and the
    // CSV's sidecar hold them: those at record times from `from` to `to` (s,
    // both included), so that a save of a span lists the span's only.
    exporting::Table events_table(double from = -std::numeric_limits<double>::infinity(),
                                  double to = std::numeric_limits<double>::infinity()) const;

    std::vector<processing::ShownAlarm> shown() const { return board_.shown(); }
    bool any_active() const { return board_.any_active(); }
    const std::vector<processing::AlarmEvent>& history() const { return board_.history(); }
    // The newest record time (s) the alarms have seen.
    double last_record_time() const { return last_time_s_; }

    // Delivers a made-up raise through the webhook (and `raised`), so that a
    // user can check the way an alarm takes; nothing goes into the record.
    void send_test_alarm();

    // The JSON body the webhook gets for an event (docs/alarms.md).
    static QByteArray webhook_body(const processing::AlarmEvent& event, const AlarmContext& context, bool test = false);
    // The event's detail in the recording file: the same fields as JSON.
    static QString event_detail(const processing::AlarmEvent& event);
    // The rules as JSON (the recording's "alarm rules" event), and back.
    static QString settings_json(const processing::AlarmSettings& settings);
    static std::optional<processing::AlarmSettings> settings_from_json(const QString& json);
    // "Channel 1 above 30.00 °C: 30.42 °C"; with names, "Channel 1 — Inlet
    // above 30.00 °C: 30.42 °C".
    static QString message(const processing::AlarmEvent& event, const ChannelNames& names = {});
    // "Channel 1 — Inlet above 30.00 °C", or without a name "Channel 1 above 30.00 °C".
    static QString describe(processing::AlarmId id, double limit, const ChannelNames& names);
    // How long `free_bytes` last at `growth_bytes_per_s` (the recording
    // file's growth lately): "about 3 days left", "about 5 h left", "about
    // 40 min left"; empty when nothing grows. What the free-space alarm adds
    // to its raise.
    static QString time_left_text(double free_bytes, double growth_bytes_per_s);
    // The recording file's growth (bytes/s) at the last check of the link.
    double growth_bytes_per_s() const { return growth_bytes_per_s_; }

signals:
    // What shown() returns changed.
    void alarms_changed();
    // An alarm was raised (for the desktop's notification); `test` for Send test alarm.
    void raised(const QString& title, const QString& body, bool test);
    // The webhook's server took an alarm, with this HTTP status.
    void webhook_delivered(int http_status);
    void webhook_failed(const QString& reason);

private:
    void apply(const std::vector<processing::AlarmChange>& changes);
    void record(const processing::AlarmEvent& event);

    std::function<void(std::string_view, const QString&)> note_event_;
    std::function<AlarmContext()> context_;
    std::shared_ptr<GuiPoster> poster_;  // the reader thread's way here
    std::shared_ptr<SampleAlarms> sample_alarms_;
    processing::AlarmSettings settings_;
    processing::AlarmSettings shown_rules_;
    processing::AlarmDetector link_detector_;  // the link's rules, this thread
    processing::AlarmBoard board_;
    QUrl webhook_url_;
    ChannelNames channel_names_;
    AlarmWebhook* webhook_ = nullptr;
    double last_time_s_ = 0.0;
    double growth_bytes_per_s_ = 0.0;  // of the recording file, at the last check
};

}  // namespace halvorn::session
