/*
 * Keeps the recordings folder in order: stores the limits, applies them on a timer, and ties a
 * recording that never got its end to the one that follows it. The settings turn into a retention
 * policy, which RetentionKeeper hands to apply_retention() on each pass. For an unclean end,
 * take_unclean_end() marks the old file and returns what it learned, and UncleanEndResume holds
 * that until the session reports a new file, then writes to both records. Build UncleanEndResume
 * before the new file appears, since a file present at construction is ignored. Exceptions from
 * reading or marking recordings are logged here and not passed on.
 */
#include "session/recordings_upkeep.h"

#include <QLoggingCategory>
#include <QSettings>
#include <QTimer>

#include <cmath>

#include "recording/journal.h"
#include "recording/recording_reader.h"
#include "session/qt_paths.h"
#include "session/recording_session.h"
#include "text/utf8.h"

Q_LOGGING_CATEGORY(lcRecordings, "halvorn.recordings")

namespace halvorn::session {
namespace {

const QString kGroup = QStringLiteral("recordings");
constexpr int kMaxKeepDays = 3650;

QString file_name(const std::filesystem::path& path) { return to_qstring(path.filename()); }

// Text that is not an ISO date gives an invalid time rather than an error, so callers test
// isValid() before using the result.
QDateTime utc_time(const std::string& text) {
    QDateTime time = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
    if (time.isValid()) time = time.toUTC();
    return time;
}

QString gap_text(double gap_s) { return QStringLiteral("gap %1 s").arg(gap_s, 0, 'f', 1); }

}  // namespace

// ---------------------------------------------------------------- settings

recording::RetentionPolicy RecordingsSettings::policy() const {
    recording::RetentionPolicy policy;
    // Zero or a negative number leaves the policy's own default in place, the same as an unset
    // value.
    if (keep_days && *keep_days > 0) policy.keep_days = *keep_days;
    // Infinity is refused because llround() has no defined result for it. A limit of 1.5 becomes
    // 1,500,000,000 bytes.
    if (keep_gb && *keep_gb > 0 && std::isfinite(*keep_gb)) {
        policy.keep_bytes = static_cast<std::uintmax_t>(std::llround(*keep_gb * 1e9));
    }
    return policy;
}

RecordingsSettings load_recordings_settings() {
    QSettings settings;
    settings.beginGroup(kGroup);
    RecordingsSettings out;
    bool ok = false;
    const int days = settings.value(QStringLiteral("keep_days"), 0).toInt(&ok);
    // Out-of-range values are dropped, not clamped: 3650 is kept, while 3651 reads as no age
    // limit. A missing key reads as 0 and so ends up unset too.
    if (ok && days > 0 && days <= kMaxKeepDays) out.keep_days = days;
    const double gb = settings.value(QStringLiteral("keep_gb"), 0.0).toDouble(&ok);
    if (ok && std::isfinite(gb) && gb > 0) out.keep_gb = gb;
    out.resume_on_start = settings.value(QStringLiteral("resume_on_start"), false).toBool();
    settings.endGroup();
    return out;
}

void save_recordings_settings(const RecordingsSettings& s) {
    QSettings settings;
    settings.beginGroup(kGroup);
    // Unset is stored as 0, which the loader turns back into unset, so saving and loading keep the
    // same meaning.
    settings.setValue(QStringLiteral("keep_days"), s.keep_days.value_or(0));
    settings.setValue(QStringLiteral("keep_gb"), s.keep_gb.value_or(0.0));
    settings.setValue(QStringLiteral("resume_on_start"), s.resume_on_start);
    settings.endGroup();
    // Writes the changes out now instead of whenever QSettings would next do it by itself.
    settings.sync();
}

// ---------------------------------------------------------------- retention

QString retention_notice(const recording::RetentionOutcome& outcome) {
    // The empty text is what tells run() to emit nothing.
    if (outcome.removed.empty()) return {};
    QStringList names;
    for (const recording::Removal& removal : outcome.removed) names << file_name(removal.path);
    // The names go in last on purpose: each arg() call searches the text built so far, so a file
    // name containing "%2" would be altered if another arg() followed it.
    return QStringLiteral("Removed %1 old recording%2 to keep the recordings folder within its limits: %3")
        .arg(outcome.removed.size())
        .arg(outcome.removed.size() == 1 ? QString() : QStringLiteral("s"))
        .arg(names.join(QStringLiteral(", ")));
}

RetentionKeeper::RetentionKeeper(std::filesystem::path folder, recording::RetentionPolicy policy, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), policy_(policy), timer_(new QTimer(this)) {
    // Only the interval is set here; the ticks begin with the first run().
    timer_->setInterval(interval_ms);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { run(); });
}

// Takes effect at the next pass. It neither runs one nor starts the timer.
void RetentionKeeper::set_policy(const recording::RetentionPolicy& policy) { policy_ = policy; }

recording::RetentionOutcome RetentionKeeper::run() {
    // Started before the policy is checked, so the ticks go on under an inactive policy and a
    // later set_policy() is picked up within the hour. The isActive() test keeps an extra run() by
    // hand from restarting the interval.
    if (!timer_->isActive()) timer_->start();
    if (!policy_.active()) return {};
    recording::RetentionOutcome outcome =
        recording::apply_retention(folder_, policy_, recording::now_unix_us(), [](const std::string& line) {
            qCInfo(lcRecordings).noquote() << "retention:" << QString::fromStdString(line);
        });
    if (const QString notice = retention_notice(outcome); !notice.isEmpty()) emit removed(notice);
    return outcome;
}

// ---------------------------------------------------------------- unclean end

std::optional<UncleanEnd> take_unclean_end(const std::filesystem::path& folder, const std::optional<QString>& port) {
    std::optional<recording::UnfinishedRecording> found;
    try {
        found = recording::find_unfinished(folder);
    } catch (const std::exception& e) {
        qCWarning(lcRecordings) << "looking for an unfinished recording failed:" << e.what();
        return std::nullopt;
    }
    if (!found) return std::nullopt;
    UncleanEnd end;
    end.file = found->path;
    end.samples = found->sample_count;
    // An exception from any step in this block is logged and ends with no result, so the caller
    // then has nothing to resume from.
    try {
        const recording::RecordingSummary summary = recording::read_summary(found->path);
        end.port = QString::fromStdString(summary.info.port);
        // Another port's record is another recorder's to resume (or a
        // window's to offer): left as it is.
        if (port && end.port != *port) return std::nullopt;
        // This changes the file, so it has to come after the port check above.
        recording::mark_abandoned(found->path);
        // Read a second time because the first summary dates from before the marking and lacks the
        // end. Without an end, `ended` stays invalid and the gap is later given as 0.
        const recording::RecordingSummary marked = recording::read_summary(found->path);
        if (marked.end_utc) end.ended = utc_time(*marked.end_utc);
        // The kinds are tried in this order, not by time: a frequency that was set wins over one
        // that was only reported. The number is the text before the first space, so "50 Hz" gives
        // 50. A detail without a positive number there falls through to the next kind.
        for (const std::string_view kind : {recording::event_kind::frequency_set, recording::event_kind::frequency_notice}) {
            if (const auto event = recording::last_event_of_kind(found->path, kind)) {
                bool ok = false;
                const int hz = QString::fromStdString(event->detail).section(QLatin1Char(' '), 0, 0).toInt(&ok);
                if (ok && hz > 0) {
                    end.frequency_hz = hz;
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        qCWarning(lcRecordings) << "ending the unfinished recording" << file_name(found->path) << "failed:" << e.what();
        return std::nullopt;
    }
    qCInfo(lcRecordings).noquote() << "the last recording" << file_name(end.file)
                                   << "did not end cleanly; ended it at" << end.ended.toString(Qt::ISODateWithMs);
    return end;
}

QString resumed_text(const UncleanEnd& previous, double gap_s) {
    // Both values go in with one arg() call, which leaves any "%2" inside the file name alone.
    return QStringLiteral("resumed after an unclean end; previous recording %1; %2")
        .arg(file_name(previous.file), gap_text(gap_s));
}

UncleanEndResume::UncleanEndResume(RecordingSession& session, UncleanEnd previous, QObject* parent)
    : QObject(parent), session_(session), previous_(std::move(previous)) {
    // A file there already belongs to a record begun before: only the next one counts.
    const std::optional<std::filesystem::path> existing = session_.recording_status().file;
    // `existing` is a copy taken at construction, so later announcements about that same file are
    // passed over, as are those without a file. done_ limits the work to one new file.
    QObject::connect(&session_, &RecordingSession::recording_status_changed, this,
                     [this, existing](const RecordingStatus& status) {
                         if (done_ || !status.file || status.file == existing) return;
                         note(*status.file);
                     });
}

void UncleanEndResume::note(const std::filesystem::path& new_file) {
    // Set before anything else, so that a status announced while the notes are being written
    // cannot start a second round.
    done_ = true;
    // The new record began with its first sample, which its file's start
    // holds; now (a publish later) if it cannot be read yet.
    QDateTime started = QDateTime::currentDateTimeUtc();
    try {
        const recording::RecordingSummary summary = recording::read_summary(new_file);
        if (const QDateTime start = utc_time(summary.start_utc); start.isValid()) started = start;
    } catch (const std::exception&) {
    }
    // An end at 12:00:00.000 and a start at 12:00:12.300 are 12,300 ms apart, written as "gap 12.3
    // s". A start before the end, as after a clock set back, counts as 0, and so does an unknown
    // end.
    const double gap_s =
        previous_.ended.isValid() ? std::max<double>(0.0, double(previous_.ended.msecsTo(started)) / 1000.0) : 0.0;
    const QString text = resumed_text(previous_, gap_s);
    session_.note_event(recording::event_kind::resumed_after_unclean_end, text);
    double first_time = 0.0;
    {
        processing::HistorySnapshot one;
        const processing::SampleStore& store = session_.store();
        // Asks for one sample from index 0 of the current record, to learn the time of its first
        // sample. If the store is still empty, the note goes at 0.0.
        store.copy_history_since(store.history_mark().record, 0, 1, one);
        if (!one.time.empty()) first_time = one.time.front();
    }
    // A failure here is only logged: the previous file should still learn where the record went
    // on.
    if (const std::optional<QString> failure = session_.add_note(first_time, text)) {
        qCWarning(lcRecordings).noquote() << "the resume note could not be written:" << *failure;
    }
    const QString continued = QStringLiteral("continued after an unclean end in %1; %2")
                                  .arg(file_name(new_file), gap_text(gap_s));
    // The previous recording is not the session's current one, so it is written through its path.
    // A failure does not hold back the signal below.
    try {
        recording::append_event(previous_.file, recording::event_kind::continued_after_unclean_end,
                                continued.toStdString());
    } catch (const std::exception& e) {
        qCWarning(lcRecordings) << "the previous recording" << file_name(previous_.file)
                                << "could not be told where the record went on:" << e.what();
    }
    qCInfo(lcRecordings).noquote() << text;
    // Also emitted when one of the writes above failed, so it means the attempt is over, not that
    // both files hold the note.
    emit noted(text);
}

}  // namespace halvorn::session
