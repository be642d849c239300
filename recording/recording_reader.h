#pragma once
// Reading recordings back: a whole record for the store, and the recovery
// scan that finds a record whose program died while it was being taken.
//
// Files come from anywhere (a user may pick any file), so every function
// here treats them as hostile: a damaged file, an SQLite file that is not a
// recording, or one from a newer program gives a RecordingError with a
// message for the user, never a crash. Files are opened read-only, except
// by mark_abandoned().

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "processing/sample_store.h"
#include "recording/recording_format.h"

namespace halvorn::recording {

struct RecordedEvent {
    std::string time_utc;      // "2026-12-16T13:03:27.123Z"
    std::int64_t sample_seq;   // the record's number of samples at that moment
    std::string kind;          // see event_kind in journal.h
    std::string detail;
};

struct Recording {
    RecordingInfo info;
    std::string start_utc;    // "2026-12-16T13:03:27.123Z"
    std::string start_local;  // "2026-12-16T14:03:27.123+01:00"
    // Both set once the record ended; unset for a recording still being
    // written or left behind by a crash that was not yet marked.
    std::optional<std::string> end_utc;
    std::optional<EndReason> end_reason;
    // Every sample in order: times (s) and channel temperatures (°C),
    // exactly the doubles the journal wrote. A temperature the file holds no
    // finite number for (NULL, as SQLite stores a NaN, or an infinity) comes
    // back as a quiet NaN: a missing reading.
    processing::HistorySnapshot samples;
    // How many temperatures of channel 1 and 2 are missing.
    processing::PerChannel<std::size_t> missing{};
    std::vector<RecordedEvent> events;  // in the order they were recorded
};

// A recording that a running copy of the program is still writing (it
// holds the writer's lock, see writer_lock.h):
enum class WhileWritten {
    // refused as "in use by another copy of the program": what opens in a
    // window is a whole record, and notes are added only to an ended one;
    refuse,
    // read as its writer's last commit left it (at most a fraction of a
    // second behind it), without an end: a look at a record going on. The
    // writer is not held up; its WAL only grows while the read lasts.
    read_committed,
};

// Reads the whole recording at `path`, as one snapshot of the file. Throws
// RecordingError when it is missing or unreadable, damaged (including
// samples missing from the sequence, a time that is not a finite number or
// goes back, and text or a blob where a number belongs), not a recording,
// from a newer program, or being written (see WhileWritten::refuse).
// A temperature without a finite value is loaded as missing (see
// Recording::missing). About 0.2 s per million samples.
Recording read_recording(const std::filesystem::path& path);

// For reading a long recording in the background: `progress` is called now
// and then with the fraction of the samples read so far (0 … 1, on the
// reading thread), and a stop requested through `stop` ends the read with
// ReadCancelled within some tens of thousands of rows.
struct ReadControl {
    std::function<void(double fraction)> progress;
    std::stop_token stop;
    WhileWritten while_written = WhileWritten::refuse;
};
class ReadCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the read was cancelled"; }
};
Recording read_recording(const std::filesystem::path& path, const ReadControl& control);

// The same, for a record too long to hold: the samples, checked as above,
// are handed to `take` in order in blocks of up to `block` samples and are
// not kept (the result's samples are empty; its missing counts are kept).
using SampleBlockSink = std::function<void(const processing::HistorySnapshot& block)>;
Recording read_recording(const std::filesystem::path& path, const SampleBlockSink& take,
                         std::size_t block = 65'536, WhileWritten while_written = WhileWritten::refuse);

struct UnfinishedRecording {
    std::filesystem::path path;
    std::size_t sample_count = 0;
    std::string start_utc;
    std::string start_local;  // "2026-12-16T14:03:27.123+01:00"
};

// The newest recording in `folder` (by start time) that has samples but no
// end: its program died while recording. Files that are not readable
// recordings are passed over; a missing folder gives nullopt. Meant for the
// program's start, before it records itself: a recording that another
// running copy of the program is writing also has no end yet.
std::optional<UnfinishedRecording> find_unfinished(const std::filesystem::path& folder);

// Gives the unfinished recording at `path` its end, so that it is offered
// only once: reason "crash", end time the start time plus the time its
// samples span (its last sample's time, as near as the file can tell), and
// folds its WAL into the file. A recording that has an end already is left
// as it is. Throws RecordingError as read_recording does, and when the file
// cannot be written.
void mark_abandoned(const std::filesystem::path& path);

// Adds an event to a recording that is no longer being written (an ended
// or opened one): the user's notes on a record are kept in its file after
// the record ended too. The event gets the UTC time now and the recording's
// number of samples as its sample_seq; the WAL is folded into the file.
// Throws RecordingError as read_recording does, when another copy of the
// program is writing the file, and when it cannot be written.
void append_event(const std::filesystem::path& path, std::string_view kind, std::string_view detail);

// The newest event of `kind` in the recording at `path`, without reading its
// samples (the frequency a record was last taken at, for a resume). Also for
// a file being written, as its last commit left it. Throws RecordingError as
// read_summary does.
std::optional<RecordedEvent> last_event_of_kind(const std::filesystem::path& path, std::string_view kind);

// What a listing shows of a recording, read without loading its samples.
struct RecordingSummary {
    std::filesystem::path path;
    RecordingInfo info;
    std::string start_utc;
    std::string start_local;
    std::optional<std::string> end_utc;
    std::optional<EndReason> end_reason;
    std::size_t sample_count = 0;
    double first_time = 0.0;  // s, of the first and the last sample; 0 without samples
    double last_time = 0.0;
    std::uintmax_t bytes = 0;  // the file and its WAL, as they are on disk
};

// Reads the recording row and the extent of the samples of `path`, also of
// one being written (as its last commit left it). Throws RecordingError as
// read_recording does otherwise.
RecordingSummary read_summary(const std::filesystem::path& path);

}  // namespace halvorn::recording
