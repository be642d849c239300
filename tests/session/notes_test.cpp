// The notes of a record replayed from its events: what a recording opened
// again shows, whatever edits, deletions and odd events its file holds.

#include "session/notes.h"

#include <gtest/gtest.h>

#include "recording/journal.h"
#include "tests/support/qstring_printing.h"

namespace halvorn::session {
namespace {

recording::RecordedEvent event(std::string_view kind, const QString& detail, std::int64_t seq = 0) {
    return {"2026-12-17T10:00:00.000Z", seq, std::string(kind), detail.toStdString()};
}

TEST(NoteBook, ReplayGivesTheNotesAsLastEditedInTimeOrder) {
    // The events the book itself writes, in the order a session would.
    NoteBook written;
    std::vector<recording::RecordedEvent> events;
    const auto keep = [&](const NoteBook::Event& e) { events.push_back(event(e.kind, e.detail)); };
    keep(written.add(5.0, QStringLiteral("heater on")));
    keep(written.add(2.0, QStringLiteral("  door\nopened  ")));
    keep(written.add(9.0, QStringLiteral("a slip")));
    keep(*written.edit(1, QStringLiteral("heater on, 40 °C, \"fast\"")));
    keep(*written.remove(3));
    EXPECT_FALSE(written.edit(3, QStringLiteral("gone"))) << "a deleted note cannot be edited";
    keep(written.add(7.5, QString(600, QLatin1Char('x'))));
    // What a file may hold besides: other kinds, a note a script added as
    // plain text, and damaged details.
    events.push_back(event(recording::event_kind::save, QStringLiteral("run.xlsx")));
    events.push_back(event(recording::event_kind::note, QStringLiteral("sample taken"), 40));
    events.push_back(event(recording::event_kind::note_edited, QStringLiteral("{\"text\": \"no id\"}")));
    events.push_back(event(recording::event_kind::note, QStringLiteral("{\"id\": 1, \"time_s\": 3, \"text\": \"id taken\"}")));
    events.push_back(event(recording::event_kind::note_deleted, QStringLiteral("{\"id\": 99}")));

    NoteBook read;
    read.replay(events, [](std::int64_t seq) { return std::optional<double>(seq * 0.1); });
    const std::vector<Note>& notes = read.notes();
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0], (Note{2, 2.0, QStringLiteral("door opened")}));
    EXPECT_EQ(notes[1].text, QStringLiteral("sample taken"));
    EXPECT_DOUBLE_EQ(notes[1].time_s, 4.0);
    EXPECT_EQ(notes[2], (Note{1, 5.0, QStringLiteral("heater on, 40 °C, \"fast\"")}));
    EXPECT_EQ(notes[3].time_s, 7.5);
    EXPECT_EQ(notes[3].text.size(), NoteBook::kMaxLength);
    for (const Note& n : written.notes()) {
        ASSERT_NE(read.find(n.id), nullptr) << n.id;
        EXPECT_EQ(*read.find(n.id), n);
    }

    // A new note after a replay takes an id of its own.
    read.add(1.0, QStringLiteral("later"));
    EXPECT_EQ(read.notes().front().id, 6);

    const exporting::Table table = read.table();
    EXPECT_EQ(table.name, "Notes");
    EXPECT_EQ(table.header, (std::vector<std::string>{"Time (s)", "Note"}));
    ASSERT_EQ(table.rows.size(), 5u);
    EXPECT_EQ(std::get<double>(table.rows[1][0]), 2.0);
    EXPECT_EQ(std::get<std::string>(table.rows[1][1]), "door opened");
}

}  // namespace
}  // namespace halvorn::session
