#pragma once
// One connection to the acquisition board over a serial port, with its own
// reader thread.
//
// The QSerialPort lives in the reader thread for the connection's whole life
// (a Qt object may only be used from its own thread): opening, reading,
// writing and closing all run there, and the GUI thread waits for their
// result. Because every port operation runs on that one thread, a close can
// never race a read, and nothing touches a released port. Each connection has
// its own thread and port, so a reader of an old connection can never read
// from the port of a later one.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class QThread;

namespace halvorn::link {

// A serial port the system knows of: its device name and, where known, a
// human description (USB product, maker, VID:PID).
struct PortInfo {
    QString name;
    QString description;
};

// The system's serial ports, in the system's order.
std::vector<PortInfo> available_ports();

// Called on the reader thread.
struct ReaderCallbacks {
    // One received line: its raw bytes without the LF, or a partial line
    // handed on after 1 s without a line end. May throw: a throw ends the
    // reader like a read failure.
    std::function<void(std::string_view raw_line)> on_line;
    // The reader ended after a failure; `description` is the failure's own
    // text. "Serial read error: <description>" has already been printed on
    // standard output.
    std::function<void(const QString& description)> on_failure;
};

class PortWorker;

class SerialConnection {
public:
    explicit SerialConnection(ReaderCallbacks callbacks);
    // Stops the reader, closes the port and ends the thread.
    ~SerialConnection();
    SerialConnection(const SerialConnection&) = delete;
    SerialConnection& operator=(const SerialConnection&) = delete;

    // Opens `port_name` at `baud` (8N1, no flow control). Returns the
    // failure's description, or nothing on success.
    std::optional<QString> open(const QString& port_name, qint32 baud);

    // Starts reading: 50 ms later the input received so far is discarded,
    // then every line is handed to `on_line` until a stop or a failure.
    void start_reading();

    // Asks the reader to stop before its next line and waits at most
    // `timeout` for it to acknowledge. Returns whether it acknowledged.
    bool stop_reading(std::chrono::milliseconds timeout);

    // Writes `bytes` to the port. Returns the failure's description, or
    // nothing once the bytes are written.
    std::optional<QString> write(const QByteArray& bytes);

    // Closes the port (if open). The reader stops with it.
    void close();

    bool is_open() const;
    // Whether the reader runs: started, not stopped, no failure.
    bool is_reading() const;

    // Flags shared with the reader thread.
    struct Flags {
        std::atomic<bool> open{false};
        std::atomic<bool> reading{false};
        std::atomic<bool> stop{false};
    };

private:
    template <class Result, class Fn>
    std::optional<Result> call_in_reader(Fn fn, std::chrono::milliseconds timeout);

    std::shared_ptr<Flags> flags_;
    QThread* thread_ = nullptr;
    PortWorker* worker_ = nullptr;  // lives in thread_, deleted when it finishes
};

}  // namespace halvorn::link
