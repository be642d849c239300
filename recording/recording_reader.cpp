#include "recording/recording_reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>
#include <tuple>

#include "recording/schema.h"
#include "recording/sqlite.h"
#include "recording/writer_lock.h"
#include "text/utf8.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace halvorn::recording {
namespace {

namespace fs = std::filesystem;

using text::utf8;

std::string quoted(const fs::path& path) { return "\"" + utf8(path) + "\""; }

// The error for a failed SQLite call on the file at `path`.
RecordingError error_for(const fs::path& path, const sqlite::Error& e) {
    switch (e.primary_code()) {
    case SQLITE_NOTADB:
        return RecordingError(quoted(path) +
                              " is not a recording (not an SQLite database, or its header "
                              "is damaged).");
    case SQLITE_CORRUPT:
        return RecordingError(quoted(path) + " is damaged: " + e.what());
    default:
        return RecordingError("Cannot read " + quoted(path) + ": " + e.what());
    }
}

[[noreturn]] void damaged(const fs::path& path, const std::string& what) {
    throw RecordingError(quoted(path) + " is damaged: " + what);
}

fs::path beside(const fs::path& path, const char* suffix) {
    fs::path other = path;
    other += suffix;
    return other;
}

// Whether the file has commits in a WAL beside it that are not yet folded
// into the file: a program stopped while recording it.
bool has_wal_content(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(beside(path, "-wal"), ec);
    return !ec && size > 0;
}

bool folder_is_writable(const fs::path& path) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
#if defined(_WIN32)
    std::error_code ec;
    const auto perms = fs::status(folder, ec).permissions();
    return !ec && (perms & fs::perms::owner_write) != fs::perms::none;
#else
    return ::access(folder.c_str(), W_OK) == 0;
#endif
}

// Opens `path` and checks that it is a recording this program can read.
// `mode` read_only picks on its own how: a file without a pending WAL is
// opened as unchanging, so that reading it writes nothing beside it.
std::unique_ptr<sqlite::Database> open_recording(const fs::path& path, sqlite::Database::Mode mode) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        throw RecordingError("Cannot open " + quoted(path) + ": " +
                             (ec ? ec.message() : std::string("No such file or directory")));
    }
    if (!fs::is_regular_file(status)) {
        throw RecordingError(quoted(path) + " is not a recording (not a file).");
    }
    if (mode == sqlite::Database::Mode::read_only) {
        // A file being written is read through SQLite's locks even while its
        // WAL is empty: taken as unchanging, a page half-written meanwhile
        // would be read as it is.
        if (!has_wal_content(path) && !is_being_written(path)) {
            mode = sqlite::Database::Mode::read_only_unchanging;
        } else if (!fs::exists(beside(path, "-shm"), ec) && !folder_is_writable(path)) {
            // SQLite reads a WAL only through its index file (-shm), which it
            // has to create beside the file, and says only "No such file or
            // directory" when it cannot.
            throw RecordingError(
                quoted(path) +
                " was left unfinished by a program that stopped while recording it: its last "
                "samples are still in " + quoted(beside(path, "-wal").filename()) +
                ", which can only be read where a " + quoted(beside(path, "-shm").filename()) +
                " file can be created beside it, and this folder cannot be written. Copy the "
                "recording together with its -wal file to a folder you can write to, and open "
                "the copy.");
        }
    }
    try {
        auto db = std::make_unique<sqlite::Database>(path, mode);
        // A recording has no triggers; one that a file brings would run on
        // marking it or adding a note, and change its samples or events.
        db->check(sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr));
        if (db->query_int("PRAGMA application_id") != application_id) {
            throw RecordingError(quoted(path) + " is not a recording of this program.");
        }
        const std::int64_t version = db->query_int("PRAGMA user_version");
        if (version > format_version) {
            throw RecordingError(quoted(path) +
                                 " was written by a newer version of the program (recording "
                                 "format " +
                                 std::to_string(version) + "; this version reads up to format " +
                                 std::to_string(format_version) + ").");
        }
        if (version < 1) damaged(path, "its format version is missing");
        // A view or trigger of the same name could run any query: only
        // plain tables are read.
        if (db->query_int("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                          "name IN ('recording', 'sample', 'event')") != 3) {
            damaged(path, "a table is missing");
        }
        return db;
    } catch (const sqlite::Error& e) {
        throw error_for(path, e);
    }
}

struct RecordingRow {
    std::string start_utc, start_local, port, program_version;
    double conversion_factor = 0.0;
    std::optional<std::string> end_utc, end_reason;
};

// The recording row's columns as read_recording_row selects them.
constexpr const char* recording_columns[] = {"start_utc",       "start_local", "port",      "conversion_factor",
                                             "program_version", "end_utc",     "end_reason"};
constexpr int kConversionFactorColumn = 3;
constexpr int kFirstEndColumn = 5;

// What the journal writes into the recording row: text in every column but
// the conversion factor, a number; no end (NULL) until the record ended.
// Anything else is refused, with the column: a row without a start would
// also stay without an end when marked, and be offered at every start.
void check_recording_row(const sqlite::Statement& st, const fs::path& path) {
    const auto what_it_holds = [&](int column) -> std::string {
        switch (st.column_type(column)) {
        case SQLITE_NULL: return "holds no value (NULL)";
        case SQLITE_TEXT: return "holds text";
        case SQLITE_BLOB: return "holds a blob";
        default: return "holds a number";
        }
    };
    for (int column = 0; column < int(std::size(recording_columns)); ++column) {
        const int type = st.column_type(column);
        const bool is_number = column == kConversionFactorColumn;
        const bool may_be_missing = column >= kFirstEndColumn;
        const bool fits = is_number ? (type == SQLITE_INTEGER || type == SQLITE_FLOAT)
                                    : (type == SQLITE_TEXT || (may_be_missing && type == SQLITE_NULL));
        if (!fits) {
            damaged(path, std::string("the recording row's ") + recording_columns[column] + " " + what_it_holds(column) +
                              (is_number ? "; it must be a number" : "; it must be text"));
        }
    }
}

// SQLite's first finding when it checks the b-tree of `table` and its
// constraints (quickly: not its indexes), or nullopt when it is sound. A
// change is written only into tables checked so: SQLite writing into a
// damaged b-tree can make a file that opened one that no longer does.
std::optional<std::string> damage_in(sqlite::Database& db, const char* table) {
    sqlite::Statement st(db, std::string("PRAGMA quick_check(") + table + ")");
    if (!st.step()) return std::nullopt;
    std::string finding = st.column_text(0);
    if (finding == "ok") return std::nullopt;
    // The first finding follows a line that names the database.
    constexpr std::string_view heading = "*** in database main ***\n";
    if (finding.starts_with(heading)) finding.erase(0, heading.size());
    return finding.substr(0, finding.find('\n'));
}

RecordingRow read_recording_row(sqlite::Database& db, const fs::path& path) {
    // One row: checked every time, so that marking writes into a sound table.
    if (const auto damage = damage_in(db, "recording")) damaged(path, *damage);
    sqlite::Statement st(db,
                         "SELECT start_utc, start_local, port, conversion_factor, "
                         "program_version, end_utc, end_reason FROM recording");
    if (!st.step()) damaged(path, "the recording row is missing");
    check_recording_row(st, path);
    RecordingRow row;
    row.start_utc = st.column_text(0);
    row.start_local = st.column_text(1);
    row.port = st.column_text(2);
    row.conversion_factor = st.column_double(3);
    row.program_version = st.column_text(4);
    if (st.column_type(5) != SQLITE_NULL) row.end_utc = st.column_text(5);
    if (st.column_type(6) != SQLITE_NULL) row.end_reason = st.column_text(6);
    if (st.step()) damaged(path, "it has more than one recording row");
    return row;
}

// The row's end reason, if it has one; a text this program never writes
// makes the file damaged.
std::optional<EndReason> end_reason_of(const RecordingRow& row, const fs::path& path) {
    if (!row.end_reason) return std::nullopt;
    const std::optional<EndReason> reason = end_reason_from_text(*row.end_reason);
    if (!reason) damaged(path, "unknown end reason \"" + *row.end_reason + "\"");
    return reason;
}

constexpr const char* sample_columns[] = {"seq", "time_s", "ch1_c", "ch2_c"};

[[noreturn]] void bad_value(const fs::path& path, std::int64_t seq, int column, const std::string& what) {
    damaged(path, "row " + std::to_string(seq) + ", column " + sample_columns[column] + " " + what);
}

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// The time of a sample, checked: a sample without a finite time has no place
// in the record (every view and the filter's rate go by the times), so the
// file is refused with where it is.
double sample_time(const sqlite::Statement& st, const fs::path& path, std::int64_t seq) {
    constexpr int column = 1;
    const char* const rule = "; every sample's time must be a finite number";
    switch (st.column_type(column)) {
    case SQLITE_FLOAT:
    case SQLITE_INTEGER: break;
    case SQLITE_NULL: bad_value(path, seq, column, std::string("holds no value (NULL)") + rule);
    case SQLITE_TEXT:
        bad_value(path, seq, column, "holds text (\"" + st.column_text(column).substr(0, 40) + "\")" + rule);
    default: bad_value(path, seq, column, std::string("holds a blob") + rule);
    }
    const double value = st.column_double(column);
    if (!std::isfinite(value)) {
        bad_value(path, seq, column, "holds " + std::string(std::isnan(value) ? "NaN" : "an infinity") + rule);
    }
    return value;
}

// A temperature of a sample. No value (NULL, which is how SQLite stores a
// NaN) or an infinity is a missing reading: it comes back as NaN and is left
// out of filtering, so the rest of its channel still filters. Text and blobs
// are no reading of ours at all: the file is refused, whatever the text
// spells ("0" and "12abc" alike), with where it is.
double sample_value(const sqlite::Statement& st, int column, const fs::path& path, std::int64_t seq,
                    std::size_t& missing) {
    switch (st.column_type(column)) {
    case SQLITE_FLOAT:
    case SQLITE_INTEGER: break;
    case SQLITE_NULL: ++missing; return kMissing;
    case SQLITE_TEXT:
        bad_value(path, seq, column,
                  "holds text (\"" + st.column_text(column).substr(0, 40) +
                      "\"); a temperature must be stored as a number");
    default: bad_value(path, seq, column, "holds a blob; a temperature must be stored as a number");
    }
    const double value = st.column_double(column);
    if (std::isfinite(value)) return value;
    ++missing;
    return kMissing;
}

// How many rows a file of this size can hold at most: a sample row takes
// more than 16 bytes on disk. Bounds what a hostile file can make us reserve.
std::size_t max_rows_for(const fs::path& path) {
    std::error_code ec;
    std::uintmax_t bytes = fs::file_size(path, ec);
    if (ec) bytes = 0;
    fs::path wal = path;
    wal += "-wal";
    const std::uintmax_t wal_bytes = fs::file_size(wal, ec);
    if (!ec) bytes += wal_bytes;
    return static_cast<std::size_t>(bytes / 16);
}

}  // namespace

namespace {

Recording read_file(const fs::path& path, const ReadControl& control, const SampleBlockSink* take,
                    std::size_t block);

}  // namespace

Recording read_recording(const fs::path& path) { return read_recording(path, ReadControl{}); }

Recording read_recording(const fs::path& path, const ReadControl& control) {
    return read_file(path, control, nullptr, 0);
}

Recording read_recording(const fs::path& path, const SampleBlockSink& take, std::size_t block,
                         WhileWritten while_written) {
    ReadControl control;
    control.while_written = while_written;
    return read_file(path, control, &take, std::max<std::size_t>(block, 1));
}

namespace {

// The one reading of a recording: its samples kept in the result, or,
// with `take`, handed over in blocks of `block` samples and not kept.
Recording read_file(const fs::path& path, const ReadControl& control, const SampleBlockSink* take,
                    std::size_t block) {
    if (control.while_written == WhileWritten::refuse && is_being_written(path)) {
        throw RecordingError(quoted(path) +
                             " is in use by another copy of the program, which is still recording "
                             "it. Open it once that recording has ended.");
    }
    auto db = open_recording(path, sqlite::Database::Mode::read_only);
    try {
        // One read transaction: the row, the samples and the events as one
        // commit left them, while a writer may go on adding to the file.
        db->exec("BEGIN");
        Recording rec;
        RecordingRow row = read_recording_row(*db, path);
        rec.info = {std::move(row.port), row.conversion_factor, std::move(row.program_version)};
        rec.start_utc = std::move(row.start_utc);
        rec.start_local = std::move(row.start_local);
        rec.end_utc = std::move(row.end_utc);
        rec.end_reason = end_reason_of(row, path);

        const std::int64_t last = db->query_int("SELECT max(seq) FROM sample");
        const auto reserve = take ? block
                                  : std::min(static_cast<std::size_t>(std::max<std::int64_t>(last, 0)),
                                             max_rows_for(path));
        // Handed over: the samples gather here a block at a time.
        processing::HistorySnapshot& kept = rec.samples;
        kept.time.reserve(reserve);
        for (auto& column : kept.raw) column.reserve(reserve);
        std::optional<double> previous_time;
        sqlite::Statement st(*db, "SELECT seq, time_s, ch1_c, ch2_c FROM sample ORDER BY seq");
        std::int64_t expected = 1;
        // Rows between two looks at the stop request and the progress: a few
        // milliseconds of reading.
        constexpr std::int64_t kRowsPerStep = 1 << 15;
        if (control.progress) control.progress(0.0);
        while (st.step()) {
            if (expected % kRowsPerStep == 0) {
                if (control.stop.stop_requested()) throw ReadCancelled();
                if (control.progress && last > 0) control.progress(std::min(1.0, double(expected) / double(last)));
            }
            const std::int64_t seq = st.column_int(0);
            if (seq != expected) {
                damaged(path, seq > expected
                                  ? "samples " + std::to_string(expected) + " to " +
                                        std::to_string(seq - 1) + " are missing"
                                  : "sample numbers are out of order");
            }
            const double time = sample_time(st, path, seq);
            // The store keeps a record in time order and the view and the
            // filter rely on it; a time going back is no record of ours.
            if (previous_time && time < *previous_time) {
                bad_value(path, seq, 1,
                          "goes back in time (" + std::to_string(time) + " s after " +
                              std::to_string(*previous_time) + " s in row " +
                              std::to_string(seq - 1) + ")");
            }
            previous_time = time;
            kept.time.push_back(time);
            // ch1_c, ch2_c: result columns 2 and 3.
            for (std::size_t c = 0; c < processing::kChannels; ++c) {
                kept.raw[c].push_back(sample_value(st, int(2 + c), path, seq, rec.missing[c]));
            }
            if (take && kept.time.size() == block) {
                (*take)(kept);
                kept.time.clear();
                for (auto& column : kept.raw) column.clear();
            }
            ++expected;
        }
        if (take) {
            if (!kept.time.empty()) (*take)(kept);
            kept = processing::HistorySnapshot();
        }

        sqlite::Statement ev(*db,
                             "SELECT time_utc, sample_seq, kind, detail FROM event ORDER BY id");
        while (ev.step()) {
            rec.events.push_back(
                {ev.column_text(0), ev.column_int(1), ev.column_text(2), ev.column_text(3)});
        }
        db->exec("COMMIT");
        return rec;
    } catch (const sqlite::Error& e) {
        throw error_for(path, e);
    }
}

}  // namespace

std::optional<UnfinishedRecording> find_unfinished(const fs::path& folder) {
    std::optional<UnfinishedRecording> newest;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_entry& entry : it) {
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec) || entry.path().extension() != file_extension) continue;
        // Another running copy's record: not ours to offer, nor to mark.
        if (is_being_written(entry.path())) continue;
        try {
            auto db = open_recording(entry.path(), sqlite::Database::Mode::read_only);
            const RecordingRow row = read_recording_row(*db, entry.path());
            if (row.end_utc) continue;
            const std::int64_t count = db->query_int("SELECT max(seq) FROM sample");
            if (count <= 0) continue;
            if (newest && std::tie(row.start_utc, entry.path()) <
                              std::tie(newest->start_utc, newest->path)) {
                continue;
            }
            newest = UnfinishedRecording{entry.path(), static_cast<std::size_t>(count),
                                         row.start_utc, row.start_local};
        } catch (const RecordingError&) {
            // Not ours or not readable: nothing to offer.
        } catch (const sqlite::Error&) {
        }
    }
    return newest;
}

void append_event(const fs::path& path, std::string_view kind, std::string_view detail) {
    if (is_being_written(path)) {
        throw RecordingError("Cannot add to " + quoted(path) + ": it is in use by another copy of the program.");
    }
    auto db = open_recording(path, sqlite::Database::Mode::read_write);
    // Held while writing, so that no copy of the program takes the file for
    // an abandoned one and marks it meanwhile.
    WriterLock lock;
    try {
        lock = WriterLock(path);
    } catch (const RecordingError& e) {
        throw RecordingError("Cannot add to " + quoted(path) + ": " + e.what());
    }
    try {
        read_recording_row(*db, path);
        if (const auto damage = damage_in(*db, "event")) {
            throw RecordingError("Cannot add to " + quoted(path) + ": it is damaged: " + *damage);
        }
        const std::int64_t samples = db->query_int("SELECT coalesce(max(seq), 0) FROM sample");
        sqlite::Statement insert(*db, schema::insert_event);
        insert.bind(1, utc_text(now_unix_us()));
        insert.bind(2, samples);
        insert.bind(3, kind);
        insert.bind(4, detail);
        insert.step();
        db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const sqlite::Error& e) {
        throw RecordingError("Cannot add to " + quoted(path) + ": " + e.what());
    }
}

void mark_abandoned(const fs::path& path) {
    if (is_being_written(path)) {
        throw RecordingError("Cannot mark " + quoted(path) +
                             " as ended: it is in use by another copy of the program.");
    }
    auto db = open_recording(path, sqlite::Database::Mode::read_write);
    // Held while marking, so that a copy of the program starting to record
    // meanwhile cannot be taken for dead, and two copies starting at once do
    // not both mark the file.
    WriterLock lock;
    try {
        lock = WriterLock(path);
    } catch (const RecordingError& e) {
        throw RecordingError("Cannot mark " + quoted(path) + " as ended: " + e.what());
    }
    try {
        read_recording_row(*db, path);
        // The end: the start plus the span of the sample times, as near to
        // the last sample's wall-clock time as the file can tell.
        db->exec(R"sql(
UPDATE recording SET end_reason = 'crash', end_utc = coalesce(strftime('%Y-%m-%dT%H:%M:%fZ',
    julianday(start_utc) + max(0, coalesce(
        (SELECT time_s FROM sample ORDER BY seq DESC LIMIT 1) -
        (SELECT time_s FROM sample ORDER BY seq LIMIT 1), 0)) / 86400.0), start_utc)
WHERE end_utc IS NULL
)sql");
        db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const sqlite::Error& e) {
        throw RecordingError("Cannot mark " + quoted(path) + " as ended: " + e.what());
    }
}

std::optional<RecordedEvent> last_event_of_kind(const fs::path& path, std::string_view kind) {
    auto db = open_recording(path, sqlite::Database::Mode::read_only);
    try {
        read_recording_row(*db, path);
        sqlite::Statement st(*db,
                             "SELECT time_utc, sample_seq, kind, detail FROM event WHERE kind = ?1 "
                             "ORDER BY id DESC LIMIT 1");
        st.bind(1, kind);
        if (!st.step()) return std::nullopt;
        return RecordedEvent{st.column_text(0), st.column_int(1), st.column_text(2), st.column_text(3)};
    } catch (const sqlite::Error& e) {
        throw error_for(path, e);
    }
}

RecordingSummary read_summary(const fs::path& path) {
    auto db = open_recording(path, sqlite::Database::Mode::read_only);
    try {
        RecordingSummary summary;
        summary.path = path;
        RecordingRow row = read_recording_row(*db, path);
        summary.info = {std::move(row.port), row.conversion_factor, std::move(row.program_version)};
        summary.start_utc = std::move(row.start_utc);
        summary.start_local = std::move(row.start_local);
        summary.end_utc = std::move(row.end_utc);
        summary.end_reason = end_reason_of(row, path);
        // seq counts the samples without holes (read_recording checks that
        // when it loads them); the ends are two lookups by primary key.
        sqlite::Statement st(*db,
                             "SELECT max(seq), (SELECT time_s FROM sample ORDER BY seq LIMIT 1), "
                             "(SELECT time_s FROM sample ORDER BY seq DESC LIMIT 1) FROM sample");
        if (st.step() && st.column_type(0) != SQLITE_NULL) {
            summary.sample_count = static_cast<std::size_t>(std::max<std::int64_t>(st.column_int(0), 0));
            summary.first_time = st.column_double(1);
            summary.last_time = st.column_double(2);
        }
        std::error_code ec;
        summary.bytes = fs::file_size(path, ec);
        if (ec) summary.bytes = 0;
        fs::path wal = path;
        wal += "-wal";
        const std::uintmax_t wal_bytes = fs::file_size(wal, ec);
        if (!ec) summary.bytes += wal_bytes;
        return summary;
    } catch (const sqlite::Error& e) {
        throw error_for(path, e);
    }
}

}  // namespace halvorn::recording
