#pragma once
// One connection to the acquisition board over a serial port, with its own
// reader thread.
//
// The QSerialPort lives in the reader thread for the connection's whole life
// (a Qt object may only be used from its own thread): opening, reading,
// writing and closing all run there. Because every port operation runs on
// that one thread, a close can never race a read, and nothing touches a
// released port. Each connection has its own thread and port, so a reader of
// an old connection can never read from the port of a later one.
//
// The GUI thread never waits for the port. open_async() and write_async()
// report back through a callback; stop_reading() waits only for the line
// being handed to the callbacks at that moment (microseconds), never for a
// port call; destroying the connection asks its thread to close the port and
// end, waits a few milliseconds at most, and leaves a thread still busy (an
// open that hangs, a stuck callback) owned by the lingering list, where it is
// deleted once it ends and joined at the program's end. A later open of the
// same port waits, on its own reader thread, for such a predecessor to have
// closed it. The blocking open(), write(), resume() and close() remain for
// callers without a window (the command line, tests).

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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

// Called on the reader thread. Each may be left empty. A throw from on_line,
// on_partial_line or on_ignored ends the reader like a read failure.
//
// Lines are cut by LineFramer (line_protocol.h): a line ends at LF, CR or
// CR LF, and a line longer than LineFramer::kMaxLineBytes is dropped.
struct ReaderCallbacks {
    // One complete received line: its raw bytes without the line end. Only
    // complete lines come here, so only they may become samples.
    std::function<void(std::string_view raw_line)> on_line;
    // The unfinished line after 1 s without a byte (a board that stalled
    // mid-line), once per stall: the bytes received of it so far. They are
    // not a line: the caller may show a status text they hold (a frequency
    // notice), but must never take them as a sample or a time origin. The
    // bytes stay pending: when the line end comes, the whole line goes to
    // on_line as usual. A pending line that the reader gives up (a stop,
    // a close, a failure) is dropped and goes nowhere.
    std::function<void(std::string_view partial_line)> on_partial_line;
    // A line dropped for its length: its first bytes (at most
    // LineFramer::kOverlongHeadBytes). Called once per dropped line, as soon
    // as it outgrows the bound, so the caller can count it with the lines it
    // ignores.
    std::function<void(std::string_view head)> on_ignored;
    // The reader ended after a failure; `description` is the failure's own
    // text. "Serial read error: <description>" has already been printed on
    // standard output. Called once per failure: once for the first reading
    // and once more for each resume() that failed again later.
    std::function<void(const QString& description)> on_failure;
};

class PortWorker;

// Reader threads that did not end when their connection was destroyed (a
// callback that did not return in time): each is still owned here, deleted
// once it finishes. Waits at most `timeout` for them all to finish and
// returns how many still run. The program calls it at its end.
std::size_t join_lingering_readers(std::chrono::milliseconds timeout);

// For tests: called on the reader thread with the port's name just before
// each open of a connect (open() and open_async(), not a resume), so that a
// test can hold an open as a device that never answers does. Process-wide;
// an empty function removes it.
void set_open_hook_for_tests(std::function<void(const QString& port_name)> hook);

// While lines come densely, the reader lets them gather: after a wake-up for
// input it waits until this long after that wake-up, then reads everything
// that arrived meanwhile at once. At 850 lines/s that is one wake-up for
// about 7 lines instead of one per line (the wake-ups were most of the
// reader's cost). A line waits at most this long for its turn, so no sample
// is more than this late to the store. Sparse lines (a gap before the
// wake-up at least this long, as at 100 Hz and below) are taken at once:
// waiting would add a wake-up, not save one.
//
// On Windows each round costs more: a sleep, then a read that the system
// begins by asking the port for its timeouts, each a call into the kernel
// (under wine, into wineserver, whose share was a third of the program's).
// Lines gather longer there, for 2.5 times fewer rounds; the curves redraw
// every 50 ms either way.
#if defined(_WIN32)
inline constexpr std::chrono::milliseconds kDefaultBurstWait{20};
#else
inline constexpr std::chrono::milliseconds kDefaultBurstWait{8};
#endif

class SerialConnection {
public:
    // `burst_wait`: see kDefaultBurstWait.
    explicit SerialConnection(ReaderCallbacks callbacks, std::chrono::milliseconds burst_wait = kDefaultBurstWait);
    // Stops the reader, closes the port and ends the thread.
    ~SerialConnection();
    SerialConnection(const SerialConnection&) = delete;
    SerialConnection& operator=(const SerialConnection&) = delete;

    // Opens `port_name` at `baud` (8N1, no flow control). Returns the
    // failure's description, or nothing on success. Waits for the reader
    // thread (up to 10 s): for callers without a window.
    std::optional<QString> open(const QString& port_name, qint32 baud);
    // open() without waiting: the open runs on the reader thread, which then
    // calls `done` with the failure's description or nothing. `done` is not
    // called, and the port is not opened (or closed again), when the
    // connection is destroyed before the open ends.
    void open_async(const QString& port_name, qint32 baud, std::function<void(std::optional<QString>)> done);

    // Starts reading: 50 ms later the input received so far is discarded,
    // then every line is handed to `on_line` until a stop or a failure. If
    // the discarded input did not end with a line end, the stream is inside a
    // line whose head was discarded; its remainder, up to and including its
    // line end, is discarded too, so the first line handed on is whole.
    void start_reading();

    // After the reader ended with a read failure (the board was unplugged):
    // opens the same port again with the same settings and, if it opens,
    // starts reading at once: no line the board sends from the reopen on is
    // lost (there is no start-up discard as at a connect); only a first line
    // the reopen cut into, which is no line of the protocol, is dropped
    // without being counted as ignored. Returns the reason the
    // port does not open (the device is not back yet), or nothing once the
    // reader runs again. Meant to be called repeatedly, about once a second,
    // while the device is missing: a failed attempt keeps no descriptor and
    // changes nothing. While the reader runs it does nothing and returns
    // nothing; after close(), or once stop_reading() was asked, it returns a
    // reason and opens nothing.
    std::optional<QString> resume();
    // resume() without waiting for it: the attempt runs on the reader thread,
    // which calls `done` with its result (nothing once reading again). For a
    // watch on the GUI thread, which must not wait while the reader is busy.
    // `done` is not called if the connection ends before the attempt runs.
    void resume_async(std::function<void(std::optional<QString>)> done);

    // Stops the reader: no callback is called after this returns true. It
    // waits only for a callback under way at this moment to return (at most
    // `timeout`), not for the reader thread, which may be busy in a port
    // call; the reader's own stop (its timers, a pending line) follows on
    // its thread. Returns false when a callback did not return in time.
    bool stop_reading(std::chrono::milliseconds timeout);
    // Before a stop at the end of a record: reads what the port holds at
    // this moment (lines the board already wrote) and hands it to the
    // callbacks, as the reader would have a moment later. Waits for the
    // reader thread up to `timeout` (it may be in a read burst); false when
    // it did not answer in time, and then nothing more is read. Does
    // nothing while the reader does not run.
    bool drain(std::chrono::milliseconds timeout);

    // Writes `bytes` to the port. Returns the failure's description, which
    // names the port, or nothing once the bytes are written. Waits for the
    // reader thread (up to 5 s): for callers without a window.
    std::optional<QString> write(const QByteArray& bytes);
    // write() without waiting: `done` gets its result on the reader thread.
    // Not called when the connection is destroyed before the write runs.
    void write_async(const QByteArray& bytes, std::function<void(std::optional<QString>)> done);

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
        // The connection was destroyed: its thread only closes and ends.
        std::atomic<bool> ended{false};
        // Held by the reader while it hands one line (or a failure) to the
        // callbacks, which it does only while `stop` is false: once a stop
        // has set `stop` and taken this, no callback runs any more.
        std::mutex delivery;
        // Set by the reader thread as it finishes, read by whoever deletes
        // the thread after waiting for it. Qt's wait ends on a futex that
        // ThreadSanitizer cannot see; this release and acquire state the
        // same order in terms it checks, so what the thread made before its
        // end is known to be its own no longer when the QThread is deleted.
        std::atomic<bool> thread_finished{false};
    };

private:
    template <class Result, class Fn>
    std::optional<Result> call_in_reader(Fn fn, std::chrono::milliseconds timeout);

    std::shared_ptr<Flags> flags_;
    QString port_name_;  // as given to open(), for messages
    QThread* thread_ = nullptr;
    PortWorker* worker_ = nullptr;  // lives in thread_, deleted when it finishes
};

}  // namespace halvorn::link
