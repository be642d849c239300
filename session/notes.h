#pragma once
// The user's notes on a record: short texts at a time of the record ("heater
// on", "door opened"). Each note, and each edit and deletion of one, is an
// event of the recording file (recording::event_kind::note, note_edited,
// note_deleted), so the notes come back, as last edited, when the recording
// is opened; they go to the "Notes" worksheet of a workbook and to
// "<name>.notes.csv" beside a CSV.
//
// The event's detail is a small JSON object: {"id": 3, "time_s": 12.5,
// "text": "heater on"} for a note, {"id": 3, "text": "…"} for an edit,
// {"id": 3} for a deletion. Times in s from the record's start.


#include <QString>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "export/workbook_export.h"
#include "recording/recording_reader.h"

namespace halvorn::session {

struct Note {
    std::int64_t id = 0;  // unique within its record, from 1
    double time_s = 0.0;
    QString text;
    bool operator==(const Note&) const = default;
};

class NoteBook {
public:
    // Longest note kept (characters): its event stays far below the
    // recording's 4,096-byte limit for a detail.
    static constexpr qsizetype kMaxLength = 500;

    // In time order (equal times: in the order they were added).
    const std::vector<Note>& notes() const { return notes_; }
    const Note* find(std::int64_t id) const;
    void clear();

    // Changes, each returning the event (kind, detail) to record; a text is
    // trimmed and cut to kMaxLength. Edit and remove return none for an id
    // that is not there.
    struct Event {
        std::string_view kind;
        QString detail;
    };
    Event add(double time_s, const QString& text);
    std::optional<Event> edit(std::int64_t id, const QString& text);
    std::optional<Event> remove(std::int64_t id);

    // Replays a recording's events: the notes as they were last edited.
    // Events of other kinds are passed over. A "note" whose detail is plain
    // text rather than JSON (as a script may add one with any SQLite tool) is
    // a note with that text at the time of the sample it followed, which
    // `time_of_sample(seq)` gives (seq from 1; none when unknown: passed over).
    // A note event that cannot be read (a detail that begins as JSON but is
    // not, one without an id or a time, a second note of an id) is passed
    // over and counted: the count is returned, for the user's notice.
    //
    // Linear in the events (a note is found by its id in a hash table; the
    // notes are put in time order once, at the end). `stop`, when given, is
    // asked every few thousand events; once it answers true the replay ends
    // at once with the notes as far as it got (the caller throws its cancel).
    using SampleTime = std::function<std::optional<double>(std::int64_t seq)>;
    std::size_t replay(const std::vector<recording::RecordedEvent>& events, const SampleTime& time_of_sample = {},
                       const std::function<bool()>& stop = {});

    // The "Notes" worksheet and sidecar: "Time (s)", "Note", one row per note
    // from `from` to `to` (s, both included): a save of a span carries the
    // notes of that span only.
    exporting::Table table(double from = -std::numeric_limits<double>::infinity(),
                           double to = std::numeric_limits<double>::infinity()) const;

private:
    // Applies one event to `by_id` (the notes of a replay by id); false for
    // one that cannot be read.
    struct Replayed {
        Note note;
        std::size_t order;  // when it was added: among equal times, the earlier first
    };
    bool apply(const recording::RecordedEvent& event, const SampleTime& time_of_sample,
               std::unordered_map<std::int64_t, Replayed>& by_id);
    void insert(Note note);
    std::vector<Note> notes_;
    std::int64_t next_id_ = 1;
    std::size_t replay_order_ = 0;  // notes added so far by a replay
};

// What the user is told when an opened recording held note events that
// could not be read ("2 note event(s) of this recording could not be read
// and were passed over."); empty for none.
QString unreadable_notes_notice(std::size_t count);

}  // namespace halvorn::session
