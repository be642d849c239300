#pragma once
// A serial port on Windows through the Win32 communications API, with the
// part of QSerialPort's interface that PortWorker uses, so that the reader
// runs unchanged on both systems.
//
// The port is opened for overlapped I/O. A read is always outstanding while
// the port is open: its completion (or, where the system returns at once
// with nothing, a WaitCommEvent for the next received byte) is signalled
// through an event that a QWinEventNotifier watches in the owning thread's
// event loop, so reading is event-driven like QSerialPort's readyRead. Closing
// cancels the outstanding operations (CancelIoEx) and waits for them, which
// is immediate: a Disconnect never waits for the board.

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QWinEventNotifier;

namespace halvorn::link {

struct PortInfo;

class WindowsSerialPort : public QObject {
    Q_OBJECT
public:
    // The names QSerialPort gives them, for the calls PortWorker makes.
    enum SerialPortError {
        NoError,
        DeviceNotFoundError,
        PermissionError,
        OpenError,
        WriteError,
        ReadError,
        ResourceError,
        UnsupportedOperationError,
        UnknownError,
        TimeoutError,
        NotOpenError
    };
    Q_ENUM(SerialPortError)
    enum DataBits { Data8 = 8 };
    enum Parity { NoParity };
    enum StopBits { OneStop };
    enum FlowControl { NoFlowControl };

    explicit WindowsSerialPort(QObject* parent = nullptr);
    ~WindowsSerialPort() override;

    // "COM5", or a device path such as "\\.\COM12".
    void setPortName(const QString& name) { name_ = name; }
    void setBaudRate(qint32 baud) { baud_ = baud; }
    // The link is always 8N1 without flow control, which is all the board speaks.
    void setDataBits(DataBits) {}
    void setParity(Parity) {}
    void setStopBits(StopBits) {}
    void setFlowControl(FlowControl) {}

    bool open(QIODevice::OpenMode mode);
    void close();
    bool isOpen() const;

    QByteArray readAll();
    qint64 bytesAvailable() const { return buffer_.size(); }
    // Takes what the driver holds right now into the buffer, without
    // waiting (only 0 is accepted as `msecs`) and without a round through
    // the event loop; true if bytes came. The reader's burst calls it after
    // each wait, so dense input costs one read per wait rather than a
    // completion notice, a wake-up of the thread and a new wait for the
    // next byte (each of them a call into wineserver under wine).
    bool waitForReadyRead(int msecs);
    // Writes all of `bytes` before it returns (at most about a second).
    qint64 write(const QByteArray& bytes);
    bool flush() { return true; }
    qint64 bytesToWrite() const { return 0; }
    bool waitForBytesWritten(int) { return true; }

    QString errorString() const { return error_string_; }
    SerialPortError error() const { return error_; }

    // The system's message for a Win32 error code (FormatMessageW).
    static QString system_message(unsigned long code);

signals:
    void readyRead();
    void errorOccurred(WindowsSerialPort::SerialPortError error);

private:
    struct Io;
    void set_error(SerialPortError error, unsigned long code);
    void start_read();
    void on_read_done();
    void on_wait_done();
    void cancel_io();

    QString name_;
    qint32 baud_ = 9600;
    std::unique_ptr<Io> io_;
    QWinEventNotifier* read_notifier_ = nullptr;
    QWinEventNotifier* wait_notifier_ = nullptr;
    QByteArray buffer_;
    QString error_string_;
    SerialPortError error_ = NoError;
};

// The serial ports from the SERIALCOMM registry key, the DOS device names and
// SetupAPI's Ports class, COM2 before COM10, each with the device's friendly
// name from SetupAPI where the system has one.
std::vector<PortInfo> windows_serial_ports();

}  // namespace halvorn::link
