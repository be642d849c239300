#pragma once
// What the whole-program benchmarks share: board_sim as a child process and
// the logger's window (the tests' harness), waits that keep the event loop
// running without spinning, and medians.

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

#include "app/vendra_data_acquisition.h"
#include "tests/support/board_sim_process.h"
#include "tests/support/gui_test_support.h"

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

// board_sim and the logger's window come from the tests' own harness
// (tests/support): one driver, one window, one message-box recorder.
using gui_testing::BoardSim;
using gui_testing::LoggerWindow;

// The board's device, or none when it did not come up (its reason on stderr).
inline std::optional<QString> device_of(const BoardSim& board) {
    if (!board.failure().isEmpty()) {
        std::fprintf(stderr, "%s\n", board.failure().toLocal8Bit().constData());
        return std::nullopt;
    }
    return board.device();
}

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

}  // namespace halvorn::bench
