#include "link/serial_connection.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <future>
#include <mutex>

#include "link/port_worker.h"
#ifdef _WIN32
#include "link/windows_serial_port.h"
#else
#include <QSerialPortInfo>
#endif

namespace halvorn::link {

std::vector<PortInfo> available_ports() {
#ifdef _WIN32
    return windows_serial_ports();
#else
    std::vector<PortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        QStringList details;
        if (!info.description().isEmpty()) details << info.description();
        if (!info.manufacturer().isEmpty()) details << info.manufacturer();
        if (info.hasVendorIdentifier() && info.hasProductIdentifier()) {
            details << QStringLiteral("%1:%2")
                           .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                           .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
        }
        ports.push_back({info.systemLocation(), details.join(QStringLiteral(" — "))});  // "/dev/ttyUSB0"
    }
    return ports;
#endif
}

SerialConnection::SerialConnection(ReaderCallbacks callbacks)
    : flags_(std::make_shared<Flags>()) {
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("serial reader"));
    worker_ = new PortWorker(std::move(callbacks), flags_);
    worker_->moveToThread(thread_);
    QObject::connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_->start();
}

namespace {

// The reader threads that outlived their connection (see
// join_lingering_readers).
struct Lingering {
    std::mutex mutex;  // guards threads
    std::vector<QThread*> threads;
};

Lingering& lingering() {
    static Lingering* instance = new Lingering;  // used until the process ends
    return *instance;
}

}  // namespace

std::size_t join_lingering_readers(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<QThread*> threads;
    {
        std::lock_guard lock(lingering().mutex);
        threads = lingering().threads;
    }
    std::size_t running = 0;
    for (QThread* thread : threads) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!thread->wait(QDeadlineTimer(std::max<std::int64_t>(left.count(), 0)))) {
            ++running;
            continue;
        }
        std::lock_guard lock(lingering().mutex);
        auto& list = lingering().threads;
        if (std::erase(list, thread) > 0) delete thread;
    }
    return running;
}

SerialConnection::~SerialConnection() {
    flags_->stop = true;
    close();
    thread_->quit();
    if (thread_->wait(2000)) {
        delete thread_;
        return;
    }
    // The reader is stuck in a callback. It is not destroyed while it runs,
    // and not forgotten either: it stays owned, is deleted once it finishes
    // and is joined at the program's end.
    qWarning("serial reader of %s did not end within 2 s; it is joined later", qPrintable(port_name_));
    QThread* thread = thread_;
    {
        std::lock_guard lock(lingering().mutex);
        lingering().threads.push_back(thread);
    }
    QObject::connect(thread, &QThread::finished, QCoreApplication::instance(), [thread] {
        std::lock_guard lock(lingering().mutex);
        if (std::erase(lingering().threads, thread) > 0) thread->deleteLater();
    });
    // It may have finished just before the connection above.
    if (thread->isFinished()) {
        std::lock_guard lock(lingering().mutex);
        if (std::erase(lingering().threads, thread) > 0) thread->deleteLater();
    }
}

void SerialConnection::resume_async(std::function<void(std::optional<QString>)> done) {
    QMetaObject::invokeMethod(
        worker_,
        [worker = worker_, done = std::move(done)] {
            const QString failure = worker->resume();
            done(failure.isEmpty() ? std::nullopt : std::optional<QString>(failure));
        },
        Qt::QueuedConnection);
}

template <class Result, class Fn>
std::optional<Result> SerialConnection::call_in_reader(Fn fn, std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> result = promise->get_future();
    QMetaObject::invokeMethod(
        worker_,
        [promise, fn = std::move(fn), worker = worker_]() mutable {
            promise->set_value(fn(*worker));
        },
        Qt::QueuedConnection);
    if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result.get();
}

std::optional<QString> SerialConnection::open(const QString& port_name, qint32 baud) {
    port_name_ = port_name;
    auto result = call_in_reader<QString>(
        [port_name, baud](PortWorker& w) { return w.open(port_name, baud); },
        std::chrono::seconds(10));
    if (!result) return QStringLiteral("Timed out opening %1").arg(port_name);
    if (result->isEmpty()) return std::nullopt;
    return *result;
}

void SerialConnection::start_reading() {
    flags_->stop = false;
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->start_reading(); }, Qt::QueuedConnection);
}

std::optional<QString> SerialConnection::resume() {
    auto result = call_in_reader<QString>([](PortWorker& w) { return w.resume(); }, std::chrono::seconds(10));
    if (!result) return QStringLiteral("Timed out reopening %1").arg(port_name_);
    if (result->isEmpty()) return std::nullopt;
    return *result;
}

bool SerialConnection::stop_reading(std::chrono::milliseconds timeout) {
    flags_->stop = true;
    const auto ack = call_in_reader<bool>(
        [](PortWorker& w) {
            w.stop_reading();
            return true;
        },
        timeout);
    return ack.has_value();
}

std::optional<QString> SerialConnection::write(const QByteArray& bytes) {
    auto result = call_in_reader<QString>([bytes](PortWorker& w) { return w.write(bytes); },
                                          std::chrono::seconds(5));
    if (!result) return QStringLiteral("Timed out writing to %1").arg(port_name_);
    if (result->isEmpty()) return std::nullopt;
    return *result;
}

void SerialConnection::close() {
    call_in_reader<bool>(
        [](PortWorker& w) {
            w.close();
            return true;
        },
        std::chrono::seconds(2));
}

bool SerialConnection::is_open() const { return flags_->open; }

bool SerialConnection::is_reading() const { return flags_->reading; }

}  // namespace halvorn::link
