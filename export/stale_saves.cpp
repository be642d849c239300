#include "export/stale_saves.h"

#include <cctype>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace halvorn::exporting {

namespace fs = std::filesystem;

namespace detail {

bool is_save_folder_name(const std::string& name) {
    constexpr std::string_view suffix = ".saving";
    constexpr std::size_t hex_digits = 16;
    if (name.size() < suffix.size() + hex_digits + 2 || !name.ends_with(suffix)) return false;
    const std::size_t dot = name.size() - suffix.size() - hex_digits - 1;
    if (name[dot] != '.') return false;
    for (std::size_t i = dot + 1; i < dot + 1 + hex_digits; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

#if defined(_WIN32)

// A handle on the folder that does not share deleting: while it is open the
// folder can be neither renamed nor removed, which is how a clean-up tells a
// live save from a stale one.
void SaveFolderLock::take(const fs::path& path) {
    release();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) handle_ = h;
}

bool SaveFolderLock::held() const { return handle_ != nullptr; }

bool SaveFolderLock::still_there() const { return true; }  // a rename needs the handle gone

void SaveFolderLock::release() {
    if (handle_ == nullptr) return;
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

#else

void SaveFolderLock::take(const fs::path& path) {
    release();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

bool SaveFolderLock::held() const { return fd_ >= 0; }

bool SaveFolderLock::still_there() const {
    struct stat st {};
    return fd_ < 0 || (::fstat(fd_, &st) == 0 && st.st_nlink > 0);
}

void SaveFolderLock::release() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

#endif

SaveFolderLock::~SaveFolderLock() { release(); }

namespace {

// Removes `dir` if no save holds it; true if it went.
bool remove_if_stale(const fs::path& dir) {
    std::error_code ec;
#if defined(_WIN32)
    // A live save's handle forbids the rename; once renamed, nobody can
    // start using the folder under its old name.
    fs::path claimed = dir;
    claimed += ".stale";
    fs::rename(dir, claimed, ec);
    if (ec) return false;
    fs::remove_all(claimed, ec);
    return !ec;
#else
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // Held while removing, so that the folder's owner cannot be alive: a
    // save takes its lock right after creating the folder, and a folder is
    // only taken for stale when that lock is free.
    const bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (stale) fs::remove_all(dir, ec);
    ::close(fd);
    return stale && !ec;
#endif
}

}  // namespace
}  // namespace detail

std::size_t remove_stale_saves(const fs::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (const fs::directory_entry& entry : it) {
        std::error_code entry_ec;
        if (!entry.is_directory(entry_ec) || entry.is_symlink(entry_ec)) continue;
        const std::u8string name = entry.path().filename().u8string();
        if (!detail::is_save_folder_name(std::string(name.begin(), name.end()))) continue;
        if (detail::remove_if_stale(entry.path())) ++removed;
    }
    return removed;
}

}  // namespace halvorn::exporting
