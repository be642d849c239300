#pragma once
// The simulated board's end of a pseudo-terminal: the master side, on which
// the board reads commands and writes lines, and the watch that tells when
// another program opens or closes the device (the logger's serial port).

#include <string>

namespace halvorn::board_sim {

class PtyPort {
public:
    // Creates the pseudo-terminal in raw mode (no echo, no CR/LF translation).
    // Throws std::system_error on failure.
    PtyPort();
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    // The device path another program opens, e.g. "/dev/pts/3".
    const std::string& device_path() const { return device_path_; }

    // Non-blocking master descriptor: read() gives the bytes the other side
    // wrote, write() sends bytes to it. -1 once unplugged.
    int master_fd() const { return master_fd_; }
    // Readable when the device was opened or closed by another program;
    // call update_users() then.
    int watch_fd() const { return watch_fd_; }

    // Reads the pending open/close notifications; returns the number of
    // descriptors other programs now hold on the device.
    int update_users();
    int users() const { return users_; }

    // Bytes sent to the other side that it has not read yet (those that have
    // reached its input queue).
    int unread_bytes() const;
    // Discards what the other side has not read yet.
    void discard_unread();

    // Makes `link_path` a symbolic link to the device, replacing an existing
    // symbolic link (never another kind of file). Throws on failure.
    void create_link(const std::string& link_path);
    // Removes the link if it still points to this device.
    void remove_link();

    // Closes everything, as a board pulled from the USB port: the other side's
    // reads end and its writes fail. Removes the link.
    void unplug();

private:
    std::string device_path_;
    std::string link_path_;
    int master_fd_ = -1;
    // The board keeps its own descriptor on the device so that the master
    // never sees a hang-up while the logger has the port closed, and so the
    // unread input of the other side can be measured.
    int keeper_fd_ = -1;
    int watch_fd_ = -1;
    int users_ = 0;
};

}  // namespace halvorn::board_sim
