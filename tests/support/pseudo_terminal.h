#pragma once
// A pseudo-terminal whose device side a test connects to: a port with no
// board behind it, or a board the test speaks for line by line and unplugs
// by closing its own side. POSIX only, as the tests that use it.

#include <QString>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace halvorn::gui_testing {

class PseudoTerminal {
public:
    PseudoTerminal() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            device_ = QString::fromLocal8Bit(ptsname(master_));
        }
    }
    ~PseudoTerminal() { unplug(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    QString device() const { return device_; }
    // Sends `text` as the board would; false when it could not all be written.
    bool send(const std::string& text) {
        return master_ >= 0 && ::write(master_, text.data(), text.size()) == ssize_t(text.size());
    }
    // Closes the board's side: the device side's reads fail, as after an unplug.
    void unplug() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_;
    QString device_;
};

}  // namespace halvorn::gui_testing
