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
    if (t.size() > NoteBook::kMaxLength) t.truncate(NoteBook::kMaxLength);
    return t;
}

QString json(const QJsonObject& object) { return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)); }

}  // namespace

const Note* NoteBook::find(std::int64_t id) const {
    const auto it = std::find_if(notes_.begin(), notes_.end(), [id](const Note& n) { return n.id == id; });
    return it == notes_.end() ? nullptr : &*it;
}

void NoteBook::clear() {
    notes_.clear();
    next_id_ = 1;
}

void NoteBook::insert(Note note) {
    next_id_ = std::max(next_id_, note.id + 1);
    const auto at = std::upper_bound(notes_.begin(), notes_.end(), note.time_s,
                                     [](double t, const Note& n) { return t < n.time_s; });
    notes_.insert(at, std::move(note));
}

NoteBook::Event NoteBook::add(double time_s, const QString& text) {
    Note note{next_id_, time_s, tidy(text)};
    const QString detail =
        json({{QStringLiteral("id"), qint64(note.id)}, {QStringLiteral("time_s"), time_s}, {QStringLiteral("text"), note.text}});
    insert(std::move(note));
    return {recording::event_kind::note, detail};
}

std::optional<NoteBook::Event> NoteBook::edit(std::int64_t id, const QString& text) {
    const auto it = std::find_if(notes_.begin(), notes_.end(), [id](const Note& n) { return n.id == id; });
    if (it == notes_.end()) return std::nullopt;
    it->text = tidy(text);
    return Event{recording::event_kind::note_edited,
                 json({{QStringLiteral("id"), qint64(id)}, {QStringLiteral("text"), it->text}})};
}

std::optional<NoteBook::Event> NoteBook::remove(std::int64_t id) {
    const auto it = std::find_if(notes_.begin(), notes_.end(), [id](const Note& n) { return n.id == id; });
    if (it == notes_.end()) return std::nullopt;
    notes_.erase(it);
    return Event{recording::event_kind::note_deleted, json({{QStringLiteral("id"), qint64(id)}})};
}

void NoteBook::replay(const std::vector<recording::RecordedEvent>& events, const SampleTime& time_of_sample) {
    clear();
    for (const recording::RecordedEvent& e : events) apply(e, time_of_sample);
}

void NoteBook::apply(const recording::RecordedEvent& event, const SampleTime& time_of_sample) {
    using namespace recording::event_kind;
    const std::string_view kind = event.kind;
    const std::string& detail = event.detail;
    if (kind != note && kind != note_edited && kind != note_deleted) return;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(detail), &error);
    const QJsonObject o = doc.object();
    const QJsonValue id = o.value(QStringLiteral("id"));
    if (kind == note && (error.error != QJsonParseError::NoError || !doc.isObject())) {
        // Plain text: a note at the sample it came after.
        const std::optional<double> t = time_of_sample ? time_of_sample(std::max<std::int64_t>(event.sample_seq, 1))
                                                       : std::nullopt;
        const QString text = tidy(QString::fromStdString(detail));
        if (t && std::isfinite(*t) && !text.isEmpty()) insert({next_id_, *t, text});
        return;
    }
    if (error.error != QJsonParseError::NoError || !doc.isObject() || !id.isDouble()) {
        qCWarning(lcNotes) << "a note event that cannot be read was passed over:" << detail.c_str();
        return;
    }
    const std::int64_t n = id.toInteger();
    if (kind == note) {
        const double t = o.value(QStringLiteral("time_s")).toDouble(std::nan(""));
        if (!std::isfinite(t) || find(n) != nullptr) {
            qCWarning(lcNotes) << "a note without a time, or with an id already taken, was passed over";
            return;
        }
        insert({n, t, tidy(o.value(QStringLiteral("text")).toString())});
    } else if (kind == note_edited) {
        edit(n, o.value(QStringLiteral("text")).toString());
    } else {
        remove(n);
    }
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
