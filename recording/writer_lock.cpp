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

}  // namespace halvorn::recording
