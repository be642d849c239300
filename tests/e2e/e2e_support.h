#pragma once
// What the end-to-end tests share: the simulated board as a child process
// whose event lines are collected, the logger's real window with recorded
// message boxes and status texts, and a capture of the program's standard
// output (where the reader reports a read failure).

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QProcess>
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
#include "tests/support/gui_test_support.h"
#include "app/vendra_data_acquisition.h"

// Failure messages show texts as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace halvorn::e2e {

using halvorn::gui_testing::application;
using halvorn::gui_testing::RecordingBoxes;
using halvorn::gui_testing::ShownBox;

// Runs the event loop until `done` holds or `timeout_ms` has passed.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    return QTest::qWaitFor(done, timeout_ms);
}

// ---------------------------------------------------------------- board

// One event line of board_sim: its time stamp (s since the board started)
// and the rest of the line.
struct BoardEvent {
    double time_s = 0.0;
    QString text;
};

// board_sim started with the given options. Its standard output is parsed
// while the event loop runs (any wait_until or QTest::qWait).
class BoardSim {
public:
    explicit BoardSim(const QStringList& arguments) {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_,
                         [this] { read_output(); });
        process_.start(QStringLiteral(HALVORN_BINARY_DIR "/tools/board_sim/board_sim"), arguments);
        if (!process_.waitForStarted(10'000)) {
            ADD_FAILURE() << "board_sim did not start: " << process_.errorString().toStdString();
            return;
        }
        QElapsedTimer waited;
        waited.start();
        while (device_.isEmpty() && waited.elapsed() < 10'000 &&
               process_.state() == QProcess::Running) {
            process_.waitForReadyRead(200);
            read_output();
        }
        if (device_.isEmpty()) {
            ADD_FAILURE() << "board_sim named no device; its error output: "
                          << process_.readAllStandardError().toStdString();
        }
    }

    ~BoardSim() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5'000);
        }
    }

    BoardSim(const BoardSim&) = delete;
    BoardSim& operator=(const BoardSim&) = delete;

    // The pseudo-terminal the logger opens, e.g. "/dev/pts/4".
    const QString& device() const { return device_; }
    // Command lines the board received, as board_sim escapes them (a CR shows as \r).
    const std::vector<BoardEvent>& rx() const { return rx_; }
    // Status lines the board sent.
    const std::vector<BoardEvent>& tx() const { return tx_; }
    const std::vector<double>& opens() const { return opens_; }
    const std::vector<double>& closes() const { return closes_; }
    // Data lines fully written, once the board has ended.
    std::optional<long long> sent_lines() const { return sent_; }
    std::optional<long long> garbage_lines() const { return garbage_; }
    bool unplugged() const { return unplugged_; }

    std::vector<QString> rx_texts() const {
        std::vector<QString> texts;
        for (const auto& event : rx_) texts.push_back(event.text);
        return texts;
    }

private:
    void read_output() {
        buffer_ += process_.readAllStandardOutput();
        qsizetype end;
        while ((end = buffer_.indexOf('\n')) >= 0) {
            parse(QString::fromUtf8(buffer_.left(end)));
            buffer_.remove(0, end + 1);
        }
    }

    void parse(const QString& line) {
        static const QString kDevice = QStringLiteral("board_sim: device ");
        static const QString kSent = QStringLiteral("board_sim: sent ");
        static const QString kInjected = QStringLiteral("board_sim: injected ");
        if (line.startsWith(kDevice)) {
            device_ = line.mid(kDevice.size());
        } else if (line.startsWith(kSent)) {
            sent_ = line.mid(kSent.size()).section(QLatin1Char(' '), 0, 0).toLongLong();
        } else if (line.startsWith(kInjected)) {
            garbage_ = line.mid(kInjected.size()).section(QLatin1Char(' '), 0, 0).toLongLong();
        } else if (line == QStringLiteral("board_sim: unplugged")) {
            unplugged_ = true;
        } else {
            // "<KIND> <T>[ <rest>]"
            const QString kind = line.section(QLatin1Char(' '), 0, 0);
            BoardEvent event;
            event.time_s = line.section(QLatin1Char(' '), 1, 1).toDouble();
            event.text = line.section(QLatin1Char(' '), 2);
            if (kind == QStringLiteral("OPEN")) opens_.push_back(event.time_s);
            if (kind == QStringLiteral("CLOSE")) closes_.push_back(event.time_s);
            if (kind == QStringLiteral("RX")) rx_.push_back(event);
            if (kind == QStringLiteral("TX")) tx_.push_back(event);
        }
    }

    QProcess process_;
    QByteArray buffer_;
    QString device_;
    std::vector<BoardEvent> rx_;
    std::vector<BoardEvent> tx_;
    std::vector<double> opens_;
    std::vector<double> closes_;
    std::optional<long long> sent_;
    std::optional<long long> garbage_;
    bool unplugged_ = false;
};

// ---------------------------------------------------------------- window

// The main window with its application object, shown on the offscreen
// platform, as the program's entry builds them. Every status text the program
// sets is also recorded in `statuses`, so a text that was shown only briefly
// can still be checked.
class LoggerWindow {
public:
    LoggerWindow() {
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
        root->show();
        if (!QTest::qWaitForWindowExposed(root)) ADD_FAILURE() << "the main window was not exposed";
    }

    ~LoggerWindow() { delete root.data(); }

    LoggerWindow(const LoggerWindow&) = delete;
    LoggerWindow& operator=(const LoggerWindow&) = delete;

    // Types `port` into the port field, replacing what start-up put there.
    void type_port(const QString& port) {
        QLineEdit* edit = app->port_combo->lineEdit();
        edit->clear();
        QTest::keyClicks(edit, port);
    }

    // Chooses `frequency` in the frequency list, as the user would.
    void choose_frequency(const QString& frequency) {
        const int index = app->freq_combo->findText(frequency);
        ASSERT_GE(index, 0) << frequency.toStdString() << " is not in the list";
        app->freq_combo->setCurrentIndex(index);
    }

    static void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    // Index in `statuses` of the last entry equal to `text`, or -1.
    long last_status_index(const QString& text) const {
        for (long i = long(statuses->size()) - 1; i >= 0; --i) {
            if ((*statuses)[std::size_t(i)] == text) return i;
        }
        return -1;
    }

    QPointer<QMainWindow> root;
    QPointer<app::VendraDataAcquisition> app;
    std::shared_ptr<std::vector<ShownBox>> boxes = std::make_shared<std::vector<ShownBox>>();
    std::shared_ptr<std::vector<QString>> statuses = std::make_shared<std::vector<QString>>();
};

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
