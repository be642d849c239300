// Soak of the whole program: board_sim floods a pseudo-terminal with
// millions of data lines, the real application object (main window shown,
// reader thread, sample store, refresh tick, journal writing the recording
// file) takes them all, and then the whole record is saved as a workbook in
// the background, as "Save" does. Figures:
//
//   sent / stored / in the file   the board's count of lines fully written,
//                                 the samples in the store, the samples the
//                                 recording file holds after the disconnect
//                                 (the file's samples are also compared with
//                                 the store's, value for value);
//   memory per stored sample      growth of the resident set from before the
//                                 connect to the end of the flood, over the
//                                 samples stored (and the same at the peak);
//   tick gap                      the longest time between two runs of a
//                                 50 ms probe timer on the GUI thread, over
//                                 the flood and the save, and the longest
//                                 time between two count texts the window's
//                                 own refresh tick showed during the flood;
//   export                        the save's outcome, samples and time.
//
// It passes (exit 0) when sent = stored = in the file, memory ≤ 40 B per
// stored sample, no tick gap exceeds 1 s and the save succeeded with every
// sample. bench/whole_program/soak.sh builds and runs it.
//
// usage: bench_soak [--count N] [--folder DIR] [--keep]
//   --count N     data lines the board sends (default 3000000)
//   --folder DIR  where the recording file and the workbook go (default: a
//                 temporary folder, removed at the end unless --keep)

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/vendra_data_acquisition.h"
#include "bench/whole_program/bench_support.h"
#include "recording/recording_reader.h"

namespace halvorn::bench {
namespace {

using namespace std::chrono_literals;

constexpr double kMaxBytesPerSample = 40.0;
constexpr double kMaxTickGapMs = 1000.0;

// A /proc/self/status figure in bytes ("VmRSS", "VmHWM").
std::uint64_t proc_status_bytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stoull(line.substr(key.size() + 1)) * 1024;  // given in kB
        }
    }
    return 0;
}

// A 50 ms single-shot precise timer started again at each timeout, on the
// GUI thread: the longest interval between two timeouts is how long the GUI
// thread was kept from its events.
class TickProbe {
public:
    TickProbe() {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            const auto now = Clock::now();
            if (last_) max_gap_ms_ = std::max(max_gap_ms_, seconds_between(*last_, now) * 1e3);
            last_ = now;
            ++ticks_;
            if (on_tick) on_tick();
            timer_.start(50);
        });
    }
    void start() {
        last_.reset();
        max_gap_ms_ = 0.0;
        ticks_ = 0;
        timer_.start(50);
    }
    void stop() { timer_.stop(); }
    double max_gap_ms() const { return max_gap_ms_; }
    std::uint64_t ticks() const { return ticks_; }
    std::function<void()> on_tick;

private:
    QTimer timer_;
    std::optional<Clock::time_point> last_;
    double max_gap_ms_ = 0.0;
    std::uint64_t ticks_ = 0;
};

struct Figures {
    std::uint64_t sent = 0;
    std::uint64_t stored = 0;
    std::uint64_t in_file = 0;
    bool file_matches_store = false;
    double flood_s = 0.0;
    double rss_before_mb = 0.0;
    double rss_after_mb = 0.0;
    double rss_peak_mb = 0.0;
    double bytes_per_sample = 0.0;
    double peak_bytes_per_sample = 0.0;
    double probe_gap_flood_ms = 0.0;
    double status_gap_ms = 0.0;  // between the window's count texts during the flood
    std::uint64_t count_texts = 0;
    double probe_gap_save_ms = 0.0;
    bool saved = false;
    std::uint64_t saved_samples = 0;
    double save_s = 0.0;
    double workbook_mb = 0.0;
    QString notes;
};

double mb(std::uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

Figures soak(const QString& board_program, std::uint64_t count, const std::filesystem::path& folder) {
    Figures figures;
    LoggerWindow logger(LoggerWindow::Show::yes);
    app::VendraDataAcquisition& app = *logger.app;
    app.session->set_recordings_folder(folder / "recordings");

    // The window's own count texts, timed: the refresh tick shows one
    // whenever samples have come in since the last tick.
    std::optional<Clock::time_point> last_count_text;
    bool flooding = false;
    app.status_var.bind([&, label = app.status_bar](const QString& text) {
        label->setText(text);
        if (!flooding || !text.startsWith(QStringLiteral("Connected | Data points: "))) return;
        const auto now = Clock::now();
        if (last_count_text) {
            figures.status_gap_ms = std::max(figures.status_gap_ms, seconds_between(*last_count_text, now) * 1e3);
        }
        last_count_text = now;
        ++figures.count_texts;
    });

    BoardSim board({QStringLiteral("--flood"), QStringLiteral("--count"), QString::number(count)}, board_program);
    const std::optional<QString> device = device_of(board);
    if (!device) {
        figures.notes += QStringLiteral(" board_sim named no device;");
        return figures;
    }
    app.port_combo->setEditText(*device);
    run_for(300ms);  // the window's start-up work settles before the baseline

    const std::uint64_t rss_before = proc_status_bytes("VmRSS");
    std::uint64_t rss_peak = rss_before;
    TickProbe probe;
    probe.on_tick = [&] { rss_peak = std::max(rss_peak, proc_status_bytes("VmRSS")); };
    probe.start();

    app.connect();
    run_until([&] { return !app.session->is_connecting(); }, 15s);
    if (!app.session->is_connected()) {
        figures.notes += QStringLiteral(" connect failed: ") + logger.last_box() + QStringLiteral(";");
        return figures;
    }
    flooding = true;
    const auto started = Clock::now();
    std::size_t last_size = 0;
    auto last_growth = Clock::now();
    std::optional<std::filesystem::path> file;
    // Done once the board has ended (it waits until every line was read)
    // and the store holds every line, or the store has not grown for 5 s.
    run_until(
        [&] {
            if (!file) file = app.session->recording_status().file;
            const std::size_t size = app.session->store().size();
            if (size != last_size) {
                last_size = size;
                last_growth = Clock::now();
            }
            if (!board.sent_lines()) return Clock::now() - last_growth > 30s;
            return size >= std::size_t(*board.sent_lines()) || Clock::now() - last_growth > 5s;
        },
        3600s, 20ms);
    flooding = false;
    figures.flood_s = seconds_between(started, last_growth);
    figures.probe_gap_flood_ms = probe.max_gap_ms();
    figures.sent = board.sent_lines().value_or(0);
    figures.stored = app.session->store().size();
    const std::uint64_t rss_after = proc_status_bytes("VmRSS");
    rss_peak = std::max(rss_peak, rss_after);
    figures.rss_before_mb = mb(rss_before);
    figures.rss_after_mb = mb(rss_after);
    figures.rss_peak_mb = mb(rss_peak);
    if (figures.stored > 0) {
        figures.bytes_per_sample = double(rss_after - std::min(rss_after, rss_before)) / double(figures.stored);
        figures.peak_bytes_per_sample = double(rss_peak - rss_before) / double(figures.stored);
    }
    if (!board.sent_lines()) figures.notes += QStringLiteral(" the board did not end;");

    // The disconnect ends the recording file with every sample of the record.
    app.disconnect();
    if (!file) {
        figures.notes += QStringLiteral(" no recording file;");
    } else {
        try {
            const recording::Recording recorded = recording::read_recording(*file);
            const auto history = app.session->store().history_snapshot();
            figures.in_file = recorded.samples.time.size();
            figures.file_matches_store = recorded.samples.time == history.time &&
                                         recorded.samples.raw[0] == history.raw[0] &&
                                         recorded.samples.raw[1] == history.raw[1];
        } catch (const std::exception& e) {
            figures.notes += QStringLiteral(" the recording file cannot be read: %1;").arg(QString::fromUtf8(e.what()));
        }
    }

    // The whole record as a workbook, in the background as "Save" does it,
    // with the probe still running on the GUI thread.
    const std::filesystem::path workbook = folder / "soak.xlsx";
    std::optional<session::SaveOutcome> outcome;
    QObject::connect(app.session, &session::RecordingSession::save_finished, &app,
                     [&](const session::SaveOutcome& o) { outcome = o; });
    probe.start();
    const auto save_started = Clock::now();
    if (!app.start_save(QString::fromStdString(workbook.string()), session::SaveFormat::workbook)) {
        figures.notes += QStringLiteral(" the save did not start;");
    } else {
        run_until([&] { return outcome.has_value(); }, 3600s, 20ms);
        figures.save_s = seconds_between(save_started, Clock::now());
        figures.probe_gap_save_ms = probe.max_gap_ms();
        if (!outcome) {
            figures.notes += QStringLiteral(" the save did not end;");
        } else if (outcome->error) {
            figures.notes += QStringLiteral(" save failed: %1;").arg(*outcome->error);
        } else if (outcome->cancelled) {
            figures.notes += QStringLiteral(" save cancelled;");
        } else {
            figures.saved = true;
            figures.saved_samples = outcome->samples;
            std::error_code error;
            figures.workbook_mb = mb(std::filesystem::file_size(workbook, error));
        }
    }
    probe.stop();
    // The save's own box ("Saved") is expected; any other is worth a look.
    if (!logger.boxes->empty()) {
        figures.notes += QStringLiteral(" %1 message box(es), the last: %2;").arg(logger.boxes->size()).arg(logger.last_box());
    }
    delete logger.root;
    board.stop();
    return figures;
}

}  // namespace
}  // namespace halvorn::bench

int main(int argc, char* argv[]) {
    using namespace halvorn::bench;
    use_offscreen_unless_set();
    QApplication application(argc, argv);
    keep_running_without_windows();
    const QStringList arguments = QCoreApplication::arguments();
    const std::uint64_t count = option(arguments, QStringLiteral("--count"), QStringLiteral("3000000")).toULongLong();
    const QString board = option(arguments, QStringLiteral("--board"), QStringLiteral(HALVORN_BOARD_SIM));
    const QString folder_option = option(arguments, QStringLiteral("--folder"), QString());
    if (count < 1) {
        std::fprintf(stderr, "usage: bench_soak [--count N>0] [--folder DIR] [--keep] [--board PATH]\n");
        return 2;
    }
    QTemporaryDir temporary;
    temporary.setAutoRemove(!arguments.contains(QStringLiteral("--keep")));
    const std::filesystem::path folder =
        (folder_option.isEmpty() ? temporary.path() : folder_option).toStdString();
    std::filesystem::create_directories(folder);

    std::printf("soak: %llu lines, platform %s, files in %s\n", static_cast<unsigned long long>(count),
                QApplication::platformName().toLocal8Bit().constData(), folder.c_str());
    std::fflush(stdout);
    const Figures f = soak(board, count, folder);

    const bool counts_ok = f.sent == count && f.stored == f.sent && f.in_file == f.stored && f.file_matches_store;
    const bool memory_ok = f.stored > 0 && f.bytes_per_sample <= kMaxBytesPerSample;
    const bool ticks_ok = f.probe_gap_flood_ms > 0 && f.probe_gap_flood_ms <= kMaxTickGapMs &&
                          f.probe_gap_save_ms <= kMaxTickGapMs && f.count_texts > 0 &&
                          f.status_gap_ms <= kMaxTickGapMs;
    const bool export_ok = f.saved && f.saved_samples == f.stored;
    const auto yes = [](bool ok) { return ok ? "ok" : "FAILED"; };

    std::printf("counts   sent %llu  stored %llu  in the file %llu  file = store: %s  [%s]\n",
                static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.stored),
                static_cast<unsigned long long>(f.in_file), f.file_matches_store ? "yes" : "no", yes(counts_ok));
    std::printf("flood    %.1f s, %.0f samples/s\n", f.flood_s, f.flood_s > 0 ? double(f.stored) / f.flood_s : 0.0);
    std::printf("memory   RSS %.1f MB before, %.1f MB after, %.1f MB peak: %.1f B per stored sample (%.1f at the peak) [%s]\n",
                f.rss_before_mb, f.rss_after_mb, f.rss_peak_mb, f.bytes_per_sample, f.peak_bytes_per_sample,
                yes(memory_ok));
    std::printf("ticks    longest GUI-thread gap %.0f ms during the flood, %.0f ms during the save; "
                "%llu count texts, longest gap between them %.0f ms [%s]\n",
                f.probe_gap_flood_ms, f.probe_gap_save_ms, static_cast<unsigned long long>(f.count_texts),
                f.status_gap_ms, yes(ticks_ok));
    std::printf("export   %s: %llu samples in %.1f s, workbook %.1f MB [%s]\n", f.saved ? "saved" : "not saved",
                static_cast<unsigned long long>(f.saved_samples), f.save_s, f.workbook_mb, yes(export_ok));
    if (!f.notes.isEmpty()) std::printf("notes   %s\n", f.notes.toLocal8Bit().constData());
    return counts_ok && memory_ok && ticks_ok && export_ok ? 0 : 1;
}
