// The notes of a record replayed from its events: what a recording opened
// again shows, whatever edits, deletions and odd events its file holds.

#include "session/notes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "processing/sample_store.h"
#include "recording/journal.h"
#include "session/channel_setup.h"
#include "tests/support/qstring_printing.h"

namespace halvorn::session {
namespace {

recording::RecordedEvent event(std::string_view kind, const QString& detail, std::int64_t seq = 0) {
    return {"2026-12-17T10:00:00.000Z", seq, std::string(kind), detail.toStdString()};
}

// Damaged note events are passed over and counted; a long replay can be
// stopped, and many edits of many notes keep each note's last text in time
// order (the replay finds notes by id, not by a search of the list).
TEST(NoteBook, ReplayCountsUnreadableEventsAndStopsWhenAsked) {
    const std::vector<recording::RecordedEvent> damaged = {
        event(recording::event_kind::note, QStringLiteral("{\"id\": 1, \"time_s\": 2, \"text\": \"cut")),
        event(recording::event_kind::note, QStringLiteral("  [1, 2]")),
        event(recording::event_kind::note, QStringLiteral("{\"id\": 2, \"text\": \"no time\"}")),
        event(recording::event_kind::note, QStringLiteral("{\"id\": 3, \"time_s\": 1, \"text\": \"\"}")),
        event(recording::event_kind::note, QStringLiteral("plain text"), 4),
    };
    NoteBook book;
    EXPECT_EQ(book.replay(damaged, [](std::int64_t seq) { return std::optional<double>(seq * 0.5); }), 3u);
    ASSERT_EQ(book.notes().size(), 2u) << "a note with an empty text is a note; damaged JSON is none";
    EXPECT_EQ(book.notes()[0], (Note{3, 1.0, QString()}));
    EXPECT_EQ(book.notes()[1].text, QStringLiteral("plain text"));
    EXPECT_EQ(unreadable_notes_notice(0), QString());
    EXPECT_TRUE(unreadable_notes_notice(2).startsWith(QStringLiteral("2 note event")));

    // Notes added in falling time order, each edited after all are added.
    constexpr int kNotes = 20'000;
    std::vector<recording::RecordedEvent> many;
    for (int i = 1; i <= kNotes; ++i)
        many.push_back(event(recording::event_kind::note,
                             QStringLiteral("{\"id\": %1, \"time_s\": %2, \"text\": \"n\"}").arg(i).arg(kNotes - i)));
    for (int i = 1; i <= kNotes; ++i)
        many.push_back(event(recording::event_kind::note_edited, QStringLiteral("{\"id\": %1, \"text\": \"e%1\"}").arg(i)));
    EXPECT_EQ(book.replay(many), 0u);
    ASSERT_EQ(book.notes().size(), std::size_t(kNotes));
    EXPECT_EQ(book.notes().front(), (Note{kNotes, 0.0, QStringLiteral("e%1").arg(kNotes)}));
    EXPECT_EQ(book.notes().back(), (Note{1, double(kNotes - 1), QStringLiteral("e1")}));

    int asked = 0;
    book.replay(many, {}, [&] { return ++asked > 1; });
    EXPECT_EQ(asked, 2) << "asked again after a few thousand events, then ended";
    EXPECT_LT(book.notes().size(), std::size_t(kNotes));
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

namespace halvorn::session {
namespace {

TEST(ChannelSetup, TwoPointDetailAndTheStoresCalibration) {
    // Ice point read as 0.8 °C, boiling point as 99.1 °C.
    const auto line = two_point_calibration(0.8, 0.0, 99.1, 100.0);
    ASSERT_TRUE(line);
    EXPECT_NEAR(line->gain * 0.8 + line->offset, 0.0, 1e-12);
    EXPECT_NEAR(line->gain * 99.1 + line->offset, 100.0, 1e-12);
    EXPECT_FALSE(two_point_calibration(25.0, 0.0, 25.0, 100.0)) << "equal readings define no line";
    EXPECT_FALSE(two_point_calibration(1.0, 5.0, 2.0, 5.0)) << "a gain of 0 would flatten the channel";

    const ChannelSetups setups{ChannelSetup{QStringLiteral("Inlet, \"A\""), line->gain, line->offset},
                               ChannelSetup{QString(), 1.0, -0.25}};
    EXPECT_EQ(setups_from_detail(setup_detail(setups).toStdString()), setups);
    // A name from a file cannot break a CSV comment line.
    ChannelSetups broken = setups;
    broken[1].name = QStringLiteral("Out\nlet\r\n=1+1");
    EXPECT_EQ(setups_from_detail(setup_detail(broken).toStdString()).value()[1].name, QStringLiteral("Out let =1+1"));
    EXPECT_FALSE(setups_from_detail("Inlet"));
    const std::vector<recording::RecordedEvent> events = {
        {"t", 0, std::string(recording::event_kind::channel_setup), setup_detail(ChannelSetups{}).toStdString()},
        {"t", 5, std::string(recording::event_kind::channel_setup), setup_detail(setups).toStdString()},
        {"t", 9, std::string(recording::event_kind::channel_setup), "damaged"},
    };
    EXPECT_EQ(recorded_setups(events), setups) << "the last readable setup is the one in force";
    EXPECT_EQ(recorded_setups({}), ChannelSetups{});
    EXPECT_EQ(channel_title(0, setups[0]), QStringLiteral("Channel 1 — Inlet, \"A\""));
    EXPECT_EQ(channel_title(1, setups[1]), QStringLiteral("Channel 2"));
    std::vector<exporting::InfoRow> info;
    add_setup_rows(info, ChannelSetups{});
    EXPECT_TRUE(info.empty()) << "the defaults leave the Info sheet as it was";

    // The store applies it after the conversion; the defaults leave every
    // value as the conversion gives it, −0 included.
    processing::SampleStore store(10, 13.33);
    store.ingest(0.0, {-0.0, 1.5});
    store.set_calibration(0, {line->gain, line->offset});
    store.set_calibration(1, {1.0, -0.25});
    store.ingest(0.1, {2.0, 1.5});
    const processing::HistorySnapshot h = store.history_snapshot();
    EXPECT_TRUE(std::signbit(h.raw[0][0]) && h.raw[0][0] == 0.0);
    EXPECT_EQ(h.raw[1][0], 19.995);
    // The record keeps temperatures to the nanodegree.
    EXPECT_NEAR(h.raw[0][1], line->gain * 26.66 + line->offset, 1e-9);
    EXPECT_EQ(h.raw[1][1], 19.745);
}

}  // namespace
}  // namespace halvorn::session
