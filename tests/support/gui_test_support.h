#pragma once
// What every test of the real window needs: the process's one QApplication
// and message boxes that are recorded instead of shown, so no test ever
// blocks on a modal dialog.

#include <QApplication>
#include <QString>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "app/message_boxes.h"

namespace halvorn::gui_testing {

// The process's one QApplication, on the offscreen platform unless the
// environment names another; created on first use, lives until the process ends.
inline QApplication& application() {
    static QApplication* instance = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "halvorn_test";
        static char* argv[] = {name, nullptr};
        // Recordings made by tests go to a data folder of this process's
        // own, never into the user's recordings folder, and never into one
        // that a test running beside it records into (a start-up would
        // offer that test's unfinished recording for recovery).
        static char data_home[] = "/tmp/halvorn-test-data-XXXXXX";
        if (mkdtemp(data_home) != nullptr) {
            qputenv("XDG_DATA_HOME", data_home);
            // Settings too (alarm rules, a webhook): a test starts from the
            // program's defaults, never from the user's own.
            qputenv("XDG_CONFIG_HOME", (std::string(data_home) + "/config").c_str());
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(data_home, ignored);
            });
        }
        auto* created = new QApplication(argc, argv);
        // Closing the logger's window must not end the test process; the
        // tests decide themselves when a loop ends.
        QApplication::setQuitOnLastWindowClosed(false);
        return created;
    }();
    return *instance;
}

// A pseudo-terminal whose device side a test can connect to, for when only
// an open port matters, not a board behind it.
class PseudoTerminal {
public:
    PseudoTerminal() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            device_ = QString::fromLocal8Bit(ptsname(master_));
        }
    }
    ~PseudoTerminal() {
        if (master_ >= 0) ::close(master_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    QString device() const { return device_; }

private:
    int master_;
    QString device_;
};

struct ShownBox {
    enum class Kind { warning, error, information, question };
    Kind kind;
    QString title;
    QString text;
};

// Records every box the program asks for; the log outlives the window.
class RecordingBoxes final : public app::MessageBoxes {
public:
    explicit RecordingBoxes(std::shared_ptr<std::vector<ShownBox>> log) : log_(std::move(log)) {}
    void warning(const QString& title, const QString& text) override {
        log_->push_back({ShownBox::Kind::warning, title, text});
    }
    void error(const QString& title, const QString& text) override {
        log_->push_back({ShownBox::Kind::error, title, text});
    }
    void information(const QString& title, const QString& text) override {
        log_->push_back({ShownBox::Kind::information, title, text});
    }
    // Answers every question with `answer` (no, unless a test says otherwise).
    bool question(const QString& title, const QString& text) override {
        log_->push_back({ShownBox::Kind::question, title, text});
        return answer;
    }
    bool answer = false;

private:
    std::shared_ptr<std::vector<ShownBox>> log_;
};

}  // namespace halvorn::gui_testing
