#pragma once
// What the end-to-end tests share: the simulated board as a child process
// (tests/support/board_sim_process.h), the logger's real window with recorded
// message boxes and status texts (tests/support/gui_test_support.h), and a
// capture of the program's standard output (where the reader reports a read
// failure).

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app/message_boxes.h"
#include "tests/support/board_sim_process.h"
#include "tests/support/gui_test_support.h"
#include "tests/support/qstring_printing.h"
#include "app/vendra_data_acquisition.h"

namespace halvorn::e2e {

using halvorn::gui_testing::application;
using halvorn::gui_testing::BoardEvent;
using halvorn::gui_testing::BoardSim;
using halvorn::gui_testing::LoggerWindow;
using halvorn::gui_testing::RecordingBoxes;
using halvorn::gui_testing::ShownBox;

// Runs the event loop until `done` holds or `timeout_ms` has passed.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    return QTest::qWaitFor(done, timeout_ms);
}

// The logger's window, shown as the program shows it; a window that does not
// come up fails the test.
inline std::unique_ptr<LoggerWindow> shown_window() {
    auto window = std::make_unique<LoggerWindow>(LoggerWindow::Show::yes);
    if (!window->exposed()) ADD_FAILURE() << "the main window was not exposed";
    return window;
}

// ---------------------------------------------------------------- standard output

// Sends this process's standard output (file descriptor 1) to a temporary
// file while it lives, so what the reader thread prints can be read back.
// On destruction the descriptor is restored and everything captured is
// passed on to the real standard output, test-runner messages included.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        char name[] = "/tmp/halvorn_e2e_stdout_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) {
            ADD_FAILURE() << "cannot create a file for standard output";
            return;
        }
        path_ = name;
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }

    ~StdoutCapture() {
        if (saved_ < 0) return;
        const std::string captured = text();
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::fwrite(captured.data(), 1, captured.size(), stdout);
        std::fflush(stdout);
        ::unlink(path_.c_str());
    }

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::fflush(stdout);
        std::ifstream file(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // The captured lines that start with `prefix`.
    std::vector<std::string> lines_starting_with(const std::string& prefix) const {
        std::vector<std::string> found;
        std::istringstream lines(text());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }

private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace halvorn::e2e
