// Memory and the GUI thread while a long recording opens, as the window opens
// it (RecordingSession::start_open: read and built on a worker, then taken
// over in one step).
//
//   bench_open_memory make FOLDER N   writes a recording of N samples at
//                                     850 Hz into FOLDER and prints its path
//   bench_open_memory open FILE       opens FILE and prints the figures
//
// Figures: the resident set before the open, its peak (VmHWM; the process
// did nothing before but start), after the open, the record's own bytes in
// the store (3 doubles per sample and the min/max summaries), the ratio of
// the open's peak growth to the loaded record's memory, the wall time and
// the longest gap between two runs of a 10 ms timer on the GUI thread.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "recording/journal.h"
#include "session/recording_session.h"

namespace {

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

int make(const char* folder, std::size_t n) {
    halvorn::processing::HistorySnapshot h;
    h.time.reserve(n);
    h.raw[0].reserve(n);
    h.raw[1].reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        h.time.push_back(double(i) / 850.0);
        h.raw[0].push_back(20.0 + 1e-3 * double(i % 977));
        h.raw[1].push_back(30.0 - 1e-3 * double(i % 331));
    }
    halvorn::processing::SampleStore store;
    store.load(std::move(h));
    halvorn::recording::Journal journal(store, folder, {"/dev/ttyACM0", 13.33, "bench"});
    // The end gives up on a backlog after a bounded wait: the writer is let
    // catch up first.
    while (journal.progress().samples_written < n && !journal.failure()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    journal.end(halvorn::recording::EndReason::disconnect);
    if (journal.failure()) {
        std::fprintf(stderr, "recording failed: %s\n", journal.failure()->c_str());
        return 1;
    }
    std::printf("%s\n", journal.current_file()->c_str());
    return 0;
}

int open(int argc, char** argv, const char* file) {
    QCoreApplication app(argc, argv);
    halvorn::session::RecordingSession session;
    const long before = status_kb("VmRSS");
    std::optional<halvorn::session::OpenOutcome> outcome;
    QObject::connect(&session, &halvorn::session::RecordingSession::open_finished,
                     [&](const halvorn::session::OpenOutcome& o) {
                         outcome = o;
                         app.quit();
                     });
    QElapsedTimer since_tick;
    qint64 longest_gap = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest_gap = std::max(longest_gap, since_tick.restart());
    });
    QElapsedTimer wall;
    wall.start();
    if (!session.start_open(file)) return 1;
    since_tick.start();
    tick.start(10);
    app.exec();
    const double seconds = double(wall.elapsed()) / 1000.0;
    if (!outcome || outcome->error || outcome->cancelled) {
        std::fprintf(stderr, "open failed: %s\n", outcome && outcome->error ? qPrintable(*outcome->error) : "cancelled");
        return 1;
    }
    const long after = status_kb("VmRSS");
    const long peak = status_kb("VmHWM");
    const std::size_t samples = session.store().size();
    const double record_mb = double(samples * 24 + session.store().pyramid_bytes()) / 1e6;
    std::printf("samples                     %zu\n", samples);
    std::printf("open took                   %.2f s\n", seconds);
    std::printf("longest GUI timer gap       %lld ms\n", static_cast<long long>(longest_gap));
    std::printf("RSS before / peak / after   %.1f / %.1f / %.1f MB\n", before / 1e3, peak / 1e3, after / 1e3);
    std::printf("record in the store         %.1f MB\n", record_mb);
    std::printf("peak growth / after growth  %.3f\n", double(peak - before) / double(after - before));
    std::printf("peak growth / record        %.3f\n", double(peak - before) / 1e3 / record_mb);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "make") return make(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (argc == 3 && std::string(argv[1]) == "open") return open(argc, argv, argv[2]);
    std::fprintf(stderr, "usage: %s make FOLDER N | open FILE\n", argv[0]);
    return 2;
}
