#include "link/windows_serial_port.h"

#include <QWinEventNotifier>

#include <algorithm>
#include <array>
#include <map>

#include "link/serial_connection.h"

// clang-format off
#include <windows.h>
#include <initguid.h>  // defines GUID_DEVCLASS_PORTS here rather than only declaring it
#include <devguid.h>
#include <setupapi.h>
// clang-format on

namespace halvorn::link {

namespace {
// One read takes what has arrived, up to this much; at 850 lines/s the board
// sends about 20 kB/s, so a read seldom fills it.
constexpr DWORD kReadChunk = 16 * 1024;
// A write that the driver has not finished after this long fails (a board
// that stopped taking bytes), rather than freezing the caller.
constexpr DWORD kWriteTimeoutMs = 1000;

// "COM5" -> "\\.\COM5": the device namespace is the only way to reach COM10
// and above, and works for every port.
std::wstring device_path(const QString& name) {
    QString path = name.trimmed();
    if (!path.startsWith(QLatin1String("\\\\"))) path.prepend(QLatin1String("\\\\.\\"));
    return path.toStdWString();
}

// 5 for "COM5"; -1 for anything that is not COM and a number.
int com_number(const QString& name) {
    if (!name.startsWith(QLatin1String("COM"), Qt::CaseInsensitive) || name.size() < 4) return -1;
    bool ok = false;
    const int n = name.mid(3).toInt(&ok);
    return ok ? n : -1;
}
}  // namespace

struct WindowsSerialPort::Io {
    HANDLE handle = INVALID_HANDLE_VALUE;
    OVERLAPPED read{};
    OVERLAPPED wait{};
    OVERLAPPED poll{};  // waitForReadyRead()'s reads; no notifier watches its event
    bool read_pending = false;
    bool wait_pending = false;
    DWORD event_mask = 0;
    std::array<char, kReadChunk> chunk{};

    Io() {
        read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        wait.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        poll.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~Io() {
        CloseHandle(read.hEvent);
        CloseHandle(wait.hEvent);
        CloseHandle(poll.hEvent);
    }
};

WindowsSerialPort::WindowsSerialPort(QObject* parent) : QObject(parent), io_(std::make_unique<Io>()) {
    read_notifier_ = new QWinEventNotifier(io_->read.hEvent, this);
    wait_notifier_ = new QWinEventNotifier(io_->wait.hEvent, this);
    read_notifier_->setEnabled(false);
    wait_notifier_->setEnabled(false);
    connect(read_notifier_, &QWinEventNotifier::activated, this, &WindowsSerialPort::on_read_done);
    connect(wait_notifier_, &QWinEventNotifier::activated, this, &WindowsSerialPort::on_wait_done);
}

WindowsSerialPort::~WindowsSerialPort() { close(); }

QString WindowsSerialPort::system_message(unsigned long code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString message;
    if (length > 0 && text != nullptr) message = QString::fromWCharArray(text, static_cast<int>(length)).trimmed();
    if (text != nullptr) LocalFree(text);
    if (message.isEmpty()) message = QStringLiteral("Windows error %1").arg(code);
    return message;
}

void WindowsSerialPort::set_error(SerialPortError error, unsigned long code) {
    error_ = error;
    error_string_ = system_message(code);
}

bool WindowsSerialPort::isOpen() const { return io_->handle != INVALID_HANDLE_VALUE; }

bool WindowsSerialPort::open(QIODevice::OpenMode) {
    if (isOpen()) {
        error_ = OpenError;
        error_string_ = QStringLiteral("The port is already open");
        return false;
    }
    error_ = NoError;
    error_string_.clear();
    buffer_.clear();
    const std::wstring path = device_path(name_);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        set_error(code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? DeviceNotFoundError
                  : code == ERROR_ACCESS_DENIED                               ? PermissionError
                                                                              : OpenError,
                  code);
        return false;
    }
    // 8N1, no flow control of either kind, at the board's rate. DTR and RTS
    // are raised as a terminal program would; USB serial adapters ignore them.
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    bool ok = GetCommState(handle, &dcb);
    if (ok) {
        dcb.BaudRate = static_cast<DWORD>(baud_);
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fNull = FALSE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fAbortOnError = FALSE;
        ok = SetCommState(handle, &dcb);
    }
    // A read returns at once with what has arrived (nothing included); the
    // wait for the next byte is WaitCommEvent's. Writes give up after a while.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    if (ok) ok = SetCommTimeouts(handle, &timeouts);
    if (ok) ok = SetCommMask(handle, EV_RXCHAR);
    if (!ok) {
        set_error(UnsupportedOperationError, GetLastError());
        CloseHandle(handle);
        return false;
    }
    PurgeComm(handle, PURGE_RXABORT | PURGE_TXABORT);
    io_->handle = handle;
    read_notifier_->setEnabled(true);
    wait_notifier_->setEnabled(true);
    start_read();
    return true;
}

void WindowsSerialPort::start_read() {
    // Reads until one is pending (the system will signal it) or one comes
    // back empty (then waits for the next received byte), keeping what
    // arrived in the buffer; one readyRead for all of it.
    const qsizetype before = buffer_.size();
    bool failed = false;
    // ReadFile and WaitCommEvent reset their event themselves when they
    // start; only an event a finished operation left signalled is reset, or
    // its notifier would fire for nothing.
    while (isOpen() && !io_->read_pending && !io_->wait_pending) {
        DWORD got = 0;
        if (ReadFile(io_->handle, io_->chunk.data(), kReadChunk, nullptr, &io_->read)) {
            if (!GetOverlappedResult(io_->handle, &io_->read, &got, FALSE)) {
                set_error(ReadError, GetLastError());
                failed = true;
                break;
            }
            ResetEvent(io_->read.hEvent);
            if (got > 0) {
                buffer_.append(io_->chunk.data(), static_cast<qsizetype>(got));
                continue;
            }
            // Nothing there: wait for the next byte.
            if (WaitCommEvent(io_->handle, &io_->event_mask, &io_->wait)) {
                ResetEvent(io_->wait.hEvent);
                continue;  // a byte came meanwhile
            }
            const DWORD code = GetLastError();
            if (code == ERROR_IO_PENDING) {
                io_->wait_pending = true;
                break;
            }
            set_error(ResourceError, code);
            failed = true;
            break;
        }
        const DWORD code = GetLastError();
        if (code == ERROR_IO_PENDING) {
            io_->read_pending = true;
            break;
        }
        set_error(ResourceError, code);
        failed = true;
        break;
    }
    if (buffer_.size() > before) emit readyRead();
    if (failed) emit errorOccurred(error_);
}

void WindowsSerialPort::on_read_done() {
    // The event stays signalled until reset: reset it first, or the notifier
    // fires again at once.
    ResetEvent(io_->read.hEvent);
    if (!io_->read_pending || !isOpen()) return;
    DWORD got = 0;
    const bool ok = GetOverlappedResult(io_->handle, &io_->read, &got, FALSE);
    const DWORD code = ok ? 0 : GetLastError();
    if (!ok && code == ERROR_IO_INCOMPLETE) return;
    io_->read_pending = false;
    if (!ok) {
        if (code == ERROR_OPERATION_ABORTED && !isOpen()) return;
        set_error(code == ERROR_OPERATION_ABORTED ? ReadError : ResourceError, code);
        emit errorOccurred(error_);
        return;
    }
    if (got > 0) {
        buffer_.append(io_->chunk.data(), static_cast<qsizetype>(got));
        emit readyRead();
    }
    // A slot of readyRead may have closed the port.
    if (isOpen()) start_read();
}

void WindowsSerialPort::on_wait_done() {
    ResetEvent(io_->wait.hEvent);
    if (!io_->wait_pending || !isOpen()) return;
    DWORD unused = 0;
    const bool ok = GetOverlappedResult(io_->handle, &io_->wait, &unused, FALSE);
    const DWORD code = ok ? 0 : GetLastError();
    if (!ok && code == ERROR_IO_INCOMPLETE) return;
    io_->wait_pending = false;
    if (!ok) {
        set_error(ResourceError, code);
        emit errorOccurred(error_);
        return;
    }
    start_read();
}

void WindowsSerialPort::cancel_io() {
    // Cancels the outstanding read and wait and waits for them: the driver
    // must be done with their buffers before they go.
    CancelIoEx(io_->handle, nullptr);
    DWORD unused = 0;
    if (io_->read_pending) GetOverlappedResult(io_->handle, &io_->read, &unused, TRUE);
    if (io_->wait_pending) GetOverlappedResult(io_->handle, &io_->wait, &unused, TRUE);
    io_->read_pending = false;
    io_->wait_pending = false;
    ResetEvent(io_->read.hEvent);
    ResetEvent(io_->wait.hEvent);
}

void WindowsSerialPort::close() {
    if (!isOpen()) return;
    read_notifier_->setEnabled(false);
    wait_notifier_->setEnabled(false);
    cancel_io();
    CloseHandle(io_->handle);
    io_->handle = INVALID_HANDLE_VALUE;
    buffer_.clear();
}

bool WindowsSerialPort::waitForReadyRead(int msecs) {
    // A read of its own, beside the outstanding wait for the next byte
    // (which then completes when the next bytes come, as it would have).
    // With the read timeouts set at open, ReadFile returns at once with
    // what has arrived, nothing included.
    if (msecs != 0 || !isOpen() || io_->read_pending) return false;
    DWORD got = 0;
    bool ok = ReadFile(io_->handle, io_->chunk.data(), kReadChunk, nullptr, &io_->poll);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        // Not expected with those timeouts; a driver that queues the read
        // anyway is given it back at once rather than waited for.
        CancelIoEx(io_->handle, &io_->poll);
        ok = true;
    }
    if (ok) ok = GetOverlappedResult(io_->handle, &io_->poll, &got, TRUE);
    if (!ok) {
        const DWORD code = GetLastError();
        if (code == ERROR_OPERATION_ABORTED) return false;
        // The device failed (the board unplugged): the regular read path
        // reports it, with whatever came before it already taken.
        set_error(ResourceError, code);
        emit errorOccurred(error_);
        return false;
    }
    if (got == 0) return false;
    buffer_.append(io_->chunk.data(), static_cast<qsizetype>(got));
    return true;
}

QByteArray WindowsSerialPort::readAll() {
    QByteArray taken;
    taken.swap(buffer_);
    return taken;
}

qint64 WindowsSerialPort::write(const QByteArray& bytes) {
    if (!isOpen()) {
        error_ = NotOpenError;
        error_string_ = QStringLiteral("The port is not open");
        return -1;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    bool ok = WriteFile(io_->handle, bytes.constData(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = true;
    // Waits for the write: it ends within the write timeout set at open.
    if (ok) ok = GetOverlappedResult(io_->handle, &overlapped, &written, TRUE);
    const DWORD code = ok ? 0 : GetLastError();
    CloseHandle(overlapped.hEvent);
    if (!ok) {
        set_error(WriteError, code);
        emit errorOccurred(error_);
        return -1;
    }
    if (written != static_cast<DWORD>(bytes.size())) {
        error_ = TimeoutError;
        error_string_ = QStringLiteral("The write timed out: the device took %1 of %2 bytes")
                            .arg(written)
                            .arg(bytes.size());
        return static_cast<qint64>(written);
    }
    return static_cast<qint64>(written);
}

std::vector<PortInfo> windows_serial_ports() {
    // The port names: every serial port the system has, USB adapters included.
    std::vector<QString> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            std::array<wchar_t, 256> value_name{};
            DWORD value_name_length = static_cast<DWORD>(value_name.size());
            std::array<wchar_t, 64> data{};
            DWORD data_bytes = static_cast<DWORD>(sizeof(data) - sizeof(wchar_t));
            DWORD type = 0;
            const LONG status = RegEnumValueW(key, index, value_name.data(), &value_name_length, nullptr, &type,
                                              reinterpret_cast<BYTE*>(data.data()), &data_bytes);
            if (status == ERROR_NO_MORE_ITEMS) break;
            if (status != ERROR_SUCCESS || type != REG_SZ) continue;
            const QString name = QString::fromWCharArray(data.data()).trimmed();
            if (!name.isEmpty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        RegCloseKey(key);
    }

    // Ports that only the DOS device names know of (virtual null-modem
    // pairs, ports a driver did not enter in SERIALCOMM).
    std::vector<wchar_t> devices_text(64 * 1024);
    const DWORD length = QueryDosDeviceW(nullptr, devices_text.data(), static_cast<DWORD>(devices_text.size()));
    for (const wchar_t* at = devices_text.data(); length > 0 && *at != L'\0'; at += wcslen(at) + 1) {
        const QString name = QString::fromWCharArray(at);
        if (com_number(name) > 0 && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }

    // Friendly names ("USB Serial Device (COM3)") of the devices in the Ports class.
    std::map<QString, QString> friendly;
    HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
            QString port_name;
            HKEY device_key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
            if (device_key != INVALID_HANDLE_VALUE) {
                std::array<wchar_t, 64> data{};
                DWORD data_bytes = static_cast<DWORD>(sizeof(data) - sizeof(wchar_t));
                DWORD type = 0;
                if (RegQueryValueExW(device_key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                     &data_bytes) == ERROR_SUCCESS &&
                    type == REG_SZ) {
                    port_name = QString::fromWCharArray(data.data()).trimmed();
                }
                RegCloseKey(device_key);
            }
            std::array<wchar_t, 256> text{};
            if (!port_name.isEmpty() &&
                SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_FRIENDLYNAME, nullptr,
                                                  reinterpret_cast<BYTE*>(text.data()),
                                                  static_cast<DWORD>(sizeof(text) - sizeof(wchar_t)), nullptr)) {
                friendly[port_name] = QString::fromWCharArray(text.data()).trimmed();
                if (std::find(names.begin(), names.end(), port_name) == names.end()) names.push_back(port_name);
            }
        }
        SetupDiDestroyDeviceInfoList(devices);
    }

    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int na = com_number(a);
        const int nb = com_number(b);
        if (na != nb) return na < nb;
        return a < b;
    });
    std::vector<PortInfo> ports;
    for (const QString& name : names) {
        const auto found = friendly.find(name);
        ports.push_back({name, found == friendly.end() ? QString() : found->second});
    }
    return ports;
}

}  // namespace halvorn::link
