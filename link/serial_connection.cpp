#include "link/serial_connection.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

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

namespace {

// How long destroying a connection waits for its thread to close the port
// and end before leaving it to the lingering list: long enough for the
// ordinary case, short enough not to be felt in the window.
constexpr int kEndWaitMs = 20;
// How long an open waits for an earlier connection to release the same port.
constexpr std::chrono::milliseconds kReleaseWait{2000};

// The reader threads that outlived their connection (see
// join_lingering_readers), with the port each one may still hold.
struct Lingering {
    struct Reader {
        QThread* thread;
        std::shared_ptr<SerialConnection::Flags> flags;
        QString port;
    };
    std::mutex mutex;  // guards readers
    std::vector<Reader> readers;
};

Lingering& lingering() {
    static Lingering* instance = new Lingering;  // used until the process ends
    return *instance;
}

// Deletes the lingering threads that have ended.
void reap_lingering() {
    std::vector<Lingering::Reader> ended;
    {
        std::lock_guard lock(lingering().mutex);
        auto& readers = lingering().readers;
        for (auto it = readers.begin(); it != readers.end();) {
            if (it->thread->isFinished()) {
                ended.push_back(*it);
                it = readers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Lingering::Reader& reader : ended) {
        reader.thread->wait();
        (void)reader.flags->thread_finished.load(std::memory_order_acquire);
        delete reader.thread;
    }
}

// On a reader thread, before it opens `port`: an earlier connection to the
// same port whose thread is still closing it would make the open fail as
// busy, so its close is waited for (a bounded wait; then the open is tried
// and says what it finds).
void wait_for_release(const QString& port) {
    const auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
    while (true) {
        bool held = false;
        {
            std::lock_guard lock(lingering().mutex);
            for (const auto& reader : lingering().readers) {
                if (reader.port == port && reader.flags->open) held = true;
            }
        }
        if (!held || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

struct OpenHook {
    std::mutex mutex;  // guards hook
    std::function<void(const QString&)> hook;
};

OpenHook& open_hook() {
    static OpenHook* instance = new OpenHook;  // used until the process ends
    return *instance;
}

// A connect's open, on the reader thread.
QString open_port(PortWorker& worker, const SerialConnection::Flags& flags, const QString& port_name, qint32 baud) {
    std::function<void(const QString&)> hook;
    {
        std::lock_guard lock(open_hook().mutex);
        hook = open_hook().hook;
    }
    if (hook) hook(port_name);
    if (flags.ended) return QStringLiteral("%1: the connection was closed").arg(port_name);
    wait_for_release(port_name);
    return worker.open(port_name, baud);
}

}  // namespace

void set_open_hook_for_tests(std::function<void(const QString& port_name)> hook) {
    std::lock_guard lock(open_hook().mutex);
    open_hook().hook = std::move(hook);
}

SerialConnection::SerialConnection(ReaderCallbacks callbacks, std::chrono::milliseconds burst_wait)
    : flags_(std::make_shared<Flags>()) {
    reap_lingering();
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("serial reader"));
    worker_ = new PortWorker(std::move(callbacks), flags_, burst_wait);
    worker_->moveToThread(thread_);
    QObject::connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    // Runs on the reader thread itself, as its event loop has ended.
    QObject::connect(
        thread_, &QThread::finished, thread_,
        [flags = flags_] { flags->thread_finished.store(true, std::memory_order_release); }, Qt::DirectConnection);
    thread_->start();
}

std::size_t join_lingering_readers(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<QThread*> threads;
    {
        std::lock_guard lock(lingering().mutex);
        for (const auto& reader : lingering().readers) threads.push_back(reader.thread);
    }
    std::size_t running = 0;
    for (QThread* thread : threads) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!thread->wait(QDeadlineTimer(std::max<std::int64_t>(left.count(), 0)))) ++running;
    }
    reap_lingering();
    return running;
}

SerialConnection::~SerialConnection() {
    // No callback runs from here on, and an open or write still queued or
    // under way reports nothing.
    flags_->ended = true;
    flags_->stop = true;
    // The port is closed on its own thread, which then ends; queued behind
    // whatever the thread is doing (an open that hangs, a write), so that
    // nothing here waits for the port.
    QMetaObject::invokeMethod(
        worker_,
        [w = worker_] {
            w->close();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    if (thread_->wait(QDeadlineTimer(kEndWaitMs))) {
        (void)flags_->thread_finished.load(std::memory_order_acquire);
        delete thread_;
        return;
    }
    // Still busy. It is not destroyed while it runs, and not forgotten
    // either: it stays owned, is deleted once it has ended and is joined at
    // the program's end.
    qInfo("serial reader of %s is still busy; it ends on its own and is joined later", qPrintable(port_name_));
    std::lock_guard lock(lingering().mutex);
    lingering().readers.push_back({thread_, flags_, port_name_});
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
        [port_name, baud, flags = flags_](PortWorker& w) { return open_port(w, *flags, port_name, baud); },
        std::chrono::seconds(10));
    if (!result) return QStringLiteral("Timed out opening %1").arg(port_name);
    if (result->isEmpty()) return std::nullopt;
    return *result;
}

void SerialConnection::open_async(const QString& port_name, qint32 baud,
                                  std::function<void(std::optional<QString>)> done) {
    port_name_ = port_name;
    QMetaObject::invokeMethod(
        worker_,
        [worker = worker_, flags = flags_, port_name, baud, done = std::move(done)] {
            const QString failure = open_port(*worker, *flags, port_name, baud);
            // Destroyed meanwhile: its queued close follows; nobody waits
            // for the answer.
            if (flags->ended) return;
            done(failure.isEmpty() ? std::nullopt : std::optional<QString>(failure));
        },
        Qt::QueuedConnection);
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
    // The reader's own stop (timers, the pending line) runs on its thread,
    // whenever it is free; the callbacks are shut off here and now.
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->stop_reading(); }, Qt::QueuedConnection);
    // Tried rather than waited on with a deadline: the line under way takes
    // microseconds, and a timed lock is not seen by ThreadSanitizer.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!flags_->delivery.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    flags_->delivery.unlock();
    return true;
}

bool SerialConnection::drain(std::chrono::milliseconds timeout) {
    if (!flags_->reading || flags_->stop) return true;
    // The budget of the reads stays below the wait, so a drain that began
    // in time ends in time.
    const auto budget = timeout / 2;
    return call_in_reader<bool>(
               [budget](PortWorker& w) {
                   w.drain(budget);
                   return true;
               },
               timeout)
        .has_value();
}

std::optional<QString> SerialConnection::write(const QByteArray& bytes) {
    auto result = call_in_reader<QString>([bytes](PortWorker& w) { return w.write(bytes); },
                                          std::chrono::seconds(5));
    if (!result) return QStringLiteral("Timed out writing to %1").arg(port_name_);
    if (result->isEmpty()) return std::nullopt;
    return *result;
}

void SerialConnection::write_async(const QByteArray& bytes, std::function<void(std::optional<QString>)> done) {
    QMetaObject::invokeMethod(
        worker_,
        [worker = worker_, flags = flags_, bytes, done = std::move(done)] {
            if (flags->ended) return;
            const QString failure = worker->write(bytes);
            if (flags->ended) return;
            done(failure.isEmpty() ? std::nullopt : std::optional<QString>(failure));
        },
        Qt::QueuedConnection);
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
