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

    std::vector<double> latencies_ms;
    double t = 0.0;
    for (int run = 0; run < runs; ++run) {
        // Below the limit, then above it until the hold completes; the
        // sample that completes it is timed.
        double completed_at = 0.0;
        std::thread reader([&] {
            auto alarms = monitor.sample_alarms();
            for (int i = 0; i < 100; ++i, t += 0.01) alarms->add_sample(t, 25.0, 25.0);
            for (int i = 0; i < 50; ++i, t += 0.01) alarms->add_sample(t, 31.0, 25.0);
            completed_at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            alarms->add_sample(t, 31.0, 25.0);
            t += 0.01;
            for (int i = 0; i < 10; ++i, t += 0.01) alarms->add_sample(t, 25.0, 25.0);  // clears
        });
        reader.join();
        double arrived = 0.0;
        (void)QTest::qWaitFor([&] {
            out += server.readAllStandardOutput();
            const auto at = out.indexOf("post ");
            if (at < 0 || out.indexOf('\n', at) < 0) return false;
            arrived = out.mid(at + 5, out.indexOf(' ', at + 5) - at - 5).toDouble();
            out.clear();
            return true;
        }, 10'000);
        monitor.acknowledge_all();
        QTest::qWait(100);
        out += server.readAllStandardOutput();  // the acknowledgement's delivery
        out.clear();
        if (arrived > 0.0) {
            latencies_ms.push_back((arrived - completed_at) * 1000.0);
            std::printf("run %d: %.2f ms\n", run + 1, latencies_ms.back());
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
