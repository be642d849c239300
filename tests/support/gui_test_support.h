#pragma once
// What every test and benchmark of the real window needs: the process's one
// QApplication, message boxes that are recorded instead of shown (so nothing
// ever blocks on a modal dialog), and the logger's window with its
// application object, as the program's entry builds them. No test framework
// here: the benchmarks use it too.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTest>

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
#include "app/vendra_data_acquisition.h"
#include "tests/support/pseudo_terminal.h"

namespace halvorn::gui_testing {

// The process's one QApplication, on the offscreen platform unless the
// environment names another; created on first use, lives until the process
// ends. A program that made its own (a benchmark) keeps it.
inline QApplication& application() {
    static QApplication* instance = [] {
        if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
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

struct ShownBox {
    enum class Kind { warning, error, information, question };
    Kind kind;
    QString title;
    QString text;
    QString path = {};  // the file a box about a written file names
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
    void file_written(const QString& title, const QString& text, const QString& path) override {
        log_->push_back({ShownBox::Kind::information, title, text, path});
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

// The main window with its application object; deleting the window deletes
// the object, its child. Every box is recorded in `boxes`, and every status
// text the program sets in `statuses`, so a text that was shown only briefly
// can still be checked.
class LoggerWindow {
public:
    enum class Show { no, yes };
    // Show::yes shows the window and waits (at most 5 s) until it is exposed.
    explicit LoggerWindow(Show show = Show::no) {
        application();
        root = new QMainWindow;
        app = new app::VendraDataAcquisition(root);
        app->set_message_boxes(std::make_unique<RecordingBoxes>(boxes));
        // The same binding as the window's own, with a recorder beside it.
        app->status_var.bind([label = app->status_bar, log = statuses](const QString& text) {
            label->setText(text);
            log->push_back(text);
        });
        statuses->clear();
        if (show == Show::yes) {
            root->show();
            exposed_ = QTest::qWaitForWindowExposed(root);
        }
    }
    ~LoggerWindow() { delete root.data(); }
    LoggerWindow(const LoggerWindow&) = delete;
    LoggerWindow& operator=(const LoggerWindow&) = delete;

    // Whether a window asked to show came up.
    bool exposed() const { return exposed_; }

    // Types `port` into the port field, replacing what start-up put there.
    void type_port(const QString& port) {
        QLineEdit* edit = app->port_combo->lineEdit();
        edit->clear();
        QTest::keyClicks(edit, port);
    }

    // Chooses `frequency` in the frequency list, as the user would; false
    // when the list does not have it.
    bool choose_frequency(const QString& frequency) {
        const int index = app->freq_combo->findText(frequency);
        if (index < 0) return false;
        app->freq_combo->setCurrentIndex(index);
        return true;
    }

    static void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    // The port opens in the background: waits (at most 10 s) until a
    // connect under way has ended, connected or failed, as a user waits for
    // the button to come back. True once none is under way.
    bool settle_connect() const {
        const bool settled = QTest::qWaitFor([this] { return !app->session->is_connecting(); }, 10'000);
        show_waiting_texts();
        return settled;
    }
    // The window shows the readings, the status line, the rate and the
    // noise figures the session reports with its next refresh (within two
    // ticks); shows those it holds now, as that tick would.
    void show_waiting_texts() const { app->show_pending_texts(); }
    // Presses Connect or Disconnect and lets a connect settle.
    void click_connect() const {
        click(app->connect_btn);
        settle_connect();
    }

    // Index in `statuses` of the last entry equal to `text`, or -1.
    long last_status_index(const QString& text) const {
        for (long i = long(statuses->size()) - 1; i >= 0; --i) {
            if ((*statuses)[std::size_t(i)] == text) return i;
        }
        return -1;
    }

    // The last box as "title: text", or empty.
    QString last_box() const {
        return boxes->empty() ? QString() : boxes->back().title + QStringLiteral(": ") + boxes->back().text;
    }

    QPointer<QMainWindow> root;
    QPointer<app::VendraDataAcquisition> app;
    std::shared_ptr<std::vector<ShownBox>> boxes = std::make_shared<std::vector<ShownBox>>();
    std::shared_ptr<std::vector<QString>> statuses = std::make_shared<std::vector<QString>>();

private:
    bool exposed_ = false;
};

}  // namespace halvorn::gui_testing
