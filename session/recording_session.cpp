#include "session/recording_session.h"

#include "session/recording_export.h"

#include <QByteArray>
#include <QDateTime>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <variant>

#include "link/line_protocol.h"
#include "link/serial_connection.h"
#include "processing/autotune.h"
#include "processing/butterworth.h"
#include "processing/stretches.h"
#include "export/csv_export.h"
#include "halvorn_version.h"
#include "session/gui_poster.h"
#include "session/status_texts.h"
#include "session/program_identity.h"
#include "session/qt_paths.h"

Q_LOGGING_CATEGORY(lcSession, "halvorn.session")

namespace halvorn::session {

namespace {

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

// The last ignored line is shown in a tooltip: a line of garbage can be long.
constexpr qsizetype kIgnoredShownChars = 80;
constexpr int kWatchIntervalMs = 1000;
// How long a passing status word ("Save cancelled") stays before the count returns.
constexpr int kPassingStatusMs = 5000;
const QString kSaveCancelled = QStringLiteral("Save cancelled");

// The rows [first, last) of a record whose times lie in `span`. The times
// only grow within a record (a clock that stepped back is a rare damage), so
// the ends are found by binary search.
std::pair<std::size_t, std::size_t> span_rows(const std::vector<double>& time, const SaveSpan& span) {
    const auto begin = span.from ? std::lower_bound(time.begin(), time.end(), *span.from) : time.begin();
    auto end = span.to ? std::upper_bound(begin, time.end(), *span.to) : time.end();
    return {static_cast<std::size_t>(begin - time.begin()), static_cast<std::size_t>(end - time.begin())};
}

std::int64_t steady_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::filesystem::path default_recordings_folder() {
    // Windows: %LOCALAPPDATA%\Halvorn\Halvorn Data Logger\recordings;
    // Linux: ~/.local/share/Halvorn Data Logger/recordings.
    return program_data_folder() / "recordings";
}

RecordingSession::RecordingSession(QObject* parent)
    : QObject(parent),
      shared_(std::make_shared<Shared>(defaults::conversion_factor)),
      poster_(std::make_shared<GuiPoster>(this)),
      frequency_timer_(new QTimer(this)),
      recordings_folder_(default_recordings_folder()) {
    frequency_timer_->setSingleShot(true);
    QObject::connect(frequency_timer_, &QTimer::timeout, this, [this] {
        if (connected_) emit frequency_due();
    });
    watch_timer_ = new QTimer(this);
    watch_timer_->setInterval(kWatchIntervalMs);
    QObject::connect(watch_timer_, &QTimer::timeout, this, [this] { watch_link(); });
    publish_timer_ = new QTimer(this);
    publish_timer_->setInterval(int(publish_interval.count()));
    QObject::connect(publish_timer_, &QTimer::timeout, this, [this] { publish(); });
    publish_timer_->start();
    alarms_ = new AlarmMonitor(
        [this](std::string_view kind, const QString& detail) { note_event(kind, detail); },
        [this] {
            const RecordingStatus status = recording_status();
            const auto file = status.file ? status.file : status.opened;
            return AlarmContext{port_, file ? to_qstring(file->filename()) : QString(), {}};  // names: the monitor's
        },
        this);
    shared_->alarms = alarms_->sample_alarms();
}

RecordingSession::~RecordingSession() {
    poster_->detach();
    shutdown();
}

void RecordingSession::shutdown(recording::EndReason reason) {
    // An open still reading is abandoned; the record stays as it was.
    if (open_worker_.joinable()) {
        open_worker_.request_stop();
        open_worker_.join();
        open_worker_ = std::jthread();
        ++open_job_;  // its answer, if already posted, is ignored
        OpenOutcome outcome;
        outcome.path = open_path_;
        outcome.cancelled = true;
        emit open_finished(outcome);
    }
    // A save still running is abandoned: it leaves nothing behind.
    if (save_worker_.joinable()) {
        save_worker_.request_stop();
        save_worker_.join();
        save_worker_ = std::jthread();
    }
    stop_autotune();
    // Said to nobody: whoever shuts the session down is going away.
    cancel_connect(false);
    end_outage();
    stop_link();
    end_journal(reason);
}

// ---------------------------------------------------------------- link

RecordingSession::PendingConnection RecordingSession::make_connection() {
    // The reader only leaves its texts in this connection's outbox; the
    // caller shows the latest of them on its own schedule. Posting each
    // sample's texts would repaint the window at the board's rate (850 times
    // a second at most), which costs far more than it shows.
    // News in an outbox taken since wakes the session at once (see
    // take_reader_news), so what is shown never waits out a tick behind
    // the record.
    auto outbox = std::make_shared<ReaderOutbox>([poster = poster_, this] { poster->post([this] { take_reader_news(); }); });
    link::ReaderCallbacks callbacks;
    callbacks.on_line = [shared = shared_, outbox](std::string_view raw) { on_line(*shared, *outbox, raw); };
    callbacks.on_partial_line = [outbox](std::string_view raw) { on_partial_line(*outbox, raw); };
    callbacks.on_ignored = [shared = shared_](std::string_view head) { note_ignored(*shared, head); };
    // The window must not keep saying "Connected" while nothing arrives any
    // more: a read failure is shown in the status bar, and the session
    // starts watching for the board to come back.
    callbacks.on_failure = [shared = shared_, outbox](const QString& description) {
        {
            std::lock_guard lock(shared->ignored_mutex);
            shared->last_failure = description;
        }
        shared->failed = true;
        outbox->update([&](ReaderUpdates& u) { u.add(ReadFailed{description}); });
    };
    return {std::make_unique<link::SerialConnection>(std::move(callbacks), reader_burst_wait_), std::move(outbox), {}};
}

std::optional<QString> RecordingSession::connect_to(const QString& port) {
    cancel_connect();
    PendingConnection pending = make_connection();
    if (auto failure = pending.connection->open(port, defaults::baud_rate)) return failure;
    pending.port = port;
    take_connection(std::move(pending));
    return std::nullopt;
}

bool RecordingSession::start_connect(const QString& port) {
    if (connecting_) return false;
    PendingConnection pending = make_connection();
    pending.port = port;
    const std::uint64_t job = ++connect_job_;
    pending.connection->open_async(port, defaults::baud_rate, [poster = poster_, this, job](std::optional<QString> failure) {
        poster->post([this, job, failure = std::move(failure)] { finish_connect(job, failure); });
    });
    pending_ = std::move(pending);
    connecting_ = true;
    emit connecting_changed(true);
    return true;
}

void RecordingSession::finish_connect(std::uint64_t job, const std::optional<QString>& failure) {
    // A connect cancelled meanwhile (Disconnect, an open recording, the
    // close) has let go of its connection: its answer means nothing now.
    if (!connecting_ || job != connect_job_) return;
    PendingConnection pending = std::move(*pending_);
    pending_.reset();
    connecting_ = false;
    if (failure) {
        // Nothing else changes: the session stays as it was before the click.
        pending.connection.reset();
        emit connecting_changed(false);
        emit connect_failed(pending.port, *failure);
        return;
    }
    take_connection(std::move(pending));
    emit connecting_changed(false);
}

void RecordingSession::cancel_connect(bool announce) {
    if (!connecting_) return;
    ++connect_job_;
    connecting_ = false;
    // Its thread closes the port once the open returns, and ends; a hanging
    // open leaves it to the lingering readers, joined at the program's end.
    pending_.reset();
    if (announce) emit connecting_changed(false);
}

void RecordingSession::take_connection(PendingConnection pending) {
    // An earlier connection (ended by a read failure, never disconnected) is
    // stopped the one way before the new one takes its place.
    end_outage();
    stop_link();
    end_journal(recording::EndReason::disconnect);
    connection_ = std::move(pending.connection);
    ++link_serial_;
    const QString port = pending.port;
    port_ = port;
    connected_ = true;
    {
        std::lock_guard lock(shared_->ignored_mutex);
        shared_->ignored = {};
    }
    shared_->failed = false;
    shared_->continue_after_gap = false;
    shared_->lines = 0;
    shared_->last_line_ns = 0;
    connected_ns_ = rate_ns_ = steady_ns();
    rate_lines_ = 0;
    lines_per_second_ = 0.0;
    lost_ = false;
    clear_record();
    outages_.clear();
    opened_file_.reset();
    // The new record's rate is announced by its first refresh, even when
    // it equals the last record's.
    published_rate_ = std::numeric_limits<double>::quiet_NaN();
    shared_->store.reset_time_origin();
    alarms_->new_record();
    start_journal();
    // Texts of this connection are shown from now until its stop is
    // requested; an earlier reader's outbox is no longer read.
    live_outbox_ = pending.outbox;
    connection_->start_reading();
    // The board is told its frequency once the reader runs; a timer keeps
    // the caller responsive meanwhile.
    frequency_timer_->start(defaults::frequency_after_connect_ms);
    watch_timer_->start();
    emit connection_changed(true);
    set_status(QStringLiteral("Connected to %1 | Data points: 0").arg(port));
    publish_link_health();
    publish_recording_status();
}

void RecordingSession::on_line(Shared& shared, ReaderOutbox& outbox, std::string_view raw) {
    const std::int64_t now = steady_ns();
    shared.lines.fetch_add(1, std::memory_order_relaxed);
    shared.last_line_ns.store(now, std::memory_order_relaxed);
    std::visit(
        overloaded{
            [&](const link::DataLine& line) {
                if (shared.continue_after_gap.exchange(false)) {
                    // The board restarted its clock when it came back: the
                    // record goes on after the real pause since its last sample.
                    const double gap_s = double(now - shared.last_sample_ns.load()) * 1e-9;
                    shared.store.continue_after_gap(line.time_s, gap_s);
                }
                const auto sample = shared.store.ingest(line.time_s, line.volts);
                if (!sample.stored) {
                    note_ignored(shared, raw);
                    return;
                }
                shared.last_sample_ns.store(now, std::memory_order_relaxed);
                if (shared.alarms) shared.alarms->add_sample(sample.time, sample.temp);
                outbox.update([&](ReaderUpdates& u) {
                    u.temperatures = sample.temp;
                    if (sample.count % 10 == 0) u.add(CountReached{sample.count});
                });
            },
            [&](const link::TimeOnlyLine& line) { shared.store.offer_time_origin(line.time_s); },
            [&](const link::FrequencyNotice& notice) { note_frequency(outbox, notice.frequency_hz); },
            [](const link::StatusLine&) {},
            [&](const link::IgnoredLine&) { note_ignored(shared, raw); },
        },
        link::parse_received_line(raw));
}

void RecordingSession::on_partial_line(ReaderOutbox& outbox, std::string_view raw) {
    // A line the board left unfinished is never a sample; a frequency notice
    // in it is still worth showing.
    const auto line = link::parse_received_line(raw);
    if (const auto* notice = std::get_if<link::FrequencyNotice>(&line)) note_frequency(outbox, notice->frequency_hz);
}

void RecordingSession::note_frequency(ReaderOutbox& outbox, int frequency_hz) {
    outbox.update([&](ReaderUpdates& u) { u.add(FrequencyReported{frequency_hz}); });
}

void RecordingSession::note_ignored(Shared& shared, std::string_view raw) {
    const std::string text(link::strip(link::decode_utf8_lossy(raw)));
    // Blank lines carry nothing and are not worth a count.
    if (text.empty()) return;
    QString shown = QString::fromStdString(text);
    if (shown.size() > kIgnoredShownChars) shown = shown.left(kIgnoredShownChars) + QStringLiteral("…");
    std::lock_guard lock(shared.ignored_mutex);
    ++shared.ignored.count;
    shared.ignored.last = std::move(shown);
}

IgnoredLines RecordingSession::ignored_lines() const {
    std::lock_guard lock(shared_->ignored_mutex);
    return shared_->ignored;
}

// ---------------------------------------------------------------- state

void RecordingSession::take_reader_news() {
    if (!live_outbox_) return;
    const ReaderUpdates updates = live_outbox_->take();
    if (updates.temperatures) set_readings(*updates.temperatures);
    // In the order the reader met them: the status line ends with the latest.
    for (const ReaderEvent& event : updates.events) {
        std::visit(overloaded{
                       [&](const CountReached& c) { set_status(data_points_text(true, c.samples)); },
                       [&](const FrequencyReported& f) {
                           note_event(recording::event_kind::frequency_notice,
                                      QStringLiteral("%1 Hz").arg(f.frequency_hz));
                           board_frequency_ = f.frequency_hz;
                           emit board_frequency_changed(f.frequency_hz);
                           set_status(QStringLiteral("Frequency changed to %1 Hz").arg(f.frequency_hz));
                       },
                       [&](const FrequencySet& f) {
                           note_event(recording::event_kind::frequency_set,
                                      QStringLiteral("%1 Hz").arg(f.frequency_hz));
                           board_frequency_ = f.frequency_hz;
                           emit board_frequency_changed(f.frequency_hz);
                           set_status(QStringLiteral("Set sampling frequency to %1 Hz").arg(f.frequency_hz));
                       },
                       [&](const FrequencyFailed& f) { emit frequency_failed(f.failure); },
                       [&](const ReadFailed& f) {
                           set_status(QStringLiteral("Serial read error: %1").arg(f.description));
                       },
                   },
                   event);
    }
}

void RecordingSession::publish() {
    take_reader_news();
    const std::size_t count = shared_->store.size();
    if (count != published_count_) {
        published_count_ = count;
        emit record_count_changed(count);
    }
    const IgnoredLines ignored = ignored_lines();
    if (!(ignored == published_ignored_)) {
        published_ignored_ = ignored;
        emit ignored_lines_changed(ignored);
    }
    publish_link_health();
    publish_recording_status();
    if (open_worker_.joinable()) {
        const double fraction = open_fraction_;
        if (fraction != published_open_fraction_) {
            published_open_fraction_ = fraction;
            emit open_progress_changed(fraction);
        }
    }
    if (save_worker_.joinable()) {
        const double fraction = save_fraction_;
        if (fraction != published_fraction_) {
            published_fraction_ = fraction;
            emit save_progress_changed(fraction);
        }
    }
}

void RecordingSession::set_status(const QString& text) {
    // Every set is announced, also a repeat: the window's history of texts
    // (and a test's) sees each action's text.
    status_ = text;
    emit status_text_changed(status_);
}

QString RecordingSession::count_status() const { return data_points_text(connected_, shared_->store.size()); }

void RecordingSession::set_readings(const Readings& readings) {
    readings_ = readings;
    if (!readings) display_readings_.reset();
    emit readings_changed(readings_);
}

void RecordingSession::set_noise(const NoiseFigures& noise) {
    if (noise == noise_) return;
    noise_ = noise;
    emit noise_changed(noise_);
}

void RecordingSession::publish_link_health() {
    const LinkHealth health = link_health();
    track_outage(health);
    if (health == published_health_) return;
    published_health_ = health;
    emit link_state_changed(health);
}

// ISO 8601 local time with milliseconds and the UTC offset, the offset
// always as ±HH:MM ("+00:00", not "Z", where local time is UTC), as the
// recording file writes it.
QString local_time_text(const QDateTime& time) {
    const int offset = time.offsetFromUtc();  // s
    const int minutes = std::abs(offset) / 60;
    return time.toOffsetFromUtc(offset).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
           QStringLiteral("%1%2:%3")
               .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

void RecordingSession::track_outage(const LinkHealth& health) {
    const bool outage = health.state == LinkState::silent || health.state == LinkState::lost;
    if (outage_ && (!outage || outage_->state != health.state)) end_outage();
    if (!outage || outage_) return;
    QDateTime start = QDateTime::currentDateTime();
    if (health.state == LinkState::silent) {
        // The silence began with the last line (or the connect), not when
        // it was first noticed `silent_after` later.
        const std::int64_t last = std::max(shared_->last_line_ns.load(), connected_ns_);
        start = start.addMSecs(-std::max<std::int64_t>(0, steady_ns() - last) / 1'000'000);
    }
    outage_ = OpenOutage{health.state, start};
}

void RecordingSession::end_outage() {
    if (!outage_) return;
    const QDateTime end = QDateTime::currentDateTime();
    const double seconds = double(outage_->start.msecsTo(end)) / 1000.0;
    const std::string_view kind =
        outage_->state == LinkState::lost ? recording::event_kind::board_lost : recording::event_kind::board_silent;
    const QString detail = QStringLiteral("from %1 to %2, %3 s")
                               .arg(local_time_text(outage_->start), local_time_text(end))
                               .arg(seconds, 0, 'f', 1);
    outage_.reset();
    note_event(kind, detail);
    // Placed in the record by its newest sample, which came before the outage ended.
    std::optional<double> at;
    if (const processing::TimeRange range = shared_->store.time_range(); range.count > 0) at = range.last;
    outages_.push_back({std::string(kind), detail.toStdString(), at});
}

void RecordingSession::hold_shown_file() {
    if (ended_file_ == hold_for_) return;
    hold_for_ = ended_file_;
    shown_hold_.release();
    if (!ended_file_) return;
    try {
        shown_hold_ = recording::ReaderHold(*ended_file_);
    } catch (const std::exception& e) {
        qCWarning(lcSession) << "cannot hold the shown recording against removal:" << e.what();
    }
}

void RecordingSession::publish_recording_status() {
    hold_shown_file();
    const RecordingStatus status = recording_status();
    if (status == published_recording_) return;
    published_recording_ = status;
    emit recording_status_changed(status);
    // The warning comes once per record; the note stays while it lasts.
    if (status.failure && warned_record_ != status.record) {
        warned_record_ = status.record;
        emit disk_recording_failed(*status.failure);
    }
}

void RecordingSession::stop_link() {
    // What the board wrote before this moment belongs to the record: it is
    // read before the reader stops (a few milliseconds; bounded).
    if (connection_ && connection_->is_reading() &&
        !connection_->drain(std::chrono::milliseconds(defaults::reader_drain_wait_ms))) {
        qCWarning(lcSession) << "the reader did not read what the port held within" << defaults::reader_drain_wait_ms
                             << "ms; the last lines may be lost";
    }
    // From here on no text of this connection is shown, even one the reader
    // leaves while it finishes its last line.
    live_outbox_.reset();
    frequency_timer_->stop();
    watch_timer_->stop();
    connected_ = false;
    lost_ = false;
    resume_pending_ = false;
    if (!connection_) return;
    // Waits only for a line being stored at this moment, not for the port:
    // after it no sample of this connection enters the record, so the
    // record's file, ended next, holds all of it.
    if (!connection_->stop_reading(std::chrono::milliseconds(defaults::reader_stop_wait_ms))) {
        qCWarning(lcSession) << "the reader did not hand over its last line within"
                             << defaults::reader_stop_wait_ms << "ms; closing the port anyway";
    }
    // The port is closed and the reader's thread ended on that thread,
    // without waiting here; a disconnected session holds no thread and no
    // descriptor of the link once it has (a thread still busy in the port
    // is left to the lingering readers).
    connection_.reset();
}

void RecordingSession::disconnect() {
    // A connect still opening its port is given up.
    cancel_connect();
    // A record whose board was lost ended by that failure, not by the user.
    const bool lost = lost_ || shared_->failed;
    end_outage();
    stop_link();
    alarms_->check_link(LinkFacts{});  // a board nobody listens to raises nothing
    end_journal(lost ? recording::EndReason::read_failure : recording::EndReason::disconnect);
    emit connection_changed(false);
    set_status(QStringLiteral("Disconnected"));
    publish_link_health();
    publish_recording_status();
}

void RecordingSession::watch_link() {
    if (!connected_ || !connection_) return;
    const std::int64_t now = steady_ns();
    const std::uint64_t lines = shared_->lines.load();
    if (now > rate_ns_) lines_per_second_ = double(lines - rate_lines_) * 1e9 / double(now - rate_ns_);
    rate_lines_ = lines;
    rate_ns_ = now;
    check_link_alarms(now);

    if (!shared_->failed) return;
    if (!lost_) {
        // The read error stays on screen until this first watch; then the
        // status says what the session is doing about it.
        lost_ = true;
        note_event(recording::event_kind::read_error, shared_->failure_description());
        // Whatever the reader left last (its read error) is shown first.
        publish();
        set_status(QStringLiteral("Board lost: waiting for %1 to return (Disconnect to stop)").arg(port_));
        return;
    }
    // The attempt runs on the reader thread and reports back: a busy reader
    // never holds this thread, and one attempt is under way at a time.
    if (resume_pending_) return;
    resume_pending_ = true;
    connection_->resume_async([poster = poster_, shared = shared_, connection = connection_.get(),
                               this](std::optional<QString> failure) {
        if (!failure) {
            // On the reader thread, before it reads its first line again:
            // that line continues the record after the gap.
            shared->continue_after_gap = true;
            shared->last_line_ns = steady_ns();
            shared->failed = false;
        }
        poster->post([this, connection, failure = std::move(failure)] { on_resume_attempt(connection, failure); });
    });
}

void RecordingSession::on_resume_attempt(const link::SerialConnection* connection,
                                         const std::optional<QString>& failure) {
    if (connection_.get() != connection) return;  // an ended connection's answer
    resume_pending_ = false;
    if (!connected_ || !lost_ || failure) return;  // not back yet

    // The port is back and reading (every whole line kept), and its next
    // sample continues this record. The board is told the frequency it had
    // once the reader has settled, as after a connect.
    lost_ = false;
    qCInfo(lcSession) << "board on" << port_ << "is back; the record goes on";
    note_event(recording::event_kind::resumed, port_);
    emit resumed();
    QTimer::singleShot(defaults::frequency_after_connect_ms, this,
                       [this, connection = connection_.get(), frequency = target_frequency_] {
                           if (!connected_ || connection_.get() != connection || lost_) return;
                           const std::string command = link::frequency_command(frequency);
                           connection_->write_async(QByteArray::fromStdString(command),
                                                    [](std::optional<QString> failure) {
                                                        if (!failure) return;
                                                        qCWarning(lcSession)
                                                            << "frequency after the board came back not sent:"
                                                            << *failure;
                                                    });
                       });
}

void RecordingSession::check_link_alarms(std::int64_t now) {
    LinkFacts facts;
    facts.connected = connected_;
    facts.lost = lost_ || shared_->failed;
    const std::int64_t last = std::max(shared_->last_line_ns.load(), connected_ns_);
    facts.silent_for_s = double(now - last) * 1e-9;
    const RecordingStatus status = recording_status();
    facts.recording_failed = status.failure.has_value();
    std::error_code ec;
    const auto space = std::filesystem::space(recordings_folder_, ec);
    if (!ec) facts.free_bytes = double(space.available);
    if (status.file) {
        const std::uintmax_t bytes = std::filesystem::file_size(*status.file, ec);
        if (!ec) {
            if (watched_file_ns_ != 0 && now > watched_file_ns_ && bytes >= watched_file_bytes_) {
                file_growth_ = double(bytes - watched_file_bytes_) * 1e9 / double(now - watched_file_ns_);
            }
            watched_file_bytes_ = bytes;
            watched_file_ns_ = now;
        }
    }
    facts.growth_bytes_per_s = file_growth_;
    facts.record_time_s = shared_->store.time_range().last;
    alarms_->check_link(facts);
}

LinkHealth RecordingSession::link_health() const {
    if (!connected_) return {};
    if (lost_ || shared_->failed) return {LinkState::lost, 0.0, port_};
    // Green only once a data line came: lines of another kind (a device
    // that is not the board, a wrong speed) are no sign of a working board.
    const bool data_seen = shared_->last_sample_ns.load() >= connected_ns_;
    const std::int64_t last = data_seen ? std::max(shared_->last_line_ns.load(), connected_ns_) : connected_ns_;
    if (steady_ns() - last > std::chrono::nanoseconds(silent_after).count()) return {LinkState::silent, 0.0, port_};
    if (!data_seen) return {LinkState::waiting, 0.0, port_};
    return {LinkState::receiving, lines_per_second_, port_};
}

std::optional<QString> RecordingSession::set_frequency(int frequency_hz) {
    if (!connected_ || !connection_ || !connection_->is_open()) return QStringLiteral("Port not open");
    if (frequency_hz <= 0) return QStringLiteral("not a frequency: %1").arg(frequency_hz);
    use_frequency(frequency_hz);
    const std::string command = link::frequency_command(frequency_hz);
    // Written on the reader thread, whose outbox takes the outcome: in order
    // with the lines read before and after the write, so the board's answer
    // never comes before the command's own status.
    connection_->write_async(QByteArray::fromStdString(command),
                             [outbox = live_outbox_, frequency_hz](std::optional<QString> failure) {
                                 outbox->update([&](ReaderUpdates& u) {
                                     if (failure) {
                                         u.add(FrequencyFailed{*failure});
                                     } else {
                                         u.add(FrequencySet{frequency_hz});
                                     }
                                 });
                             });
    return std::nullopt;
}

void RecordingSession::use_frequency(int frequency_hz) {
    if (frequency_hz <= 0) return;
    target_frequency_ = frequency_hz;
    shared_->store.resize(processing::capacity_for_frequency(frequency_hz));
}

double RecordingSession::time_window() const {
    return processing::time_span_for_frequency(target_frequency_);
}

// ---------------------------------------------------------------- record

processing::HistorySnapshot RecordingSession::clear_store() {
    const std::shared_ptr<SaveHandover> handover = save_worker_.joinable() ? save_handover_ : nullptr;
    if (!handover) return shared_->store.clear();
    // Held across the clear: a save that finds the record gone waits here
    // until the rest it needs is in place.
    std::lock_guard lock(handover->mutex);
    const bool saving_this_record = shared_->store.history_mark().record == handover->mark.record;
    processing::HistorySnapshot cleared = shared_->store.clear();
    if (saving_this_record && !handover->rest) {
        // The save copies no further now: what it has is final.
        const std::size_t first = std::min(handover->copied.load(), cleared.time.size());
        const std::size_t end = std::min(handover->mark.size, cleared.time.size());
        processing::HistorySnapshot rest;
        if (first < end) {
            rest.time.assign(cleared.time.begin() + first, cleared.time.begin() + end);
            for (std::size_t c = 0; c < processing::kChannels; ++c) {
                rest.raw[c].assign(cleared.raw[c].begin() + first, cleared.raw[c].begin() + end);
            }
        }
        handover->rest = std::move(rest);
        handover->rest_first = first;
    }
    return cleared;
}

void RecordingSession::clear() {
    const bool had_samples = has_samples();
    const std::optional<std::filesystem::path> file = clear_record();
    // The record is safe on disk, but the plots went blank: say where it is.
    if (had_samples) emit notice(cleared_record_text(file));
}

std::optional<std::filesystem::path> RecordingSession::clear_record() {
    std::optional<std::filesystem::path> file = ended_file_;
    ended_file_.reset();
    if (journal_) {
        // The ended file gets every sample the store held just before the
        // clear; the next sample starts the next file.
        // A silent stretch under way ends with the record it belongs to;
        // if it goes on, the next record gets its own from now on.
        end_outage();
        journal_->add_event(recording::event_kind::clear);
        processing::HistorySnapshot cleared = clear_store();
        journal_->end_with_clear(std::move(cleared));
        file = journal_->failure() ? std::nullopt : journal_->current_file();
        warn_of_ended_failure();
        journal_.reset();
        alarms_->new_record();
        start_journal();
    } else {
        clear_store();
    }
    outages_.clear();
    notes_.clear();
    emit notes_changed();
    if (!calibration_changes_.empty()) {
        calibration_changes_.clear();
        emit channel_setups_changed();
    }
    // A record cleared away takes its own setup with it: the one in force shows.
    if (opened_setups_) {
        opened_setups_.reset();
        emit channel_setups_changed();
    }
    // A reading or a count the reader left before the clear belongs to the
    // old record; shown after it, it would contradict "Data points: 0".
    if (live_outbox_) {
        live_outbox_->update([](ReaderUpdates& u) {
            u.temperatures.reset();
            std::erase_if(u.events, [](const ReaderEvent& e) { return std::holds_alternative<CountReached>(e); });
        });
    }
    set_readings(std::nullopt);
    set_noise({});
    // The emptied record's count: a flooding board may have refilled the
    // store while the ended file was being finished.
    set_status(data_points_text(connected_, 0));
    publish_recording_status();
    return file;
}

void RecordingSession::start_journal() {
    record_start_ = local_time_text(QDateTime::currentDateTime());
    recording::RecordingInfo info;
    info.port = port_.toStdString();
    info.conversion_factor = shared_->store.conversion_factor();
    info.program_version = halvorn::version;
    recording::JournalOptions options;
    options.log = [](const std::string& line) { qCWarning(lcSession) << "recording:" << line.c_str(); };
    journal_ = std::make_unique<recording::Journal>(shared_->store, recordings_folder_, std::move(info),
                                                    std::move(options));
    ++journal_record_;
    // Each recording says which alarm rules watched it.
    alarms_->note_rules();
    // And the channels' setup it was taken with, unless it is the default.
    if (!all_default(setups_)) {
        journal_->add_event(recording::event_kind::channel_setup, setup_detail(setups_).toStdString());
    }
}

void RecordingSession::end_journal(recording::EndReason reason) {
    if (!journal_) return;
    journal_->end(reason);
    ended_file_ = journal_->failure() ? std::nullopt : journal_->current_file();
    warn_of_ended_failure();
    journal_.reset();
}

void RecordingSession::warn_of_ended_failure() {
    // A failure in the end's own writing (the backlog, the end row) comes
    // after the last publish saw the journal: without this the record's file
    // would be short and nobody told.
    const std::optional<std::string> failure = journal_->failure();
    if (!failure || warned_record_ == journal_record_) return;
    warned_record_ = journal_record_;
    emit disk_recording_failed(QString::fromStdString(*failure));
}

RecordingStatus RecordingSession::recording_status() const {
    RecordingStatus status;
    status.record = journal_record_;
    status.opened = opened_file_;
    status.folder = recordings_folder_;
    if (!journal_) return status;
    status.file = journal_->current_file();
    if (auto failure = journal_->failure()) status.failure = QString::fromStdString(*failure);
    return status;
}

void RecordingSession::note_event(std::string_view kind, const QString& detail) {
    if (journal_) journal_->add_event(kind, detail.toStdString());
}

void RecordingSession::release_own_file(const std::filesystem::path& path) {
    // Our own live file would be read as it stands at this moment while the
    // record goes on: end the record first, so what opens is all of it.
    if (connected_ && journal_) {
        const auto live = journal_->current_file();
        std::error_code ec;
        if (live && std::filesystem::equivalent(*live, path, ec)) {
            stop_autotune();
            disconnect();
        }
    }
}

RecordingSession::LoadedRecording RecordingSession::load_recording(const std::filesystem::path& path,
                                                                   const recording::ReadControl& control,
                                                                   double conversion_factor) {
    LoadedRecording loaded;
    loaded.recording = recording::read_recording(path, control);
    auto& samples = loaded.recording.samples;
    // The plot window is sized for the rate the record was taken at, as its
    // newest samples show it.
    const std::size_t n = std::min<std::size_t>(samples.time.size(), 200);
    loaded.rate_hz = processing::estimate_sampling_rate(
        std::span<const double>(samples.time).subspan(samples.time.size() - n, n), defaults::sampling_rate_hz);
    // Built apart from the session's store, which goes on showing its record
    // meanwhile; the columns move in rather than being copied.
    loaded.record = std::make_unique<processing::SampleStore>(1, conversion_factor);
    loaded.record->load(std::move(samples));
    samples = {};
    return loaded;
}

recording::Recording RecordingSession::show_loaded(const std::filesystem::path& path, LoadedRecording&& loaded) {
    stop_autotune();
    // A connect still opening its port would replace the opened record.
    if (connected_ || connecting_) disconnect();
    const double rate = loaded.rate_hz;
    // The listed frequency nearest to the record's rate.
    const auto& listed = defaults::available_frequencies;
    const int nearest = *std::min_element(listed.begin(), listed.end(), [rate](int a, int b) {
        return std::abs(a - rate) < std::abs(b - rate);
    });
    shared_->sampling_rate = rate;
    shared_->store.take_record(*loaded.record);
    use_frequency(nearest);
    opened_file_ = path;
    ended_file_ = path;
    const recording::Recording& opened = loaded.recording;
    alarms_->show_recorded(opened.events);
    opened_setups_ = recorded_setups(opened.events);
    calibration_changes_ = session::calibration_changes(opened.events);
    emit channel_setups_changed();
    unreadable_notes_ = notes_.replay(opened.events, [this](std::int64_t seq) -> std::optional<double> {
        processing::HistorySnapshot one;
        const processing::SampleStore& store = shared_->store;
        store.copy_history_since(store.history_mark().record, std::size_t(seq - 1), 1, one);
        if (one.time.empty()) return std::nullopt;
        return one.time.front();
    });
    emit notes_changed();
    outages_.clear();
    for (const recording::RecordedEvent& event : opened.events) {
        if (event.kind == recording::event_kind::board_silent || event.kind == recording::event_kind::board_lost) {
            processing::HistorySnapshot one;
            const processing::SampleStore& store = shared_->store;
            if (event.sample_seq >= 1) store.copy_history_since(store.history_mark().record, std::size_t(event.sample_seq - 1), 1, one);
            outages_.push_back({event.kind, event.detail,
                                one.time.empty() ? std::nullopt : std::optional<double>(one.time.front())});
        }
    }
    published_rate_ = std::numeric_limits<double>::quiet_NaN();
    port_ = QString::fromStdString(opened.info.port);
    record_start_ = QString::fromStdString(opened.start_local);
    origin_.reset();
    if (const QDateTime start = QDateTime::fromString(record_start_, Qt::ISODateWithMs); start.isValid()) {
        origin_ = start.toLocalTime();
        origin_record_ = shared_->store.history_mark().record;
    }
    set_readings(std::nullopt);
    set_noise({});
    set_status(count_status());
    publish_link_health();
    publish_recording_status();
    return std::move(loaded.recording);
}

recording::Recording RecordingSession::open_recording(const std::filesystem::path& path,
                                                      recording::WhileWritten while_written) {
    release_own_file(path);
    recording::ReadControl control;
    control.while_written = while_written;
    return show_loaded(path, load_recording(path, control, shared_->store.conversion_factor()));
}

bool RecordingSession::start_open(const std::filesystem::path& path) {
    if (open_worker_.joinable()) return false;
    release_own_file(path);
    const std::uint64_t job = ++open_job_;
    open_path_ = path;
    open_fraction_ = 0.0;
    published_open_fraction_ = -1.0;
    open_worker_ = std::jthread([this, job, path, factor = shared_->store.conversion_factor()](std::stop_token stop) {
        auto loaded = std::make_shared<std::optional<LoadedRecording>>();
        OpenOutcome outcome;
        outcome.path = path;
        try {
            recording::ReadControl control;
            control.progress = [this](double fraction) { open_fraction_ = fraction; };
            control.stop = stop;
            *loaded = load_recording(path, control, factor);
            outcome.missing = (*loaded)->recording.missing;
        } catch (const recording::ReadCancelled&) {
            outcome.cancelled = true;
        } catch (const std::exception& e) {
            outcome.error = QString::fromUtf8(e.what());
        }
        if (stop.stop_requested()) {
            // Cancelled after the read: what was built is dropped here, on
            // this thread, not on the window's.
            loaded->reset();
            outcome.cancelled = true;
            outcome.error.reset();
        }
        poster_->post([this, job, loaded, outcome] { finish_open(job, loaded, outcome); });
    });
    emit open_progress_changed(0.0);
    return true;
}

void RecordingSession::cancel_open() {
    if (open_worker_.joinable()) open_worker_.request_stop();
}

void RecordingSession::finish_open(std::uint64_t job, std::shared_ptr<std::optional<LoadedRecording>> loaded,
                                   OpenOutcome outcome) {
    if (job != open_job_ || !open_worker_.joinable()) return;  // ended by a shutdown meanwhile
    // A cancel that came after the read but before this step still counts:
    // the record the user was shown stays.
    if (open_worker_.get_stop_token().stop_requested()) {
        outcome.cancelled = true;
        outcome.error.reset();
    }
    open_worker_.join();
    open_worker_ = std::jthread();
    if (!outcome.cancelled && !outcome.error && loaded->has_value()) {
        try {
            show_loaded(outcome.path, std::move(**loaded));
            outcome.unreadable_notes = unreadable_notes_;
        } catch (const std::exception& e) {
            outcome.error = QString::fromUtf8(e.what());
        }
    }
    loaded->reset();
    emit open_finished(outcome);
}

std::optional<RecoveryOffer> RecordingSession::take_recovery_offer() {
    std::optional<recording::UnfinishedRecording> found;
    try {
        found = recording::find_unfinished(recordings_folder_);
    } catch (const std::exception& e) {
        qCWarning(lcSession) << "looking for an unfinished recording failed:" << e.what();
        return std::nullopt;
    }
    if (!found) return std::nullopt;
    // Offered once: whatever the answer, the file is marked as ended by the crash.
    try {
        recording::mark_abandoned(found->path);
    } catch (const std::exception& e) {
        qCWarning(lcSession) << "marking" << found->path.c_str() << "as abandoned failed:" << e.what();
    }
    return RecoveryOffer{
        found->path,
        QStringLiteral("The last recording (%1 samples, started %2) did not end cleanly. Open it?")
            .arg(found->sample_count)
            .arg(QString::fromStdString(found->start_local))};
}

// ---------------------------------------------------------------- filter

processing::DisplayValues RecordingSession::display_values(const processing::RefreshInput& in) const {
    processing::DisplayValues out;
    for (std::size_t c = 0; c < processing::kChannels; ++c) out.temp[c].assign(in.raw[c].begin(), in.raw[c].end());
    if (!shared_->filter_enabled) return out;
    // Stretch by stretch at each one's own rate, as the record is filtered
    // for a save: a window across a gap or a rate change is never filtered
    // as one series. A stretch too short for the filter keeps its raw values.
    processing::filter_stretches_in_place(processing::mutable_column_views(out.temp), in.stretches,
                                          shared_->cutoff, defaults::filter_order);
    return out;
}

NoiseFigures window_noise(const processing::WindowCopy& window, std::span<const processing::Stretch> stretches) {
    NoiseFigures noise;
    for (std::size_t c = 0; c < processing::kChannels; ++c) {
        const std::vector<double>& values = window.temp[c];
        std::optional<double> widest;
        for (const processing::Stretch& s : stretches) {
            if (s.end > values.size() || s.begin >= s.end) continue;
            // Each stretch about its own mean: a step across a gap (the
            // board back after an outage, at another temperature) is no noise.
            const auto pkpk = processing::noise_pkpk(std::span<const double>(values).subspan(s.begin, s.end - s.begin));
            if (pkpk && (!widest || *pkpk > *widest)) widest = pkpk;
        }
        noise.pkpk[c] = widest;
    }
    return noise;
}

void RecordingSession::set_reader_burst_wait(std::chrono::milliseconds wait) { reader_burst_wait_ = wait; }

void RecordingSession::set_publish_interval(std::chrono::milliseconds interval) {
    publish_timer_->setInterval(static_cast<int>(interval.count()));
}

bool RecordingSession::refresh(processing::WindowCopy& out) {
    std::vector<processing::Stretch> stretches;
    const bool drawn = shared_->store.refresh(
        [this, &stretches](const processing::RefreshInput& in) {
            shared_->sampling_rate =
                processing::estimate_sampling_rate(in.recent_times, defaults::sampling_rate_hz);
            stretches = in.stretches;
            return display_values(in);
        },
        out, defaults::sampling_rate_hz);
    if (!drawn) return false;
    if (connected_ && !out.time.empty()) {
        const std::uint64_t record = shared_->store.history_mark().record;
        if (!origin_ || origin_record_ != record) {
            origin_ = QDateTime::currentDateTime().addMSecs(-std::llround(out.time.back() * 1000.0));
            origin_record_ = record;
        }
    }
    if (!out.time.empty()) {
        processing::PerChannel<double> newest;
        for (std::size_t c = 0; c < processing::kChannels; ++c) newest[c] = out.temp[c].back();
        display_readings_ = newest;
    }
    // Announced outside the store's lock: a receiver may look at the store.
    const double rate = shared_->sampling_rate;
    if (rate != published_rate_) {
        published_rate_ = rate;
        emit sampling_rate_changed(rate);
    }
    set_noise(window_noise(out, stretches));
    return true;
}

// ---------------------------------------------------------------- auto-tune

void RecordingSession::start_autotune() {
    if (autotune_.joinable()) return;
    note_event(recording::event_kind::autotune_on, QStringLiteral("cutoff %1 Hz").arg(shared_->cutoff.load()));
    autotune_ = std::jthread([this](std::stop_token stop) { run_autotune_worker(stop); });
    emit autotune_changed(true);
}

void RecordingSession::stop_autotune() {
    if (!autotune_.joinable()) return;
    autotune_.request_stop();
    autotune_.join();
    autotune_ = std::jthread();
    note_event(recording::event_kind::autotune_off, QStringLiteral("cutoff %1 Hz").arg(shared_->cutoff.load()));
    emit autotune_changed(false);
}

void RecordingSession::run_autotune_worker(std::stop_token stop) {
    // The search tests a plain flag between candidates; the stop request
    // clears it, so a stop ends the search within one candidate's filtering.
    std::atomic<bool> running{true};
    std::mutex wait_mutex;
    std::condition_variable_any wake;
    std::stop_callback on_stop(stop, [&] {
        running = false;
        std::lock_guard lock(wait_mutex);
        wake.notify_all();
    });

    processing::AutotuneSettings settings;
    settings.target_pkpk = defaults::target_pkpk;
    settings.order = defaults::filter_order;

    processing::AutotuneHooks hooks;
    hooks.snapshot = [shared = shared_] { return shared->store.window_snapshot(); };
    hooks.cutoff = [shared = shared_] { return shared->cutoff.load(); };
    hooks.sampling_rate = [shared = shared_] { return shared->sampling_rate.load(); };
    hooks.post_cutoff = [this, &stop](double cutoff) {
        // A cutoff found just as the user stopped the auto-tune is dropped:
        // after "Stop Auto-Tune" the cutoff is the user's again.
        if (stop.stop_requested()) return;
        shared_->cutoff = cutoff;
        // Always delivered, even after a stop that came in between: the
        // cutoff is already in use, and the window must show it.
        poster_->post([this, cutoff] { emit cutoff_tuned(cutoff); });
    };
    hooks.post_stopped = [] {};
    hooks.sleep = [&](std::chrono::milliseconds d) {
        std::unique_lock lock(wait_mutex);
        wake.wait_for(lock, stop, d, [] { return false; });
    };
    try {
        processing::run_autotune(running, hooks, settings);
    } catch (const std::exception& e) {
        // The worker's thread has nobody to report to but the log; the
        // button stays as the user left it.
        qCWarning(lcSession) << "auto-tune worker ended by a failure:" << e.what();
    }
}

// ---------------------------------------------------------------- channels

void RecordingSession::set_channel_setups(const ChannelSetups& wanted) {
    ChannelSetups setups = wanted;
    for (ChannelSetup& s : setups) s.name = tidy_channel_name(s.name);
    if (setups == setups_) return;
    // A change within a record being taken: the samples from the next one
    // on are calibrated anew, which the plots mark and a save lists.
    const QString change = calibration_change_text(setups_, setups);
    setups_ = setups;
    // The first sample a changed calibration applies to.
    std::optional<std::size_t> from;
    for (int c = 0; c < 2; ++c) {
        const ChannelSetup& s = setups[std::size_t(c)];
        const bool changed = shared_->store.calibration(c) != processing::SampleStore::Calibration{s.gain, s.offset};
        const std::size_t applies = shared_->store.set_calibration(c, {s.gain, s.offset});
        if (changed && !from) from = applies;
    }
    if (connected_ && !opened_setups_ && from && *from > 0 && !change.isEmpty()) {
        calibration_changes_.push_back({*from, change, local_time_text(QDateTime::currentDateTime())});
    }
    if (journal_) journal_->add_event(recording::event_kind::channel_setup, setup_detail(setups_).toStdString());
    // The alarms are the live channels', whatever record is shown.
    alarms_->set_channel_names({setups_[0].name, setups_[1].name});
    if (!opened_setups_) emit channel_setups_changed();
}

std::optional<double> RecordingSession::sample_time(std::size_t i) const {
    processing::HistorySnapshot one;
    const processing::SampleStore& store = shared_->store;
    store.copy_history_since(store.history_mark().record, i, 1, one);
    if (one.time.empty()) return std::nullopt;
    return one.time.front();
}

double RecordingSession::calibration_change_time(const CalibrationChange& change) const {
    return session::calibration_change_time(change, [this](std::size_t i) { return sample_time(i); });
}

// ---------------------------------------------------------------- notes

std::optional<QString> RecordingSession::record_note_event(const NoteBook::Event& event) {
    if (journal_) {
        journal_->add_event(event.kind, event.detail.toStdString());
        return std::nullopt;
    }
    // The record has ended: its file is complete, and the note joins it there.
    if (!ended_file_) return std::nullopt;
    try {
        recording::append_event(*ended_file_, event.kind, event.detail.toStdString());
    } catch (const recording::RecordingError& e) {
        qCWarning(lcSession) << "note not written to the recording:" << e.what();
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

std::optional<QString> RecordingSession::add_note(double time_s, const QString& text) {
    const NoteBook::Event event = notes_.add(time_s, text);
    emit notes_changed();
    return record_note_event(event);
}

std::optional<QString> RecordingSession::edit_note(std::int64_t id, const QString& text) {
    const std::optional<NoteBook::Event> event = notes_.edit(id, text);
    if (!event) return std::nullopt;
    emit notes_changed();
    return record_note_event(*event);
}

std::optional<QString> RecordingSession::delete_note(std::int64_t id) {
    const std::optional<NoteBook::Event> event = notes_.remove(id);
    if (!event) return std::nullopt;
    emit notes_changed();
    return record_note_event(*event);
}

// ---------------------------------------------------------------- save

bool RecordingSession::start_save(const std::filesystem::path& path, SaveFormat format, SaveSpan span,
                                  bool local_time) {
    if (save_worker_.joinable()) return false;
    // Taken now, on this thread, like the save the user asked for; the
    // filter runs with the settings of this moment too.
    // The record as it stands now is what gets saved. Its mark is taken
    // here; the samples themselves are copied by the worker, piece by piece
    // (the history only grows, so they are still there), which keeps a copy
    // of a long record off this thread.
    const processing::HistoryMark mark = shared_->store.history_mark();
    // Gap indexes only grow while the record does; those below the mark are
    // the saved record's.
    std::vector<std::size_t> gaps = shared_->store.gaps();
    std::erase_if(gaps, [&](std::size_t g) { return g >= mark.size; });
    std::vector<exporting::InfoRow> info = record_info();
    // A part of the record says where its samples were taken, as Save As does.
    const bool is_span = span.from || span.to;
    if (is_span) local_time = true;
    const double span_from = span.from.value_or(-HUGE_VAL);
    const double span_to = span.to.value_or(HUGE_VAL);
    std::function<std::string(double)> local_clock;
    if (const std::optional<QDateTime> origin = record_origin(); local_time && origin) {
        // Each time's own offset, so a record across a change of summer time reads right.
        local_clock = [origin = *origin](double t) {
            const QDateTime at = origin.addMSecs(std::llround(t * 1000.0));
            return local_time_text(at).toStdString();
        };
    }
    // A part of the record is described as itself: its outages only (its
    // samples and stretches are counted once they are cut, below).
    if (is_span) keep_span_outages(info, link_outages(), span_from, span_to);
    if (span.from) info.push_back({"Span from (s)", *span.from});
    if (span.to) info.push_back({"Span to (s)", *span.to});
    // The record's alarm events go with it: a worksheet of the workbook, a
    // sidecar file beside a CSV.
    std::vector<exporting::Table> tables;
    if (exporting::Table events = alarms_->events_table(span_from, span_to); !events.rows.empty()) {
        tables.push_back(std::move(events));
        info.push_back({"Alarm events", double(tables.back().rows.size())});
    }
    add_calibration_events(tables, calibration_changes_, [this](std::size_t i) { return sample_time(i); });
    // The user's notes too, in their own worksheet or sidecar.
    exporting::Table notes = notes_.table(span_from, span_to);
    if (!notes.rows.empty()) {
        tables.push_back(std::move(notes));
        info.push_back({"Notes", double(tables.back().rows.size())});
    }
    const bool filter = shared_->filter_enabled;
    const double cutoff = shared_->cutoff;
    const double fs = shared_->sampling_rate;
    save_fraction_ = 0.0;
    published_fraction_ = -1.0;
    auto handover = std::make_shared<SaveHandover>();
    handover->mark = mark;
    save_handover_ = handover;

    save_worker_ = std::jthread([this, shared = shared_, handover, mark, gaps = std::move(gaps), info = std::move(info),
                                 tables = std::move(tables), local_clock = std::move(local_clock), filter, cutoff, fs, path, format, span](std::stop_token stop) mutable {
        SaveOutcome outcome;
        outcome.path = path;
        outcome.samples = mark.size;
        try {
            auto history = std::make_shared<processing::HistorySnapshot>();
            history->reserve(mark.size);
            processing::HistorySnapshot piece;
            constexpr std::size_t kPiece = 65'536;  // samples copied per hold of the store's lock
            while (history->time.size() < mark.size) {
                const std::size_t first = history->time.size();
                shared->store.copy_history_since(mark.record, first, std::min(kPiece, mark.size - first), piece);
                if (piece.time.empty()) {
                    // Cleared meanwhile: the clear has left the rest of the
                    // record as it was at the click in the handover.
                    std::lock_guard lock(handover->mutex);
                    const auto& rest = handover->rest;
                    if (!rest || handover->rest_first > first ||
                        handover->rest_first + rest->time.size() != mark.size) {
                        throw std::runtime_error("the record was cleared before it was saved");
                    }
                    const auto skip = static_cast<std::ptrdiff_t>(first - handover->rest_first);
                    piece.time.assign(rest->time.begin() + skip, rest->time.end());
                    for (std::size_t c = 0; c < processing::kChannels; ++c) {
                        piece.raw[c].assign(rest->raw[c].begin() + skip, rest->raw[c].end());
                    }
                }
                history->append(piece);
                handover->copied = history->time.size();
                if (stop.stop_requested()) throw exporting::ExportCancelled();
            }
            // Each stretch of one rate between gaps is filtered on its own,
            // at its own rate: one rate for a record taken at several would
            // put the cutoff of the slower parts far off in their own time.
            processing::FilteredRecord filtered =
                processing::filter_record(history->time, processing::column_views(history->raw), gaps, filter,
                                          cutoff, defaults::filter_order, fs);
            // Computed from the record's values: on its grid, as every number written is.
            for (auto& column : filtered.filtered) on_grid(column);
            // A part of the record is cut from the whole record's columns
            // after filtering, so its rows equal the same rows of a whole save.
            const auto [first, last] = span_rows(history->time, span);
            if (span.from || span.to) {
                // Described as itself: its own samples and its share of each stretch.
                set_info_number(info, "Samples", double(last - first));
                add_stretch_rows(info, stretches_within(filtered.stretches, first, last), history->time);
            } else {
                add_stretch_rows(info, filtered.stretches, history->time);
            }
            exporting::ExportColumns columns{history->time, processing::column_views(history->raw),
                                             processing::column_views(filtered.filtered)};
            columns = columns.rows(first, last - first);
            outcome.samples = last - first;
            const exporting::SaveProgress progress = [this](const exporting::ExportStatus& status) {
                save_fraction_ = status.fraction;
            };
            if (format == SaveFormat::csv) {
                exporting::write_csv(path, columns, {progress, stop, local_clock});
                write_csv_sidecars(path, tables);
                write_csv_info(path, info);
            } else {
                exporting::WorkbookOptions options;
                options.progress = progress;
                options.stop = stop;
                options.info = info;
                options.tables = tables;
                options.local_time = local_clock;
                exporting::write_workbook(path, columns, options);
            }
        } catch (const exporting::ExportCancelled&) {
            outcome.cancelled = true;
        } catch (const std::exception& e) {
            outcome.error = QString::fromUtf8(e.what());
        }
        // The end is reported on the session's thread, which joins this
        // worker first so a new save can start.
        poster_->post([this, outcome, record = mark.record] {
            if (save_worker_.joinable()) save_worker_.join();
            save_worker_ = std::jthread();
            if (outcome.error) qCWarning(lcSession) << "save failed:" << *outcome.error;
            // The record says a save happened only once its file is in place,
            // and only in the record that was saved (a Clear may have begun
            // another meanwhile).
            if (!outcome.error && !outcome.cancelled && shared_->store.history_mark().record == record) {
                note_event(recording::event_kind::save, to_qstring(outcome.path.filename()));
            }
            // The status line goes back to the record's count, as after any action.
            set_status(outcome.cancelled ? kSaveCancelled : count_status());
            // A passing word, not a state: the count comes back after a while
            // unless something else has been said meanwhile.
            if (outcome.cancelled) {
                QTimer::singleShot(kPassingStatusMs, this, [this] {
                    if (status_ == kSaveCancelled) set_status(count_status());
                });
            }
            emit save_running_changed(false);
            emit save_finished(outcome);
        });
    });
    emit save_running_changed(true);
    emit save_progress_changed(0.0);
    set_status(QStringLiteral("Saving %1 samples to %2…")
                   .arg(mark.size)
                   .arg(QFileInfo(to_qstring(path)).fileName()));
    return true;
}

std::variant<SaveTarget, QString> RecordingSession::default_save_target() const {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::current_path(error);
    if (error) return QString::fromStdString(error.message());
    return SaveTarget{folder / exporting::export_file_name(local), SaveFormat::workbook};
}

SaveTarget RecordingSession::save_target_for(const QString& chosen_path, bool csv_filter_chosen) {
    const bool csv = csv_filter_chosen || chosen_path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive);
    const QString suffix = csv ? QStringLiteral(".csv") : QStringLiteral(".xlsx");
    QString path = chosen_path;
    if (!path.endsWith(suffix, Qt::CaseInsensitive)) path += suffix;
    return SaveTarget{to_path(path), csv ? SaveFormat::csv : SaveFormat::workbook};
}

void RecordingSession::cancel_save() {
    if (save_worker_.joinable()) save_worker_.request_stop();
}

namespace {

constexpr const char* kFilterRateLabel = "Sampling rate used by the filter (Hz)";

}  // namespace

void add_stretch_rows(std::vector<exporting::InfoRow>& info, const std::vector<processing::Stretch>& stretches,
                      std::span<const double> time) {
    add_stretch_rows(info, stretches, [time](std::size_t i) { return time[i]; }, time.size());
}

void add_stretch_rows(std::vector<exporting::InfoRow>& info, const std::vector<processing::Stretch>& stretches,
                      const std::function<double(std::size_t)>& time_at, std::size_t count) {
    // With several stretches there is no one rate the filter used: the row
    // points to the list instead.
    for (exporting::InfoRow& row : info) {
        if (row.label != kFilterRateLabel) continue;
        if (stretches.size() == 1) {
            row.value = stretches.front().rate_hz;
        } else if (stretches.size() > 1) {
            row.value = std::string("per stretch, see below");
        }
    }
    info.push_back({"Stretches (one rate, no gap)", double(stretches.size())});
    for (std::size_t k = 0; k < stretches.size(); ++k) {
        const processing::Stretch& s = stretches[k];
        if (s.end > count || s.begin >= s.end) continue;
        const QString text = QStringLiteral("%1 s to %2 s, %3 samples, %4 Hz")
                                 .arg(time_at(s.begin), 0, 'f', 3)
                                 .arg(time_at(s.end - 1), 0, 'f', 3)
                                 .arg(qulonglong(s.end - s.begin))
                                 .arg(s.rate_hz, 0, 'f', 3);
        info.push_back({"Stretch " + std::to_string(k + 1), text.toStdString()});
    }
}

std::optional<QDateTime> RecordingSession::record_origin() const {
    if (!origin_ || origin_record_ != shared_->store.history_mark().record || shared_->store.size() == 0) {
        return std::nullopt;
    }
    return origin_;
}

std::vector<exporting::InfoRow> RecordingSession::record_info() const {
    // An empty text would be an empty cell, which says less than "none".
    const auto text = [](const QString& t) { return t.isEmpty() ? std::string("none") : t.toStdString(); };
    std::vector<exporting::InfoRow> rows;
    // Every date and time of the sheet in one form, ISO 8601 local time
    // with milliseconds and the UTC offset, as the recording file keeps them.
    rows.push_back({"Exported", text(local_time_text(QDateTime::currentDateTime()))});
    // A recording opened here may have been taken in another zone: its
    // times are shown in this one, like the export's own time.
    rows.push_back({"Record started", text(QString::fromStdString(local_zone_text(record_start_.toStdString())))});
    rows.push_back({"Port", text(port_)});
    rows.push_back({"Samples", double(shared_->store.size())});
    rows.push_back({kFilterRateLabel, shared_->sampling_rate.load()});
    rows.push_back({"Cutoff (Hz)", shared_->cutoff.load()});
    rows.push_back({"Filter order", double(defaults::filter_order)});
    rows.push_back({"Filtering", std::string(shared_->filter_enabled ? "on" : "off")});
    rows.push_back({"Conversion factor (°C/V)", shared_->store.conversion_factor()});
    add_setup_rows(rows, record_setups());
    add_calibration_rows(rows, calibration_changes_, [this](std::size_t i) { return sample_time(i); });
    rows.push_back({"Program version", std::string(halvorn::version)});
    std::optional<std::filesystem::path> file = opened_file_;
    if (journal_) file = journal_->current_file();
    rows.push_back({"Recording file", file ? file->string() : std::string("none")});
    // The stretches without data, so that a gap in the curves has its cause
    // beside it.
    rows.push_back({"Board silent or lost", double(outages_.size())});
    for (const LinkOutage& outage : outages_) {
        rows.push_back({outage.kind == recording::event_kind::board_lost ? "Board lost" : "Board silent",
                        local_zone_text(outage.detail)});
    }
    return rows;
}

}  // namespace halvorn::session
