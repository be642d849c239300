#include "text/numbers.h"
#include "session/mqtt_publisher.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QSysInfo>

#include <mosquitto.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>

Q_LOGGING_CATEGORY(lcMqtt, "halvorn.remote.mqtt")

namespace halvorn::session {

namespace {

constexpr int qos = 1;
constexpr std::size_t max_batch = 5000;   // samples in one reading message
constexpr std::size_t max_alarms_kept = 100;

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};
void init_library() { static LibraryInit init; }

QJsonValue number(double v) { return std::isfinite(v) ? QJsonValue(text::on_grid(v)) : QJsonValue(); }

QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// A message's key for a channel's value: "ch1" or "ch2" (the channel as the
// user numbers it) followed by `suffix`.
QString channel_key(std::size_t channel, const char* suffix) {
    return QStringLiteral("ch%1").arg(processing::channel_number(channel)) + QLatin1String(suffix);
}

// The channels' names as the state gives them ("ch1_name": "Inlet", null
// for none), so that a dashboard labels a reading as the window does.
void add_channel_names(QJsonObject& message, const QJsonObject& state) {
    const QJsonArray names = state.value(QStringLiteral("channel_names")).toArray();
    for (std::size_t c = 0; c < processing::kChannels; ++c) {
        message.insert(channel_key(c, "_name"), qsizetype(c) < names.size() ? names[qsizetype(c)] : QJsonValue());
    }
}

}  // namespace

MqttPublisher::MqttPublisher(std::shared_ptr<LiveBoard> board, SampleSource samples, QObject* parent)
    : QObject(parent), board_(std::move(board)), samples_(std::move(samples)) {
    qRegisterMetaType<MqttState>();
}

MqttPublisher::~MqttPublisher() { stop(); }

QString MqttPublisher::state_text(MqttState state) {
    switch (state) {
    case MqttState::off: return {};
    case MqttState::connecting: return QStringLiteral("MQTT: connecting");
    case MqttState::connected: return QStringLiteral("MQTT: connected");
    case MqttState::retrying: return QStringLiteral("MQTT: disconnected (retrying)");
    case MqttState::failing: return QStringLiteral("MQTT: connected, not publishing");
    }
    return {};
}

QString MqttPublisher::state_text_now() const {
    const MqttState now = state();
    QString text = state_text(now);
    if (now == MqttState::failing) {
        const QString why = publish_problem();
        if (!why.isEmpty()) text += QStringLiteral(": ") + why;
    }
    return text;
}

QString MqttPublisher::topic(const char* leaf) const {
    return settings_.prefix + QLatin1Char('/') + settings_.bench + QLatin1Char('/') + QLatin1String(leaf);
}

std::optional<QString> MqttPublisher::settings_problem(const MqttSettings& settings) {
    auto part_problem = [](const QString& s) -> std::optional<QString> {
        if (s.contains(QLatin1Char('+')) || s.contains(QLatin1Char('#'))) return QStringLiteral("'+' or '#'");
        for (const QChar c : s) {
            const char16_t u = c.unicode();
            if (u < 0x20 || (u >= 0x7f && u <= 0x9f)) return QStringLiteral("a control character (such as a TAB)");
            if (c.isNonCharacter()) return QStringLiteral("a character that is not text");
        }
        if (!QStringView(s).isValidUtf16()) return QStringLiteral("a character that is not text");
        if (s.toUtf8().size() > max_topic_part_bytes) {
            return QStringLiteral("more than %1 bytes of text").arg(max_topic_part_bytes);
        }
        return std::nullopt;
    };
    if (settings.bench.trimmed().isEmpty()) return QStringLiteral("The bench name must not be empty.");
    if (settings.bench.contains(QLatin1Char('/'))) return QStringLiteral("The bench name must not hold '/'.");
    if (const auto why = part_problem(settings.bench)) {
        return QStringLiteral("The bench name must not hold %1.").arg(*why);
    }
    if (settings.prefix.isEmpty()) return QStringLiteral("The topic prefix must not be empty.");
    if (settings.prefix.startsWith(QLatin1Char('$'))) {
        return QStringLiteral("The topic prefix must not begin with '$' (the broker's own topics).");
    }
    if (const auto why = part_problem(settings.prefix)) {
        return QStringLiteral("The topic prefix must not hold %1.").arg(*why);
    }
    return std::nullopt;
}

QByteArray MqttPublisher::client_id(const QString& bench) {
    QByteArray name;
    for (const QChar c : bench) {
        const char16_t u = c.unicode();
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                           u == '_';
        name += plain ? char(u) : '_';
    }
    quint32 words[2];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray suffix = '-' + QByteArray::number(words[0], 16).rightJustified(8, '0') +
                              QByteArray::number(words[1], 16).rightJustified(8, '0');
    const QByteArray head = "halvorn-";
    return head + name.left(64 - head.size() - suffix.size()) + suffix;
}

std::optional<QString> MqttPublisher::start(const MqttSettings& settings) {
    stop();
    if (const auto why = settings_problem(settings)) return why;
    if (settings.host.trimmed().isEmpty()) return QStringLiteral("The broker's host name is missing.");
    if (settings.port < 1 || settings.port > 65535) return QStringLiteral("The broker's port must be 1 to 65535.");
    if (settings.interval.count() < 50) return QStringLiteral("The reading interval must be at least 0.05 s.");
    settings_ = settings;
    init_library();

    const QByteArray id = client_id(settings.bench);
    mosq_ = mosquitto_new(id.constData(), true, this);
    if (!mosq_) return QStringLiteral("The MQTT client could not be made.");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!settings.username.isEmpty()) {
        const QByteArray user = settings.username.toUtf8();
        const QByteArray pass = settings.password.toUtf8();
        mosquitto_username_pw_set(mosq_, user.constData(), settings.password.isEmpty() ? nullptr : pass.constData());
    }
    if (settings.tls) {
        const QByteArray ca = settings.ca_file.toLocal8Bit();
        int rc = MOSQ_ERR_SUCCESS;
        if (settings.ca_file.isEmpty()) {
            rc = mosquitto_tls_set(mosq_, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
        } else {
            rc = mosquitto_tls_set(mosq_, ca.constData(), nullptr, nullptr, nullptr, nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(mosq_);
            mosq_ = nullptr;
            return QStringLiteral("TLS could not be set up: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
        }
    }
    const QByteArray will = compact({{QStringLiteral("state"), QStringLiteral("offline")},
                                     {QStringLiteral("bench"), settings.bench}});
    const QByteArray status_topic = topic("status").toUtf8();
    mosquitto_will_set(mosq_, status_topic.constData(), int(will.size()), will.constData(), qos, true);
    mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
    mosquitto_connect_callback_set(mosq_, &MqttPublisher::connect_cb);
    mosquitto_disconnect_callback_set(mosq_, &MqttPublisher::disconnect_cb);
    mosquitto_publish_callback_set(mosq_, &MqttPublisher::publish_cb);

    {
        std::lock_guard lock(mutex_);
        record_known_ = false;
        next_ = 0;
        in_flight_.clear();
        acked_.clear();
        counters_ = {};
        publish_problem_.clear();
        status_version_ = 0;
    }
    set_state(MqttState::connecting);
    const QByteArray host = settings.host.trimmed().toUtf8();
    const int rc = mosquitto_connect_async(mosq_, host.constData(), settings.port, settings.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        // Not fatal: the library's thread keeps trying.
        qCInfo(lcMqtt) << "broker not reached yet:" << mosquitto_strerror(rc);
        set_state(MqttState::retrying);
    }
    mosquitto_loop_start(mosq_);
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    qCInfo(lcMqtt) << "publishing to" << settings.host << settings.port << "under" << topic("");
    return std::nullopt;
}

void MqttPublisher::stop() {
    if (!mosq_) return;
    worker_ = std::jthread();  // requests the stop and joins
    if (connected_) {
        // Said before going, so the broker does not wait a keep-alive to tell.
        const QByteArray offline = compact({{QStringLiteral("state"), QStringLiteral("offline")},
                                            {QStringLiteral("bench"), settings_.bench}});
        const QByteArray status_topic = topic("status").toUtf8();
        mosquitto_publish(mosq_, nullptr, status_topic.constData(), int(offline.size()), offline.constData(), qos,
                          true);
    }
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = false;
    set_state(MqttState::off);
}

MqttCounters MqttPublisher::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

void MqttPublisher::publish_alarm(const QByteArray& json) {
    std::lock_guard lock(mutex_);
    alarms_.push_back(json);
    if (alarms_.size() > max_alarms_kept) alarms_.erase(alarms_.begin());
}

QString MqttPublisher::publish_problem() const {
    std::lock_guard lock(mutex_);
    return publish_problem_;
}

void MqttPublisher::note_publish(int rc) {
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) return;  // the reconnection takes care
    QString problem;
    if (rc != MOSQ_ERR_SUCCESS) problem = QString::fromUtf8(mosquitto_strerror(rc));
    {
        std::lock_guard lock(mutex_);
        if (problem == publish_problem_) return;
        publish_problem_ = problem;
    }
    if (!problem.isEmpty()) {
        qCWarning(lcMqtt).noquote() << "the broker's library refused a message:" << problem;
        set_state(MqttState::failing);
    } else if (connected_) {
        set_state(MqttState::connected);
    }
}

void MqttPublisher::set_state(MqttState state) {
    if (state_.exchange(state) == state) return;
    QMetaObject::invokeMethod(this, [this, state] { emit state_changed(state); }, Qt::QueuedConnection);
}

void MqttPublisher::run(std::stop_token stop) {
    std::mutex wait_mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(wait_mutex);
            wake.wait_for(lock, stop, settings_.interval, [] { return false; });
        }
        if (stop.stop_requested()) break;
        if (!connected_) continue;
        publish_status(fresh_connection_.exchange(false));
        publish_readings();
        std::vector<QByteArray> alarms;
        {
            std::lock_guard lock(mutex_);
            alarms.swap(alarms_);
        }
        const QByteArray alarm_topic = topic("alarm").toUtf8();
        for (const QByteArray& a : alarms) {
            note_publish(
                mosquitto_publish(mosq_, nullptr, alarm_topic.constData(), int(a.size()), a.constData(), qos, false));
        }
    }
}

void MqttPublisher::publish_status(bool force) {
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t version = board_->version();
    // On a change, at most once a second; the retained message is what a
    // dashboard that starts later sees first.
    if (!force && (version == status_version_ || now - status_at_ < std::chrono::seconds(1))) return;
    status_version_ = version;
    status_at_ = now;
    const QJsonObject s = board_->state();
    QJsonObject status{{QStringLiteral("state"), QStringLiteral("online")},
                       {QStringLiteral("bench"), settings_.bench},
                       {QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}};
    for (const char* key : {"connected", "link", "lines_per_second", "rate_hz", "samples", "recording_file",
                            "alarm_active", "filtering", "cutoff_hz", "channel_names"}) {
        const QString k = QLatin1String(key);
        if (s.contains(k)) status.insert(k, s.value(k));
    }
    const QByteArray payload = compact(status);
    const QByteArray t = topic("status").toUtf8();
    note_publish(mosquitto_publish(mosq_, nullptr, t.constData(), int(payload.size()), payload.constData(), qos, true));
}

void MqttPublisher::publish_readings() {
    const QByteArray t = topic("reading").toUtf8();
    if (!settings_.every_sample) {
        // The newest sample, with the filtered values the window shows.
        processing::HistoryMark mark = samples_(0, 0, 0, copy_);
        if (mark.size == 0) return;
        mark = samples_(mark.record, mark.size - 1, 1, copy_);
        if (copy_.time.empty()) return;
        const QJsonObject s = board_->state();
        QJsonObject m{{QStringLiteral("bench"), settings_.bench},
                      {QStringLiteral("record"), double(mark.record)},
                      {QStringLiteral("sample"), double(mark.size - 1)},
                      {QStringLiteral("time_s"), copy_.time[0]}};
        for (std::size_t c = 0; c < processing::kChannels; ++c) {
            m.insert(channel_key(c, "_c"), number(copy_.raw[c][0]));
        }
        const QJsonArray filtered = s.value(QStringLiteral("filtered_c")).toArray();
        if (filtered.size() == qsizetype(processing::kChannels)) {
            for (std::size_t c = 0; c < processing::kChannels; ++c) {
                m.insert(channel_key(c, "_filtered_c"), filtered[qsizetype(c)]);
            }
        }
        add_channel_names(m, s);
        const QByteArray payload = compact(m);
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, t.constData(), int(payload.size()), payload.constData(), qos,
                                         false);
        note_publish(rc);
        if (rc == MOSQ_ERR_SUCCESS) {
            std::lock_guard lock(mutex_);
            note_in_flight_locked(mid, Batch{mark.record, mark.size - 1, 0});
        }
        return;
    }
    for (;;) {
        std::uint64_t record;
        std::size_t first;
        {
            std::lock_guard lock(mutex_);
            record = record_;
            first = next_;
        }
        const processing::HistoryMark mark = samples_(record, first, record_known_ ? max_batch : 0, copy_);
        {
            std::lock_guard lock(mutex_);
            if (!record_known_ || mark.record != record_ || mark.size < next_) {
                // A new record: its samples from the first on.
                record_known_ = true;
                record_ = mark.record;
                next_ = 0;
                in_flight_.clear();
                acked_.clear();
                counters_.samples_sent = 0;
                continue;
            }
        }
        if (copy_.time.empty()) return;
        QJsonArray time;
        processing::PerChannel<QJsonArray> values;
        for (std::size_t i = 0; i < copy_.time.size(); ++i) {
            time.append(copy_.time[i]);
            for (std::size_t c = 0; c < processing::kChannels; ++c) values[c].append(number(copy_.raw[c][i]));
        }
        QJsonObject batch{{QStringLiteral("bench"), settings_.bench},
                          {QStringLiteral("record"), double(record)},
                          {QStringLiteral("first"), double(first)},
                          {QStringLiteral("time_s"), time}};
        for (std::size_t c = 0; c < processing::kChannels; ++c) batch.insert(channel_key(c, "_c"), values[c]);
        add_channel_names(batch, board_->state());
        const QByteArray payload = compact(batch);
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, t.constData(), int(payload.size()), payload.constData(), qos,
                                         false);
        note_publish(rc);
        if (rc != MOSQ_ERR_SUCCESS) return;  // the batch goes again (after a reconnection, or once it can)
        std::lock_guard lock(mutex_);
        if (record_ != record) return;
        next_ = first + copy_.time.size();
        note_in_flight_locked(mid, Batch{record, first, copy_.time.size()});
        if (copy_.time.size() < max_batch) return;
    }
}

void MqttPublisher::note_in_flight_locked(int mid, const Batch& batch) {
    const auto early = std::find(early_acks_.begin(), early_acks_.end(), mid);
    if (early != early_acks_.end()) {
        early_acks_.erase(early);
        acknowledge_locked(batch);
    } else {
        in_flight_[mid] = batch;
    }
}

void MqttPublisher::on_connect(int rc) {
    if (rc != 0) {
        qCWarning(lcMqtt) << "broker refused the connection:" << mosquitto_connack_string(rc);
        set_state(MqttState::retrying);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (state_ == MqttState::retrying) ++counters_.reconnects;
    }
    fresh_connection_ = true;
    connected_ = true;
    set_state(MqttState::connected);
    qCInfo(lcMqtt) << "connected to the broker";
}

void MqttPublisher::on_disconnect(int rc) {
    connected_ = false;
    {
        // Whatever the broker did not acknowledge goes again from its first sample.
        std::lock_guard lock(mutex_);
        for (const auto& [mid, batch] : in_flight_) {
            if (batch.record == record_ && batch.count > 0) next_ = std::min(next_, batch.first);
        }
        in_flight_.clear();
        early_acks_.clear();
    }
    if (rc != 0) {
        qCInfo(lcMqtt) << "lost the broker; retrying:" << mosquitto_strerror(rc);
        set_state(MqttState::retrying);
    }
}

void MqttPublisher::on_publish(int mid) {
    std::lock_guard lock(mutex_);
    const auto it = in_flight_.find(mid);
    if (it == in_flight_.end()) {
        // The broker can answer before the publishing thread noted the message.
        early_acks_.push_back(mid);
        if (early_acks_.size() > 1000) early_acks_.erase(early_acks_.begin());
        return;
    }
    const Batch batch = it->second;
    in_flight_.erase(it);
    acknowledge_locked(batch);
}

void MqttPublisher::acknowledge_locked(const Batch& batch) {
    ++counters_.messages_sent;
    if (batch.record != record_ || batch.count == 0) return;
    // Merge [first, end) into the acknowledged ranges.
    std::size_t first = batch.first;
    std::size_t end = batch.first + batch.count;
    auto pos = acked_.upper_bound(first);
    if (pos != acked_.begin()) {
        auto prev = std::prev(pos);
        if (prev->second >= first) {
            first = prev->first;
            end = std::max(end, prev->second);
            pos = acked_.erase(prev);
        }
    }
    while (pos != acked_.end() && pos->first <= end) {
        end = std::max(end, pos->second);
        pos = acked_.erase(pos);
    }
    acked_[first] = end;
    std::uint64_t total = 0;
    for (const auto& [a, b] : acked_) total += b - a;
    counters_.samples_sent = total;
}

void MqttPublisher::connect_cb(struct mosquitto*, void* self, int rc) { static_cast<MqttPublisher*>(self)->on_connect(rc); }
void MqttPublisher::disconnect_cb(struct mosquitto*, void* self, int rc) {
    static_cast<MqttPublisher*>(self)->on_disconnect(rc);
}
void MqttPublisher::publish_cb(struct mosquitto*, void* self, int mid) { static_cast<MqttPublisher*>(self)->on_publish(mid); }

}  // namespace halvorn::session
