#pragma once
// Publishes the session to an MQTT broker (libmosquitto), for labs where many
// loggers feed one broker and one dashboard. Topics under
// <prefix>/<bench>/ (payloads: docs/remote.md):
//   status   retained; {"state":"online",…} while running, and the broker's
//            last will {"state":"offline",…} when the logger dies or the
//            link to it breaks
//   reading  both channels, `interval` apart: the newest sample, or with
//            `every_sample` every sample since the last batch
//   alarm    each alarm event (raise, clear, acknowledgement) as it happens
// QoS 1. User name, password and TLS (a CA file) are optional; the password
// is handed to the library and never logged or shown.
//
// Threads. libmosquitto's own thread keeps the connection, reconnecting with
// a back-off of 1 s doubling up to 30 s. A publishing thread of this object
// wakes every `interval`, copies the samples it has not sent (a short copy
// under the store's lock) and hands them to the library, which only queues
// them: nothing here ever waits for the broker, so a broker that is slow or
// gone never holds acquisition. While the broker is away, nothing is queued;
// the batches resume from the first sample the broker did not acknowledge,
// so with `every_sample` every sample of the record reaches the broker
// (a batch in flight at a break may arrive twice: "first" tells).

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "session/live_board.h"

struct mosquitto;

namespace halvorn::session {

struct MqttSettings {
    QString host = QStringLiteral("localhost");
    int port = 1883;
    QString prefix = QStringLiteral("halvorn");
    QString bench;                       // this logger's name in the topics
    QString username;                    // none when empty
    QString password;                    // never logged
    bool tls = false;
    QString ca_file;                     // TLS: the broker's CA (system's when empty)
    std::chrono::milliseconds interval{1000};
    bool every_sample = false;           // batches of every sample, else the newest sample
    int keepalive_s = 10;
};

// `failing`: connected, but the broker or the library refuses what is
// published (publish_problem() says why).
enum class MqttState { off, connecting, connected, retrying, failing };

struct MqttCounters {
    std::uint64_t samples_sent = 0;      // distinct samples of the current record the broker acknowledged
    std::uint64_t messages_sent = 0;     // reading messages acknowledged
    std::uint64_t reconnects = 0;
};

class MqttPublisher : public QObject {
    Q_OBJECT
public:
    MqttPublisher(std::shared_ptr<LiveBoard> board, SampleSource samples, QObject* parent = nullptr);
    ~MqttPublisher() override;
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Starts publishing (a running publisher is stopped first). The reason
    // when the settings cannot work (no bench name, a bad TLS file); a broker
    // that does not answer is not an error: it is retried.
    std::optional<QString> start(const MqttSettings& settings);
    // Publishes "offline" (retained), disconnects and joins the threads.
    void stop();
    MqttState state() const { return state_.load(); }
    // Why publishing fails while connected ("" when it does not).
    QString publish_problem() const;
    MqttCounters counters() const;
    // "MQTT: connected", "MQTT: disconnected (retrying)", …; empty when off.
    static QString state_text(MqttState state);
    // The state's text now, with the reason when publishing fails
    // ("MQTT: connected, not publishing: …").
    QString state_text_now() const;
    QString topic(const char* leaf) const;

    // What keeps `settings` from working, in words for the Remote View
    // dialog, or none: the bench name and the prefix become topic levels,
    // so neither may be empty, hold '+', '#', a control character (TAB,
    // U+0085, …) or be longer than `max_topic_part_bytes` in UTF-8; the
    // bench name holds no '/' and the prefix does not begin with '$' (the
    // broker's own topics).
    static std::optional<QString> settings_problem(const MqttSettings& settings);
    static constexpr int max_topic_part_bytes = 200;
    // The client id the broker knows this logger by: "halvorn-", as much of
    // the bench name as fits (letters, digits, '-' and '_'; others become
    // '_') and a random suffix that is never cut, at most 64 bytes in all,
    // so two loggers never share one, however alike their bench names.
    static QByteArray client_id(const QString& bench);

    // Any thread: an alarm event's JSON for <prefix>/<bench>/alarm. Kept
    // (the newest 100) while the broker is away.
    void publish_alarm(const QByteArray& json);

signals:
    void state_changed(halvorn::session::MqttState state);

private:
    void run(std::stop_token stop);
    void publish_readings();
    void publish_status(bool force);
    void set_state(MqttState state);
    // A publish's outcome: a refusal other than a lost connection is said
    // (state `failing`, logged once per reason); success clears it.
    void note_publish(int rc);
    // libmosquitto's thread.
    void on_connect(int rc);
    void on_disconnect(int rc);
    void on_publish(int mid);
    static void connect_cb(struct mosquitto*, void* self, int rc);
    static void disconnect_cb(struct mosquitto*, void* self, int rc);
    static void publish_cb(struct mosquitto*, void* self, int mid);

    std::shared_ptr<LiveBoard> board_;
    SampleSource samples_;
    MqttSettings settings_;
    struct mosquitto* mosq_ = nullptr;
    std::jthread worker_;
    std::atomic<MqttState> state_{MqttState::off};
    std::atomic<bool> connected_{false};
    std::atomic<bool> fresh_connection_{false};  // publish the status at once

    // What has been sent; guarded by mutex_ (worker and library threads).
    mutable std::mutex mutex_;
    std::uint64_t record_ = 0;
    bool record_known_ = false;
    std::size_t next_ = 0;  // first sample of the record not yet handed over
    struct Batch { std::uint64_t record; std::size_t first, count; };
    std::map<int, Batch> in_flight_;                // by message id
    void acknowledge_locked(const Batch& batch);
    void note_in_flight_locked(int mid, const Batch& batch);
    std::map<std::size_t, std::size_t> acked_;      // acknowledged [first, end) of record_, merged
    std::vector<QByteArray> alarms_;                // waiting for the broker
    std::vector<int> early_acks_;                   // acknowledged before in_flight_ knew them
    MqttCounters counters_;
    QString publish_problem_;
    std::uint64_t status_version_ = 0;
    std::chrono::steady_clock::time_point status_at_{};
    processing::HistorySnapshot copy_;
};

}  // namespace halvorn::session

Q_DECLARE_METATYPE(halvorn::session::MqttState)
