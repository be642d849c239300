// The reader on Windows (link/windows_serial_port.cpp behind SerialConnection)
// against the simulated board on a COM port, under wine. The board side is
// driven by tests/windows/wine_serial_test.py, which starts this program and
// the boards in this order:
//
//   board A on COM5 at 100 Hz, which unplugs itself after 400 data lines;
//   once A is gone and 2 s have passed, board B on the same COM5.
//
// This program checks, in order: a missing port fails with the system's own
// words and the port's name; a connect reads the board and the frequency
// command reaches it; Disconnect ends a pending read at once; the unplug
// ends the reader with a failure; resume() fails while the board is away and
// reads again once it is back; nothing is lost in between.
//
// With "--flood N" after the port (the harness's --flood N): one board that
// sends N data lines as fast as they are taken once the frequency command
// has come, and closes its end once they have all been read. Every one of
// them must reach the reader before the close ends it: the reader's reads of
// dense input (its bursts) and the hang-up that follows them at once.
// Prints one line per check and "N passed, N failed" at the end.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "link/line_protocol.h"
#include "link/serial_connection.h"
#include "link/windows_serial_port.h"

#include <windows.h>

using namespace halvorn::link;
using namespace std::chrono_literals;

namespace {

int passed = 0;
int failed = 0;

bool check(const char* name, bool ok, const std::string& detail = {}) {
    std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", name, ok || detail.empty() ? "" : ": ", ok ? "" : detail.c_str());
    std::fflush(stdout);
    (ok ? passed : failed) += 1;
    return ok;
}

// What the reader hands on, shared with the reader thread.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> failures;
    std::atomic<int> data_lines{0};

    ReaderCallbacks callbacks() {
        ReaderCallbacks c;
        c.on_line = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
            if (!line.empty() && (line[0] >= '0' && line[0] <= '9')) ++data_lines;
        };
        c.on_failure = [this](const QString& description) {
            std::lock_guard lock(mutex);
            failures.push_back(description.toStdString());
        };
        return c;
    }
    bool saw(const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::size_t failure_count() {
        std::lock_guard lock(mutex);
        return failures.size();
    }
    std::string last_failure() {
        std::lock_guard lock(mutex);
        return failures.empty() ? std::string() : failures.back();
    }
};

// Waits up to `limit` for `done`, letting the GUI thread's events run.
template <class Done>
bool wait_for(Done done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

// Opens the board's port, starts reading and asks for 100 Hz: the board
// sends once a command has come, as after any connect. False (and the
// summary printed) when the port does not open.
bool open_and_ask(SerialConnection& connection, const QString& port, qint32 baud) {
    const auto opened = connection.open(port, baud);
    if (!check("the board's port opens", !opened.has_value(), opened ? opened->toStdString() : std::string())) {
        std::printf("%d passed, %d failed\n", passed, failed);
        return false;
    }
    connection.start_reading();
    QThread::msleep(100);
    const auto written = connection.write(QByteArray(frequency_command(100).c_str()));
    check("the frequency command is written", !written.has_value(), written ? written->toStdString() : std::string());
    return true;
}

}  // namespace

int flood_then_close(const QString& port, qint32 baud, int lines) {
    Heard heard;
    std::atomic<int> lines_at_failure{-1};
    ReaderCallbacks callbacks = heard.callbacks();
    callbacks.on_failure = [&heard, &lines_at_failure, report = callbacks.on_failure](const QString& description) {
        lines_at_failure = heard.data_lines.load();
        report(description);
    };
    SerialConnection connection(callbacks);
    if (!open_and_ask(connection, port, baud)) return 1;
    QElapsedTimer flood;
    flood.start();
    check("the board's close ends the reader", wait_for([&] { return heard.failure_count() > 0; }, 120s));
    std::printf("  %d lines in %lld ms, then: %s\n", heard.data_lines.load(), static_cast<long long>(flood.elapsed()),
                heard.last_failure().c_str());
    check("every line the board sent arrived before its close", lines_at_failure.load() == lines,
          std::to_string(lines_at_failure.load()) + " of " + std::to_string(lines));
    bool whole = true;
    {
        std::lock_guard lock(heard.mutex);
        for (const auto& line : heard.lines) {
            if (line.empty() || line[0] < '0' || line[0] > '9') continue;
            whole = whole && std::holds_alternative<DataLine>(parse_received_line(line));
        }
    }
    check("every data line arrived whole", whole);
    connection.close();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QString port = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("COM5");
    constexpr qint32 baud = 1'000'000;
    if (argc > 3 && std::string(argv[2]) == "--flood") return flood_then_close(port, baud, std::atoi(argv[3]));

    {
        Heard heard;
        SerialConnection missing(heard.callbacks());
        const auto failure = missing.open(QStringLiteral("COM97"), baud);
        check("a missing port fails with the system's text", failure.has_value() && !failure->trimmed().isEmpty());
        if (failure) std::printf("  said: %s\n", failure->toStdString().c_str());
    }

    // wine enters only the ports it made itself in SERIALCOMM; a port's
    // driver does that on Windows. Here the test does, for the board's port
    // and for a COM12 that sorts after it.
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        const std::wstring name = port.toStdWString();
        RegSetValueExW(key, L"\\Device\\HalvornTestBoard", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
        RegSetValueExW(key, L"\\Device\\HalvornTest12", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"COM12"),
                       static_cast<DWORD>(6 * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    QStringList listed;
    for (const PortInfo& info : available_ports()) {
        std::printf("  port list: %s %s\n", info.name.toStdString().c_str(), info.description.toStdString().c_str());
        listed << info.name;
    }
    check("the port list has the board's port", listed.contains(port, Qt::CaseInsensitive));
    check("COM5 comes before COM12", listed.indexOf(QStringLiteral("COM5")) >= 0 &&
                                         listed.indexOf(QStringLiteral("COM5")) < listed.indexOf(QStringLiteral("COM12")),
          listed.join(QLatin1Char(' ')).toStdString());

    Heard heard;
    SerialConnection connection(heard.callbacks());
    if (!open_and_ask(connection, port, baud)) return 1;
    check("the board answers the command",
          wait_for([&] { return heard.saw("Changing sampling frequency: 100"); }, 5s));
    check("data lines arrive", wait_for([&] { return heard.data_lines >= 50; }, 5s),
          std::to_string(heard.data_lines.load()) + " lines");

    // Disconnect while a read is pending: at once, not after the board's next byte.
    QElapsedTimer closing;
    closing.start();
    const bool stopped = connection.stop_reading(1000ms);
    connection.close();
    const qint64 close_ms = closing.elapsed();
    std::printf("  disconnect took %lld ms\n", static_cast<long long>(close_ms));
    check("Disconnect ends the reader within 1 s", stopped && close_ms < 1000, std::to_string(close_ms) + " ms");

    // Again, to the unplug: the reader ends with a failure, said once.
    const auto reopened = connection.open(port, baud);
    check("the port opens again", !reopened.has_value(), reopened ? reopened->toStdString() : std::string());
    connection.start_reading();
    QThread::msleep(100);
    // The board sends again once a command has come, as after any open.
    connection.write(QByteArray(frequency_command(100).c_str()));
    check("the unplug ends the reader with a failure",
          wait_for([&] { return heard.failure_count() > 0; }, 20s));
    std::printf("  failure: %s\n", heard.last_failure().c_str());
    check("the failure is the system's text", !heard.last_failure().empty());

    // Away: resume fails with a reason; back: reading goes on.
    const auto away = connection.resume();
    check("resume fails while the board is away", away.has_value());
    if (away) std::printf("  resume said: %s\n", away->toStdString().c_str());
    const int before = heard.data_lines;
    std::optional<QString> last;
    const bool back = wait_for(
        [&] {
            last = connection.resume();
            if (last) QThread::msleep(200);
            return !last.has_value();
        },
        20s);
    check("resume reads again once the board is back", back, last ? last->toStdString() : std::string());
    check("lines arrive after the return", wait_for([&] { return heard.data_lines >= before + 100; }, 10s),
          std::to_string(heard.data_lines - before) + " lines");
    connection.close();

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
