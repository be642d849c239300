#pragma once
// The live page: an HTTP server (Qt HTTP Server) that serves one read-only
// page, its scripts (uPlot among them, embedded as resources), the state as
// JSON (GET /api/state) and a WebSocket stream (/api/stream) that sends the
// state and the new chart points four times a second. Nothing it serves
// changes the board or the record.
//
// Access. By default it listens on 127.0.0.1 only and asks for nothing.
// With `allow_others` it listens on every interface and every request needs
// the access token, as `?token=` in the URL (the page passes it on to its
// own requests); a request without it, or with a wrong one, gets 403 and is
// counted, and a WebSocket without it is closed at once (also counted). The
// token is compared in constant time and never logged.
//
// Limits. Each request's head is looked at before the HTTP server sees it:
// a request with a body is refused before the body is read (403 without the
// right token where one is needed, 413 otherwise), a head over 8 KB gets 431,
// and a Host that is not one of the addresses served, or an Origin that is
// not the page's own, gets 403 (against DNS rebinding and other sites' pages
// reading the stream); each is counted with the refusals. A client that
// lets answers pile up (over 256 KB) has its requests left unread until it
// takes them, and one that sends more than 32 requests at once is closed.
//
// Threads. The server, its sockets and its 250 ms tick live on a thread of
// this object's own; start and stop wait for it (bounded), everything else
// returns at once. The tick follows the record through a SampleSource (a
// short copy under the store's lock) and reads the LiveBoard; it never
// waits for a client. A client whose unsent data passes `stall_limit_bytes`
// (it stopped reading) is dropped and counted, so a stalled browser costs a
// bounded amount of memory and nothing else.

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "session/live_board.h"

namespace halvorn::session {

class PageWorker;

struct PageSettings {
    quint16 port = 8620;
    bool allow_others = false;   // every interface, token required
    QString token;               // required when allow_others (or a test address is set)
    // Tests: listen on this address alone, with the token rule (a second
    // loopback address, such as 127.0.0.2, stands for another computer).
    std::optional<QHostAddress> test_address;
    std::size_t stall_limit_bytes = 512 * 1024;
    // The kernel's send buffer of each connection: small, so that what waits
    // for a client is seen (and limited) by the server itself.
    std::size_t send_buffer_bytes = 64 * 1024;
    double chart_span_s = 300.0;  // how far back the chart goes (s of record time)
};

struct PageCounters {
    std::uint64_t refused = 0;   // requests without the right token (403 or closed)
    std::uint64_t dropped = 0;   // clients dropped for not reading
    int clients = 0;             // live streams now
};

class RemoteViewServer : public QObject {
    Q_OBJECT
public:
    RemoteViewServer(std::shared_ptr<LiveBoard> board, SampleSource samples, QObject* parent = nullptr);
    ~RemoteViewServer() override;
    RemoteViewServer(const RemoteViewServer&) = delete;
    RemoteViewServer& operator=(const RemoteViewServer&) = delete;

    // Starts listening (a running server is stopped first). The reason when
    // it cannot, in words for the user ("Port 8620 is in use …").
    std::optional<QString> start(const PageSettings& settings);
    void stop();
    bool running() const { return port_ != 0; }
    quint16 port() const { return port_; }
    PageCounters counters() const;

    // 32 hex digits from the system's random source: 128 bits.
    static QString new_token();

private:
    std::shared_ptr<LiveBoard> board_;
    SampleSource samples_;
    QThread thread_;
    PageWorker* worker_ = nullptr;  // lives on thread_
    quint16 port_ = 0;
    std::shared_ptr<struct PageCounterAtoms> atoms_;
};

}  // namespace halvorn::session
