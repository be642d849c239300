// How late the reader hands a line on: a board writes numbered data lines to
// a pseudo-terminal at a steady rate (850 lines/s by default, one write per
// line, as a board does), and the program's serial connection reads them on
// its reader thread. For every line the time from its write to its arrival in
// the reader's line callback (where the session stores the sample) is taken;
// the median, p99 and maximum are printed, with the reader's wake-ups (its
// thread's context switches) per second and its CPU time.
//
// usage: bench_reader_latency [--rate HZ] [--seconds S]
// POSIX only (a pseudo-terminal).

#include <QCoreApplication>
#include <QStringList>

#include <cmath>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "link/serial_connection.h"

namespace halvorn::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Nearest-rank percentile (p in 0..100) of `sorted`.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0.0;
    const double rank = p / 100.0 * double(sorted.size());
    const std::size_t index = rank <= 1.0 ? 0 : std::size_t(std::ceil(rank)) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

// Value of "--name V" in `arguments`, or `fallback`.
QString option(const QStringList& arguments, const QString& name, const QString& fallback) {
    const qsizetype at = arguments.indexOf(name);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : fallback;
}

// Context switches and CPU time (s) of the calling thread.
struct ThreadUsage {
    long switches = 0;
    double cpu_s = 0.0;
};

ThreadUsage thread_usage() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {usage.ru_nvcsw + usage.ru_nivcsw, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

int run(int rate_hz, double seconds) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 2;
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);

    const std::size_t count = std::size_t(rate_hz * seconds);
    std::vector<Clock::time_point> sent(count);
    std::vector<Clock::time_point> arrived(count);
    std::atomic<std::size_t> received{0};
    std::mutex usage_mutex;  // guards reader_usage
    std::vector<ThreadUsage> reader_usage;

    link::ReaderCallbacks callbacks;
    callbacks.on_line = [&](std::string_view line) {
        const auto now = Clock::now();
        std::size_t number = 0;
        std::from_chars(line.data(), line.data() + line.size(), number);
        if (number < count) arrived[number] = now;
        const std::size_t got = received.fetch_add(1) + 1;
        if (got == 1 || got == count) {
            std::lock_guard lock(usage_mutex);
            reader_usage.push_back(thread_usage());
        }
    };
    link::SerialConnection connection(callbacks);
    if (const auto failure = connection.open(QString::fromLocal8Bit(name), 1'000'000)) {
        std::fprintf(stderr, "open %s: %s\n", name, qPrintable(*failure));
        return 2;
    }
    connection.start_reading();
    std::this_thread::sleep_for(200ms);  // past the start-up discard

    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate_hz);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + i * period);
        const std::string line = std::to_string(i) + ".000 1.8101 1.8093\n";
        sent[i] = Clock::now();
        if (::write(master, line.data(), line.size()) != ssize_t(line.size())) {
            std::perror("write");
            return 2;
        }
    }
    const auto deadline = Clock::now() + 2s;
    while (received < count && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const double span = seconds_between(start, Clock::now());
    connection.close();
    ::close(master);
    ::close(slave);

    std::vector<double> delays_ms;
    for (std::size_t i = 0; i < count; ++i) {
        if (arrived[i] != Clock::time_point{}) delays_ms.push_back(std::chrono::duration<double, std::milli>(arrived[i] - sent[i]).count());
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    std::printf("%zu of %zu lines at %d lines/s over %.1f s\n", delays_ms.size(), count, rate_hz, span);
    std::printf("write to line callback: p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", percentile(delays_ms, 50),
                percentile(delays_ms, 99), delays_ms.empty() ? 0.0 : delays_ms.back());
    if (reader_usage.size() == 2) {
        const double active = seconds_between(sent.front(), sent.back());
        std::printf("reader thread: %.0f wake-ups/s, CPU %.2f %% of one core\n",
                    double(reader_usage[1].switches - reader_usage[0].switches) / active,
                    100.0 * (reader_usage[1].cpu_s - reader_usage[0].cpu_s) / active);
    }
    return delays_ms.size() == count ? 0 : 1;
}

}  // namespace
}  // namespace halvorn::bench

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int rate = halvorn::bench::option(arguments, QStringLiteral("--rate"), QStringLiteral("850")).toInt();
    const double seconds = halvorn::bench::option(arguments, QStringLiteral("--seconds"), QStringLiteral("10")).toDouble();
    if (rate <= 0 || seconds <= 0) {
        std::fprintf(stderr, "usage: bench_reader_latency [--rate HZ] [--seconds S]\n");
        return 2;
    }
    return halvorn::bench::run(rate, seconds);
}
