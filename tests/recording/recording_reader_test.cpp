#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "recording/sqlite.h"
#include "recording_test_support.h"

namespace halvorn::recording {
namespace {

using namespace testing;
using sqlite::Database;

// Rebuilds the recording row's table without its NOT NULL constraints, as a
// crafted file may have it, and runs `sql` on it then.
void loosen_recording_row(const fs::path& file, const char* sql) {
    Database db(file, Database::Mode::read_write);
    db.exec("CREATE TABLE loose (id INTEGER PRIMARY KEY, start_utc, start_local, port, conversion_factor, "
            "program_version, end_utc, end_reason);"
            "INSERT INTO loose SELECT * FROM recording; DROP TABLE recording;"
            "ALTER TABLE loose RENAME TO recording;");
    db.exec(sql);
}

void overwrite(const fs::path& file, std::uintmax_t offset, std::size_t count, char byte) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    const std::string bytes(count, byte);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each case turns a good recording (or nothing) into a file the reader must
// refuse with a message that says why: whatever cannot be read as a record
// (a time that is missing, infinite or going back; text or a blob where a
// number belongs), not only damage.
TEST(ReadRecording, RefusesBadFilesWithAReason) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& good, const fs::path& target)> make;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&, const fs::path&) {}, "Cannot open"},
        {"a folder", [](const fs::path&, const fs::path& t) { fs::create_directory(t); },
         "is not a recording (not a file)"},
        {"text", [](const fs::path&, const fs::path& t) { std::ofstream(t) << "time,ch1,ch2\n0,1,2\n"; },
         "is not a recording (not an SQLite database"},
        {"empty", [](const fs::path&, const fs::path& t) { std::ofstream(t).close(); },
         "is not a recording of this program"},
        {"another program's database",
         [](const fs::path&, const fs::path& t) {
             Database db(t, Database::Mode::create);
             db.exec("CREATE TABLE sample (seq INTEGER PRIMARY KEY, time_s, ch1_c, ch2_c);"
                     "INSERT INTO sample VALUES (1, 0.0, 1.0, 2.0);");
         },
         "is not a recording of this program"},
        {"newer format",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("PRAGMA user_version = 2");
         },
         "was written by a newer version of the program (recording format 2"},
        {"no format version",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("PRAGMA user_version = 0");
         },
         "is damaged: its format version is missing"},
        {"sample table replaced by a view",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write)
                 .exec("DROP TABLE sample; CREATE VIEW sample AS WITH RECURSIVE n(seq) AS "
                       "(SELECT 1 UNION ALL SELECT seq + 1 FROM n) SELECT seq, seq AS time_s, "
                       "seq AS ch1_c, seq AS ch2_c FROM n;");
         },
         "is damaged: a table is missing"},
        {"a sample deleted",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("DELETE FROM sample WHERE seq = 7");
         },
         "is damaged: samples 7 to 7 are missing"},
        {"a value that is text",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("UPDATE sample SET ch2_c = 'hot' WHERE seq = 9");
         },
         "is damaged: row 9, column ch2_c holds text (\"hot\")"},
        {"text that starts like a number",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("UPDATE sample SET ch1_c = '12abc' WHERE seq = 5");
         },
         "row 5, column ch1_c holds text (\"12abc\")"},
        {"text of a number too big for a double",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("UPDATE sample SET ch1_c = '1e999' WHERE seq = 6");
         },
         "row 6, column ch1_c holds text"},
        {"text zero",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("UPDATE sample SET ch2_c = '0' WHERE seq = 8");
         },
         "row 8, column ch2_c holds text (\"0\")"},
        {"a blob",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("UPDATE sample SET time_s = x'00' WHERE seq = 2");
         },
         "row 2, column time_s holds a blob"},
        {"no last time",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("UPDATE sample SET time_s = NULL WHERE seq = 20000");
         },
         "row 20000, column time_s holds no value (NULL)"},
        {"time going back",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("UPDATE sample SET time_s = 1.0 WHERE seq = 1000");
         },
         "row 1000, column time_s goes back in time"},
        {"time text",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("UPDATE sample SET time_s = '0.5' WHERE seq = 3");
         },
         "row 3, column time_s holds text (\"0.5\")"},
        {"time an infinity",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("UPDATE sample SET time_s = 9e999 WHERE seq = 20000");
         },
         "row 20000, column time_s holds an infinity"},
        {"no recording row",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("DELETE FROM recording");
         },
         "is damaged: the recording row is missing"},
        {"unknown end reason",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write)
                 .exec("UPDATE recording SET end_reason = 'meteor'");
         },
         "is damaged: unknown end reason \"meteor\""},
        // Unended, so that the scan would offer it; without a start,
        // marking it gave it no end either, and it was offered at every start.
        {"a recording row without a start",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             loosen_recording_row(t, "UPDATE recording SET start_utc = NULL, end_utc = NULL, end_reason = NULL");
         },
         "is damaged: the recording row's start_utc holds no value (NULL); it must be text"},
        {"a port that is a blob",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             loosen_recording_row(t, "UPDATE recording SET port = x'00', end_utc = NULL, end_reason = NULL");
         },
         "is damaged: the recording row's port holds a blob; it must be text"},
        {"a conversion factor that is text",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             Database(t, Database::Mode::read_write).exec("UPDATE recording SET conversion_factor = 'x'");
         },
         "is damaged: the recording row's conversion_factor holds text; it must be a number"},
        {"an end that is a number",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             loosen_recording_row(t, "UPDATE recording SET end_utc = 5");
         },
         "is damaged: the recording row's end_utc holds a number; it must be text"},
        {"cut off in the middle",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             fs::resize_file(t, fs::file_size(t) / 2);
         },
         "is damaged"},
        {"pages overwritten",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             overwrite(t, 4096, static_cast<std::size_t>(fs::file_size(t) - 8192), '\x5a');
         },
         "is damaged"},
        {"header overwritten",
         [](const fs::path& g, const fs::path& t) {
             fs::copy_file(g, t);
             overwrite(t, 0, 100, '\x01');
         },
         "is not a recording (not an SQLite database, or its header is damaged)"},
    };

    TempFolder folder;
    const fs::path good = write_recording(folder.path() / "good", make_history(20'000));
    ASSERT_EQ(read_recording(good).samples.time.size(), 20'000u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path target = folder.path() / ("case" + std::to_string(i) + ".sqlite");
        cases[i].make(good, target);
        try {
            read_recording(target);
            ADD_FAILURE() << cases[i].name << ": was read";
        } catch (const RecordingError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(cases[i].message), std::string::npos)
                << cases[i].name << ": " << what;
            EXPECT_NE(what.find(target.filename().string()), std::string::npos)
                << cases[i].name << ": " << what;
        }
        // The scan passes over whatever it cannot read. Marking it either
        // refuses it or leaves it as it was (it has an end already).
        EXPECT_EQ(find_unfinished(folder.path()), std::nullopt) << cases[i].name;
        try {
            mark_abandoned(target);
        } catch (const RecordingError&) {
        }
        EXPECT_THROW(read_recording(target), RecordingError) << cases[i].name;
    }
}

// A temperature the file holds no number for (NULL, which is how SQLite
// keeps a NaN) or an infinity is a missing reading, not a damaged file: the
// recording loads with it as NaN and says how many there are per channel;
// every other value comes back as written.
TEST(ReadRecording, LoadsMissingTemperaturesAsNaNAndCountsThem) {
    struct Case {
        const char* name;
        const char* sql;
        std::vector<std::pair<std::size_t, int>> missing;  // (index, channel)
    };
    const std::vector<Case> cases = {
        {"one NULL", "UPDATE sample SET ch1_c = NULL WHERE seq = 300", {{299, 0}}},
        {"an infinity and a negative infinity",
         "UPDATE sample SET ch1_c = 9e999 WHERE seq = 301; UPDATE sample SET ch2_c = -9e999 WHERE seq = 1",
         {{300, 0}, {0, 1}}},
        {"both channels of the last sample", "UPDATE sample SET ch1_c = NULL, ch2_c = NULL WHERE seq = 442",
         {{441, 0}, {441, 1}}},
        {"a run of NULLs", "UPDATE sample SET ch2_c = NULL WHERE seq BETWEEN 100 AND 139",
         [] {
             std::vector<std::pair<std::size_t, int>> m;
             for (std::size_t i = 99; i < 139; ++i) m.emplace_back(i, 1);
             return m;
         }()},
    };
    TempFolder folder;
    const processing::HistorySnapshot history = make_history(442);
    const fs::path good = write_recording(folder.path() / "good", history);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        const fs::path target = folder.path() / ("missing" + std::to_string(k) + ".sqlite");
        fs::copy_file(good, target);
        Database(target, Database::Mode::read_write).exec(cases[k].sql);
        const Recording rec = read_recording(target);
        ASSERT_EQ(rec.samples.time.size(), 442u);
        std::array<std::size_t, 2> expected_counts{};
        for (const auto& [i, c] : cases[k].missing) ++expected_counts[std::size_t(c)];
        EXPECT_EQ(rec.missing, expected_counts);
        const auto is_missing = [&](std::size_t i, int c) {
            return std::find(cases[k].missing.begin(), cases[k].missing.end(), std::pair{i, c}) !=
                   cases[k].missing.end();
        };
        for (std::size_t i = 0; i < 442; ++i) {
            EXPECT_EQ(rec.samples.time[i], history.time[i]) << i;
            const double got[2] = {rec.samples.raw[0][i], rec.samples.raw[1][i]};
            const double want[2] = {history.raw[0][i], history.raw[1][i]};
            for (int c = 0; c < 2; ++c) {
                if (is_missing(i, c)) {
                    EXPECT_TRUE(std::isnan(got[c])) << i << " " << c;
                } else {
                    EXPECT_EQ(got[c], want[c]) << i << " " << c;
                }
            }
        }
    }
}

// Opening, scanning and reading an ended recording put nothing beside it: no
// -wal, no -shm, so a folder the user keeps recordings in stays as it was.
TEST(ReadRecording, LeavesTheFolderAsItWas) {
    TempFolder folder;
    const fs::path file = write_recording(folder.path(), make_history(3000));
    const auto listing = [&] {
        std::vector<fs::path> names;
        for (const auto& e : fs::directory_iterator(folder.path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing();
    ASSERT_EQ(before.size(), 1u);
    const auto modified = fs::last_write_time(file);
    EXPECT_EQ(read_recording(file).samples.time.size(), 3000u);
    EXPECT_EQ(find_unfinished(folder.path()), std::nullopt);
    {
        // Also while a reader still has it open.
        const Recording again = read_recording(file);
        EXPECT_EQ(listing(), before);
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(fs::last_write_time(file), modified);
}

// A recording that a live Journal is writing belongs to it: it is not
// offered, not marked and not read, and ends as its writer says.
TEST(FindUnfinished, PassesOverARecordingThatIsBeingWritten) {
    TempFolder folder;
    processing::SampleStore store;
    store.load(make_history(2000));
    Journal journal(store, folder.path(), test_info());
    ASSERT_TRUE(eventually([&] { return journal.progress().samples_written == 2000; }));
    const fs::path file = *journal.current_file();
    EXPECT_EQ(find_unfinished(folder.path()), std::nullopt);
    EXPECT_THROW(mark_abandoned(file), RecordingError);
    EXPECT_THROW(read_recording(file), RecordingError);
    journal.end(EndReason::disconnect);
    const Recording rec = read_recording(file);
    EXPECT_EQ(rec.end_reason, EndReason::disconnect);
    EXPECT_EQ(rec.samples.time.size(), 2000u);
}

// Makes the recording at `file` look like one whose program died.
void unfinish(const fs::path& file, const char* start_utc) {
    Database db(file, Database::Mode::read_write);
    sqlite::Statement st(db, "UPDATE recording SET end_utc = NULL, end_reason = NULL, start_utc = ?1");
    st.bind(1, std::string_view(start_utc));
    st.step();
}

TEST(FindUnfinished, OffersTheNewestUntilItIsMarked) {
    TempFolder folder;
    const fs::path f = folder.path();
    EXPECT_EQ(find_unfinished(f / "missing"), std::nullopt);

    const fs::path finished = write_recording(f, make_history(30), EndReason::disconnect,
                                              test_info("finished"));
    const fs::path older = write_recording(f, make_history(40), EndReason::disconnect,
                                           test_info("older"));
    const fs::path newer = write_recording(f, make_history(17'000, 12.5), EndReason::disconnect,
                                           test_info("newer"));
    std::ofstream(f / "notes.sqlite") << "not a database";
    std::ofstream(f / "readme.txt") << "hello";
    EXPECT_EQ(find_unfinished(f), std::nullopt);

    unfinish(older, "2026-12-16T10:00:00.000Z");
    unfinish(newer, "2026-12-16T11:00:00.000Z");
    auto found = find_unfinished(f);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, newer);
    EXPECT_EQ(found->sample_count, 17'000u);
    EXPECT_EQ(found->start_utc, "2026-12-16T11:00:00.000Z");
    EXPECT_EQ(found->start_local, read_recording(newer).start_local);

    // Marked: it ends as "crash" at its start plus the span of its samples.
    mark_abandoned(newer);
    const Recording rec = read_recording(newer);
    EXPECT_EQ(rec.end_reason, EndReason::crash);
    // 16,999 / 850 s = 19.9988 s, to the nearest millisecond.
    EXPECT_EQ(rec.end_utc, "2026-12-16T11:00:19.999Z");
    EXPECT_EQ(rec.samples.time.size(), 17'000u);

    found = find_unfinished(f);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, older);
    mark_abandoned(older);
    EXPECT_EQ(find_unfinished(f), std::nullopt);

    // A recording that ended keeps its own end.
    const auto before = read_recording(finished).end_utc;
    mark_abandoned(finished);
    EXPECT_EQ(read_recording(finished).end_utc, before);
    EXPECT_EQ(read_recording(finished).end_reason, EndReason::disconnect);
}

// A recording has no triggers. One that a crafted file brings must not run
// when the program changes the file: marking it abandoned and adding a note
// leave its samples and events as they were, plus the end and the note.
TEST(ChangingARecording, RunsNoTriggerTheFileBrings) {
    TempFolder folder;
    const processing::HistorySnapshot history = make_history(300);
    const fs::path file = write_recording(folder.path(), history);
    unfinish(file, "2026-12-16T10:00:00.000Z");
    const std::vector<RecordedEvent> events = read_recording(file).events;
    Database(file, Database::Mode::read_write)
        .exec("CREATE TRIGGER on_end AFTER UPDATE ON recording BEGIN DELETE FROM sample WHERE seq > 10; END;"
              "CREATE TRIGGER on_note AFTER INSERT ON event WHEN new.detail <> 'forged' BEGIN "
              "UPDATE sample SET ch1_c = NULL; "
              "INSERT INTO event (time_utc, sample_seq, kind, detail) VALUES ('', 0, 'note', 'forged'); END;");

    mark_abandoned(file);
    append_event(file, "note", "checked");

    const Recording rec = read_recording(file);
    EXPECT_EQ(rec.end_reason, EndReason::crash);
    EXPECT_EQ(rec.samples.time, history.time);
    EXPECT_EQ(rec.samples.raw, history.raw);
    EXPECT_EQ(rec.missing, (processing::PerChannel<std::size_t>{}));
    ASSERT_EQ(rec.events.size(), events.size() + 1);
    EXPECT_EQ(rec.events.back().kind, "note");
    EXPECT_EQ(rec.events.back().detail, "checked");
    EXPECT_EQ(rec.events.back().sample_seq, 300);
}

// SQLite writing into a damaged b-tree may overwrite what is there: with the
// start of its cells' area in the header of the event table's page moved past
// all but one cell, a note was written over the older events' texts, in a
// file that had read fine. Such a file is refused, and left as it was.
TEST(ChangingARecording, AddsANoteOnlyToASoundEventTable) {
    TempFolder folder;
    const fs::path file = write_recording(folder.path(), make_history(300));
    for (const char* text : {"first note", "second note", "third note"}) append_event(file, "note", text);
    std::int64_t page_size = 0;
    std::int64_t root = 0;
    {
        Database db(file, Database::Mode::read_only);
        page_size = db.query_int("PRAGMA page_size");
        root = db.query_int("SELECT rootpage FROM sqlite_schema WHERE name = 'event'");
    }
    ASSERT_GT(root, 1);
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A table's leaf page: its type, then at 3 its number of cells, at 5
    // where its cells' area starts, and from 8 where each cell is.
    const auto page = static_cast<std::size_t>((root - 1) * page_size);
    ASSERT_EQ(bytes.at(page), 0x0d);
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]));
    };
    unsigned last_cell = 0;
    for (unsigned k = 0; k < u16(page + 3); ++k) last_cell = std::max(last_cell, u16(page + 8 + 2 * k));
    bytes[page + 5] = static_cast<char>(last_cell >> 8);
    bytes[page + 6] = static_cast<char>(last_cell & 0xff);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::vector<RecordedEvent> events = read_recording(file).events;
    ASSERT_GE(events.size(), 3u);

    try {
        append_event(file, "note", "a note written over the others");
        ADD_FAILURE() << "the note was added";
    } catch (const RecordingError& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot add to"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("it is damaged"), std::string::npos) << e.what();
    }
    const std::vector<RecordedEvent> after = read_recording(file).events;
    ASSERT_EQ(after.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(after[i].detail, events[i].detail) << i;
}

}  // namespace
}  // namespace halvorn::recording
