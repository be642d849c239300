#pragma once
// What the whole-program benchmarks share: board_sim as a child process whose
// event lines are collected, waits that keep the event loop running without
// spinning, message boxes that are counted instead of shown, and medians.

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include <QMainWindow>

#include <memory>

#include "app/message_boxes.h"
#include "app/vendra_data_acquisition.h"

namespace halvorn::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Runs the event loop until `done()` holds or `timeout` has passed; checks
// every `poll`. Returns whether `done()` held.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    if (done()) return true;
    const auto deadline = Clock::now() + timeout;
    QEventLoop loop;
    QTimer check;
    check.setInterval(int(poll.count()));
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || Clock::now() >= deadline) loop.quit();
    });
    check.start();
    loop.exec();
    return done();
}

// Runs the event loop for `duration`.
inline void run_for(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(int(duration.count()), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// board_sim as a child process. Its standard output is read as the event
// loop runs: the device line, RX lines and the final "sent N lines".
class BoardSim {
public:
    BoardSim(const QString& program, const QStringList& arguments) {
        process_.setProgram(program);
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_,
                         [this] { read_output(); });
        process_.start();
    }
    ~BoardSim() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(15000)) process_.kill();
        }
    }
    BoardSim(const BoardSim&) = delete;
    BoardSim& operator=(const BoardSim&) = delete;

    // The pseudo-terminal's path once board_sim has announced it.
    std::optional<QString> wait_for_device(std::chrono::milliseconds timeout) {
        run_until([this] { return !device_.isEmpty() || !running(); }, timeout);
        if (device_.isEmpty()) return std::nullopt;
        return device_;
    }

    bool running() const { return process_.state() != QProcess::NotRunning; }
    const QString& device() const { return device_; }
    // Command lines the board received, as board_sim printed them.
    const QStringList& received() const { return received_; }
    bool received_command(const QString& command) const {
        return std::any_of(received_.begin(), received_.end(),
                           [&](const QString& line) { return line == command; });
    }
    // How often a program has opened the device.
    int opens() const { return opens_; }
    // Data lines fully written, once board_sim has ended.
    std::optional<std::uint64_t> sent() const { return sent_; }

    // Asks board_sim to end (it then reports what it sent) and waits.
    void stop() {
        if (running()) {
            process_.terminate();
            process_.waitForFinished(15000);
        }
        read_output();
    }

private:
    void read_output() {
        buffer_ += process_.readAllStandardOutput();
        qsizetype lf;
        while ((lf = buffer_.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(buffer_.first(lf));
            buffer_.remove(0, lf + 1);
            handle(line);
        }
    }

    void handle(const QString& line) {
        static const QString device_prefix = QStringLiteral("board_sim: device ");
        static const QString sent_prefix = QStringLiteral("board_sim: sent ");
        if (line.startsWith(device_prefix)) {
            device_ = line.mid(device_prefix.size()).trimmed();
        } else if (line.startsWith(sent_prefix)) {
            const QStringList words = line.mid(sent_prefix.size()).split(QLatin1Char(' '));
            bool ok = false;
            const auto count = words.value(0).toULongLong(&ok);
            if (ok) sent_ = count;
        } else if (line.startsWith(QLatin1String("OPEN "))) {
            ++opens_;
        } else if (line.startsWith(QLatin1String("RX "))) {
            // "RX <seconds> <line>"
            const qsizetype second_blank = line.indexOf(QLatin1Char(' '), 3);
            if (second_blank > 0) received_.push_back(line.mid(second_blank + 1));
        }
    }

    QProcess process_;
    QByteArray buffer_;
    QString device_;
    QStringList received_;
    int opens_ = 0;
    std::optional<std::uint64_t> sent_;
};

// Counts the boxes the program would have shown and keeps the last one.
class CountingBoxes final : public app::MessageBoxes {
public:
    explicit CountingBoxes(int* count, QString* last) : count_(count), last_(last) {}
    void warning(const QString& title, const QString& text) override { note(title, text); }
    void error(const QString& title, const QString& text) override { note(title, text); }
    void information(const QString& title, const QString& text) override { note(title, text); }
    // Counted like the others and answered "no", the choice that changes nothing.
    bool question(const QString& title, const QString& text) override {
        note(title, text);
        return false;
    }

private:
    void note(const QString& title, const QString& text) {
        ++*count_;
        *last_ = title + QStringLiteral(": ") + text;
    }
    int* count_;
    QString* last_;
};

inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// Nearest-rank percentile (p in 0..100) of `sorted`, which must be sorted.
inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0.0;
    const double rank = p / 100.0 * double(sorted.size());
    std::size_t index = rank <= 1.0 ? 0 : std::size_t(std::ceil(rank)) - 1;
    index = std::min(index, sorted.size() - 1);
    return sorted[index];
}

// Value of "--name V" in argv, or `fallback`.
// Picks the offscreen platform unless the environment names another; call
// before the QApplication is made. Closing the logger's window must not end
// the benchmark, so quitting on the last window is switched off afterwards.
inline void use_offscreen_unless_set() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
}
inline void keep_running_without_windows() { QApplication::setQuitOnLastWindowClosed(false); }

inline QString option(const QStringList& arguments, const QString& name, const QString& fallback) {
    const qsizetype at = arguments.indexOf(name);
    if (at >= 0 && at + 1 < arguments.size()) return arguments.at(at + 1);
    return fallback;
}

// The logger's main window and application object, shown, as the program's
// entry builds them; message boxes are counted instead of shown.
struct LoggerWindow {
    LoggerWindow() : root(new QMainWindow), app(new app::VendraDataAcquisition(root)) {
        app->set_message_boxes(std::make_unique<CountingBoxes>(&boxes, &last_box));
        root->show();
    }
    LoggerWindow(const LoggerWindow&) = delete;
    LoggerWindow& operator=(const LoggerWindow&) = delete;

    QMainWindow* root;
    app::VendraDataAcquisition* app;  // child of root
    int boxes = 0;
    QString last_box;
};

}  // namespace halvorn::bench
