#pragma once
// The simulated board (tools/board_sim) as a child process of a test or a
// benchmark: it is started with the caller's options, names its
// pseudo-terminal, and reports on its standard output every command it
// received, every status line it sent, every open and close of its device
// and, at its end, how many lines it sent. Those reports are parsed while the
// caller runs the event loop (any QTest::qWait, QTest::qWaitFor or local
// QEventLoop), so a test can check what the board saw.
//
// No test framework here: a board that did not start says why in failure(),
// and the caller decides what that means (a test fails, a benchmark notes it).

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace halvorn::gui_testing {

// One event line of board_sim: its time stamp (s since the board started)
// and the rest of the line.
struct BoardEvent {
    double time_s = 0.0;
    QString text;
};

// The board_sim of this build.
inline QString board_sim_program() {
#if defined(HALVORN_BOARD_SIM)
    return QStringLiteral(HALVORN_BOARD_SIM);
#else
    return QStringLiteral(HALVORN_BINARY_DIR "/tools/board_sim/board_sim");
#endif
}

// board_sim started with the given options; the constructor waits (at most
// 10 s) until it names its device. Killed, if still running, when this object goes.
class BoardSim {
public:
    explicit BoardSim(const QStringList& arguments, const QString& program = board_sim_program()) {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_,
                         [this] { read_output(); });
        process_.start(program, arguments);
        if (!process_.waitForStarted(10'000)) {
            failure_ = QStringLiteral("board_sim did not start: ") + process_.errorString();
            return;
        }
        QElapsedTimer waited;
        waited.start();
        while (device_.isEmpty() && waited.elapsed() < 10'000 && process_.state() == QProcess::Running) {
            process_.waitForReadyRead(200);
            read_output();
        }
        if (device_.isEmpty()) {
            failure_ = QStringLiteral("board_sim named no device; its error output: ") +
                       QString::fromLocal8Bit(process_.readAllStandardError());
        }
    }

    ~BoardSim() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5'000);
        }
    }

    BoardSim(const BoardSim&) = delete;
    BoardSim& operator=(const BoardSim&) = delete;

    // Why the board is not there to be used; empty when it is.
    const QString& failure() const { return failure_; }
    bool running() const { return process_.state() != QProcess::NotRunning; }

    // The pseudo-terminal the logger opens, e.g. "/dev/pts/4".
    const QString& device() const { return device_; }
    // Command lines the board received, as board_sim escapes them (a CR shows as \r).
    const std::vector<BoardEvent>& rx() const { return rx_; }
    // Status lines the board sent.
    const std::vector<BoardEvent>& tx() const { return tx_; }
    const std::vector<double>& opens() const { return opens_; }
    const std::vector<double>& closes() const { return closes_; }
    // Data lines fully written, once the board has ended.
    std::optional<long long> sent_lines() const { return sent_; }
    std::optional<long long> garbage_lines() const { return garbage_; }
    bool unplugged() const { return unplugged_; }

    std::vector<QString> rx_texts() const {
        std::vector<QString> texts;
        for (const auto& event : rx_) texts.push_back(event.text);
        return texts;
    }
    bool received_command(const QString& command) const {
        for (const auto& event : rx_) {
            if (event.text == command) return true;
        }
        return false;
    }

    // Asks board_sim to end (it then reports what it sent) and waits for it.
    void stop() {
        if (running()) {
            process_.terminate();
            process_.waitForFinished(15'000);
        }
        read_output();
    }

private:
    void read_output() {
        buffer_ += process_.readAllStandardOutput();
        qsizetype end;
        while ((end = buffer_.indexOf('\n')) >= 0) {
            parse(QString::fromUtf8(buffer_.left(end)));
            buffer_.remove(0, end + 1);
        }
    }

    void parse(const QString& line) {
        static const QString kDevice = QStringLiteral("board_sim: device ");
        static const QString kSent = QStringLiteral("board_sim: sent ");
        static const QString kInjected = QStringLiteral("board_sim: injected ");
        if (line.startsWith(kDevice)) {
            device_ = line.mid(kDevice.size()).trimmed();
        } else if (line.startsWith(kSent)) {
            sent_ = line.mid(kSent.size()).section(QLatin1Char(' '), 0, 0).toLongLong();
        } else if (line.startsWith(kInjected)) {
            garbage_ = line.mid(kInjected.size()).section(QLatin1Char(' '), 0, 0).toLongLong();
        } else if (line == QStringLiteral("board_sim: unplugged")) {
            unplugged_ = true;
        } else {
            // "<KIND> <T>[ <rest>]"
            const QString kind = line.section(QLatin1Char(' '), 0, 0);
            BoardEvent event;
            event.time_s = line.section(QLatin1Char(' '), 1, 1).toDouble();
            event.text = line.section(QLatin1Char(' '), 2);
            if (kind == QStringLiteral("OPEN")) opens_.push_back(event.time_s);
            if (kind == QStringLiteral("CLOSE")) closes_.push_back(event.time_s);
            if (kind == QStringLiteral("RX")) rx_.push_back(event);
            if (kind == QStringLiteral("TX")) tx_.push_back(event);
        }
    }

    QProcess process_;
    QByteArray buffer_;
    QString failure_;
    QString device_;
    std::vector<BoardEvent> rx_;
    std::vector<BoardEvent> tx_;
    std::vector<double> opens_;
    std::vector<double> closes_;
    std::optional<long long> sent_;
    std::optional<long long> garbage_;
    bool unplugged_ = false;
};

}  // namespace halvorn::gui_testing
