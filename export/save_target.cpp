#include "export/save_target.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace halvorn::exporting::detail {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return '"' + utf8(path) + '"'; }

std::string system_reason(int error) { return std::generic_category().message(error); }

void fail(const fs::path& target, const std::string& reason) {
    throw std::runtime_error("Cannot write " + quoted(target) + ": " + reason);
}

void check_same_length(const fs::path& target, const ExportColumns& columns) {
    const auto table = columns.table();
    const bool same = std::all_of(table.begin(), table.end(), [&](const auto& column) {
        return column.size() == columns.time.size();
    });
    if (same) return;
    std::string sizes;
    for (const auto& column : table)
        sizes += (sizes.empty() ? "" : ", ") + std::to_string(column.size());
    fail(target, "the columns differ in length (" + sizes + " samples)");
}

namespace {

// Flushes a file's data to the disk; the errno of the failure, or 0. This is
// where a file system that allocates on write-back (network file systems,
// thin volumes) reports a full disk that write() did not.
int sync_to_disk(const fs::path& file) {
#if defined(_WIN32)
    const int fd = _wopen(file.c_str(), _O_RDWR | _O_BINARY);
    if (fd < 0) return errno;
    const int error = _commit(fd) == 0 ? 0 : errno;
    _close(fd);
    return error;
#else
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
#endif
}

// Makes a rename in `folder` durable. Some file systems cannot sync a
// folder; the rename has happened all the same, so a failure here is not the
// save's failure.
void sync_folder(const fs::path& folder) {
#if !defined(_WIN32)
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
#else
    (void)folder;
#endif
}

}  // namespace

ScratchDir::ScratchDir(const fs::path& target) : target_(target) {
    std::error_code error;
    if (fs::is_directory(target_, error)) fail(target_, system_reason(EISDIR));
    remove_stale_saves(target_.parent_path().empty() ? fs::path(".") : target_.parent_path());

    std::random_device seed;
    std::mt19937_64 random(seed());
    constexpr int attempts = 16;
    for (int i = 0; i < attempts; ++i) {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, ".%016llx.saving",
                      static_cast<unsigned long long>(random()));
        fs::path candidate = target_;
        candidate += suffix;
        // create_directory reports an existing folder as "not created"
        // without an error; a name taken by a file as an error.
        if (fs::create_directory(candidate, error)) {
            lock_.take(candidate);
            // Another copy's clean-up may have taken the new folder for a
            // stale one in the moment before the lock: then try a new name.
            if (!lock_.still_there()) continue;
            path_ = std::move(candidate);
            file_ = path_ / ("saving" + target_.extension().string());
            return;
        }
        if (error && error != std::errc::file_exists) break;
    }
    fail(target_, error ? error.message() : "cannot create a private folder beside it");
}

ScratchDir::~ScratchDir() {
    if (committed_) return;
    // Let go first: a Windows folder cannot be removed while its own
    // handle is open.
    lock_.release();
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void ScratchDir::commit() {
    if (const int error = sync_to_disk(file_); error != 0) fail(target_, system_reason(error));
    std::error_code error;
    fs::rename(file_, target_, error);
    if (error) fail(target_, error.message());
    committed_ = true;
    const fs::path folder = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
    sync_folder(folder);
    lock_.release();
    fs::remove(path_, error);  // empty now; a leftover folder is harmless
}

void ProgressReporter::rows(std::size_t done) {
    rows_done_ = done;
    if (!progress_) return;
    const double part =
        rows_total_ == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(rows_total_);
    report(ExportStage::writing_rows, weights_.writing_rows * part);
}

void ProgressReporter::stage(ExportStage stage, double part) {
    if (!progress_) return;
    part = std::clamp(part, 0.0, 1.0);
    double start = weights_.writing_rows;
    double weight = weights_.packing;
    if (stage == ExportStage::checking) {
        start += weights_.packing;
        weight = weights_.checking;
    }
    report(stage, start + weight * part);
}

void ProgressReporter::report(ExportStage stage, double fraction) {
    last_ = std::max(last_, std::min(fraction, 1.0));
    progress_(ExportStatus{stage, rows_done_, rows_total_, last_});
}

}  // namespace halvorn::exporting::detail
