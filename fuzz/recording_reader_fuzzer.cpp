// libFuzzer target of the recording reader: each input is a file a user may
// pick to open, made in one of two ways:
//  - as raw bytes: the input is the file. One holding kWalSeparator is cut
//    there: the bytes before it are the recording, those after it its -wal
//    file (a record left behind by a program that stopped while writing it).
//    SQLite is the system's library, not instrumented, so the mutations
//    find their way through the reader's own code only;
//  - as SQL: an input that begins with kSqlMode is a script run on a small
//    unended recording of the journal's schema (writable schema, no
//    defensive mode, a bounded number of steps), so that a few words reach
//    any shape of table and any value a crafted file can hold.
//
// Every entry point that reads a file a user picks is called on it: the
// whole read, the read as a record being written, the block-wise read, the
// summary of a listing, the scan for an unfinished record, and, on copies,
// the two that change an ended or abandoned file (marking it abandoned,
// adding a note). Each must give a result or a RecordingError; any other
// exception, a crash, a hang or a sanitizer report is a finding. Beyond that
// it checks what the rest of the program relies on when a read succeeds:
//  - the samples are in time order with finite times, and the missing counts
//    are the temperatures that came back as NaN (never an infinity);
//  - the block-wise read hands over exactly the samples, events and figures
//    of the whole read, in blocks of the size asked for;
//  - the summary agrees with the whole read on the count and the ends;
//  - the scan offers the file exactly when it is a readable record with
//    samples and no end;
//  - marking keeps the samples, and a marked file reads with an end;
//  - adding a note keeps the samples and the events and adds just that one.
// A failed property aborts, so libFuzzer keeps the input as a crash.
#include "recording/recording_reader.h"
#include "recording/schema.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using namespace halvorn;
using namespace halvorn::recording;

constexpr std::string_view kWalSeparator{"\0HALVORN-WAL\0", 13};
constexpr std::string_view kSqlMode = "--sql\n";

// The message of the last RecordingError, for the report of a failed property.
std::string g_last_refusal;

[[noreturn]] void fail(const char* property, const std::string& detail = {}) {
    std::fprintf(stderr, "\nproperty failed: %s\n%s\nlast refusal: %s\n", property, detail.c_str(),
                 g_last_refusal.c_str());
    std::abort();
}

#define CHECK(condition)                    \
    do {                                    \
        if (!(condition)) fail(#condition); \
    } while (0)

constexpr std::string_view kScratchPrefix = "halvorn-fuzz-recording-";

// A private folder for the files of one input, on a RAM disk where there is
// one: marking and adding a note commit, and a commit syncs the disk. It is
// named by the process id: libFuzzer ends without running exit handlers
// after a finding or a timeout, so the folders of processes that are gone
// are removed here instead.
const fs::path& scratch() {
    static const fs::path folder = [] {
        std::error_code ec;
        fs::path base = "/dev/shm";
        if (!fs::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) base = fs::temp_directory_path();
        for (const auto& entry : fs::directory_iterator(base, ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(kScratchPrefix)) continue;
            const std::string pid = name.substr(kScratchPrefix.size());
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const long id = std::strtol(pid.c_str(), nullptr, 10);
            std::error_code ignored;
            if (::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ignored);
        }
        const fs::path made = base / (std::string(kScratchPrefix) + std::to_string(::getpid()));
        fs::remove_all(made, ec);
        if (!fs::create_directory(made, ec)) fail("a scratch folder can be made", ec.message());
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(scratch(), ignored);
        });
        return made;
    }();
    return folder;
}

fs::path beside(const fs::path& path, const char* suffix) {
    fs::path other = path;
    other += suffix;
    return other;
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("the input can be written", path.string());
}

// Clears the folder and writes the recording (and its WAL, if any) as `name`.
fs::path place(const std::string& name, std::string_view file, std::optional<std::string_view> wal) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(scratch(), ec)) fs::remove(entry.path(), ec);
    const fs::path path = scratch() / name;
    write_file(path, file);
    if (wal) write_file(beside(path, "-wal"), *wal);
    return path;
}

// The recording a script starts from: what the journal writes for 12
// samples at 850 Hz with a gap, its events and a note, not ended. The tables
// are the program's own (schema.h), made first.
constexpr const char* kBaseRecording = R"sql(
INSERT INTO recording VALUES (1, '2027-01-01T00:00:00.000Z', '2027-01-01T01:00:00.000+01:00',
    '/dev/ttyACM0', 13.33, '0.1.0', NULL, NULL);
WITH RECURSIVE n(seq) AS (SELECT 1 UNION ALL SELECT seq + 1 FROM n WHERE seq < 12)
INSERT INTO sample SELECT seq, round((seq - 1) / 850.0 + (seq > 6) * 30.0, 9),
    round(24.0 + seq * 0.0013, 9), round(27.25 - seq * 0.0007, 9) FROM n;
INSERT INTO event (time_utc, sample_seq, kind, detail) VALUES
    ('2027-01-01T00:00:00.000Z', 0, 'frequency set', '850 Hz'),
    ('2027-01-01T00:00:00.006Z', 6, 'board lost', 'from 2027-01-01T00:00:00.006+00:00, 30 s'),
    ('2027-01-01T00:00:30.006Z', 6, 'resumed', '/dev/ttyACM0'),
    ('2027-01-01T00:00:30.010Z', 10, 'note', '{"id": 1, "time_s": 30.0105882, "text": "note 1"}');
)sql";

// Steps of SQLite's machine a script may take: enough for a few thousand
// rows, so no script runs for long.
constexpr int kScriptSteps = 200'000;

struct SqliteCall {
    sqlite3* db = nullptr;
    ~SqliteCall() { sqlite3_close_v2(db); }
};

// Writes the base recording to `path` and runs `script` on it, statement by
// statement: one that fails (most mutated ones) is passed over, so that the
// rest still shape the file.
void make_from_script(const fs::path& path, std::string_view script) {
    SqliteCall call;
    if (sqlite3_open_v2(path.c_str(), &call.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        fail("the base recording can be made", sqlite3_errmsg(call.db));
    }
    const std::string identity = "PRAGMA application_id = " + std::to_string(halvorn::recording::application_id) +
                                 "; PRAGMA user_version = " + std::to_string(halvorn::recording::format_version) + ";";
    if (sqlite3_exec(call.db, identity.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(call.db, halvorn::recording::schema::create_tables, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(call.db, kBaseRecording, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("the base recording can be made", sqlite3_errmsg(call.db));
    }
    sqlite3_db_config(call.db, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    sqlite3_db_config(call.db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_limit(call.db, SQLITE_LIMIT_LENGTH, 1 << 20);
    sqlite3_limit(call.db, SQLITE_LIMIT_ATTACHED, 0);
    int steps = 0;
    sqlite3_progress_handler(
        call.db, 1000, [](void* count) { return ++*static_cast<int*>(count) > kScriptSteps / 1000 ? 1 : 0; },
        &steps);
    const std::string text(script);
    const char* next = text.c_str();
    const char* const end = text.c_str() + text.size();
    while (next < end && steps <= kScriptSteps / 1000) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(call.db, next, static_cast<int>(end - next), &statement, &tail) != SQLITE_OK) {
            // Past the statement that does not parse: to its ';' or the end.
            const char* semicolon = static_cast<const char*>(std::memchr(next, ';', static_cast<std::size_t>(end - next)));
            next = semicolon ? semicolon + 1 : end;
            continue;
        }
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        }
        sqlite3_finalize(statement);
        if (tail == nullptr || tail <= next) break;
        next = tail;
    }
}

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_samples(const processing::HistorySnapshot& a, const processing::HistorySnapshot& b) {
    if (a.time.size() != b.time.size()) return false;
    for (std::size_t i = 0; i < a.time.size(); ++i) {
        if (!same_double(a.time[i], b.time[i])) return false;
        for (std::size_t c = 0; c < processing::kChannels; ++c) {
            if (a.raw[c].size() != a.time.size() || b.raw[c].size() != a.time.size()) return false;
            if (!same_double(a.raw[c][i], b.raw[c][i])) return false;
        }
    }
    return true;
}

bool same_events(const std::vector<RecordedEvent>& a, const std::vector<RecordedEvent>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].time_utc != b[i].time_utc || a[i].sample_seq != b[i].sample_seq || a[i].kind != b[i].kind ||
            a[i].detail != b[i].detail) {
            return false;
        }
    }
    return true;
}

bool same_description(const Recording& a, const Recording& b) {
    return a.info.port == b.info.port && same_double(a.info.conversion_factor, b.info.conversion_factor) &&
           a.info.program_version == b.info.program_version && a.start_utc == b.start_utc &&
           a.start_local == b.start_local && a.end_utc == b.end_utc && a.end_reason == b.end_reason &&
           a.missing == b.missing && same_events(a.events, b.events);
}

void check_samples(const Recording& rec) {
    const auto& s = rec.samples;
    for (std::size_t c = 0; c < processing::kChannels; ++c) CHECK(s.raw[c].size() == s.time.size());
    processing::PerChannel<std::size_t> nan{};
    for (std::size_t i = 0; i < s.time.size(); ++i) {
        CHECK(std::isfinite(s.time[i]));
        if (i > 0) CHECK(s.time[i] >= s.time[i - 1]);
        for (std::size_t c = 0; c < processing::kChannels; ++c) {
            CHECK(!std::isinf(s.raw[c][i]));
            if (std::isnan(s.raw[c][i])) ++nan[c];
        }
    }
    CHECK(nan == rec.missing);
}

// Runs `read`; nullopt when it refused the file with a RecordingError. Any
// other exception escapes, and libFuzzer reports it.
template <typename Read>
auto attempt(Read read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const RecordingError& e) {
        g_last_refusal = e.what();
        return std::nullopt;
    }
}

std::uint32_t fnv1a(std::string_view bytes) {
    std::uint32_t hash = 2166136261u;
    for (const unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
    return hash;
}

// The whole read of the file, which the other reads are checked against.
std::optional<Recording> check_reads(const fs::path& path, std::size_t block) {
    std::optional<Recording> whole = attempt([&] { return read_recording(path); });
    if (whole) check_samples(*whole);

    // Nothing writes the file: read as a record going on, it is the same.
    ReadControl committed;
    committed.while_written = WhileWritten::read_committed;
    const std::optional<Recording> going_on = attempt([&] { return read_recording(path, committed); });
    CHECK(going_on.has_value() == whole.has_value());
    if (whole) CHECK(same_description(*going_on, *whole) && same_samples(going_on->samples, whole->samples));

    processing::HistorySnapshot handed;
    bool block_sizes_right = true;
    bool last_block_seen = false;
    const SampleBlockSink take = [&](const processing::HistorySnapshot& piece) {
        // Only the last block may be short, and none is empty.
        if (last_block_seen || piece.time.empty() || piece.time.size() > block) block_sizes_right = false;
        if (piece.time.size() < block) last_block_seen = true;
        handed.append(piece);
    };
    const std::optional<Recording> in_blocks = attempt([&] { return read_recording(path, take, block); });
    if (whole && in_blocks) {
        CHECK(block_sizes_right);
        CHECK(in_blocks->samples.time.empty());
        CHECK(same_description(*in_blocks, *whole));
        CHECK(same_samples(handed, whole->samples));
    } else {
        // The block-wise read may have handed over blocks before it found
        // the damage; it refuses the file exactly when the whole read does.
        CHECK(in_blocks.has_value() == whole.has_value());
    }

    const std::optional<RecordingSummary> summary = attempt([&] { return read_summary(path); });
    if (whole) {
        CHECK(summary.has_value());
        CHECK(summary->sample_count == whole->samples.time.size());
        CHECK(summary->start_utc == whole->start_utc && summary->end_utc == whole->end_utc &&
              summary->end_reason == whole->end_reason);
        if (!whole->samples.time.empty()) {
            CHECK(same_double(summary->first_time, whole->samples.time.front()));
            CHECK(same_double(summary->last_time, whole->samples.time.back()));
        }
    }

    // The scan never throws: it passes over what it cannot read.
    const std::optional<UnfinishedRecording> offered = find_unfinished(path.parent_path());
    if (offered) CHECK(offered->path == path);
    if (whole) {
        const bool unfinished = !whole->end_utc && !whole->samples.time.empty();
        CHECK(offered.has_value() == unfinished);
        if (offered) CHECK(offered->sample_count == whole->samples.time.size());
    }
    return whole;
}

// `before` is the whole read of the same bytes.
void check_marking(const fs::path& path, const std::optional<Recording>& before) {
    const bool marked = attempt([&] {
                            mark_abandoned(path);
                            return true;
                        }).has_value();
    const std::optional<Recording> after = attempt([&] { return read_recording(path); });
    if (!before || !marked) return;
    CHECK(after.has_value());
    check_samples(*after);
    CHECK(same_samples(after->samples, before->samples));
    CHECK(same_events(after->events, before->events));
    if (before->end_utc) {
        CHECK(after->end_utc == before->end_utc && after->end_reason == before->end_reason);
    } else {
        CHECK(after->end_utc.has_value() && after->end_reason == EndReason::crash);
    }
    CHECK(find_unfinished(path.parent_path()) == std::nullopt);
}

void check_adding_a_note(const fs::path& path, const std::optional<Recording>& before) {
    const bool added = attempt([&] {
                           append_event(path, "note", "fuzz");
                           return true;
                       }).has_value();
    const std::optional<Recording> after = attempt([&] { return read_recording(path); });
    if (!before || !added) return;
    CHECK(after.has_value());
    CHECK(same_samples(after->samples, before->samples));
    CHECK(after->events.size() == before->events.size() + 1);
    CHECK(same_events(std::vector<RecordedEvent>(after->events.begin(), after->events.end() - 1), before->events));
    const RecordedEvent& note = after->events.back();
    CHECK(note.kind == "note" && note.detail == "fuzz");
    CHECK(note.sample_seq == static_cast<std::int64_t>(before->samples.time.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string made;
    std::string_view file = input;
    std::optional<std::string_view> wal;
    if (input.starts_with(kSqlMode)) {
        const fs::path path = place("made.sqlite", "", std::nullopt);
        make_from_script(path, input.substr(kSqlMode.size()));
        std::ifstream in(path, std::ios::binary);
        made.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        file = made;
    } else if (const std::size_t cut = input.find(kWalSeparator); cut != std::string_view::npos) {
        file = input.substr(0, cut);
        wal = input.substr(cut + kWalSeparator.size());
    }
    // Blocks of 1 to 8 samples, picked by the input so a crash reproduces.
    const std::size_t block = 1 + fnv1a(input) % 8;

    const std::optional<Recording> whole = check_reads(place("input.sqlite", file, wal), block);
    check_marking(place("marked.sqlite", file, wal), whole);
    check_adding_a_note(place("noted.sqlite", file, wal), whole);
    return 0;
}
