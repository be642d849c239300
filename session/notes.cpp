/*
 * Keeps a list of notes sorted by time and turns each change into an event, a kind with a compact
 * JSON detail, which goes back to the caller to be recorded. replay() goes the other way: it
 * empties the book, has apply() work through the events in a hash table keyed by id, then sorts
 * what is left into the list. Both ways share tidy() for texts and next_id_ for numbering, so
 * add() goes on above the ids a replay took in. Nothing here locks, so a change must not overlap
 * another call on the same book.
 */
#include "session/notes.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>

#include "recording/journal.h"

Q_LOGGING_CATEGORY(lcNotes, "halvorn.notes")

namespace halvorn::session {

namespace {

QString tidy(const QString& text) {
    // One line: a note is a label on the plots and a cell of a table.
    QString t = text.simplified();
    // The length counts UTF-16 units, after runs of white space have shrunk to one space.
    if (t.size() > NoteBook::kMaxLength) t.truncate(NoteBook::kMaxLength);
    return t;
}

QString json(const QJsonObject& object) { return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)); }

}  // namespace

// The pointer goes into notes_, so adding, removing or replaying notes can leave it dangling.
const Note* NoteBook::find(std::int64_t id) const {
    const auto it = std::find_if(notes_.begin(), notes_.end(), [id](const Note& n) { return n.id == id; });
    return it == notes_.end() ? nullptr : &*it;
}

void NoteBook::clear() {
    notes_.clear();
    next_id_ = 1;
    replay_order_ = 0;
}

void NoteBook::insert(Note note) {
    next_id_ = std::max(next_id_, note.id + 1);
    // upper_bound finds the place after equal times: with notes at 1, 2 and 2 s, another at 2 s
    // goes last.
    const auto at = std::upper_bound(notes_.begin(), notes_.end(), note.time_s,
                                     [](double t, const Note& n) { return t < n.time_s; });
    notes_.insert(at, std::move(note));
}

NoteBook::Event NoteBook::add(double time_s, const QString& text) {
    Note note{next_id_, time_s, tidy(text)};
    // Built before the note is moved into the list, which would leave its text unspecified.
    const QString detail =
        json({{QStringLiteral("id"), qint64(note.id)}, {QStringLiteral("time_s"), time_s}, {QStringLiteral("text"), note.text}});
    insert(std::move(note));
    return {recording::event_kind::note, detail};
}

std::optional<NoteBook::Event> NoteBook::edit(std::int64_t id, const QString& text) {
    const auto it = std::find_if(notes_.begin(), notes_.end(), [id](const Note& n) { return n.id == id; });
    if (it == notes_.end()) return std::nullopt;
    // The time stays as it was, so the note keeps its place in the order.
    it->text = tidy(text);
    return Event{recording::event_kind::note_edited,
                 json({{QStringLiteral("id"), qint64(id)}, {QStringLiteral("text"), it->text}})};
}

std::optional<NoteBook::Event> NoteBook::remove(std::int64_t id) {
    const auto it = std::find_if(notes_.begin(), notes_.end(), [id](const Note& n) { return n.id == id; });
    if (it == notes_.end()) return std::nullopt;
    // next_id_ is not lowered: once note 3 of 3 is deleted, the next one gets 4.
    notes_.erase(it);
    return Event{recording::event_kind::note_deleted, json({{QStringLiteral("id"), qint64(id)}})};
}

std::size_t NoteBook::replay(const std::vector<recording::RecordedEvent>& events, const SampleTime& time_of_sample,
                             const std::function<bool()>& stop) {
    clear();
    // Gathered by id and put in time order once at the end: finding a note
    // in the sorted list at every edit made a long record's replay quadratic.
    std::unordered_map<std::int64_t, Replayed> by_id;
    std::size_t unreadable = 0;
    constexpr std::size_t kStopCheck = 4096;  // events between two looks at `stop`
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Also true at i = 0, so a stop already asked for ends the replay before the first event.
        if (stop && i % kStopCheck == 0 && stop()) break;
        if (!apply(events[i], time_of_sample, by_id)) ++unreadable;
    }
    std::vector<Replayed> ordered;
    ordered.reserve(by_id.size());
    for (auto& entry : by_id) ordered.push_back(std::move(entry.second));
    // The hash table has no useful order and std::sort is not stable, so `order` must settle equal
    // times.
    std::sort(ordered.begin(), ordered.end(), [](const Replayed& a, const Replayed& b) {
        return a.note.time_s < b.note.time_s || (a.note.time_s == b.note.time_s && a.order < b.order);
    });
    notes_.reserve(ordered.size());
    for (Replayed& r : ordered) notes_.push_back(std::move(r.note));
    if (unreadable > 0) qCWarning(lcNotes) << unreadable << "note events that cannot be read were passed over";
    return unreadable;
}

bool NoteBook::apply(const recording::RecordedEvent& event, const SampleTime& time_of_sample,
                     std::unordered_map<std::int64_t, Replayed>& by_id) {
    using namespace recording::event_kind;
    const std::string_view kind = event.kind;
    const std::string& detail = event.detail;
    if (kind != note && kind != note_edited && kind != note_deleted) return true;
    const auto add = [&](Note n) {
        // Deleted notes count too, as a later deletion leaves next_id_ alone.
        next_id_ = std::max(next_id_, n.id + 1);
        by_id.emplace(n.id, Replayed{std::move(n), replay_order_++});
    };
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(detail), &error);
    const bool json = error.error == QJsonParseError::NoError && doc.isObject();
    // For an empty or blank detail find_first_not_of gives npos; min() turns that into the size,
    // as substr() would throw beyond it.
    const std::string_view begins = std::string_view(detail).substr(
        std::min(detail.size(), detail.find_first_not_of(" \t\r\n")));
    // Broken JSON such as {"id": 3 is refused further down instead of becoming a note that shows
    // its raw text.
    if (kind == note && !json && !begins.starts_with('{') && !begins.starts_with('[')) {
        // Plain text: a note at the sample it came after.
        const std::optional<double> t = time_of_sample ? time_of_sample(std::max<std::int64_t>(event.sample_seq, 1))
                                                       : std::nullopt;
        const QString text = tidy(QString::fromStdString(detail));
        if (!t || !std::isfinite(*t) || text.isEmpty()) return false;
        // next_id_ is above the ids added so far, so this one is free in by_id.
        add({next_id_, *t, text});
        return true;
    }
    const QJsonObject o = doc.object();
    const QJsonValue id = o.value(QStringLiteral("id"));
    if (!json || !id.isDouble()) {
        qCWarning(lcNotes) << "a note event that cannot be read was passed over:" << detail.c_str();
        return false;
    }
    const std::int64_t n = id.toInteger();
    const auto found = by_id.find(n);
    if (kind == note) {
        // A missing or non-numeric time becomes NaN, which the next check refuses.
        const double t = o.value(QStringLiteral("time_s")).toDouble(std::nan(""));
        if (!std::isfinite(t) || found != by_id.end()) {
            qCWarning(lcNotes) << "a note without a time, or with an id already taken, was passed over";
            return false;
        }
        add({n, t, tidy(o.value(QStringLiteral("text")).toString())});
    } else if (kind == note_edited) {
        // An edit or deletion of an unknown id changes nothing and still counts as read.
        if (found != by_id.end()) found->second.note.text = tidy(o.value(QStringLiteral("text")).toString());
    } else if (found != by_id.end()) {
        by_id.erase(found);
    }
    return true;
}

QString unreadable_notes_notice(std::size_t count) {
    if (count == 0) return {};
    return QStringLiteral("%1 note event(s) of this recording could not be read and were passed over.").arg(qulonglong(count));
}

exporting::Table NoteBook::table(double from, double to) const {
    exporting::Table table;
    table.name = "Notes";
    table.header = {"Time (s)", "Note"};
    for (const Note& n : notes_) {
        if (n.time_s >= from && n.time_s <= to) table.rows.push_back({n.time_s, n.text.toStdString()});
    }
    return table;
}

}  // namespace halvorn::session
