/*
 * Simulates a serial device with a pseudo-terminal whose master end the board uses and whose
 * device path other programs open. The constructor sets up the master, then a descriptor of its
 * own on the device, then an inotify watch, and throws if a step fails. Opens and closes gather in
 * the watch until update_users() folds them into the user count. A symbolic link can give the
 * device a stable name, and unplug(), which the destructor also runs, undoes all of it.
 */
#include "pty_port.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace halvorn::board_sim {

namespace {

// Reads errno, so it must follow the failed call with nothing between that could change it.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void make_raw(int fd, const char* what) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) fail(std::string("tcgetattr ") + what);
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(fd, TCSANOW, &settings) != 0) fail(std::string("tcsetattr ") + what);
}

// Resetting to -1 makes a second call do nothing, so a descriptor number reused elsewhere is not
// closed by mistake.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

PtyPort::PtyPort() {
    master_fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_fd_ < 0) fail("posix_openpt");
    if (grantpt(master_fd_) != 0) fail("grantpt");
    if (unlockpt(master_fd_) != 0) fail("unlockpt");
    const char* name = ptsname(master_fd_);
    if (name == nullptr) fail("ptsname");
    device_path_ = name;
    if (fcntl(master_fd_, F_SETFL, fcntl(master_fd_, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl master");
    if (fcntl(master_fd_, F_SETFD, FD_CLOEXEC) != 0) fail("fcntl master");
    make_raw(master_fd_, "master");

    keeper_fd_ = ::open(device_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (keeper_fd_ < 0) fail("open " + device_path_);
    make_raw(keeper_fd_, device_path_.c_str());

    // Opened after the keeper, the watch counts only other programs' opens.
    watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ < 0) fail("inotify_init1");
    if (inotify_add_watch(watch_fd_, device_path_.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        fail("inotify_add_watch " + device_path_);
    }
}

PtyPort::~PtyPort() { unplug(); }

int PtyPort::update_users() {
    // Aligned because the events are read in place through a cast pointer.
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t got = ::read(watch_fd_, buffer, sizeof buffer);
        // The non-blocking read returns -1 once the queue is drained, and also after unplug(),
        // when the descriptor is -1 and the count stays 0.
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_OPEN) ++users_;
            if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) users_ = users_ > 0 ? users_ - 1 : 0;
            // Events vary in length: with two nameless 16-byte events, `at` goes 0, 16, 32 and the
            // loop ends.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return users_;
}

int PtyPort::unread_bytes() const {
    int bytes = 0;
    if (keeper_fd_ < 0 || ioctl(keeper_fd_, FIONREAD, &bytes) != 0) return 0;
    return bytes;
}

void PtyPort::discard_unread() {
    if (keeper_fd_ >= 0) tcflush(keeper_fd_, TCIFLUSH);
}

void PtyPort::create_link(const std::string& link_path) {
    struct stat existing{};
    if (lstat(link_path.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
        // lstat succeeded here, so errno is set by hand for fail() to report.
        errno = EEXIST;
        fail(link_path + " exists and is not a symbolic link");
    }
    // A new link under a temporary name renamed over the old one: the path
    // never dangles while it is replaced.
    const std::string temporary = link_path + ".board_sim." + std::to_string(getpid());
    ::unlink(temporary.c_str());
    if (symlink(device_path_.c_str(), temporary.c_str()) != 0) fail("symlink " + temporary);
    if (rename(temporary.c_str(), link_path.c_str()) != 0) {
        // The cleanup unlink may overwrite errno, so the rename's error is kept across it.
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        fail("rename " + temporary + " to " + link_path);
    }
    link_path_ = link_path;
}

void PtyPort::remove_link() {
    if (link_path_.empty()) return;
    char target[PATH_MAX];
    const ssize_t length = readlink(link_path_.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, hence the explicit length. A link since pointed at another
    // device is left alone.
    if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == device_path_) {
        ::unlink(link_path_.c_str());
    }
    link_path_.clear();
}

void PtyPort::unplug() {
    remove_link();
    close_fd(watch_fd_);
    close_fd(keeper_fd_);
    close_fd(master_fd_);
    users_ = 0;
}

}  // namespace halvorn::board_sim
