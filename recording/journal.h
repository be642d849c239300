#pragma once
// The journal: writes one record to its recording file while it is taken.
//
// Threading. A Journal owns one writer thread that follows the sample store:
// the history only grows between clears, so every cycle it copies the samples
// it has not written yet under the store's lock (in pieces of
// `copy_chunk` samples, a few µs each) and writes them outside it, one
// transaction per cycle. While samples arrive it commits every
// `commit_interval` (100 ms); the file is in WAL mode with
// synchronous=NORMAL, so a killed program loses at most the samples of the
// last cycle or two, and a power cut loses at most the last `sync_interval`
// (10 s) of commits but never leaves a damaged file. The reader and the GUI thread never wait for the
// disk: a slow or stalled disk makes the journal fall behind (the store
// itself is the backlog), never the acquisition.
//
// The file is created when the record's first sample appears, named after
// the local time the journal first saw it (recording_file_name(), made unique
// in the folder); a record without samples leaves no file. The folder is
// created if missing.
//
// Failures. If the folder cannot be created, the file cannot be created or
// written, or the disk fills, the journal stops writing for good (what it
// committed stays readable) and failure() gives the reason; the store and the
// acquisition are not affected. A new Journal tries again.
//
// Lock order: the journal's own mutex, then the store's. So none of its
// methods may be called from code that holds the store's lock (a refresh's
// make_display callback, for instance).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "processing/sample_store.h"
#include "recording/recording_format.h"

namespace halvorn::recording {

struct JournalOptions {
    // Longest time between two commits while samples arrive.
    std::chrono::milliseconds commit_interval{100};
    // Longest time between two syncs of the commits to the disk (WAL
    // checkpoints) while samples arrive: what a power cut may lose.
    std::chrono::milliseconds sync_interval{10'000};
    // How often the journal looks for the record's first sample; the start
    // time in the file is late by at most about this much.
    std::chrono::milliseconds first_sample_poll{20};
    // Most samples copied in one step under the store's lock.
    std::size_t copy_chunk = 8192;
    // How long end() waits for the writer's next commit before it takes the
    // writer for stuck in the disk and gives up on it (see end()).
    std::chrono::milliseconds end_timeout{10'000};
    // Called on the writer's thread just before each commit; empty in the
    // program. A test paces the writer with it, so that a backlog takes a
    // known number of commits whatever the machine's speed.
    std::function<void()> before_commit;
    // Where the journal reports what goes wrong (a failure, an end that gave
    // up), one line each, from whatever thread it happens on, never while
    // holding the journal's lock. Empty: std::clog.
    std::function<void(const std::string&)> log;
};

// Event kinds the program records (free text is accepted, these are the
// ones it uses; docs/recording-format.md says what their details hold).
namespace event_kind {
inline constexpr std::string_view frequency_set = "frequency set";
inline constexpr std::string_view frequency_notice = "frequency notice";
inline constexpr std::string_view read_error = "read error";
inline constexpr std::string_view autotune_on = "auto-tune on";
inline constexpr std::string_view autotune_off = "auto-tune off";
inline constexpr std::string_view clear = "clear";
inline constexpr std::string_view save = "save";
inline constexpr std::string_view resumed = "resumed";
// A stretch without lines from the board, noted when it ends; the detail
// says when it began and ended and how long it lasted.
inline constexpr std::string_view board_silent = "board silent";
// A stretch the board's port was gone (read failure until the record went on
// or ended); noted when it ends, detail as for board_silent.
inline constexpr std::string_view board_lost = "board lost";
// The user's notes on the record (see session/notes.h): a note added, its
// text edited, a note deleted; the detail is JSON with the note's id.
inline constexpr std::string_view note = "note";
inline constexpr std::string_view note_edited = "note edited";
inline constexpr std::string_view note_deleted = "note deleted";
// A record started by a program that found its previous run ended without a
// clean end (a power cut, a crash) and went on recording at once; the
// detail names the previous recording and the gap between the two. The
// previous recording gets `continued_after_unclean_end`, naming the new one.
inline constexpr std::string_view resumed_after_unclean_end = "resumed after unclean end";
inline constexpr std::string_view continued_after_unclean_end = "continued after unclean end";
// The channels' names and calibration (see session/channel_setup.h): in
// force when the record began, and at each change; JSON detail.
inline constexpr std::string_view channel_setup = "channel setup";
}  // namespace event_kind

// What the journal has done so far (for tests, benchmarks and diagnostics).
struct JournalProgress {
    std::size_t samples_written = 0;  // committed to the file
    std::size_t commits = 0;
    bool ended = false;  // the writer finished (end row written, or gave up, or failed)
};

class Journal {
public:
    // Starts following `store` from its current record (the record the store
    // holds now, from its first sample on, including samples it already
    // holds). `store` must outlive the Journal or its end(), whichever comes
    // first. `info` goes into the file's recording row.
    Journal(processing::SampleStore& store, std::filesystem::path folder, RecordingInfo info,
            JournalOptions options = {});
    // Ends with EndReason::close if end() was not called.
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Records an event (thread safe): the UTC time now, the record's number
    // of samples at this moment and the kind and detail texts (a detail is
    // cut to 4,096 bytes). Written with the next commit; events of a record
    // that never gets a sample are not written anywhere. Ignored after end().
    void add_event(std::string_view kind, std::string_view detail = {});

    // Ends the record: writes every sample the record holds at this moment
    // and every event, then the end time (now) and `reason`, checkpoints the
    // WAL into the file and joins the writer. Returns when done, which takes
    // a few milliseconds normally and longer only when the journal had fallen
    // far behind (it writes over 500,000 samples/s, committing as it goes):
    // a backlog is written whole, however long that takes, as long as the
    // writer keeps committing. Only a writer that made no commit for
    // options.end_timeout (10 s: a disk that stopped answering) is given up
    // on: then it logs, failure() says so, the writer is told to stop after
    // the call it is in and finishes on its own (the thread no longer refers
    // to the store or to this object). The file then keeps what was committed
    // and has no end, so find_unfinished() offers it at the next start; a
    // file without a single commit is removed. Later calls do nothing.
    void end(EndReason reason);

    // Ends the record after the store was cleared: `cleared` is what
    // SampleStore::clear() returned, the record's full history, and the
    // samples of it the journal had not yet copied are taken from there. So
    // every sample the store held just before the clear lands in the file,
    // and none that arrived after it. Reason EndReason::clear; otherwise as
    // end(). Call it right after the clear, before anything else would clear
    // or load the store; an event about the clear belongs before the clear
    // (after it, the event could no longer tell the record's length).
    void end_with_clear(processing::HistorySnapshot cleared);

    // Why the journal stopped writing, e.g. "Permission denied: /path" or
    // "No space left on device"; nullopt while all is well. Thread safe.
    std::optional<std::string> failure() const;
    // The recording file once it was created. Thread safe.
    std::optional<std::filesystem::path> current_file() const;
    JournalProgress progress() const;

    // Shared by the Journal and its writer thread (defined in journal.cpp).
    struct Shared;

private:
    void finish(std::unique_lock<std::mutex>& lock);

    std::shared_ptr<Shared> shared_;
    std::jthread writer_;
};

}  // namespace halvorn::recording
