// Lateness of the GUI thread's 50 ms tick while the board streams: the
// application object (main window shown) is connected to board_sim sending
// paced data lines, and a probe on the GUI thread - a 50 ms single-shot
// precise timer started again at each timeout, the same mechanism as the
// refresh tick - records how late each timeout fires against the time it was
// due. Whatever keeps the GUI thread busy (refresh, filtering, drawing,
// reader updates) shows up as lateness.
//
// usage: bench_tick_lateness [--seconds S] [--frequency HZ] [--warmup S]
//                            [--filter-off] [--board PATH]
//                            [--during-save] [--record-samples N]
// With --during-save the record is first filled up to N samples (default
// 1,000,000; synthetic samples stamped before the board's first one), then a
// background workbook save of it is started, and the probe runs while that
// save runs instead of for --seconds; the file is deleted afterwards.
// The platform defaults to offscreen (QT_QPA_PLATFORM overrides it; run
// under xvfb-run with QT_QPA_PLATFORM=xcb for real drawing).

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QMainWindow>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <filesystem>
#include <memory>

#include "app/vendra_data_acquisition.h"
#include "bench/whole_program/bench_support.h"
#include "tests/support/session_test_access.h"

namespace {

using namespace std::chrono_literals;
using halvorn::bench::Clock;

// The calling thread's time on a core and time waiting for one, ms.
struct SchedTimes {
    double run_ms = 0.0;
    double wait_ms = 0.0;
};

SchedTimes thread_sched_times() {
    SchedTimes times;
    if (std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r")) {
        unsigned long long run_ns = 0;
        unsigned long long wait_ns = 0;
        if (std::fscanf(file, "%llu %llu", &run_ns, &wait_ns) == 2) {
            times.run_ms = double(run_ns) / 1e6;
            times.wait_ms = double(wait_ns) / 1e6;
        }
        std::fclose(file);
    }
    return times;
}

// One probe timeout: its lateness and what the GUI thread did since the previous one.
struct Tick {
    double lateness_ms;
    double interval_ms;  // since the previous timeout
    double ran_ms;       // on a core
    double waited_ms;    // runnable, waiting for a core
    double at_s;         // since the probe started
    double save_progress;  // of the background save, 0 … 1
    long page_faults;      // minor ones, of the GUI thread (copy-on-write shows here)
};

long thread_minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace halvorn::bench;
    use_offscreen_unless_set();
    QApplication application(argc, argv);
    keep_running_without_windows();
    const QStringList arguments = QCoreApplication::arguments();
    const double seconds = option(arguments, QStringLiteral("--seconds"), "30").toDouble();
    const double warmup = option(arguments, QStringLiteral("--warmup"), "2").toDouble();
    const QString frequency = option(arguments, QStringLiteral("--frequency"), "850");
    const QString board_program =
        option(arguments, QStringLiteral("--board"), QStringLiteral(HALVORN_BOARD_SIM));
    const bool filter_off = arguments.contains(QStringLiteral("--filter-off"));
    const bool during_save = arguments.contains(QStringLiteral("--during-save"));
    const std::size_t record_samples =
        option(arguments, QStringLiteral("--record-samples"), "1000000").toULongLong();
    constexpr int kTickMs = 50;

    LoggerWindow logger(LoggerWindow::Show::yes);
    auto* app = logger.app.data();
    const auto last_box = [&] { return logger.last_box(); };
    QMainWindow* root = logger.root;
    const auto boxes = [&] { return int(logger.boxes->size()); };
    // Unfiltered curves are drawn as they come: the costliest drawing.
    if (filter_off) app->filter_check->setChecked(false);
    // The recording file and the saved workbook go to a folder of this run's own.
    QTemporaryDir scratch;
    if (during_save) {
        if (!scratch.isValid()) {
            std::fprintf(stderr, "no temporary folder\n");
            return 1;
        }
        app->session->set_recordings_folder(std::filesystem::path(scratch.path().toStdString()) / "recordings");
    }

    // The logger tells the board the selected frequency once connected.
    const int index = app->freq_combo->findText(frequency);
    if (index < 0) {
        std::fprintf(stderr, "frequency %s is not offered\n", frequency.toLocal8Bit().constData());
        return 2;
    }
    app->freq_combo->setCurrentIndex(index);
    if (app->selected_frequency.get() != frequency) {
        std::fprintf(stderr, "the frequency list did not select %s\n", frequency.toLocal8Bit().constData());
        return 1;
    }

    BoardSim board({QStringLiteral("--frequency"), frequency}, board_program);
    const std::optional<QString> device = device_of(board);
    if (!device) {
        std::fprintf(stderr, "board_sim did not announce its device\n");
        return 1;
    }
    app->port_combo->setEditText(*device);
    app->connect();
    run_until([&] { return !app->session->is_connecting(); }, 15s);
    const QString command = QStringLiteral("f") + frequency;
    if (!app->session->is_connected() || !run_until([&] { return board.received_command(command); }, 5s)) {
        std::fprintf(stderr, "the board did not receive %s (%s)\n", command.toLocal8Bit().constData(),
                     last_box().toLocal8Bit().constData());
        return 1;
    }
    run_for(std::chrono::milliseconds(qint64(warmup * 1000)));

    // A long record to save: synthetic samples (slow sine waves, 850 Hz
    // spacing) stamped before the board's, appended next to the streamed ones.
    std::filesystem::path save_path;
    double fill_s = 0.0;
    std::size_t synthetic = 0;
    std::optional<halvorn::session::SaveOutcome> save_outcome;
    QObject::connect(app->session, &halvorn::session::RecordingSession::save_finished, app->session,
                     [&](const halvorn::session::SaveOutcome& outcome) { save_outcome = outcome; });
    if (during_save) {
        halvorn::processing::SampleStore& store = halvorn::writable_store(*app->session);
        const std::size_t have = store.size();
        const std::size_t add = record_samples > have ? record_samples - have : 0;
        synthetic = add;
        const auto fill_start = Clock::now();
        for (std::size_t i = 0; i < add; ++i) {
            const double t = -1.0 - double(add - i) / 850.0;
            store.ingest(t, {1.5 + 0.3 * std::sin(0.5 * t), 1.6 + 0.3 * std::cos(0.3 * t)});
        }
        fill_s = seconds_between(fill_start, Clock::now());
        // The recording file follows the store; let it catch up first.
        run_for(std::chrono::milliseconds(qint64(warmup * 1000)));
        save_path = std::filesystem::path(scratch.path().toStdString()) / "x.xlsx";
    }

    std::vector<Tick> ticks;
    ticks.reserve(std::size_t(seconds * 1000 / kTickMs) + 16);
    QTimer probe;
    probe.setSingleShot(true);
    probe.setTimerType(Qt::PreciseTimer);
    Clock::time_point start;
    Clock::time_point due;
    Clock::time_point previous;
    SchedTimes previous_sched;
    long previous_faults = 0;
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        const auto now = Clock::now();
        const SchedTimes sched = thread_sched_times();
        const long faults = thread_minor_faults();
        ticks.push_back({std::chrono::duration<double, std::milli>(now - due).count(),
                         std::chrono::duration<double, std::milli>(now - previous).count(),
                         sched.run_ms - previous_sched.run_ms, sched.wait_ms - previous_sched.wait_ms,
                         seconds_between(start, now), app->session->save_progress(),
                         faults - previous_faults});
        previous = now;
        previous_sched = sched;
        previous_faults = faults;
        due = now + std::chrono::milliseconds(kTickMs);
        probe.start(kTickMs);
    });

    // Starting the save (the copy of the record) runs on the GUI thread
    // before the probe starts; it is timed on its own.
    std::size_t saved_record = 0;
    double start_save_ms = 0.0;
    if (during_save) {
        saved_record = app->session->store().size();
        const auto before = Clock::now();
        if (!app->session->start_save(save_path, halvorn::session::SaveFormat::workbook)) {
            std::fprintf(stderr, "the save did not start\n");
            return 1;
        }
        start_save_ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    }
    const std::size_t samples_before = app->session->store().size();
    const double process_cpu_before = cpu_seconds(RUSAGE_SELF);
    const double gui_cpu_before = cpu_seconds(RUSAGE_THREAD);
    start = Clock::now();
    previous = start;
    previous_sched = thread_sched_times();
    previous_faults = thread_minor_faults();
    due = start + std::chrono::milliseconds(kTickMs);
    probe.start(kTickMs);
    if (during_save) {
        run_until([&] { return !app->session->save_running(); }, std::chrono::minutes(10));
    } else {
        run_for(std::chrono::milliseconds(qint64(seconds * 1000)));
    }
    probe.stop();
    const double elapsed = seconds_between(start, Clock::now());
    const double process_cpu = cpu_seconds(RUSAGE_SELF) - process_cpu_before;
    const double gui_cpu = cpu_seconds(RUSAGE_THREAD) - gui_cpu_before;
    const std::size_t samples = app->session->store().size() - samples_before;

    std::vector<double> sorted;
    for (const Tick& tick : ticks) sorted.push_back(tick.lateness_ms);
    std::sort(sorted.begin(), sorted.end());
    std::printf("platform %s, board %s Hz, filter %s, %.1f s, %zu ticks\n",
                QApplication::platformName().toLocal8Bit().constData(),
                frequency.toLocal8Bit().constData(), app->filter_enabled ? "on" : "off", elapsed,
                sorted.size());
    std::printf("samples stored: %zu (%.1f per s), sampling rate shown: %.2f Hz, plot window %zu samples\n",
                samples, double(samples) / elapsed, app->session->sampling_rate(), app->session->store().capacity());
    std::printf("tick lateness ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n", percentile(sorted, 50),
                percentile(sorted, 90), percentile(sorted, 99), sorted.empty() ? 0.0 : sorted.back());
    std::printf("cpu: process %.1f %% of one core, GUI thread %.1f %%\n", 100 * process_cpu / elapsed,
                100 * gui_cpu / elapsed);
    double waited = 0.0;
    for (const Tick& tick : ticks) waited += tick.waited_ms;
    std::printf("GUI thread waited for a core %.1f %% of the time (machine load)\n",
                100 * waited / (1000 * elapsed));
    // The late ticks, worst first, with what the GUI thread did meanwhile:
    // ran = its own work; waited = runnable but other processes had the cores;
    // the rest it slept or was blocked.
    std::vector<Tick> late;
    for (const Tick& tick : ticks) {
        if (tick.lateness_ms > 20.0) late.push_back(tick);
    }
    std::sort(late.begin(), late.end(),
              [](const Tick& a, const Tick& b) { return a.lateness_ms > b.lateness_ms; });
    std::printf("ticks late by more than 20 ms: %zu\n", late.size());
    for (std::size_t i = 0; i < late.size() && i < 8; ++i) {
        const Tick& tick = late[i];
        std::printf("  at %6.2f s (save %3.0f %%) late %7.2f ms: interval %7.2f ms, GUI thread ran %6.2f, "
                    "waited for a core %6.2f, slept or blocked %6.2f, page faults %ld\n",
                    tick.at_s, 100 * tick.save_progress, tick.lateness_ms, tick.interval_ms, tick.ran_ms, tick.waited_ms,
                    tick.interval_ms - tick.ran_ms - tick.waited_ms, tick.page_faults);
    }
    if (during_save) {
        std::error_code error;
        const auto bytes = std::filesystem::file_size(save_path, error);
        std::printf("during a background workbook save: record %zu samples (%zu synthetic, filled in %.2f s), "
                    "start_save took %.1f ms, save ran %.1f s, %s, file %.1f MB\n",
                    saved_record, synthetic, fill_s, start_save_ms, elapsed,
                    !save_outcome ? "no end reported"
                    : save_outcome->cancelled ? "cancelled"
                    : save_outcome->error    ? save_outcome->error->toLocal8Bit().constData()
                                             : "done",
                    error ? 0.0 : double(bytes) / (1024.0 * 1024.0));
        std::filesystem::remove(save_path, error);
    }
    if (boxes() > 0) std::printf("message boxes: %d, last: %s\n", boxes(), last_box().toLocal8Bit().constData());

    delete root;
    board.stop();
    // A save that ends well tells the user so in a message box.
    const int expected_boxes = during_save && save_outcome && !save_outcome->cancelled && !save_outcome->error ? 1 : 0;
    return boxes() == expected_boxes ? 0 : 1;
}
