/*
 * Gathers what a recording session announces into one JSON state on a shared LiveBoard, from which
 * the live page and the MQTT publisher take it. Session signals mostly just set dirty_, and a 250
 * ms timer then rebuilds the whole state, so a burst of changes costs one rebuild. Alarm events
 * take a second path: they go to MQTT as soon as the alarms change, with forwarded_events_
 * counting how far into the alarm history that has got. The timer is shared by both views and is
 * started when either one starts successfully. The session and its store must outlive the hub.
 */
#include "session/remote_hub.h"

#include <QJsonArray>
#include <QTimer>

#include <cmath>

#include "session/status_texts.h"
#include "text/numbers.h"

namespace halvorn::session {

namespace {

// These words go into the state's "link" field, so changing one changes what its readers see.
// There is no default case, which lets the compiler warn about a new LinkState; the final return
// covers a value outside the enum.
const char* link_name(LinkState state) {
    switch (state) {
    case LinkState::disconnected: return "disconnected";
    case LinkState::waiting: return "waiting";
    case LinkState::receiving: return "receiving";
    case LinkState::silent: return "silent";
    case LinkState::lost: return "lost";
    }
    return "disconnected";
}

// Both channels or nothing: a pair of 21.5 and NaN becomes null as a whole, since JSON has no way
// to write NaN.
QJsonValue pair(const std::optional<processing::PerChannel<double>>& v) {
    if (!v || !std::isfinite((*v)[0]) || !std::isfinite((*v)[1])) return QJsonValue();
    // Filtered values are computed: on the record's grid, as every number written (text/numbers.h).
    return QJsonArray{text::on_grid((*v)[0]), text::on_grid((*v)[1])};
}

}  // namespace

RemoteHub::RemoteHub(RecordingSession& session, QObject* parent)
    : QObject(parent), session_(session), board_(std::make_shared<LiveBoard>()),
      page_(board_, [store = &session.store()](std::uint64_t record, std::size_t first, std::size_t max,
                                               processing::HistorySnapshot& out) {
          return store->copy_history_since(record, first, max, out);
      }),
      mqtt_(board_, [store = &session.store()](std::uint64_t record, std::size_t first, std::size_t max,
                                               processing::HistorySnapshot& out) {
          return store->copy_history_since(record, first, max, out);
      }) {
    // The signals tell only of changes, so the present values are fetched once before listening.
    health_ = session.link_health();
    recording_ = session.recording_status();
    samples_ = session.store().size();
    // For signals whose values are not kept here: update_state() asks the session for them when it
    // builds the state. Taking no arguments, it fits signals with any parameters.
    auto mark = [this] { dirty_ = true; };
    connect(&session, &RecordingSession::link_state_changed, this, [this](const LinkHealth& h) {
        health_ = h;
        dirty_ = true;
    });
    connect(&session, &RecordingSession::recording_status_changed, this, [this](const RecordingStatus& s) {
        recording_ = s;
        dirty_ = true;
    });
    connect(&session, &RecordingSession::record_count_changed, this, [this](std::size_t n) {
        samples_ = n;
        dirty_ = true;
    });
    connect(&session, &RecordingSession::readings_changed, this, mark);
    connect(&session, &RecordingSession::status_text_changed, this, mark);
    connect(&session, &RecordingSession::sampling_rate_changed, this, mark);
    connect(&session, &RecordingSession::noise_changed, this, mark);
    connect(&session, &RecordingSession::connection_changed, this, mark);
    connect(&session, &RecordingSession::channel_setups_changed, this, mark);
    // Events are handed on right away and do not wait for the timer, which only refreshes the
    // state.
    connect(&session.alarms(), &AlarmMonitor::alarms_changed, this, [this] {
        dirty_ = true;
        forward_alarm_events();
    });
    // The state is rebuilt before the signal is passed on, so whoever receives it finds the new
    // MQTT state on the board already.
    connect(&mqtt_, &MqttPublisher::state_changed, this, [this](MqttState s) {
        dirty_ = true;
        update_state();
        emit mqtt_state_changed(s);
    });
    // Left stopped until a view starts, as nobody needs a fresh state before that.
    timer_ = new QTimer(this);
    timer_->setInterval(250);
    connect(timer_, &QTimer::timeout, this, [this] {
        // The filtered values follow the window's refresh, which announces
        // nothing when they alone changed: a running record is always news.
        if (dirty_ || health_.state == LinkState::receiving) update_state();
    });
    // Alarms already in the history count as forwarded, so creating a hub does not publish old
    // events.
    forwarded_events_ = session.alarms().history().size();
    update_state();
}

RemoteHub::~RemoteHub() {
    // Both are stopped while the hub's members are still whole: their sample sources read the
    // session's store, and a state change announced by MQTT runs update_state(), which uses the
    // board.
    page_.stop();
    mqtt_.stop();
}

std::optional<QString> RemoteHub::start_page(const PageSettings& settings) {
    // With the timer stopped the board may hold an old state, so it is renewed before the first
    // client can ask. Only a successful start sets the timer going; the error text goes back to
    // the caller.
    update_state();
    const auto error = page_.start(settings);
    if (!error) timer_->start();
    return error;
}

void RemoteHub::stop_page() {
    page_.stop();
    // MQTT may still need the refresh, so the timer ends here only when MQTT is off. stop_mqtt()
    // makes the matching check for the page.
    if (mqtt_.state() == MqttState::off) timer_->stop();
}

std::optional<QString> RemoteHub::start_mqtt(const MqttSettings& settings) {
    update_state();
    const auto error = mqtt_.start(settings);
    if (!error) timer_->start();
    return error;
}

void RemoteHub::stop_mqtt() {
    mqtt_.stop();
    if (!page_.running()) timer_->stop();
}

void RemoteHub::update_state() {
    // Cleared first, so a change marked while the state is being built leads to another rebuild at
    // the next tick.
    dirty_ = false;
    QJsonObject s;
    s.insert(QStringLiteral("connected"), session_.is_connected());
    s.insert(QStringLiteral("link"), QLatin1String(link_name(health_.state)));
    // The detail text is used only while there is a link to describe; a disconnected session gets
    // a fixed word.
    s.insert(QStringLiteral("link_text"), health_.state == LinkState::disconnected
                                              ? QStringLiteral("Disconnected")
                                              : link_detail_text(health_));
    s.insert(QStringLiteral("lines_per_second"), health_.lines_per_second);
    s.insert(QStringLiteral("raw_c"), pair(session_.readings()));
    s.insert(QStringLiteral("filtered_c"), pair(session_.display_readings()));
    s.insert(QStringLiteral("filtering"), session_.filtering());
    s.insert(QStringLiteral("cutoff_hz"), session_.cutoff());
    s.insert(QStringLiteral("rate_hz"), text::on_grid(session_.sampling_rate()));
    s.insert(QStringLiteral("board_frequency_hz"), session_.board_frequency());
    // JSON numbers are doubles, which hold whole counts exactly up to 2^53.
    s.insert(QStringLiteral("samples"), double(samples_));
    // The channels as the window titles them: the user's names (null for
    // none) and "Channel 1 — Inlet".
    QJsonArray names, titles;
    const ChannelSetups& setups = session_.record_setups();
    for (std::size_t c = 0; c < processing::kChannels; ++c) {
        names.append(setups[c].name.isEmpty() ? QJsonValue() : QJsonValue(setups[c].name));
        titles.append(channel_title(int(c), setups[c]));
    }
    s.insert(QStringLiteral("channel_names"), names);
    s.insert(QStringLiteral("channel_titles"), titles);
    const auto note = recording_note(recording_);
    s.insert(QStringLiteral("recording_text"), note ? note->text : QString());
    // Only the file's name is given, not its folder; null means there is no file.
    s.insert(QStringLiteral("recording_file"),
             recording_.file ? QJsonValue(QString::fromStdString(recording_.file->filename().string())) : QJsonValue());
    s.insert(QStringLiteral("status"), session_.status_text());
    QJsonArray alarms;
    const ChannelNames& alarm_names = session_.alarms().channel_names();
    for (const processing::ShownAlarm& a : session_.alarms().shown()) {
        // A negative channel marks an alarm tied to no channel. It is tested before the cast,
        // because -1 as a size_t would be a huge index. Channels count from 0 inside and from 1 in
        // the state: 0 is written as 1, and -1 as null.
        const bool channel_rule = a.id.channel >= 0 && std::size_t(a.id.channel) < alarm_names.size();
        const QString name = channel_rule ? alarm_names[std::size_t(a.id.channel)] : QString();
        alarms.append(QJsonObject{
            {QStringLiteral("rule"), QLatin1String(processing::rule_name(a.id.rule))},
            {QStringLiteral("channel"), a.id.channel < 0 ? QJsonValue() : QJsonValue(a.id.channel + 1)},
            {QStringLiteral("channel_name"), name.isEmpty() ? QJsonValue() : QJsonValue(name)},
            {QStringLiteral("text"), AlarmMonitor::describe(a.id, a.limit, alarm_names)},
            {QStringLiteral("active"), a.active},
            {QStringLiteral("acknowledged"), a.acknowledged}});
    }
    s.insert(QStringLiteral("alarms"), alarms);
    s.insert(QStringLiteral("alarm_active"), session_.alarms().any_active());
    const MqttState mqtt = mqtt_.state();
    // Any state other than off, connected or failing is shown as "retrying".
    s.insert(QStringLiteral("mqtt"), mqtt == MqttState::off         ? QStringLiteral("off")
                                     : mqtt == MqttState::connected ? QStringLiteral("connected")
                                     : mqtt == MqttState::failing   ? QStringLiteral("failing")
                                                                    : QStringLiteral("retrying"));
    s.insert(QStringLiteral("mqtt_text"), mqtt_.state_text_now());
    // The finished object replaces the state in one call, so fields of an older build do not
    // linger in it.
    board_->set_state(std::move(s));
}

void RemoteHub::forward_alarm_events() {
    const auto& history = session_.alarms().history();
    if (history.size() < forwarded_events_) forwarded_events_ = 0;  // a new record
    // While MQTT is off, events are counted as forwarded without being sent, so switching it on
    // later does not release a backlog of old alarms.
    if (mqtt_.state() == MqttState::off) {
        forwarded_events_ = history.size();
        return;
    }
    // Built once for all events of this call: they share the port, the channel names and the file
    // last announced, which is empty text when nothing is being recorded.
    AlarmContext context{session_.port(),
                         recording_.file ? QString::fromStdString(recording_.file->filename().string()) : QString(),
                         session_.alarms().channel_names()};
    // The member itself is the loop counter, so it ends equal to the history's size and no event
    // is sent twice. With 3 forwarded and 5 in the history, entries 3 and 4 are published, in that
    // order.
    for (; forwarded_events_ < history.size(); ++forwarded_events_) {
        mqtt_.publish_alarm(AlarmMonitor::webhook_body(history[forwarded_events_], context));
    }
}

}  // namespace halvorn::session
