#include "link/port_worker.h"

#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <exception>

namespace halvorn::link {

namespace {
// A line without its LF after this long is handed on as it is, so a board
// that stops mid-line is still heard.
constexpr int kLineTimeoutMs = 1000;
// Lets the board's start-up chatter arrive before it is discarded.
constexpr int kSettleMs = 50;
}  // namespace

PortWorker::PortWorker(ReaderCallbacks callbacks, std::shared_ptr<SerialConnection::Flags> flags)
    : callbacks_(std::move(callbacks)), flags_(std::move(flags)) {}

QString PortWorker::open(const QString& port_name, qint32 baud) {
    if (port_ == nullptr) {
        port_ = new QSerialPort(this);
        QObject::connect(port_, &QSerialPort::readyRead, this, &PortWorker::on_ready_read);
        QObject::connect(port_, &QSerialPort::errorOccurred, this, &PortWorker::on_error);
        line_timer_ = new QTimer(this);
        line_timer_->setSingleShot(true);
        line_timer_->setInterval(kLineTimeoutMs);
        QObject::connect(line_timer_, &QTimer::timeout, this, &PortWorker::on_line_timeout);
        start_timer_ = new QTimer(this);
        start_timer_->setSingleShot(true);
        start_timer_->setInterval(kSettleMs);
        QObject::connect(start_timer_, &QTimer::timeout, this, &PortWorker::begin_reading);
    }
    location_ = port_name;
    port_->setPortName(port_name);
    port_->setBaudRate(baud);
    port_->setDataBits(QSerialPort::Data8);
    port_->setParity(QSerialPort::NoParity);
    port_->setStopBits(QSerialPort::OneStop);
    port_->setFlowControl(QSerialPort::NoFlowControl);
    if (!port_->open(QIODevice::ReadWrite)) {
        return port_->errorString();
    }
    flags_->open = true;
    return {};
}

void PortWorker::start_reading() {
    if (port_ == nullptr || !port_->isOpen()) return;
    flags_->reading = true;
    start_timer_->start();
}

void PortWorker::begin_reading() {
    if (should_stop()) return;
    // Whatever arrived before the reader started is stale: drop it.
    port_->clear(QSerialPort::Input);
    port_->readAll();
    pending_.clear();
    reading_ = true;
    if (port_->bytesAvailable() > 0) on_ready_read();
}

void PortWorker::stop_reading() {
    reading_ = false;
    flags_->reading = false;
    if (start_timer_ != nullptr) start_timer_->stop();
    if (line_timer_ != nullptr) line_timer_->stop();
}

bool PortWorker::should_stop() {
    if (!flags_->stop) return false;
    stop_reading();
    return true;
}

void PortWorker::on_ready_read() {
    if (!reading_) return;
    const QByteArray chunk = port_->readAll();
    qsizetype start = 0;
    const qsizetype size = chunk.size();
    while (start < size) {
        const qsizetype lf = chunk.indexOf('\n', start);
        if (lf < 0) break;
        if (should_stop()) return;
        bool ok;
        if (pending_.isEmpty()) {
            ok = deliver(std::string_view(chunk.constData() + start, size_t(lf - start)));
        } else {
            pending_.append(chunk.constData() + start, lf - start);
            ok = deliver(std::string_view(pending_.constData(), size_t(pending_.size())));
            pending_.clear();
        }
        if (!ok) return;
        start = lf + 1;
    }
    if (start < size) {
        // A partial line starts the 1 s wait for its end.
        if (pending_.isEmpty()) line_timer_->start();
        pending_.append(chunk.constData() + start, size - start);
    } else {
        line_timer_->stop();
    }
}

void PortWorker::on_line_timeout() {
    if (!reading_ || pending_.isEmpty()) return;
    if (should_stop()) return;
    const QByteArray line = std::exchange(pending_, {});
    deliver(std::string_view(line.constData(), size_t(line.size())));
}

bool PortWorker::deliver(std::string_view line) {
    try {
        callbacks_.on_line(line);
        return true;
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    } catch (...) {
        fail(QStringLiteral("unknown error"));
    }
    return false;
}

void PortWorker::on_error(QSerialPort::SerialPortError error) {
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError) return;
    // Only a failure while reading ends the reader; a failed write or open
    // reports itself to the caller that asked for it.
    if (!reading_) return;
    if (error == QSerialPort::ResourceError || error == QSerialPort::ReadError ||
        error == QSerialPort::UnknownError) {
        fail(describe_read_failure());
    }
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
    return port_->errorString();
}

void PortWorker::fail(const QString& description) {
    stop_reading();
    // A port that failed keeps signalling (an unplugged device reads as end
    // of file over and over), which would spin this thread until the user
    // disconnects. Release the device; the connection stays open for the
    // user, and a later write opens the device again to try.
    failed_ = true;
    QMetaObject::invokeMethod(
        this, [this] { if (failed_ && port_->isOpen()) port_->close(); }, Qt::QueuedConnection);
    std::printf("Serial read error: %s\n", description.toLocal8Bit().constData());
    std::fflush(stdout);
    if (callbacks_.on_failure) callbacks_.on_failure(description);
}

QString PortWorker::write(const QByteArray& bytes) {
    if (port_ == nullptr || !flags_->open) return QStringLiteral("Port not open");
    const bool reopened = failed_ && !port_->isOpen();
    if (reopened && !port_->open(QIODevice::ReadWrite)) return port_->errorString();
    QString failure;
    if (port_->write(bytes) != bytes.size()) {
        failure = port_->errorString();
    } else if (!port_->flush() && port_->bytesToWrite() > 0 && !port_->waitForBytesWritten(1000)) {
        failure = port_->errorString();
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
