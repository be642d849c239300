#include "recording/writer_lock.h"

#include <string>
#include <system_error>
#include <utility>

#include "recording/recording_format.h"
#include "text/utf8.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace halvorn::recording {
namespace {

using text::utf8;

#if defined(_WIN32)
// Far past any byte SQLite locks or a recording could hold, so the lock
// never gets in a reader's way (a Windows byte-range lock is mandatory).
constexpr DWORD kLockOffsetHigh = 0x7FFFFFF0;
// The reader's hold: the byte after the writer's lock.
constexpr DWORD kHoldOffsetLow = 1;
#else
// The reader's hold on Linux: one byte far past SQLite's lock bytes (at
// 1 GiB) and any data. An open-file-description lock, not a classic fcntl
// one: those belong to the process and would go whenever SQLite closes one
// of its own descriptors of the same file. Independent of the writer's flock.
constexpr off_t kHoldOffset = off_t{0x7FFFFFF0} << 32 | 1;

// Sets (or with F_OFD_GETLK tests) a lock of `type` on the hold's byte.
int hold_lock(int fd, int command, short type, struct flock& lock) {
    lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kHoldOffset;
    lock.l_len = 1;
    int rc;
    do {
        rc = ::fcntl(fd, command, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc;
}
#endif

}  // namespace

#if defined(_WIN32)

WriterLock::WriterLock(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw RecordingError("Cannot lock " + utf8(path) + ": " +
                             std::system_category().message(static_cast<int>(GetLastError())));
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        CloseHandle(h);
        throw RecordingError(utf8(path) + " is in use by another copy of the program.");
    }
    handle_ = h;
}

void WriterLock::release() {
    if (handle_ == nullptr) return;
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &at);
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool WriterLock::held() const { return handle_ != nullptr; }

WriterLock::WriterLock(WriterLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

#else

WriterLock::WriterLock(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw RecordingError("Cannot lock " + utf8(path) + ": " + std::generic_category().message(errno));
    }
    // flock, not fcntl: an fcntl lock belongs to the process, so SQLite
    // closing its own descriptor of the same file would drop it, and another
    // thread of this process could not see it.
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            throw RecordingError(utf8(path) + " is in use by another copy of the program.");
        }
        throw RecordingError("Cannot lock " + utf8(path) + ": " + std::generic_category().message(error));
    }
    fd_ = fd;
}

void WriterLock::release() {
    if (fd_ < 0) return;
    ::close(fd_);  // drops the lock with the descriptor
    fd_ = -1;
}

bool WriterLock::held() const { return fd_ >= 0; }

WriterLock::WriterLock(WriterLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

#endif

WriterLock::~WriterLock() { release(); }

bool is_being_written(const std::filesystem::path& path) {
#if defined(_WIN32)
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    const bool free = LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
    if (free) UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
    return !free;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared lock is enough to tell: it conflicts only with a writer's
    // exclusive one, and two copies asking at once do not see each other.
    int rc;
    do {
        rc = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    const bool locked = rc != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
#endif
}

// ---------------------------------------------------------------- reader hold

#if defined(_WIN32)

ReaderHold::ReaderHold(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw RecordingError("Cannot hold " + utf8(path) + ": " +
                             std::system_category().message(static_cast<int>(GetLastError())));
    }
    OVERLAPPED at{};
    at.Offset = kHoldOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        throw RecordingError("Cannot hold " + utf8(path) + ": " + std::system_category().message(static_cast<int>(error)));
    }
    handle_ = h;
    path_ = path;
}

void ReaderHold::release() {
    if (handle_ == nullptr) return;
    OVERLAPPED at{};
    at.Offset = kHoldOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &at);
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    path_.clear();
}

bool ReaderHold::held() const { return handle_ != nullptr; }

ReaderHold::ReaderHold(ReaderHold&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)) {}

ReaderHold& ReaderHold::operator=(ReaderHold&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

bool is_held_open(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at{};
    at.Offset = kHoldOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    // Exclusive conflicts with any shared hold, this process's own included.
    const bool free = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
    if (free) UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
    return !free;
}

#else

ReaderHold::ReaderHold(const std::filesystem::path& path) {
    // A read lock needs a descriptor open for reading only, so a window may
    // hold a recording it may not write.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw RecordingError("Cannot hold " + utf8(path) + ": " + std::generic_category().message(errno));
    }
    struct flock lock;
    if (hold_lock(fd, F_OFD_SETLK, F_RDLCK, lock) != 0) {
        const int error = errno;
        ::close(fd);
        throw RecordingError("Cannot hold " + utf8(path) + ": " + std::generic_category().message(error));
    }
    fd_ = fd;
    path_ = path;
}

void ReaderHold::release() {
    if (fd_ < 0) return;
    ::close(fd_);  // an open-file-description lock goes with its last descriptor
    fd_ = -1;
    path_.clear();
}

bool ReaderHold::held() const { return fd_ >= 0; }

ReaderHold::ReaderHold(ReaderHold&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

ReaderHold& ReaderHold::operator=(ReaderHold&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool is_held_open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // F_OFD_GETLK asks whether a write lock could be set, without setting
    // one; it reports holds of this process's other descriptors too (a
    // classic F_GETLK would not see this process's own locks), and needs no
    // descriptor open for writing.
    struct flock lock;
    const bool asked = hold_lock(fd, F_OFD_GETLK, F_WRLCK, lock) == 0;
    ::close(fd);
    return asked && lock.l_type != F_UNLCK;
}

#endif

ReaderHold::~ReaderHold() { release(); }

}  // namespace halvorn::recording
