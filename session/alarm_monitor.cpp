/*
 * Joins two sources of alarm changes into one board, one trail of recorded events and one set of
 * notices. Channel rules are judged beside the sample stream in SampleAlarms, which posts its
 * batches over to the monitor's own thread; the link and disk rules are judged there by
 * check_link. Both routes end in AlarmMonitor::apply, which updates the board, notes the event for
 * the record, and announces what was raised by signal and webhook. The JSON written for events and
 * rules is read back by show_recorded, so writer and reader must keep the same keys.
 */
#include "session/alarm_monitor.h"

#include <cmath>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimeZone>

#include <chrono>

#include "session/alarm_webhook.h"
#include "session/channel_setup.h"
#include "session/gui_poster.h"

Q_LOGGING_CATEGORY(lcAlarms, "halvorn.alarms")

namespace halvorn::session {
namespace {

using processing::AlarmChange;
using processing::AlarmEvent;
using processing::AlarmId;
using processing::AlarmRule;
using processing::AlarmSettings;

// Wall clock, in microseconds since the Unix epoch. It can jump when the system time is set, so it
// serves for stamping events, while ordering and ranges go by the record time in seconds.
std::int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

QString utc_text(std::int64_t wall_us) {
    // Microseconds are cut to milliseconds, the finest the text shows: 1,999 becomes 1 ms. The UTC
    // spec makes the text end in Z.
    return QDateTime::fromMSecsSinceEpoch(wall_us / 1000, Qt::UTC).toString(Qt::ISODateWithMs);
}

// An unset limit is written as JSON null rather than left out, so the key is still there for a
// reader.
QJsonValue optional_json(const std::optional<double>& v) { return v ? QJsonValue(*v) : QJsonValue(); }

// Counterpart of optional_json: null, a missing key or another type such as the string "5" all
// read as unset.
std::optional<double> optional_from(const QJsonValue& v) {
    if (v.isDouble()) return v.toDouble();
    return std::nullopt;
}

const char* unit_of(AlarmRule rule) {
    // There is no default case, so a compiler that checks enum switches can point at a rule added
    // without a unit. The return after the switch covers a value outside the enumerators.
    switch (rule) {
    case AlarmRule::above:
    case AlarmRule::below: return "°C";
    case AlarmRule::rate: return "°C/min";
    case AlarmRule::silent: return "s";
    case AlarmRule::low_disk: return "B";
    case AlarmRule::lost:
    case AlarmRule::not_recording: return "";
    }
    return "";
}

}  // namespace

// ---------------------------------------------------------------- SampleAlarms

void SampleAlarms::configure(const AlarmSettings& settings) {
    // Settings are parked here and not given to the detector, which take_changes alone configures.
    // Two calls before the next pickup leave just the later settings, as pending_ holds one set.
    std::lock_guard lock(mutex_);
    pending_ = settings;
    // Raised while the mutex is held, so that the counter and pending_ move together and
    // take_changes cannot pair new settings with an old count.
    generation_.fetch_add(1, std::memory_order_release);
}

// Asks for a detector reset at the next pickup. The flag is separate from pending_, so a restart
// and a settings change can wait together, in either order, without one cancelling the other.
void SampleAlarms::restart() {
    std::lock_guard lock(mutex_);
    restart_ = true;
    generation_.fetch_add(1, std::memory_order_release);
}

// Copies what is waiting under the mutex and works on the detector after letting go of it, so a
// thread calling configure or restart waits for a copy and not for the detector. time_s is the
// record time at which the changes take effect.
void SampleAlarms::take_changes(double time_s) {
    AlarmSettings settings;
    bool restart = false;
    {
        std::lock_guard lock(mutex_);
        settings = pending_;
        // Taking and clearing the flag in one step under the lock makes one request cause one
        // reset.
        restart = std::exchange(restart_, false);
        // Read under the same mutex that guards the increments, so applied_ names exactly the
        // settings just copied. A change made after the lock is released gets a higher number and
        // stays pending.
        applied_ = generation_.load(std::memory_order_acquire);
    }
    // A new record's alarms start from nothing; the clears of the old one
    // were already made by whoever started it.
    if (restart) {
        std::vector<AlarmChange> dropped;
        detector_.reset(time_s, dropped);
    }
    // Comes after the reset, so the new record starts with the current rules. Unlike the dropped
    // changes above, those made here go to out_ and leave with the next flush.
    detector_.configure(settings, time_s, &out_);
}

void SampleAlarms::flush() {
    post_(std::move(out_));
    // A moved-from vector is valid but its contents are unspecified; assigning an empty one makes
    // sure no change is posted twice.
    out_ = {};
}

// ---------------------------------------------------------------- AlarmMonitor

AlarmMonitor::AlarmMonitor(std::function<void(std::string_view, const QString&)> note_event,
                           std::function<AlarmContext()> context, QObject* parent)
    : QObject(parent), note_event_(std::move(note_event)), context_(std::move(context)) {
    // Shared by the monitor and the callback below. SampleAlarms is itself shared and may outlive
    // the monitor, and the callback's copy keeps the poster alive for as long as that lasts.
    auto poster = std::make_shared<GuiPoster>(this);
    poster_ = poster;
    sample_alarms_ = std::make_shared<SampleAlarms>([poster, this](std::vector<AlarmChange> changes) {
        // `this` is used only on its own thread, while the poster still
        // points at it.
        poster->post([this, changes = std::move(changes)] { apply(changes); });
    });
    webhook_ = new AlarmWebhook(this);
    connect(webhook_, &AlarmWebhook::delivered, this, &AlarmMonitor::webhook_delivered);
    connect(webhook_, &AlarmWebhook::failed, this, &AlarmMonitor::webhook_failed);
}

// Must come before the members go: a sample thread may still hold SampleAlarms and flush into the
// poster, and detaching is what stops those batches from reaching a destroyed monitor.
AlarmMonitor::~AlarmMonitor() { poster_->detach(); }

void AlarmMonitor::set_settings(const AlarmSettings& settings) {
    // Equal settings end here, so saving a dialog without changes adds no "alarm rules" event to
    // the record.
    if (settings == settings_) return;
    // The link's rules that are gone clear at once; the channel rules' half
    // takes the change at its next sample.
    std::vector<AlarmChange> changes;
    // check_link skips a rule that is switched off, so an alarm already up would never be cleared
    // there. It has to be lowered here, at the last known record time.
    if (!settings.silent_after_s) link_detector_.set_condition(AlarmRule::silent, false, last_time_s_, 0, 0, changes);
    if (!settings.lost) link_detector_.set_condition(AlarmRule::lost, false, last_time_s_, 0, 0, changes);
    if (!settings.not_recording) {
        link_detector_.set_condition(AlarmRule::not_recording, false, last_time_s_, 0, 0, changes);
    }
    if (!settings.min_free_bytes) link_detector_.set_condition(AlarmRule::low_disk, false, last_time_s_, 0, 0, changes);
    settings_ = settings;
    shown_rules_ = settings;
    sample_alarms_->configure(settings);
    // Noted before the clears are applied, so the record shows the rule change first and then the
    // alarms that ended because of it.
    note_rules();
    apply(changes);
}

void AlarmMonitor::note_rules() { note_event_("alarm rules", settings_json(settings_)); }

// Starts the alarm state afresh at record time 0 while keeping the user's settings. Nothing is
// noted here: clears that belong to the old record must be made before this call, and the rules
// are written by note_rules.
void AlarmMonitor::new_record() {
    sample_alarms_->restart();
    // Collects the changes from the reset and the loop below and is then discarded, so no clear of
    // the old record turns up in the new one.
    std::vector<AlarmChange> dropped;
    link_detector_.reset(0.0, dropped);
    for (const AlarmRule rule : {AlarmRule::silent, AlarmRule::lost, AlarmRule::not_recording, AlarmRule::low_disk}) {
        link_detector_.set_condition(rule, false, 0.0, 0, 0, dropped);
    }
    board_.clear();
    last_time_s_ = 0.0;
    shown_rules_ = settings_;
    emit alarms_changed();
}

// Rebuilds the history from a recording's events. It touches neither settings_ nor the detectors,
// so the rules in force stay as they are; shown_rules_ alone takes the recorded ones. Events of
// other kinds are passed over.
void AlarmMonitor::show_recorded(const std::vector<recording::RecordedEvent>& events) {
    std::vector<AlarmEvent> history;
    shown_rules_ = AlarmSettings{};
    for (const auto& recorded : events) {
        if (recorded.kind == "alarm rules") {
            // The last readable rules event wins. One that cannot be parsed or fails validation
            // leaves the previous rules, or the defaults if there were none.
            if (auto rules = settings_from_json(QString::fromStdString(recorded.detail))) shown_rules_ = *rules;
            continue;
        }
        AlarmEvent event;
        if (recorded.kind == processing::event_kind_name(AlarmEvent::Kind::raised)) {
            event.kind = AlarmEvent::Kind::raised;
        } else if (recorded.kind == processing::event_kind_name(AlarmEvent::Kind::acknowledged)) {
            event.kind = AlarmEvent::Kind::acknowledged;
        } else if (recorded.kind == processing::event_kind_name(AlarmEvent::Kind::cleared)) {
            event.kind = AlarmEvent::Kind::cleared;
        } else {
            continue;
        }
        const QJsonObject detail = QJsonDocument::fromJson(QByteArray::fromStdString(recorded.detail)).object();
        const auto rule = processing::rule_from_name(detail["rule"].toString().toStdString());
        if (!rule) continue;  // a rule of a newer program
        // The file counts channels from 1 and the program from 0, so a stored 2 becomes 1. Null, a
        // missing key or a fraction gives -1, which the check below rejects for a channel rule.
        event.id = {*rule, detail["channel"].isDouble() ? detail["channel"].toInt() - 1 : -1};
        const bool channel_rule = *rule == AlarmRule::above || *rule == AlarmRule::below || *rule == AlarmRule::rate;
        if (channel_rule && (event.id.channel < 0 || event.id.channel >= int(processing::kChannels))) {
            // A channel this program does not have: a damaged or crafted file.
            qCWarning(lcAlarms) << "an alarm event of an unknown channel was passed over:" << recorded.detail.c_str();
            continue;
        }
        if (!channel_rule) event.id.channel = -1;  // the link's rules belong to no channel
        event.value = detail["value"].toDouble();
        event.limit = detail["limit"].toDouble();
        event.time_s = detail["record_time_s"].toDouble();
        const QDateTime when = QDateTime::fromString(QString::fromStdString(recorded.time_utc), Qt::ISODateWithMs);
        // Milliseconds back to microseconds. An unreadable time becomes 0 and the event is kept,
        // since its record time may still be good.
        event.wall_us = when.isValid() ? when.toMSecsSinceEpoch() * 1000 : 0;
        history.push_back(event);
    }
    board_.load_history(std::move(history));
    emit alarms_changed();
}

// One row per event whose record time lies in the range, both ends included: 10 to 20 keeps an
// event at 20.0 and drops one at 20.5. Infinite bounds on both sides mean the whole record and
// skip the comparison.
exporting::Table AlarmMonitor::events_table(double from, double to) const {
    exporting::Table table;
    table.name = "Events";
    table.header = {"Time (local)", "Record time (s)", "Event", "Rule", "Channel", "Value", "Limit", "Unit", "Message"};
    for (const AlarmEvent& event : board_.history()) {
        const bool whole = from == -std::numeric_limits<double>::infinity() &&
                           to == std::numeric_limits<double>::infinity();
        if (!whole && !(event.time_s >= from && event.time_s <= to)) continue;
        std::vector<exporting::TableCell> row;
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(event.wall_us / 1000);
        // Fixing the offset makes the ISO text carry it, such as +02:00, so the two passes through
        // a repeated hour at a clock change can be told apart.
        row.emplace_back(when.toOffsetFromUtc(when.offsetFromUtc()).toString(Qt::ISODateWithMs).toStdString());
        row.emplace_back(event.time_s);
        row.emplace_back(std::string(processing::event_kind_name(event.kind)));
        row.emplace_back(std::string(processing::rule_name(event.id.rule)));
        // Blank cells are added rather than skipped, because a row's cells match the header by
        // position.
        if (event.id.channel >= 0) row.emplace_back(double(event.id.channel + 1));
        else row.emplace_back(std::monostate{});
        // These two rules are plain yes or no states with 0 passed for value and limit; blanks
        // keep those zeros from looking like readings.
        const bool measured = event.id.rule != AlarmRule::lost && event.id.rule != AlarmRule::not_recording;
        if (measured) row.emplace_back(event.value);
        else row.emplace_back(std::monostate{});
        if (measured) row.emplace_back(event.limit);
        else row.emplace_back(std::monostate{});
        row.emplace_back(std::string(unit_of(event.id.rule)));
        row.emplace_back(message(event).toStdString());
        table.rows.push_back(std::move(row));
    }
    return table;
}

void AlarmMonitor::check_link(const LinkFacts& facts) {
    // Stored before any rule is judged, because apply uses the growth rate for the low disk text,
    // and later acknowledgements and rule changes are stamped with this time.
    last_time_s_ = facts.record_time_s;
    growth_bytes_per_s_ = facts.growth_bytes_per_s;
    std::vector<AlarmChange> changes;
    const double t = facts.record_time_s;
    // Without a connection each enabled condition below is reported as false, so closing the port
    // on purpose is not taken for a fault.
    const bool watching = facts.connected;
    if (settings_.silent_after_s) {
        // A lost board is its own alarm; silence is a board that is there
        // and says nothing.
        const bool silent = watching && !facts.lost && facts.silent_for_s >= *settings_.silent_after_s;
        link_detector_.set_condition(AlarmRule::silent, silent, t, facts.silent_for_s, *settings_.silent_after_s, changes);
    }
    if (settings_.lost) link_detector_.set_condition(AlarmRule::lost, watching && facts.lost, t, 0, 0, changes);
    if (settings_.not_recording) {
        link_detector_.set_condition(AlarmRule::not_recording, watching && facts.recording_failed, t, 0, 0, changes);
    }
    // When the free space is unknown the condition is not updated at all, so a failed query
    // neither raises nor clears the alarm. Free space equal to the minimum does not count as low.
    if (settings_.min_free_bytes && facts.free_bytes) {
        link_detector_.set_condition(AlarmRule::low_disk, watching && *facts.free_bytes < *settings_.min_free_bytes, t,
                                     *facts.free_bytes, *settings_.min_free_bytes, changes);
    }
    apply(changes);
}

// The common end of both routes. For each change the board is updated first and the event
// recorded, then a raise is announced. Clears reach the board and the record but send no notice or
// webhook.
void AlarmMonitor::apply(const std::vector<AlarmChange>& changes) {
    if (changes.empty()) return;
    for (const AlarmChange& change : changes) {
        // Batches from the sample side arrive later than they were made, so a change may be older
        // than the last link check. With 12.0 known, a change at 11.8 leaves 12.0 in place.
        last_time_s_ = std::max(last_time_s_, change.time_s);
        const AlarmEvent event = board_.apply(change, now_us());
        record(event);
        if (event.kind == AlarmEvent::Kind::raised) {
            const AlarmContext where = context();
            QString body = message(event, where.channel_names);
            if (event.id.rule == AlarmRule::low_disk) {
                // How long the record can go on at the rate it grows now.
                if (const QString left = time_left_text(event.value, growth_bytes_per_s_); !left.isEmpty()) {
                    body += QStringLiteral(", ") + left;
                }
            }
            emit raised(describe(event.id, event.limit, where.channel_names),
                        body + QStringLiteral(" (%1)").arg(where.port), false);
            if (webhook_url_.isValid() && !webhook_url_.isEmpty()) webhook_->deliver(webhook_url_, webhook_body(event, where));
        }
    }
    emit alarms_changed();
}

void AlarmMonitor::record(const AlarmEvent& event) {
    note_event_(processing::event_kind_name(event.kind), event_detail(event));
    qCInfo(lcAlarms).noquote() << processing::event_kind_name(event.kind) << message(event);
}

void AlarmMonitor::acknowledge(AlarmId id) {
    // The board returns no event when there is nothing to acknowledge for this id; then nothing is
    // recorded, sent or redrawn.
    if (const auto event = board_.acknowledge(id, last_time_s_, now_us())) {
        record(*event);
        // An acknowledgement reaches the webhook too, so a chat channel sees
        // that somebody took it.
        if (webhook_url_.isValid() && !webhook_url_.isEmpty()) webhook_->deliver(webhook_url_, webhook_body(*event, context()));
        emit alarms_changed();
    }
}

void AlarmMonitor::acknowledge_all() {
    for (const auto& shown : board_.shown()) acknowledge(shown.id);
}

// Goes past the board, the detectors and record(), so a test leaves no trace in the history or the
// recording. The invented reading just fills the webhook body.
void AlarmMonitor::send_test_alarm() {
    AlarmEvent event;
    event.kind = AlarmEvent::Kind::raised;
    event.id = {AlarmRule::above, 0};
    event.value = 99.99;
    event.limit = 99.0;
    event.time_s = last_time_s_;
    event.wall_us = now_us();
    const AlarmContext where = context();
    emit raised(QStringLiteral("Test alarm"), QStringLiteral("This is how an alarm reaches you (%1).").arg(where.port), true);
    if (webhook_url_.isValid() && !webhook_url_.isEmpty()) {
        webhook_->deliver(webhook_url_, webhook_body(event, where, true));
    } else {
        // Reported through the failure signal, so that whoever pressed the test learns why nothing
        // arrived.
        emit webhook_failed(QStringLiteral("no webhook URL is set"));
    }
}

void AlarmMonitor::set_channel_names(const ChannelNames& names) {
    if (names == channel_names_) return;
    channel_names_ = names;
    emit alarms_changed();  // the texts of what is up changed
}

// The owner's callback supplies the port and file, and the names kept here replace any it filled
// in, so notices and webhooks use the names last set.
AlarmContext AlarmMonitor::context() const {
    AlarmContext where = context_();
    where.channel_names = channel_names_;
    return where;
}

QString AlarmMonitor::describe(AlarmId id, double limit, const ChannelNames& names) {
    // The sign is tested before the cast, since -1 as size_t would be a huge index. A link rule, a
    // short list or an empty name all lead to an empty title.
    const bool named = id.channel >= 0 && std::size_t(id.channel) < names.size() &&
                       !names[std::size_t(id.channel)].isEmpty();
    const std::string title = named ? channel_title(id.channel, names[std::size_t(id.channel)]).toStdString()
                                    : std::string();
    return QString::fromStdString(processing::describe(id, limit, title));
}

QString AlarmMonitor::message(const AlarmEvent& event, const ChannelNames& names) {
    const std::string value = processing::value_text(event.id, event.value);
    QString text = describe(event.id, event.limit, names);
    // The reading is added for a raise alone; an acknowledgement or clear names just the rule and
    // its limit.
    if (!value.empty() && event.kind == AlarmEvent::Kind::raised) text += QStringLiteral(": ") + QString::fromStdString(value);
    return text;
}

QString AlarmMonitor::time_left_text(double free_bytes, double growth_bytes_per_s) {
    // Written as negated comparisons so that NaN is refused too, as it fails each of them. The
    // last test catches a quotient too large for a double, which could not be rounded to an
    // integer.
    if (!(growth_bytes_per_s > 0.0) || !(free_bytes >= 0.0) || !std::isfinite(free_bytes / growth_bytes_per_s)) {
        return {};
    }
    const double seconds = free_bytes / growth_bytes_per_s;
    // Whole units, as a person plans by: days from two days on, hours from
    // two hours on, minutes below (at least one).
    if (seconds >= 2 * 86'400.0) return QStringLiteral("about %1 days left").arg(std::llround(seconds / 86'400.0));
    // 100,000 s is below two days (172,800 s), so it gives 27.8 and reads "about 28 h left".
    if (seconds >= 2 * 3'600.0) return QStringLiteral("about %1 h left").arg(std::llround(seconds / 3'600.0));
    // 20 s rounds to 0 minutes and is lifted to 1, so the text does not claim that no time is
    // left.
    return QStringLiteral("about %1 min left").arg(std::max<long long>(1, std::llround(seconds / 60.0)));
}

QByteArray AlarmMonitor::webhook_body(const AlarmEvent& event, const AlarmContext& context, bool test) {
    QJsonObject body;
    body["program"] = QStringLiteral("Halvorn Data Logger");
    body["state"] = event.kind == AlarmEvent::Kind::raised         ? QStringLiteral("raised")
                    : event.kind == AlarmEvent::Kind::acknowledged ? QStringLiteral("acknowledged")
                                                                   : QStringLiteral("cleared");
    body["rule"] = QString::fromUtf8(processing::rule_name(event.id.rule));
    body["channel"] = event.id.channel >= 0 ? QJsonValue(event.id.channel + 1) : QJsonValue();
    // The name the user gave the channel (null for none, and for the link's rules).
    const bool named = event.id.channel >= 0 && std::size_t(event.id.channel) < context.channel_names.size() &&
                       !context.channel_names[std::size_t(event.id.channel)].isEmpty();
    body["channel_name"] = named ? QJsonValue(context.channel_names[std::size_t(event.id.channel)]) : QJsonValue();
    body["value"] = event.value;
    body["limit"] = event.limit;
    body["unit"] = QString::fromUtf8(unit_of(event.id.rule));
    body["time"] = utc_text(event.wall_us);
    body["record_time_s"] = event.time_s;
    body["port"] = context.port;
    body["recording_file"] = context.recording_file;
    const QString said = message(event, context.channel_names);
    body["message"] = said;
    // A chat service shows "text"; the rest is for scripts.
    body["text"] = QStringLiteral("%1%2 on %3").arg(test ? QStringLiteral("[test] ") : QString(), said, context.port);
    if (test) body["test"] = true;
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// The detail stored with a recorded event. show_recorded reads the first five keys and builds the
// message anew; the stored message is for someone reading the file directly. The wall time is not
// here, as it is read from the event's own time field.
QString AlarmMonitor::event_detail(const AlarmEvent& event) {
    QJsonObject detail;
    detail["rule"] = QString::fromUtf8(processing::rule_name(event.id.rule));
    detail["channel"] = event.id.channel >= 0 ? QJsonValue(event.id.channel + 1) : QJsonValue();
    detail["value"] = event.value;
    detail["limit"] = event.limit;
    detail["record_time_s"] = event.time_s;
    detail["message"] = message(event);
    return QString::fromUtf8(QJsonDocument(detail).toJson(QJsonDocument::Compact));
}

// The form of the "alarm rules" event, and the inverse of settings_from_json: a key changed in one
// must change in the other, and recordings already made keep the old one.
QString AlarmMonitor::settings_json(const AlarmSettings& s) {
    QJsonObject root;
    for (int c = 0; c < 2; ++c) {
        const auto& limits = s.channels[static_cast<std::size_t>(c)];
        root[QStringLiteral("channel%1").arg(c + 1)] =
            QJsonObject{{"above", optional_json(limits.above)}, {"below", optional_json(limits.below)},
                        {"rate", optional_json(limits.rate)}};
    }
    root["hysteresis_c"] = s.hysteresis_c;
    root["hold_s"] = s.hold_s;
    root["rate_window_s"] = s.rate_window_s;
    root["silent_after_s"] = optional_json(s.silent_after_s);
    root["lost"] = s.lost;
    root["not_recording"] = s.not_recording;
    root["min_free_bytes"] = optional_json(s.min_free_bytes);
    return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

// Returns nothing for text that is not a JSON object or for values that validate objects to, so a
// caller gets a complete, accepted set or none.
std::optional<AlarmSettings> AlarmMonitor::settings_from_json(const QString& json) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject root = doc.object();
    AlarmSettings s;
    for (int c = 0; c < 2; ++c) {
        const QJsonObject limits = root[QStringLiteral("channel%1").arg(c + 1)].toObject();
        auto& out = s.channels[static_cast<std::size_t>(c)];
        out.above = optional_from(limits["above"]);
        out.below = optional_from(limits["below"]);
        out.rate = optional_from(limits["rate"]);
    }
    // A missing plain value keeps its default, while a missing optional one becomes unset. An
    // empty object therefore yields no channel limits, no silence limit and no disk limit, but the
    // default hysteresis and hold.
    s.hysteresis_c = root["hysteresis_c"].toDouble(s.hysteresis_c);
    s.hold_s = root["hold_s"].toDouble(s.hold_s);
    s.rate_window_s = root["rate_window_s"].toDouble(s.rate_window_s);
    s.silent_after_s = optional_from(root["silent_after_s"]);
    s.lost = root["lost"].toBool(s.lost);
    s.not_recording = root["not_recording"].toBool(s.not_recording);
    s.min_free_bytes = optional_from(root["min_free_bytes"]);
    if (processing::validate(s)) return std::nullopt;
    return s;
}

}  // namespace halvorn::session
