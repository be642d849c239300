#pragma once
// The parts of a save that the workbook and the CSV writer share: the private
// folder a save works in, putting the finished file in place, failure texts,
// cancellation and progress. Internal to export/.

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>

#include "export/export_common.h"
#include "export/stale_saves.h"
#include "text/utf8.h"

namespace halvorn::exporting::detail {

// `path` as UTF-8, and in double quotes for messages.
using text::utf8;
std::string quoted(const std::filesystem::path& path);

// The system's description of an errno value, e.g. "No space left on device".
std::string system_reason(int error);

// Throws std::runtime_error("Cannot write \"<target>\": <reason>").
[[noreturn]] void fail(const std::filesystem::path& target, const std::string& reason);

// Refuses columns of different lengths, naming the lengths.
void check_same_length(const std::filesystem::path& target, const ExportColumns& columns);

inline void throw_if_cancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw ExportCancelled();
}

// A new private folder next to the target, "<target>.<16 hex digits>.saving",
// in which a save writes its file and any temporary files. It is on the same
// file system as the target, so the finished file is renamed into place, and
// the temporary files count against the space the user is saving to rather
// than a system temporary folder that may live in memory.
//
// Removed with everything in it on destruction unless commit() succeeded.
// Creating it reports an unwritable place before any work is done, in the
// system's own words; a target that is a folder is refused at once. It first
// removes the stale folders of killed saves in the target's folder (see
// remove_stale_saves), and holds a lock on its own until it is gone.
class ScratchDir {
public:
    explicit ScratchDir(const std::filesystem::path& target);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& path() const { return path_; }
    // Where the file is written, inside the folder.
    const std::filesystem::path& file() const { return file_; }

    // Flushes file() to the disk, renames it over the target (which is
    // replaced), flushes the target's folder and removes this one. Throws
    // std::runtime_error if the file cannot be flushed or renamed; the target
    // is then as it was.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    std::filesystem::path file_;
    SaveFolderLock lock_;  // tells a clean-up that this folder is in use
    bool committed_ = false;
};

// Turns the progress of each stage into a fraction of the whole save and
// passes it to the caller's callbacks. Stages are weighted by the share of
// the time they take; a stage's own progress runs from 0 to 1.
class ProgressReporter {
public:
    struct Weights {
        double writing_rows, packing, checking;  // sum to 1
    };
    ProgressReporter(Weights weights, std::size_t rows_total, const SaveProgress& progress)
        : weights_(weights), rows_total_(rows_total), progress_(progress) {}

    bool wanted() const { return static_cast<bool>(progress_); }

    // After `done` sample rows; `done` 0 announces the stage.
    void rows(std::size_t done);
    // Within packing or checking, `part` of that stage done (0 … 1).
    void stage(ExportStage stage, double part);

private:
    void report(ExportStage stage, double fraction);

    Weights weights_;
    std::size_t rows_total_;
    const SaveProgress& progress_;
    std::size_t rows_done_ = 0;
    double last_ = 0;
};

}  // namespace halvorn::exporting::detail
