#include "recording/journal.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

#include "recording/schema.h"
#include "recording/sqlite.h"
#include "recording/writer_lock.h"
#include "text/utf8.h"

namespace halvorn::recording {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Longest detail text an event keeps, in bytes.
constexpr std::size_t max_detail_bytes = 4096;
// How many "_2", "_3", … the journal tries before it gives up on a name.
constexpr int max_name_attempts = 1000;

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 character.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

using text::utf8;

// A failure to report to the user, with its text ready.
struct JournalFailure {
    std::string reason;
};

std::FILE* open_new_file(const fs::path& path) {
#if defined(_WIN32)
    // The C runtime of MinGW builds (msvcrt) knows no "x" in fopen's mode: it
    // would open, and empty, a recording already there under this name. The
    // exclusive create is asked of _wopen instead, which fails with EEXIST.
    const int fd = _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) _close(fd);
    return file;
#else
    return std::fopen(path.c_str(), "wbx");
#endif
}

// Creates the folder if missing and a new empty file in it named after
// `base` ("name.sqlite", else "name_2.sqlite", …). Creating the file
// exclusively ourselves is what makes the name unique even against another
// program creating files there, and reports an unwritable folder in the
// system's own words.
fs::path create_unique_file(const fs::path& folder, const std::string& base) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw JournalFailure{ec.message() + ": " + utf8(folder)};
    const std::string stem = base.substr(0, base.size() - file_extension.size());
    for (int i = 1; i <= max_name_attempts; ++i) {
        const std::string name =
            i == 1 ? base : stem + "_" + std::to_string(i) + std::string(file_extension);
        const fs::path candidate = folder / fs::path(std::u8string(name.begin(), name.end()));
        errno = 0;
        if (std::FILE* file = open_new_file(candidate)) {
            std::fclose(file);
            return candidate;
        }
        const int error = errno != 0 ? errno : EIO;
        if (error != EEXIST) {
            throw JournalFailure{std::generic_category().message(error) + ": " + utf8(candidate)};
        }
    }
    throw JournalFailure{"No free file name for " + base + " in " + utf8(folder)};
}

struct PendingEvent {
    std::int64_t unix_us;
    std::int64_t sample_seq;
    std::string kind;
    std::string detail;
};

}  // namespace

// State shared by the Journal and its writer thread. Held by both through a
// shared_ptr, so a writer that end() had to leave behind (stuck in a disk
// call) still has valid state when it wakes up.
struct Journal::Shared {
    Shared(processing::SampleStore& s, fs::path f, RecordingInfo i, JournalOptions o)
        : options(std::move(o)), folder(std::move(f)), info(std::move(i)), store(&s) {
        const processing::HistoryMark mark = s.history_mark();
        record = mark.record;
        if (mark.size > 0) first_seen_us = now_unix_us();
    }

    void log(const std::string& line) const {
        if (options.log) options.log(line);
        else std::clog << "recording: " << line << '\n';
    }

    // The record's number of samples now; the caller holds `mutex`. Whoever
    // first sees a sample takes the record's start time.
    std::size_t record_size_locked() {
        std::size_t size = copied;
        if (cleared) size = cleared->time.size();
        if (store != nullptr) {
            const processing::HistoryMark mark = store->history_mark();
            if (mark.record == record) size = mark.size;
        }
        saw_samples_locked(size);
        return size;
    }
    void saw_samples_locked(std::size_t size) {
        if (size > 0 && !first_seen_us) first_seen_us = now_unix_us();
    }

    // Set at construction, then only read.
    const JournalOptions options;
    const fs::path folder;
    const RecordingInfo info;

    // Guards every field below. Taken before the store's lock, never after.
    mutable std::mutex mutex;
    // Wakes the writer early: an end was asked for.
    std::condition_variable wake;
    // Tells end() that the writer is done.
    std::condition_variable finished_cv;

    // The store the record lives in; null once the writer must no longer
    // touch it (the record was cleared, or end() gave up waiting).
    processing::SampleStore* store;
    std::uint64_t record = 0;  // set once, at construction
    // When the journal first saw a sample of the record (µs since 1970):
    // the record's start. Within first_sample_poll of its arrival.
    std::optional<std::int64_t> first_seen_us;
    // Samples taken out of the record so far (seq of the last one copied).
    std::size_t copied = 0;
    // The record's history as a clear dropped it (end_with_clear).
    std::optional<processing::HistorySnapshot> cleared;
    std::vector<PendingEvent> events;

    bool end_requested = false;
    EndReason end_reason = EndReason::close;
    std::int64_t end_us = 0;
    std::size_t final_count = 0;  // samples the ended file holds
    bool abandon = false;         // end() gave up: stop at the next chance
    bool finished = false;        // the writer has nothing left to do

    std::optional<std::string> failure;
    std::optional<fs::path> file;
    JournalProgress progress;
};

namespace {

// The writer thread's side: the open file and its statements. Used by the
// writer thread alone; touches the shared state only under its mutex.
class Writer {
public:
    explicit Writer(Journal::Shared& s) : s_(s) {}

    bool has_file() const { return db_ != nullptr; }

    // Writes what there is, one transaction, committed after at most about
    // commit_interval. Returns true when it caught up with the record (and,
    // when ending, wrote the end and closed the file), false when it stopped
    // at the commit interval with more to write: also while ending, so that
    // a long backlog is committed piece by piece and an end() that gives up
    // waiting still leaves most of it in the file. Throws JournalFailure or
    // sqlite::Error on a failure to write.
    bool cycle(bool ending) {
        const auto started = Clock::now();
        std::optional<sqlite::Transaction> txn;
        std::size_t written = 0;
        bool caught_up = false;
        std::size_t first_seq = 0;
        std::vector<PendingEvent> events;
        while (true) {
            {
                std::lock_guard lock(s_.mutex);
                if (s_.abandon) return true;
                take_chunk_locked(ending, first_seq);
                if (!batch_.time.empty() || db_ != nullptr) events.swap(s_.events);
            }
            if (batch_.time.empty() && events.empty()) {
                caught_up = true;
                break;
            }
            if (db_ == nullptr) open_file();
            if (!txn) {
                txn.emplace(*db_);
                // The tables, the recording row and the first samples come in
                // one commit: a file never shows a record without samples.
                if (!committed_once_) write_schema();
            }
            write_samples(first_seq);
            written += batch_.time.size();
            write_events(events);
            events.clear();
            if (Clock::now() - started >= s_.options.commit_interval) break;
        }
        if (db_ == nullptr) return caught_up;  // nothing seen yet: no file
        const bool closing = ending && caught_up;
        if (closing) {
            if (!txn) txn.emplace(*db_);
            std::int64_t end_us;
            std::string_view reason;
            {
                std::lock_guard lock(s_.mutex);
                // An end asked for before the writer saw the first sample
                // (a record loaded whole) cannot come before the start.
                end_us = std::max(s_.end_us, start_us_);
                reason = end_reason_text(s_.end_reason);
            }
            sqlite::Statement end(*db_, schema::set_end);
            end.bind(1, utc_text(end_us));
            end.bind(2, reason);
            end.step();
        }
        if (txn) {
            {
                // end() gave up while this cycle was stuck: it promised the
                // file keeps only what was committed before.
                std::lock_guard lock(s_.mutex);
                if (s_.abandon) return true;
            }
            if (s_.options.before_commit) s_.options.before_commit();
            txn->commit();
            committed_once_ = true;
            {
                std::lock_guard lock(s_.mutex);
                s_.progress.samples_written += written;
                ++s_.progress.commits;
            }
            if (!closing) sync_now_and_then();
        }
        if (closing) close(true);
        return caught_up;
    }

    // After a failure, or when end() gave up: closes the file, and removes it
    // if it never got a single commit (an empty file would only puzzle the
    // user).
    void discard_after_failure() {
        const bool keep = committed_once_;
        close(false);
        if (!keep && path_) {
            std::error_code ec;
            fs::remove(*path_, ec);
            fs::remove(fs::path(*path_) += "-wal", ec);
            fs::remove(fs::path(*path_) += "-shm", ec);
            std::lock_guard lock(s_.mutex);
            s_.file.reset();
        }
    }

private:
    // Fills batch_ with the next samples of the record; the caller holds the
    // shared mutex.
    void take_chunk_locked(bool ending, std::size_t& first_seq) {
        first_seq = s_.copied + 1;
        std::size_t limit = s_.options.copy_chunk;
        if (ending) limit = std::min(limit, s_.final_count - std::min(s_.final_count, s_.copied));
        if (s_.store != nullptr) {
            const processing::HistoryMark mark =
                s_.store->copy_history_since(s_.record, s_.copied, limit, batch_);
            // The record was cleared or replaced: what is left of it can
            // only come through end_with_clear now.
            if (mark.record != s_.record) s_.store = nullptr;
        } else {
            batch_.time.clear();
            for (auto& column : batch_.raw) column.clear();
            if (s_.cleared) {
                const auto& c = *s_.cleared;
                const std::size_t n = c.time.size();
                const std::size_t from = std::min(s_.copied, n);
                const std::size_t to = from + std::min(limit, n - from);
                const auto b = static_cast<std::ptrdiff_t>(from);
                const auto e = static_cast<std::ptrdiff_t>(to);
                batch_.time.assign(c.time.begin() + b, c.time.begin() + e);
                for (std::size_t k = 0; k < processing::kChannels; ++k) {
                    batch_.raw[k].assign(c.raw[k].begin() + b, c.raw[k].begin() + e);
                }
            }
        }
        s_.copied += batch_.time.size();
        s_.saw_samples_locked(s_.copied);
    }

    void open_file() {
        {
            std::lock_guard lock(s_.mutex);
            start_us_ = s_.first_seen_us.value_or(now_unix_us());
        }
        const fs::path path = create_unique_file(
            s_.folder, recording_file_name(local_tm(start_us_), s_.info.port));
        path_ = path;
        {
            std::lock_guard lock(s_.mutex);
            s_.file = path;
        }
        // Taken before the first commit: from the moment the file shows a
        // sample until it shows the end, another copy of the program can tell
        // it is being recorded and not left behind by a crash.
        try {
            lock_ = WriterLock(path);
        } catch (const RecordingError& e) {
            throw JournalFailure{e.what()};
        }
        db_ = std::make_unique<sqlite::Database>(path, sqlite::Database::Mode::read_write);
        const std::string mode = db_->query_text("PRAGMA journal_mode=WAL");
        if (mode != "wal") {
            // Some network file systems cannot share the WAL index; the
            // rollback journal is as safe, only slower.
            s_.log("WAL mode refused for " + utf8(path) + " (journal mode " + mode + ")");
        }
        db_->exec("PRAGMA synchronous=NORMAL");
    }

    // Inside the first transaction.
    void write_schema() {
        db_->exec(("PRAGMA application_id=" + std::to_string(application_id) +
                   "; PRAGMA user_version=" + std::to_string(format_version) + ";")
                      .c_str());
        db_->exec(schema::create_tables);
        sqlite::Statement row(*db_, schema::insert_recording);
        row.bind(1, utc_text(start_us_));
        row.bind(2, local_text(start_us_));
        row.bind(3, s_.info.port);
        row.bind(4, s_.info.conversion_factor);
        row.bind(5, s_.info.program_version);
        row.step();
        insert_sample_ = std::make_unique<sqlite::Statement>(*db_, schema::insert_sample);
        insert_event_ = std::make_unique<sqlite::Statement>(*db_, schema::insert_event);
    }

    void write_samples(std::size_t first_seq) {
        auto& st = *insert_sample_;
        for (std::size_t i = 0; i < batch_.time.size(); ++i) {
            st.bind(1, static_cast<std::int64_t>(first_seq + i));
            st.bind(2, batch_.time[i]);
            // ch1_c, ch2_c: parameters 3 and 4 of the insert.
            for (std::size_t c = 0; c < processing::kChannels; ++c) st.bind(int(3 + c), batch_.raw[c][i]);
            st.step();
            st.reset();
        }
    }

    void write_events(const std::vector<PendingEvent>& events) {
        auto& st = *insert_event_;
        for (const PendingEvent& e : events) {
            st.bind(1, utc_text(e.unix_us));
            st.bind(2, e.sample_seq);
            st.bind(3, e.kind);
            st.bind(4, e.detail);
            st.step();
            st.reset();
        }
    }

    // With synchronous=NORMAL a commit reaches the disk only at the next
    // checkpoint, which SQLite itself runs once the WAL holds 1,000 pages
    // (about 115,000 samples, two minutes at 850 samples/s). A power cut would
    // lose all of that; a checkpoint every `sync_interval` bounds the loss to
    // that long, for one fsync of the WAL and one of the file each time. A
    // reader keeping the file busy only makes the checkpoint partial.
    void sync_now_and_then() {
        const auto now = Clock::now();
        if (now - last_sync_ < s_.options.sync_interval) return;
        last_sync_ = now;
        db_->exec("PRAGMA wal_checkpoint(PASSIVE)");
    }

    // Closes the file; with `checkpoint`, first moves the WAL into the file
    // so that it stands alone (a copied .sqlite file then holds everything).
    void close(bool checkpoint) {
        insert_sample_.reset();
        insert_event_.reset();
        if (db_ && checkpoint) {
            try {
                db_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
            } catch (const sqlite::Error& e) {
                // The end is committed already; a WAL left beside the file
                // is read (and folded in) by whoever opens it next.
                s_.log(std::string("checkpoint at the end failed: ") + e.what());
            }
        }
        db_.reset();
        lock_.release();
    }

    Journal::Shared& s_;
    WriterLock lock_;
    std::unique_ptr<sqlite::Database> db_;
    std::unique_ptr<sqlite::Statement> insert_sample_, insert_event_;
    std::optional<fs::path> path_;
    std::int64_t start_us_ = 0;
    bool committed_once_ = false;
    Clock::time_point last_sync_ = Clock::now();
    processing::HistorySnapshot batch_;
};

void run_writer(std::shared_ptr<Journal::Shared> shared) {
    Journal::Shared& s = *shared;
    Writer writer(s);
    bool behind = false;
    std::unique_lock lock(s.mutex);
    while (true) {
        if (!behind) {
            const auto period =
                writer.has_file() ? s.options.commit_interval : s.options.first_sample_poll;
            s.wake.wait_for(lock, period, [&] { return s.end_requested || s.abandon; });
        }
        if (s.abandon) break;
        if (s.failure) {
            // Failed for good: idle until the end, which has nothing to write.
            if (s.end_requested) break;
            behind = false;
            continue;
        }
        const bool ending = s.end_requested;
        lock.unlock();
        std::optional<std::string> failed;
        try {
            behind = !writer.cycle(ending);
        } catch (const std::exception& e) {
            // sqlite::Error's text is the system's reason for an I/O failure.
            failed = e.what();
        } catch (const JournalFailure& f) {
            failed = f.reason;
        }
        if (failed) {
            writer.discard_after_failure();
            s.log("not recording to disk: " + *failed);
            lock.lock();
            s.failure = std::move(failed);
            behind = false;
            if (ending) break;
            continue;
        }
        lock.lock();
        if (ending && !behind) break;
    }
    if (s.abandon) {
        lock.unlock();
        writer.discard_after_failure();
        lock.lock();
    }
    s.finished = true;
    s.progress.ended = true;
    s.finished_cv.notify_all();
}

}  // namespace

Journal::Journal(processing::SampleStore& store, std::filesystem::path folder, RecordingInfo info,
                 JournalOptions options)
    : shared_(std::make_shared<Shared>(store, std::move(folder), std::move(info),
                                       std::move(options))),
      writer_(run_writer, shared_) {}

Journal::~Journal() { end(EndReason::close); }

void Journal::add_event(std::string_view kind, std::string_view detail) {
    const std::int64_t now = now_unix_us();
    std::lock_guard lock(shared_->mutex);
    if (shared_->end_requested) return;
    shared_->events.push_back({now, static_cast<std::int64_t>(shared_->record_size_locked()),
                               std::string(kind), std::string(cut_utf8(detail, max_detail_bytes))});
}

void Journal::end(EndReason reason) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->end_requested) return;
    shared_->end_requested = true;
    shared_->end_reason = reason;
    shared_->end_us = now_unix_us();
    shared_->final_count = shared_->record_size_locked();
    finish(lock);
}

void Journal::end_with_clear(processing::HistorySnapshot cleared) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->end_requested) return;
    shared_->end_requested = true;
    shared_->end_reason = EndReason::clear;
    shared_->end_us = now_unix_us();
    shared_->final_count = cleared.time.size();
    shared_->cleared = std::move(cleared);
    // The store holds the next record now.
    shared_->store = nullptr;
    finish(lock);
}

void Journal::finish(std::unique_lock<std::mutex>& lock) {
    Shared& s = *shared_;
    s.wake.notify_all();
    // A backlog is written whole, however long it is: the writer commits
    // every commit_interval while it catches up, and as long as commits come
    // the end waits for the next. Only a writer that has not committed for a
    // whole end_timeout is stuck in the disk.
    std::size_t commits_seen = s.progress.commits;
    while (!s.finished_cv.wait_for(lock, s.options.end_timeout, [&] { return s.finished; })) {
        if (s.progress.commits == commits_seen) break;
        commits_seen = s.progress.commits;
    }
    if (s.finished) {
        lock.unlock();
        writer_.join();
        return;
    }
    // The writer is stuck in a disk call. Waiting on would hang the window
    // for as long as the disk does; instead the writer is cut loose from the
    // store (it copies only under this mutex, so it is not copying now) and
    // from this object, and ends by itself after that call returns.
    s.abandon = true;
    s.store = nullptr;
    s.wake.notify_all();
    const std::string file = s.file ? utf8(*s.file) : std::string("(no file yet)");
    // The file lacks the record's end and its last samples: that is a
    // failure to record to disk, to be told like any other.
    if (!s.failure) {
        s.failure = "the disk did not answer for " + std::to_string(s.options.end_timeout.count()) +
                    " ms; the recording file keeps only the samples committed before";
    }
    lock.unlock();
    s.log("gave up waiting for the recording to end after " +
          std::to_string(s.options.end_timeout.count()) + " ms without a commit; " + file +
          " keeps what was committed");
    writer_.detach();
}

std::optional<std::string> Journal::failure() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->failure;
}

std::optional<std::filesystem::path> Journal::current_file() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->file;
}

JournalProgress Journal::progress() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->progress;
}

}  // namespace halvorn::recording
