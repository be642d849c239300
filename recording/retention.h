#pragma once
// Retention of the recordings folder: the rule that keeps a folder of
// recordings from filling the disk over months of runs.
//
// What may go: an ended recording (it has an end time), that no running
// copy of the program is writing (writer_lock.h: is_being_written) and that
// no window shows (writer_lock.h: is_held_open). A recording without an end
// is never removed: it is being written, or it was left by a crash and is
// still to be offered for recovery. Files that are not readable recordings
// are never touched.
//
// Which of those go, oldest first (by start time):
// - keep_days: every one that ended more than that many days ago;
// - keep_bytes: then, while all .sqlite files of the folder together (those
//   that may not go and those that are no readable recording included, with
//   their WAL files) take more than that many bytes, the oldest of the rest.
// choose_removals() is the rule alone (pure, for a table of cases);
// apply_retention() scans a folder, applies it and removes the files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvorn::recording {

struct RetentionPolicy {
    std::optional<int> keep_days;               // days (> 0); unset: no age limit
    std::optional<std::uintmax_t> keep_bytes;   // bytes (> 0); unset: no size limit
    bool active() const { return keep_days.has_value() || keep_bytes.has_value(); }
    bool operator==(const RetentionPolicy&) const = default;
};

// One recording of the folder as the rule sees it.
struct RetentionCandidate {
    std::filesystem::path path;
    std::string start_utc;                     // "2026-12-16T13:03:27.123Z": sorts by time
    std::optional<std::int64_t> end_unix_us;   // unset: not ended
    std::uintmax_t bytes = 0;                  // the file and its WAL on disk
    bool in_use = false;                       // being written or shown in a window
};

// Why a recording goes.
enum class RemovalReason { too_old, over_size };

struct Removal {
    std::filesystem::path path;
    std::uintmax_t bytes = 0;
    RemovalReason reason = RemovalReason::too_old;
    bool operator==(const Removal&) const = default;
};

// The recordings `policy` removes from `candidates` at `now_unix_us`, oldest
// first. Nothing when the policy is not active.
std::vector<Removal> choose_removals(std::vector<RetentionCandidate> candidates, const RetentionPolicy& policy,
                                     std::int64_t now_unix_us);

// Microseconds since the Unix epoch for a UTC time text as the files hold
// it ("2026-12-16T13:03:27.123Z", fraction optional); nullopt for any other
// text.
std::optional<std::int64_t> unix_us_from_utc_text(const std::string& text);

struct RetentionOutcome {
    std::vector<Removal> removed;
    // One line per recording that should have gone and could not (it was
    // taken into use meanwhile, or the system refused the removal).
    std::vector<std::string> failures;
};

// Scans `folder` (its .sqlite files, not its subfolders), chooses with
// choose_removals() and removes each chosen recording with its "-wal" and
// "-shm" files. Right before each removal it takes the writer's lock of the
// file (so no copy of the program starts to write, mark or annotate it
// meanwhile) and asks again whether a window holds it; a file found in use
// then stays. A missing folder removes nothing. `log`, when given, gets one
// line per removal and per failure.
RetentionOutcome apply_retention(const std::filesystem::path& folder, const RetentionPolicy& policy,
                                 std::int64_t now_unix_us,
                                 const std::function<void(const std::string&)>& log = {});

}  // namespace halvorn::recording
