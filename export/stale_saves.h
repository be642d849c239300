#pragma once
// Private save folders ("<target>.<16 hex digits>.saving", see ScratchDir in
// save_target.h) left behind by a program that was killed while saving. A
// save holds a lock on its folder for as long as it works in it, and the
// system drops that lock when the program dies, so a folder nobody holds is
// known to be stale and can go (it may hold a large unfinished workbook).

#include <cstddef>
#include <filesystem>
#include <string>

namespace halvorn::exporting {

// Removes every stale save folder directly in `folder`, with what is in it;
// a folder a running save (of this or another copy of the program) holds is
// kept. Only folders named as a save names them are touched. Returns how many
// went; a folder that cannot be read or removed is passed over.
std::size_t remove_stale_saves(const std::filesystem::path& folder);

namespace detail {

// The lock a save holds on its private folder while it works there.
class SaveFolderLock {
public:
    SaveFolderLock() = default;
    // Takes the lock on the folder `path` (letting go of any earlier one);
    // held() is false if the system refused it (the save goes on; only a
    // clean-up cannot tell then).
    void take(const std::filesystem::path& path);
    ~SaveFolderLock();
    SaveFolderLock(const SaveFolderLock&) = delete;
    SaveFolderLock& operator=(const SaveFolderLock&) = delete;
    bool held() const;
    // Whether the folder still exists under its name: a clean-up that took
    // it for stale just before the lock was taken has removed it.
    bool still_there() const;
    void release();

private:
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Whether `name` is the name of a save's private folder.
bool is_save_folder_name(const std::string& name);

}  // namespace detail
}  // namespace halvorn::exporting
