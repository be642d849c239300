#pragma once
// The lock a recording's writer holds on its file for as long as it writes
// the record. It is an advisory lock of the operating system on the file
// itself (flock on Linux, a byte-range lock far past any data on Windows),
// apart from SQLite's own locks, so it neither blocks a reader nor changes
// the file. The system drops it when its holder closes it or dies, so a
// file that is unlocked and has no end was left by a program that stopped,
// while a locked one is being recorded by a running copy of the program.

#include <filesystem>

namespace halvorn::recording {

class WriterLock {
public:
    WriterLock() = default;
    // Takes the lock on the existing file `path` without waiting. Throws
    // RecordingError when the file cannot be opened or another holder has
    // the lock.
    explicit WriterLock(const std::filesystem::path& path);
    ~WriterLock();
    WriterLock(WriterLock&& other) noexcept;
    WriterLock& operator=(WriterLock&& other) noexcept;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    bool held() const;
    // Releases the lock (and its descriptor) early.
    void release();

private:
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Whether a writer holds the lock on `path` right now (in this process or
// another). A file that cannot be opened counts as not locked. The answer
// may change at once after it is given; it is for skipping or refusing, not
// for guarding a write.
bool is_being_written(const std::filesystem::path& path);

// The hold a window keeps on the recording it shows (opened, or just ended
// and still shown), so that another process (the recordings folder's
// retention, in a window or in `record`) can tell the file is in use and
// leaves it alone. It is a shared advisory byte-range lock of the operating
// system on one byte next to the writer's lock, far past any data (an
// open-file-description lock on Linux, LockFileEx on Windows): any number of
// windows may hold the same file, it neither blocks a reader nor the
// writer's lock nor SQLite's own locks, and it goes when its holder closes it
// or dies. Nothing is written to the file and no file is created beside it.
class ReaderHold {
public:
    ReaderHold() = default;
    // Takes the hold on the existing file `path`. Throws RecordingError when
    // the file cannot be opened or locked.
    explicit ReaderHold(const std::filesystem::path& path);
    ~ReaderHold();
    ReaderHold(ReaderHold&& other) noexcept;
    ReaderHold& operator=(ReaderHold&& other) noexcept;
    ReaderHold(const ReaderHold&) = delete;
    ReaderHold& operator=(const ReaderHold&) = delete;

    bool held() const;
    const std::filesystem::path& path() const { return path_; }
    void release();

private:
    std::filesystem::path path_;
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Whether any process (this one included) holds a ReaderHold on `path` right
// now. A file that cannot be opened counts as not held. Like
// is_being_written, the answer is for skipping, not for guarding.
bool is_held_open(const std::filesystem::path& path);

}  // namespace halvorn::recording
