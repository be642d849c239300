// What the remote views cost the running logger: the real window (offscreen)
// connected to board_sim at 850 samples/s, in alternating pairs of phases of
// --seconds each (default 10), --pairs times (default 5):
//   off        no page, no MQTT
//   page+MQTT  the live page open in one headless chromium, and MQTT with
//              every sample in batches to a mosquitto broker on 127.0.0.1
//   +20        the same with 20 page clients (the browser and 19 WebSocket
//              clients in a child process of this program)
// The logger's CPU (getrusage of this process: every thread, the page's and
// MQTT's included; the browser, the broker and the clients are processes of
// their own) is printed per phase in % of one core, and the medians of the
// differences between neighbouring phases. During the page+MQTT phases the
// page's lag is measured: every 200 ms the browser is asked which sample
// count it shows, and that is compared with when the logger had stored that
// many samples.
//
// usage: bench_remote_cost [--seconds S] [--pairs N]
//        bench_remote_cost --clients N URL   (the child: N WebSocket readers)

#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>

#include <sys/resource.h>

#include <cstdio>
#include <deque>

#include "app/remote_view.h"
#include "bench_support.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/mosquitto_broker.h"

using namespace std::chrono_literals;

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int run_clients(int count, const QString& url) {
    std::vector<std::unique_ptr<QWebSocket>> clients;
    std::uint64_t received = 0;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QWebSocket>();
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived, [&](const QString&) { ++received; });
        socket->open(QUrl(url));
        clients.push_back(std::move(socket));
    }
    return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace halvorn;
    using namespace halvorn::bench;
    const QStringList raw_args = [&] {
        QStringList a;
        for (int i = 0; i < argc; ++i) a << QString::fromLocal8Bit(argv[i]);
        return a;
    }();
    if (raw_args.size() == 4 && raw_args[1] == QLatin1String("--clients")) {
        QCoreApplication child(argc, argv);
        return run_clients(raw_args[2].toInt(), raw_args[3]);
    }
    use_offscreen_unless_set();
    QApplication application(argc, argv);
    keep_running_without_windows();
    const QStringList arguments = QCoreApplication::arguments();
    const int seconds = option(arguments, QStringLiteral("--seconds"), "10").toInt();
    const int pairs = option(arguments, QStringLiteral("--pairs"), "5").toInt();

    LoggerWindow logger(LoggerWindow::Show::yes);
    auto* app = logger.app.data();
    app->freq_combo->setCurrentIndex(app->freq_combo->findText(QStringLiteral("850")));
    BoardSim board({QStringLiteral("--frequency"), QStringLiteral("850")}, QStringLiteral(HALVORN_BOARD_SIM));
    const std::optional<QString> device = device_of(board);
    if (!device) return 1;
    app->port_combo->setEditText(*device);
    app->connect();
    if (!run_until([&] { return board.received_command(QStringLiteral("f850")); }, 5s)) {
        std::fprintf(stderr, "the board did not get f850\n");
        return 1;
    }
    run_for(2s);

    gui_testing::MosquittoBroker broker;
    if (!broker.failure().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(broker.failure()));
        return 1;
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int page_port = probe.serverPort();
    probe.close();
    app::RemoteChoices on;
    on.page = true;
    on.page_port = page_port;
    on.mqtt = true;
    on.mqtt_settings.host = QStringLiteral("127.0.0.1");
    on.mqtt_settings.port = broker.port();
    on.mqtt_settings.bench = QStringLiteral("bench");
    on.mqtt_settings.every_sample = true;
    on.mqtt_settings.interval = 1000ms;
    const app::RemoteChoices off;
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(page_port);

    // The logger's count of samples, every 10 ms, for the lag.
    std::deque<std::pair<double, std::size_t>> counts;  // wall ms, samples
    QTimer count_timer;
    QObject::connect(&count_timer, &QTimer::timeout, [&] {
        counts.emplace_back(double(QDateTime::currentMSecsSinceEpoch()), app->session->store().size());
        if (counts.size() > 20'000) counts.pop_front();
    });
    count_timer.start(10);

    std::unique_ptr<gui_testing::HeadlessChromium> browser;
    std::vector<double> lags_ms;
    auto measure = [&](const char* name, bool sample_lag) {
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        const auto end = t0 + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            if (sample_lag && browser) {
                const auto shown = browser->evaluate(QStringLiteral(
                    "JSON.stringify({n: Number(document.getElementById('samples').textContent), t: Date.now()})"));
                if (shown) {
                    const QJsonObject o = QJsonDocument::fromJson(shown->toString().toUtf8()).object();
                    const double n = o[QStringLiteral("n")].toDouble();
                    const double t = o[QStringLiteral("t")].toDouble();
                    for (const auto& [wall, count] : counts) {
                        if (double(count) >= n) {
                            if (n > 0) lags_ms.push_back(t - wall);
                            break;
                        }
                    }
                }
            }
            run_for(200ms);
        }
        const double percent = 100.0 * (cpu_seconds() - cpu0) / seconds_between(t0, Clock::now());
        std::printf("  %-10s %5.1f %% of a core\n", name, percent);
        std::fflush(stdout);
        return percent;
    };

    std::vector<double> rise_page, rise_clients;
    QProcess clients;
    for (int pair = 0; pair < pairs; ++pair) {
        std::printf("pair %d\n", pair + 1);
        app->remote_view->apply(off);
        browser.reset();
        clients.kill();
        clients.waitForFinished(3000);
        run_for(1s);
        const double base = measure("off", false);

        app->remote_view->apply(on);
        browser = std::make_unique<gui_testing::HeadlessChromium>(url);
        if (!browser->failure().isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(browser->failure()));
            return 1;
        }
        run_for(2s);
        const double with_page = measure("page+MQTT", true);
        rise_page.push_back(with_page - base);

        clients.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--clients"), QStringLiteral("19"),
                       QStringLiteral("ws://127.0.0.1:%1/api/stream").arg(page_port)});
        clients.waitForStarted(5000);
        run_for(2s);
        const auto counters = app->remote_view->hub().page_counters();
        const double with_clients = measure("+20", false);
        std::printf("  (%d page clients)\n", counters.clients);
        rise_clients.push_back(with_clients - with_page);
    }
    clients.kill();
    clients.waitForFinished(3000);
    app->remote_view->apply(off);
    browser.reset();

    std::sort(lags_ms.begin(), lags_ms.end());
    std::printf("\nCPU rise, page + MQTT (every sample in batches) over off: median %.2f points of a core\n",
                median(rise_page));
    std::printf("CPU rise, 20 page clients over one: median %.2f points of a core\n", median(rise_clients));
    std::printf("page lag behind the logger's record: median %.0f ms, 95th percentile %.0f ms, max %.0f ms "
                "(%zu looks)\n",
                median(lags_ms), percentile(lags_ms, 95), lags_ms.empty() ? 0.0 : lags_ms.back(), lags_ms.size());
    const auto sent = app->remote_view->hub().mqtt_counters();
    std::printf("MQTT: %llu samples acknowledged by the broker in the last run\n",
                static_cast<unsigned long long>(sent.samples_sent));
    return 0;
}
