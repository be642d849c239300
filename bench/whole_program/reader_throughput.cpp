// Reader throughput of the whole program: board_sim floods a pseudo-terminal
// with data lines as fast as they are read, the application object (main
// window shown, reader thread, sample store, GUI refresh) reads them, and the
// rate is the number of stored samples over the time from the first stored
// sample to the last. Every run checks that the board's "sent N lines" equals
// the samples stored.
//
// For context each run is followed by a reference run on a fresh board: the
// same pseudo-terminal read by a plain read() loop on this thread that splits
// lines, classifies them and stores the samples in a SampleStore - the
// program's per-line work without Qt, the serial port class and the GUI.
//
// usage: bench_reader_throughput [--count N] [--runs R] [--board PATH]
//                                [--no-reference]
// The platform defaults to offscreen (QT_QPA_PLATFORM overrides it).

#include <QApplication>
#include <QComboBox>
#include <QMainWindow>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <variant>

#include "app/vendra_data_acquisition.h"
#include "bench/whole_program/bench_support.h"
#include "link/line_protocol.h"
#include "processing/sample_store.h"

namespace halvorn::bench {
namespace {

using namespace std::chrono_literals;

struct RunResult {
    bool valid = false;
    double lines_per_s = 0.0;
    double seconds = 0.0;           // first stored sample to the last
    std::uint64_t sent = 0;         // board_sim's count
    std::uint64_t stored = 0;       // samples in the store
    QString note;                   // why the run is not valid
};

// Watches a store grow from its own thread (every 1 ms): when the first
// sample appeared and when the store reached the target size.
class GrowthWatch {
public:
    GrowthWatch(const processing::SampleStore& store, std::size_t target)
        : store_(store), target_(target), thread_([this] { watch(); }) {}
    ~GrowthWatch() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // The last time the size changed; readable while the watch runs.
    Clock::time_point last_growth() const {
        return Clock::time_point(Clock::duration(last_growth_.load()));
    }

    // Valid after stop().
    std::optional<Clock::time_point> first_time;
    std::size_t first_size = 0;
    std::optional<Clock::time_point> target_time;

private:
    void watch() {
        std::size_t last = 0;
        while (!stop_) {
            const std::size_t size = store_.size();
            const auto now = Clock::now();
            if (size != last) {
                last_growth_.store(now.time_since_epoch().count());
                last = size;
            }
            if (size > 0 && !first_time) {
                first_time = now;
                first_size = size;
            }
            if (size >= target_) {
                target_time = now;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    const processing::SampleStore& store_;
    const std::size_t target_;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> last_growth_{Clock::now().time_since_epoch().count()};
    std::thread thread_;
};

RunResult program_run(const QString& board_program, std::uint64_t count) {
    RunResult result;
    LoggerWindow logger(LoggerWindow::Show::yes);
    auto* app = logger.app.data();
    const auto last_box = [&] { return logger.last_box(); };
    QMainWindow* root = logger.root;
    const auto boxes = [&] { return int(logger.boxes->size()); };

    BoardSim board({QStringLiteral("--flood"), QStringLiteral("--count"),
                                   QString::number(count)}, board_program);
    const std::optional<QString> device = device_of(board);
    if (!device) {
        delete root;
        result.note = QStringLiteral("board_sim did not announce its device");
        return result;
    }
    app->port_combo->setEditText(*device);

    GrowthWatch watch(app->session->store(), std::size_t(count));
    app->connect();
    run_until([&] { return !app->session->is_connecting(); }, 15s);
    if (!app->session->is_connected()) {
        watch.stop();
        delete root;
        result.note = QStringLiteral("connect failed: ") + last_box();
        return result;
    }

    // Done once the board has ended (everything read) and the store has
    // every line, or once the store has stopped growing for 3 s after that.
    run_until(
        [&] {
            if (!board.sent_lines()) return false;
            return app->session->store().size() >= std::size_t(*board.sent_lines()) || Clock::now() - watch.last_growth() > 3s;
        },
        600s, 20ms);
    watch.stop();

    result.sent = board.sent_lines().value_or(0);
    result.stored = app->session->store().size();
    if (boxes() > 0) result.note = QStringLiteral("message box: ") + last_box();
    if (watch.first_time && watch.target_time) {
        result.seconds = seconds_between(*watch.first_time, *watch.target_time);
        result.lines_per_s = double(count - watch.first_size) / result.seconds;
        result.valid = result.sent == count && result.stored == count;
    } else {
        result.note += QStringLiteral(" store did not reach the count");
    }
    delete root;
    board.stop();
    return result;
}

RunResult reference_run(const QString& board_program, std::uint64_t count) {
    RunResult result;
    BoardSim board({QStringLiteral("--flood"), QStringLiteral("--count"),
                                   QString::number(count)}, board_program);
    const std::optional<QString> device = device_of(board);
    if (!device) {
        result.note = QStringLiteral("board_sim did not announce its device");
        return result;
    }
    const int fd = ::open(device->toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result.note = QStringLiteral("cannot open ") + *device;
        return result;
    }
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    run_until([&] { return !board.opens().empty(); }, 5s);
    // The board starts sending data after its first command, as with the program.
    const char command[] = "f20\n";
    if (::write(fd, command, sizeof command - 1) != ssize_t(sizeof command - 1)) {
        ::close(fd);
        result.note = QStringLiteral("cannot write the command");
        return result;
    }

    processing::SampleStore store;
    std::vector<char> buffer(1 << 16);
    std::string pending;
    std::uint64_t data_lines = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    const auto handle = [&](std::string_view raw_line) {
        const auto line = link::parse_received_line(raw_line);
        if (const auto* data = std::get_if<link::DataLine>(&line)) {
            store.ingest(data->time_s, data->volts);
            if (++data_lines == 1) first = Clock::now();
            if (data_lines == count) last = Clock::now();
        } else if (const auto* time_only = std::get_if<link::TimeOnlyLine>(&line)) {
            store.offer_time_origin(time_only->time_s);
        }
    };
    while (data_lines < count) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 10000) <= 0) break;
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::string_view chunk(buffer.data(), std::size_t(got));
        while (!chunk.empty()) {
            const auto lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            if (pending.empty()) {
                handle(chunk.substr(0, lf));
            } else {
                pending.append(chunk.substr(0, lf));
                handle(pending);
                pending.clear();
            }
            chunk.remove_prefix(lf + 1);
        }
    }
    ::close(fd);
    run_until([&] { return board.sent_lines().has_value(); }, 15s);
    result.sent = board.sent_lines().value_or(0);
    result.stored = store.size();
    if (data_lines == count) {
        result.seconds = seconds_between(first, last);
        result.lines_per_s = double(count - 1) / result.seconds;
        result.valid = result.sent == count && result.stored == count;
    } else {
        result.note = QStringLiteral("read stopped after %1 data lines").arg(data_lines);
    }
    return result;
}

void print_run(const char* what, int run, const RunResult& r) {
    std::printf("%-9s run %d: %10.0f lines/s  %7.3f s  sent %llu  stored %llu%s%s\n", what, run,
                r.lines_per_s, r.seconds, static_cast<unsigned long long>(r.sent),
                static_cast<unsigned long long>(r.stored), r.valid ? "" : "  INVALID ",
                r.note.toLocal8Bit().constData());
    std::fflush(stdout);
}

}  // namespace
}  // namespace halvorn::bench

int main(int argc, char* argv[]) {
    using namespace halvorn::bench;
    use_offscreen_unless_set();
    QApplication application(argc, argv);
    keep_running_without_windows();
    const QStringList arguments = QCoreApplication::arguments();
    const std::uint64_t count = option(arguments, QStringLiteral("--count"), "1000000").toULongLong();
    const int runs = option(arguments, QStringLiteral("--runs"), "5").toInt();
    const QString board = option(arguments, QStringLiteral("--board"), QStringLiteral(HALVORN_BOARD_SIM));
    const bool with_reference = !arguments.contains(QStringLiteral("--no-reference"));
    if (count < 2 || runs < 1) {
        std::fprintf(stderr, "usage: bench_reader_throughput [--count N>1] [--runs R>0] [--board PATH] [--no-reference]\n");
        return 2;
    }

    std::printf("platform %s, %llu lines per run, %d runs\n",
                QApplication::platformName().toLocal8Bit().constData(),
                static_cast<unsigned long long>(count), runs);
    std::vector<double> program_rates;
    std::vector<double> reference_rates;
    int lossy = 0;
    for (int run = 1; run <= runs; ++run) {
        const RunResult program = program_run(board, count);
        print_run("program", run, program);
        if (program.valid) program_rates.push_back(program.lines_per_s);
        if (program.sent != program.stored) ++lossy;
        if (with_reference) {
            const RunResult reference = reference_run(board, count);
            print_run("reference", run, reference);
            if (reference.valid) reference_rates.push_back(reference.lines_per_s);
        }
    }
    const double program_median = median(program_rates);
    std::printf("median program:   %.0f lines/s over %zu valid runs; runs with sent != stored: %d\n",
                program_median, program_rates.size(), lossy);
    if (with_reference && !reference_rates.empty()) {
        const double reference_median = median(reference_rates);
        std::printf("median reference: %.0f lines/s over %zu valid runs; program / reference = %.2f\n",
                    reference_median, reference_rates.size(), program_median / reference_median);
    }
    return program_rates.size() == std::size_t(runs) && lossy == 0 ? 0 : 1;
}
