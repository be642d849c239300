// From the sample that completes an alarm's hold time to the webhook's
// request at a receiver on 127.0.0.1: the sample is fed on a thread of its
// own, as the reader feeds it; the receiver (tests/session/webhook_server.py)
// notes the arrival on the same monotonic clock. Prints each run and the
// median, in ms.
//
//     bench_alarm_latency [RUNS]

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "session/alarm_monitor.h"

using namespace halvorn;

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    QProcess server;
    server.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(HALVORN_SOURCE_DIR "/tests/session/webhook_server.py"), QStringLiteral("ok")});
    QByteArray out;
    int port = 0;
    (void)QTest::qWaitFor([&] {
        out += server.readAllStandardOutput();
        const auto at = out.indexOf("port ");
        if (at >= 0 && out.indexOf('\n', at) > at) port = out.mid(at + 5, out.indexOf('\n', at) - at - 5).toInt();
        return port != 0;
    }, 10'000);
    if (port == 0) {
        std::fprintf(stderr, "the receiver did not start\n");
        return 1;
    }
    out.clear();

    session::AlarmMonitor monitor([](std::string_view, const QString&) {}, [] { return session::AlarmContext{}; });
    processing::AlarmSettings rules;
    rules.channels[0].above = 30.0;
    rules.hold_s = 0.5;
    monitor.set_settings(rules);
    monitor.set_webhook(QUrl(QStringLiteral("http://127.0.0.1:%1/hook").arg(port)));

    // Each run: below the limit, then above it until the hold completes (the
    // sample that completes it is timed), then below it long enough to clear.
    // Only the raise's delivery is timed; the clear's and the
    // acknowledgement's deliveries are read and passed over.
    std::vector<double> latencies_ms;
    double t = 0.0;
    QByteArray lines;
    // The arrival time of the next POST whose body says `state`, or 0.
    const auto next_post = [&](const char* state) {
        double arrived = 0.0;
        (void)QTest::qWaitFor([&] {
            lines += server.readAllStandardOutput();
            for (qsizetype end = lines.indexOf('\n'); end >= 0; end = lines.indexOf('\n')) {
                const QByteArray line = lines.left(end);
                lines.remove(0, end + 1);
                if (!line.startsWith("post ") || !line.contains(QByteArray("\"state\": \"") + state + '"')) continue;
                arrived = line.mid(5, line.indexOf(' ', 5) - 5).toDouble();
                return true;
            }
            return false;
        }, 10'000);
        return arrived;
    };
    // Board time in steps of 1/64 s, exact in binary, so that the hold of
    // 0.5 s is completed by exactly the 33rd sample above the limit.
    constexpr double kStep = 1.0 / 64.0;
    for (int run = 0; run < runs; ++run) {
        double completed_at = 0.0;
        std::thread reader([&] {
            auto alarms = monitor.sample_alarms();
            for (int i = 0; i < 64; ++i, t += kStep) alarms->add_sample(t, {25.0, 25.0});
            for (int i = 0; i < 32; ++i, t += kStep) alarms->add_sample(t, {31.0, 25.0});
            completed_at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            alarms->add_sample(t, {31.0, 25.0});
            t += kStep;
        });
        reader.join();
        const double arrived = next_post("raised");
        monitor.acknowledge_all();
        (void)next_post("acknowledged");
        std::thread cooling([&] {
            auto alarms = monitor.sample_alarms();
            for (int i = 0; i < 64; ++i, t += kStep) alarms->add_sample(t, {25.0, 25.0});
        });
        cooling.join();
        (void)next_post("cleared");
        if (arrived > 0.0) {
            latencies_ms.push_back((arrived - completed_at) * 1000.0);
            std::printf("run %d: %.2f ms\n", run + 1, latencies_ms.back());
        } else {
            std::printf("run %d: no delivery within 10 s\n", run + 1);
        }
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    if (latencies_ms.empty()) return 1;
    std::printf("median %.2f ms, max %.2f ms over %zu runs\n", latencies_ms[latencies_ms.size() / 2],
                latencies_ms.back(), latencies_ms.size());
    server.kill();
    server.waitForFinished();
    return 0;
}
