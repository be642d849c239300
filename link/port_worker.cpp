#include "link/port_worker.h"

#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

namespace halvorn::link {

namespace {
// A line without its end for this long (no byte at all meanwhile) is shown
// to the caller as it stands, so a board that stalls mid-line is still heard;
// it is not handed on as a line, since its readings may be cut short.
constexpr int kLineTimeoutMs = 1000;
// Lets the board's start-up chatter arrive before it is discarded.
constexpr int kSettleMs = 50;
// The longest the reader stays in one burst before the event loop gets a turn.
constexpr std::chrono::milliseconds kBurstBudget{100};

std::string_view view(const QByteArray& bytes) {
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}
}  // namespace

PortWorker::PortWorker(ReaderCallbacks callbacks, std::shared_ptr<SerialConnection::Flags> flags,
                       std::chrono::milliseconds burst_wait)
    : callbacks_(std::move(callbacks)), flags_(std::move(flags)), burst_wait_(burst_wait) {}

QString PortWorker::open(const QString& port_name, qint32 baud) {
    if (port_ == nullptr) {
        port_ = new SerialPort(this);
        QObject::connect(port_, &SerialPort::readyRead, this, &PortWorker::on_ready_read);
        QObject::connect(port_, &SerialPort::errorOccurred, this, &PortWorker::on_error);
        line_timer_ = new QTimer(this);
        line_timer_->setSingleShot(true);
        QObject::connect(line_timer_, &QTimer::timeout, this, &PortWorker::on_line_timeout);
        start_timer_ = new QTimer(this);
        start_timer_->setSingleShot(true);
        start_timer_->setInterval(kSettleMs);
        QObject::connect(start_timer_, &QTimer::timeout, this, &PortWorker::begin_reading);
    }
    location_ = port_name;
    port_->setPortName(port_name);
    port_->setBaudRate(baud);
    port_->setDataBits(SerialPort::Data8);
    port_->setParity(SerialPort::NoParity);
    port_->setStopBits(SerialPort::OneStop);
    port_->setFlowControl(SerialPort::NoFlowControl);
    if (!port_->open(QIODevice::ReadWrite)) {
        return port_->errorString();
    }
    flags_->open = true;
    return {};
}

void PortWorker::start_reading() {
    if (port_ == nullptr || !port_->isOpen()) return;
    failed_ = false;
    flags_->reading = true;
    start_timer_->start();
}

QString PortWorker::resume() {
    if (port_ == nullptr || !flags_->open) return QStringLiteral("Port not open");
    if (!failed_) {
        // Nothing failed: the reader runs (nothing to do) or was stopped on
        // purpose (not ours to restart).
        return flags_->reading ? QString() : QStringLiteral("Reading was stopped");
    }
    if (flags_->stop) return QStringLiteral("Reading was stopped");
    // The failed device was released when the reader failed; the port keeps
    // its name and settings, so opening it again opens the same device as
    // the user chose, with the same link settings.
    if (port_->isOpen()) port_->close();
    if (!port_->open(QIODevice::ReadWrite)) {
        // Still gone; SerialPort keeps no descriptor after a failed open.
        return named(port_->errorString());
    }
    // Unlike a connect, a resume takes the stream from its first byte: the
    // board is ours already (no start-up chatter to let pass), and every line
    // it sends while we reopen belongs to the record. Only a first line that
    // the reopen cut into is not whole; it is dropped (see on_ready_read).
    failed_ = false;
    flags_->reading = true;
    framer_.restart();
    first_line_after_resume_ = true;
    reading_ = true;
    if (port_->bytesAvailable() > 0) QMetaObject::invokeMethod(this, &PortWorker::on_ready_read, Qt::QueuedConnection);
    return {};
}

void PortWorker::begin_reading() {
    if (should_stop()) return;
    // Whatever arrived before the reader started is stale: drop it. It is
    // read rather than flushed so that its last byte is known: a stream cut
    // inside a line goes on with that line's tail, which the framer drops up
    // to its line end instead of taking it for a line of its own.
    const QByteArray stale = port_->readAll();
    framer_.restart(view(stale));
    reading_ = true;
}

void PortWorker::drain(std::chrono::milliseconds budget) {
    if (!reading_ || port_ == nullptr || !port_->isOpen()) return;
    // The lines the board wrote before the end of the record are in the
    // system's buffer (up to a burst wait's worth, about 25 ms at 850 Hz):
    // they belong to the record. A board that keeps writing is read for
    // `budget` at most.
    const auto leave_by = std::chrono::steady_clock::now() + budget;
    while (reading_ && !flags_->stop && std::chrono::steady_clock::now() < leave_by) {
        port_->waitForReadyRead(0);
        const QByteArray chunk = port_->readAll();
        if (chunk.isEmpty()) break;
        take(chunk);
    }
}

void PortWorker::stop_reading() {
    reading_ = false;
    first_line_after_resume_ = false;
    flags_->reading = false;
    if (start_timer_ != nullptr) start_timer_->stop();
    if (line_timer_ != nullptr) line_timer_->stop();
    // An unfinished line never gets its end now: it goes nowhere.
    framer_.restart();
}

bool PortWorker::should_stop() {
    if (!flags_->stop) return false;
    stop_reading();
    return true;
}

void PortWorker::on_ready_read() {
    // A read inside a burst below may announce more input; the burst reads it itself.
    if (!reading_ || in_burst_) return;
    const QByteArray chunk = port_->readAll();
    if (chunk.isEmpty()) return;
    const auto woke = std::chrono::steady_clock::now();
    const bool dense = last_read_end_ && woke - *last_read_end_ < burst_wait_;
    take(chunk);
    if (dense) read_burst(woke);
    last_read_end_ = std::chrono::steady_clock::now();
}

void PortWorker::read_burst(std::chrono::steady_clock::time_point woke) {
    // While lines keep coming, each wait is followed by a read of the port
    // right here, without a round through the event loop (its poll and
    // dispatch cost as much as the lines themselves). The loop gives the
    // event loop a turn at least every kBurstBudget, for the calls queued to
    // the reader (a frequency command, a stop), and leaves as soon as a wait
    // brought nothing: sparse input is waited for in the event loop again.
    in_burst_ = true;
    const auto leave_by = woke + kBurstBudget;
    while (reading_ && !flags_->stop) {
        std::this_thread::sleep_until(woke + burst_wait_);
        woke = std::chrono::steady_clock::now();
        if (woke >= leave_by || !reading_ || flags_->stop) break;
        if (!port_->waitForReadyRead(0)) break;
        const QByteArray chunk = port_->readAll();
        if (chunk.isEmpty()) break;
        take(chunk);
    }
    in_burst_ = false;
}

void PortWorker::take(const QByteArray& chunk) {
    framer_.feed(view(chunk));
    while (const auto piece = framer_.next()) {
        if (should_stop()) return;
        const bool is_line = piece->kind == LineFramer::Piece::Kind::line;
        if (std::exchange(first_line_after_resume_, false) && is_line &&
            std::holds_alternative<IgnoredLine>(parse_received_line(piece->bytes))) {
            // The tail of a line the board began before the port reopened:
            // no line of the protocol, and not the board's garbage either.
            continue;
        }
        if (!deliver(is_line ? callbacks_.on_line : callbacks_.on_ignored, piece->bytes)) return;
    }
    // The wait for an unfinished line's end counts from the last byte. The
    // timer is only armed here, neither restarted nor stopped for every read
    // (each is a system call, a call into wineserver under wine, and dense
    // input ends half its reads inside a line): on_line_timeout re-arms it
    // for what is left when bytes came meanwhile, and does nothing when the
    // line was finished.
    last_byte_.start();
    if (!framer_.pending().empty() && !line_timer_->isActive()) line_timer_->start(kLineTimeoutMs);
}

void PortWorker::on_line_timeout() {
    if (!reading_) return;
    if (should_stop()) return;
    const std::string_view pending = framer_.pending();
    if (pending.empty()) return;
    const qint64 quiet_ms = last_byte_.elapsed();
    if (quiet_ms < kLineTimeoutMs) {
        line_timer_->start(static_cast<int>(kLineTimeoutMs - quiet_ms));
        return;
    }
    deliver(callbacks_.on_partial_line, pending);
}

bool PortWorker::deliver(const std::function<void(std::string_view)>& callback, std::string_view bytes) {
    if (!callback) return true;
    // A stop asked from another thread takes this lock after setting the
    // flag: once it has it, no line is handed on any more.
    std::unique_lock lock(flags_->delivery);
    if (flags_->stop) {
        lock.unlock();
        stop_reading();
        return false;
    }
    QString failure;
    try {
        callback(bytes);
        return true;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    lock.unlock();  // fail() takes it again
    fail(failure);
    return false;
}

void PortWorker::on_error(SerialPort::SerialPortError error) {
    if (error == SerialPort::NoError || error == SerialPort::TimeoutError) return;
    // Only a failure while reading ends the reader; a failed write or open
    // reports itself to the caller that asked for it.
    if (!reading_) return;
    if (error == SerialPort::ResourceError || error == SerialPort::ReadError ||
        error == SerialPort::UnknownError) {
        fail(describe_read_failure());
    }
}

QString PortWorker::named(const QString& reason) const {
    // The user may have several boards: a failure says which port it is about.
    if (location_.isEmpty() || reason.contains(location_)) return reason;
    return QStringLiteral("%1: %2").arg(location_, reason);
}

QString PortWorker::describe_read_failure() const {
#ifndef Q_OS_WIN
    // A device that vanished reads as end of file, for which the port reports
    // whatever system error happened to be left over ("Inappropriate ioctl
    // for device"); say what really happened instead.
    if (!QFileInfo::exists(location_)) {
        return QStringLiteral("Device disconnected (%1 is gone)").arg(location_);
    }
#endif
    return named(port_->errorString());
}

void PortWorker::fail(const QString& description) {
    // One failure is reported once, however often the port signals it.
    if (failed_) return;
    stop_reading();
    // A port that failed keeps signalling (an unplugged device reads as end
    // of file over and over), which would spin this thread until the user
    // disconnects. Release the device; the connection stays open for the
    // user, resume() opens the device again when it is back, and a write
    // meanwhile opens it for that write only.
    failed_ = true;
    QMetaObject::invokeMethod(
        this, [this] { if (failed_ && port_->isOpen()) port_->close(); }, Qt::QueuedConnection);
    // A connection being stopped says nothing more: its reader's failure
    // would otherwise land in the record of whatever came after it.
    std::unique_lock lock(flags_->delivery);
    if (flags_->stop) return;
    std::printf("Serial read error: %s\n", description.toLocal8Bit().constData());
    std::fflush(stdout);
    if (callbacks_.on_failure) callbacks_.on_failure(description);
}

QString PortWorker::write(const QByteArray& bytes) {
    if (port_ == nullptr || !flags_->open) return QStringLiteral("Port not open");
    const bool reopened = failed_ && !port_->isOpen();
    if (reopened && !port_->open(QIODevice::ReadWrite)) return named(port_->errorString());
    QString failure;
    if (port_->write(bytes) != bytes.size()) {
        failure = named(port_->errorString());
    } else if (!port_->flush() && port_->bytesToWrite() > 0 && !port_->waitForBytesWritten(1000)) {
        failure = named(port_->errorString());
    }
    if (reopened) port_->close();
    return failure;
}

void PortWorker::close() {
    failed_ = false;
    stop_reading();
    if (port_ != nullptr && port_->isOpen()) port_->close();
    flags_->open = false;
}

}  // namespace halvorn::link
