#pragma once
// The reader thread's side of a SerialConnection. Every member runs on the
// reader thread; SerialConnection reaches it only through queued calls.

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "link/line_protocol.h"
#include "link/serial_connection.h"
#include "link/serial_port.h"

class QTimer;

namespace halvorn::link {

class PortWorker : public QObject {
    Q_OBJECT
public:
    PortWorker(ReaderCallbacks callbacks, std::shared_ptr<SerialConnection::Flags> flags,
               std::chrono::milliseconds burst_wait);

    QString open(const QString& port_name, qint32 baud);
    void start_reading();
    QString resume();
    void stop_reading();
    // Reads and hands on whatever the port holds now (see SerialConnection::drain).
    void drain(std::chrono::milliseconds budget);
    QString write(const QByteArray& bytes);
    void close();

private:
    void begin_reading();
    void on_ready_read();
    // Reads dense input every burst wait until it stops coming (see kDefaultBurstWait).
    void read_burst(std::chrono::steady_clock::time_point woke);
    // Cuts a received chunk into lines and hands them on.
    void take(const QByteArray& chunk);
    void on_error(SerialPort::SerialPortError error);
    void on_line_timeout();
    // Hands bytes to one of the callbacks; returns false if the reader has to stop.
    bool deliver(const std::function<void(std::string_view)>& callback, std::string_view bytes);
    void fail(const QString& description);
    QString describe_read_failure() const;
    // `reason` with the port's name in front, unless it names the port already.
    QString named(const QString& reason) const;
    bool should_stop();

    ReaderCallbacks callbacks_;
    std::shared_ptr<SerialConnection::Flags> flags_;
    SerialPort* port_ = nullptr;
    QTimer* line_timer_ = nullptr;   // shows an unfinished line after 1 s without a byte
    QElapsedTimer last_byte_;        // since the last byte received
    QTimer* start_timer_ = nullptr;  // the 50 ms settle before the first read
    QString location_;               // the port name as the user gave it
    LineFramer framer_;              // cuts the received bytes into lines
    bool reading_ = false;
    // Reading was resumed and no line has come yet: the first one may be
    // the tail of a line cut by the reopen.
    bool first_line_after_resume_ = false;
    bool failed_ = false;  // the reader ended after a failure; the device is released
    // When the last read of input (with its wait for more) ended: tells
    // dense input, which is read in bursts, from sparse.
    std::optional<std::chrono::steady_clock::time_point> last_read_end_;
    std::chrono::milliseconds burst_wait_;
    bool in_burst_ = false;  // inside read_burst(): its reads take the input
};

}  // namespace halvorn::link
