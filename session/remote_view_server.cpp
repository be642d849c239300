#include "session/remote_view_server.h"

#include <QFile>
#include <QHostInfo>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <cmath>
#include <deque>
#include <functional>
#include <vector>

Q_LOGGING_CATEGORY(lcPage, "halvorn.remote.page")

namespace halvorn::session {

struct PageCounterAtoms {
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<int> clients{0};
};

namespace {

constexpr int tick_ms = 250;
// The chart keeps one point per this much record time: at most 5 points a
// second whatever the board's rate, so 5 minutes are 1,500 points.
constexpr double point_step_s = 0.2;
// A record change (or a first look) copies at most this many of its newest
// samples: 5 minutes at the board's top rate.
constexpr std::size_t first_copy_max = 300'000;
constexpr std::size_t copy_chunk = 20'000;

bool same_token(const QString& given, const QString& expected) {
    // In constant time for tokens of the expected length: how much of a
    // guess is right must not show in how long the refusal takes.
    const QByteArray a = given.toUtf8();
    const QByteArray b = expected.toUtf8();
    if (a.size() != b.size() || b.isEmpty()) return false;
    unsigned diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= unsigned(a[i] ^ b[i]);
    return diff == 0;
}

QByteArray resource(const char* name) {
    QFile f(QStringLiteral(":/halvorn/remote/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly)) {
        qCWarning(lcPage) << "missing page resource" << name;
        return {};
    }
    return f.readAll();
}

struct ChartPoint {
    double t;                               // s
    processing::PerChannel<double> value;   // °C
};


// The page's requests never carry a body, and a browser sends each with a
// head of a few hundred bytes: what the gate lets the HTTP server see.
constexpr qsizetype max_head_bytes = 8 * 1024;
// A browser does not pipeline; a client that sends more requests than this
// at once without reading the answers is not a browser.
constexpr int max_requests_at_once = 32;
// Answers waiting for a client past this: its requests are no longer read
// until it has taken them (back-pressure through TCP).
constexpr qint64 pause_above_bytes = 256 * 1024;
// After a refusal, what a client still sends is read and dropped, up to this
// much, so that it sees the answer before the connection goes.
constexpr qint64 drain_after_refusal_bytes = 1024 * 1024;

// Which Host headers name this server: its port, and the addresses and names
// it listens on. Anything else is a request meant for another site (DNS
// rebinding: a name that resolved to us after the browser trusted it).
struct ServedAddresses {
    quint16 port = 0;
    std::vector<QHostAddress> addresses;
    QStringList names;  // lower case

    // `host`: a Host header's value ("127.0.0.1:8620", "[::1]:8620", "bench-pc:8620").
    bool serves(const QByteArray& host) const {
        QString name;
        QString port_text;
        const QString text = QString::fromLatin1(host).trimmed();
        if (text.startsWith(QLatin1Char('['))) {
            const qsizetype end = text.indexOf(QLatin1Char(']'));
            if (end < 0) return false;
            name = text.mid(1, end - 1);
            const QString rest = text.mid(end + 1);
            if (!rest.isEmpty()) {
                if (!rest.startsWith(QLatin1Char(':'))) return false;
                port_text = rest.mid(1);
            }
        } else {
            const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
            name = colon < 0 ? text : text.left(colon);
            if (colon >= 0) port_text = text.mid(colon + 1);
        }
        if (!port_text.isEmpty()) {
            bool ok = false;
            if (port_text.toUInt(&ok) != port || !ok) return false;
        }
        const QHostAddress address(name);
        if (!address.isNull()) {
            return std::any_of(addresses.begin(), addresses.end(),
                               [&](const QHostAddress& a) { return a.isEqual(address, QHostAddress::TolerantConversion); });
        }
        return names.contains(name.toLower());
    }
};

// Stands in front of the HTTP server on one connection: it sees each request's
// head before the server does and refuses, before any body is read, what this
// page never answers: a body (403 without the token where one is needed, else
// 413), a head too long (431), a Host that is not this server's or an Origin
// that is not the page's own (403). It also stops reading a client's requests
// while too many answers wait for it. Lives on the page's thread, a child of
// its socket.
class RequestGate : public QObject {
public:
    RequestGate(QTcpSocket* socket, const ServedAddresses* served, std::function<bool(const QUrl&)> allowed,
                std::function<void()> count_refusal)
        : QObject(socket), socket_(socket), served_(served), allowed_(std::move(allowed)),
          count_refusal_(std::move(count_refusal)) {
        // Connected before the HTTP server's own slot, so it runs first.
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this] { look(); });
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this] { check_backlog(); }, Qt::QueuedConnection);
        resume_ = new QTimer(this);
        resume_->setInterval(50);
        QObject::connect(resume_, &QTimer::timeout, this, [this] { try_resume(); });
    }

private:
    void look() {
        if (refused_) {
            drained_ += socket_->skip(socket_->bytesAvailable());
            if (drained_ > drain_after_refusal_bytes) socket_->abort();
            return;
        }
        // The bytes the HTTP server has not read yet: it reads all it is
        // given, so these are the ones that just came.
        head_ += socket_->peek(socket_->bytesAvailable());
        int requests = 0;
        for (qsizetype end; (end = head_.indexOf("\r\n\r\n")) >= 0;) {
            const QByteArray head = head_.left(end);
            head_.remove(0, end + 4);
            if (head.trimmed().isEmpty()) continue;
            if (++requests > max_requests_at_once) {
                qCInfo(lcPage) << "closed a connection that sent more than" << max_requests_at_once
                               << "requests at once";
                refuse(429, "Too Many Requests", "Too many requests at once.\n");
                return;
            }
            if (!judge(head)) return;
        }
        if (head_.size() > max_head_bytes) refuse(431, "Request Header Fields Too Large", "Request too long.\n");
    }

    // False when the request was refused.
    bool judge(const QByteArray& head) {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
        const QUrl target(QString::fromLatin1(request_line.value(1)));
        QList<QByteArray> hosts;
        QByteArray origin;
        bool has_origin = false;
        bool body = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "host") hosts << value;
            else if (name == "origin") {
                has_origin = true;
                origin = value;
            } else if (name == "transfer-encoding") body = true;
            else if (name == "content-length") body = body || value != "0";
        }
        if (hosts.size() != 1 || !served_->serves(hosts.front())) {
            refuse(403, "Forbidden", "Forbidden: this page answers only at its own address.\n");
            return false;
        }
        // A browser names the page a request comes from; only the page's own
        // may read the stream or the state (another site open in the same
        // browser may not).
        if (has_origin && origin.toLower() != "http://" + hosts.front().toLower()) {
            refuse(403, "Forbidden", "Forbidden: only this page's own scripts may ask.\n");
            return false;
        }
        if (body) {
            if (!allowed_(target)) refuse(403, "Forbidden", "Forbidden: this page needs its access token.\n");
            else refuse(413, "Payload Too Large", "This page takes no request bodies.\n");
            return false;
        }
        return true;
    }

    // Answers at once and closes the connection; nothing more of it reaches
    // the HTTP server, and what the client still sends is dropped unread.
    void refuse(int status, const char* phrase, const QByteArray& text) {
        refused_ = true;
        count_refusal_();
        QObject::disconnect(socket_, &QTcpSocket::readyRead, nullptr, nullptr);
        QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { look(); });
        socket_->skip(socket_->bytesAvailable());
        head_.clear();
        socket_->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + phrase +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       QByteArray::number(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
        // Closed once the answer is out, or after a while whatever happens.
        QObject::connect(socket_, &QTcpSocket::bytesWritten, this, [this] {
            if (socket_->bytesToWrite() == 0) QTimer::singleShot(1000, socket_, [s = socket_] { s->disconnectFromHost(); });
        });
        QTimer::singleShot(5000, socket_, [s = socket_] { s->abort(); });
    }

    void check_backlog() {
        if (refused_ || paused_ || socket_->bytesToWrite() <= pause_above_bytes) return;
        // Signals off: the HTTP server reads nothing more; Qt takes at most
        // its read buffer from the network, then TCP holds the client.
        paused_ = true;
        socket_->blockSignals(true);
        resume_->start();
    }

    void try_resume() {
        const bool gone = socket_->state() != QAbstractSocket::ConnectedState;
        if (!gone && socket_->bytesToWrite() > pause_above_bytes / 2) return;
        resume_->stop();
        paused_ = false;
        socket_->blockSignals(false);
        if (gone) {
            emit socket_->disconnected();  // said while the signals were off
        } else if (socket_->bytesAvailable() > 0) {
            emit socket_->readyRead();
        }
    }

    QTcpSocket* socket_;
    const ServedAddresses* served_;
    std::function<bool(const QUrl&)> allowed_;
    std::function<void()> count_refusal_;
    QByteArray head_;  // of the request under way, up to its end
    bool refused_ = false;
    bool paused_ = false;
    qint64 drained_ = 0;
    QTimer* resume_ = nullptr;
};

// Makes each connection's socket with its gate and bounded buffers.
class GatedTcpServer : public QTcpServer {
public:
    GatedTcpServer(std::function<void(QTcpSocket*)> gate, std::size_t send_buffer_bytes, QObject* parent)
        : QTcpServer(parent), gate_(std::move(gate)), send_buffer_bytes_(send_buffer_bytes) {}

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // Requests: at most a head's worth held; the kernel's send buffer
        // kept small, so that what waits for a slow client shows in
        // bytesToWrite (and counts toward its limits) rather than vanishing
        // into megabytes of the kernel's.
        socket->setReadBufferSize(max_head_bytes + 1);
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, int(send_buffer_bytes_));
        gate_(socket);
        addPendingConnection(socket);
    }

private:
    std::function<void(QTcpSocket*)> gate_;
    std::size_t send_buffer_bytes_;
};

}  // namespace

class PageWorker : public QObject {
public:
    PageWorker(std::shared_ptr<LiveBoard> board, SampleSource samples, std::shared_ptr<PageCounterAtoms> atoms)
        : board_(std::move(board)), samples_(std::move(samples)), atoms_(std::move(atoms)) {}

    ~PageWorker() override { close_all(); }

    // Worker thread. 0 and the reason when it cannot listen.
    quint16 start(const PageSettings& settings, QString& error) {
        settings_ = settings;
        token_required_ = settings.allow_others || settings.test_address.has_value();
        if (token_required_ && settings.token.size() < 32) {
            error = QStringLiteral("An access token is needed for other computers.");
            return 0;
        }
        http_ = std::make_unique<QHttpServer>();
        http_->setMissingHandler([this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
            answer(request, std::move(responder));
        });
        // The server upgrades a request to a WebSocket only when a route
        // takes it; the stream's route answers plain requests alone and
        // leaves an upgrade to take_websockets, which checks the token.
        http_->route(QStringLiteral("/api/stream"),
                     [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                         if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0) return;
                         if (!allowed(request.url())) {
                             refuse(responder);
                             return;
                         }
                         responder.write(QByteArray("This address is a WebSocket stream.\n"),
                                         "text/plain; charset=utf-8", QHttpServerResponder::StatusCode::BadRequest);
                     });
        QObject::connect(http_.get(), &QAbstractHttpServer::newWebSocketConnection, this,
                         [this] { take_websockets(); });
        auto* tcp = new GatedTcpServer(
            [this](QTcpSocket* socket) {
                new RequestGate(socket, &served_, [this](const QUrl& url) { return allowed(url); },
                                [this] { ++atoms_->refused; });
            },
            settings.send_buffer_bytes, http_.get());
        const QHostAddress address = settings.test_address ? *settings.test_address
                                     : settings.allow_others ? QHostAddress(QHostAddress::Any)
                                                             : QHostAddress(QHostAddress::LocalHost);
        if (!tcp->listen(address, settings.port)) {
            if (tcp->serverError() == QAbstractSocket::AddressInUseError) {
                error = QStringLiteral("Port %1 is in use by another program. Choose another port.")
                            .arg(settings.port);
            } else {
                error = QStringLiteral("Could not listen on port %1: %2").arg(settings.port).arg(tcp->errorString());
            }
            qCWarning(lcPage) << "cannot listen:" << error;
            http_.reset();
            return 0;
        }
        http_->bind(tcp);
        served_ = served_addresses(settings, tcp->serverPort());
        timer_ = new QTimer(this);
        timer_->setInterval(tick_ms);
        QObject::connect(timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_->start();
        qCInfo(lcPage) << "live page on" << address.toString() << "port" << tcp->serverPort()
                       << (token_required_ ? "(token required)" : "(this computer only)");
        return tcp->serverPort();
    }

    void close_all() {
        if (timer_) timer_->stop();
        // abort() says "disconnected" at once, and forget() would then take
        // the socket out of the list this loop walks: the list is emptied
        // first and the sockets no longer report to us.
        std::vector<std::unique_ptr<QWebSocket>> closing = std::move(clients_);
        clients_.clear();
        for (auto& c : closing) {
            c->disconnect(this);
            c->abort();
        }
        atoms_->clients = 0;
        http_.reset();
    }

private:
    static ServedAddresses served_addresses(const PageSettings& settings, quint16 port) {
        ServedAddresses served;
        served.port = port;
        if (settings.test_address) {
            served.addresses = {*settings.test_address};
            return served;
        }
        served.addresses = {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)};
        served.names = {QStringLiteral("localhost")};
        if (settings.allow_others) {
            for (const QHostAddress& a : QNetworkInterface::allAddresses()) served.addresses.push_back(a);
            // The names this computer goes by on the network.
            const QString host = QHostInfo::localHostName().toLower();
            if (!host.isEmpty()) {
                served.names << host << host + QStringLiteral(".local");
                const QString domain = QHostInfo::localDomainName().toLower();
                if (!domain.isEmpty()) served.names << host + QLatin1Char('.') + domain;
            }
        }
        return served;
    }

    bool allowed(const QUrl& url) const {
        if (!token_required_) return true;
        return same_token(QUrlQuery(url).queryItemValue(QStringLiteral("token")), settings_.token);
    }

    void refuse(QHttpServerResponder& responder) {
        ++atoms_->refused;
        responder.write(QByteArray("Forbidden: this page needs its access token.\n"), "text/plain; charset=utf-8",
                        QHttpServerResponder::StatusCode::Forbidden);
    }

    void answer(const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        if (!allowed(request.url())) {
            refuse(responder);
            return;
        }
        if (request.method() != QHttpServerRequest::Method::Get) {
            responder.write(QHttpServerResponder::StatusCode::MethodNotAllowed);
            return;
        }
        const QString path = request.url().path();
        auto send = [&](const QByteArray& body, const QByteArray& type) {
            responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
            responder.writeHeader("Content-Type", type);
            responder.writeHeader("Content-Length", QByteArray::number(body.size()));
            responder.writeHeader("Cache-Control", "no-store");
            responder.writeHeader("X-Content-Type-Options", "nosniff");
            responder.writeHeader("Referrer-Policy", "no-referrer");
            responder.writeBody(body);
        };
        if (path == QLatin1String("/") || path == QLatin1String("/index.html")) {
            QByteArray page = resource("index.html");
            // The page's own requests carry the token it was opened with.
            const QByteArray query = token_required_ ? "?token=" + settings_.token.toLatin1() : QByteArray();
            page.replace("{{query}}", query);
            send(page, "text/html; charset=utf-8");
        } else if (path == QLatin1String("/app.js")) {
            send(resource("app.js"), "text/javascript; charset=utf-8");
        } else if (path == QLatin1String("/page.css")) {
            send(resource("page.css"), "text/css; charset=utf-8");
        } else if (path == QLatin1String("/uplot.js")) {
            send(resource("uPlot.iife.min.js"), "text/javascript; charset=utf-8");
        } else if (path == QLatin1String("/uplot.css")) {
            send(resource("uPlot.min.css"), "text/css; charset=utf-8");
        } else if (path == QLatin1String("/uplot-LICENSE.txt")) {
            send(resource("uPlot-LICENSE"), "text/plain; charset=utf-8");
        } else if (path == QLatin1String("/api/state")) {
            send(QJsonDocument(state_with_counters()).toJson(QJsonDocument::Compact), "application/json");
        } else {
            responder.write(QHttpServerResponder::StatusCode::NotFound);
        }
    }

    QJsonObject state_with_counters() const {
        QJsonObject state = board_->state();
        state.insert(QStringLiteral("page_clients"), atoms_->clients.load());
        state.insert(QStringLiteral("page_refused"), double(atoms_->refused.load()));
        state.insert(QStringLiteral("page_dropped"), double(atoms_->dropped.load()));
        return state;
    }

    void take_websockets() {
        while (http_ && http_->hasPendingWebSocketConnections()) {
            std::unique_ptr<QWebSocket> socket = http_->nextPendingWebSocketConnection();
            if (!socket) break;
            const QUrl url = socket->requestUrl();
            if (!allowed(url) || url.path() != QLatin1String("/api/stream")) {
                if (!allowed(url)) ++atoms_->refused;
                socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
                socket.release()->deleteLater();
                continue;
            }
            QWebSocket* raw = socket.get();
            QObject::connect(raw, &QWebSocket::disconnected, this, [this, raw] { forget(raw); });
            follow();  // the chart is up to date before the newcomer sees it
            raw->sendTextMessage(message(QStringLiteral("history"), chart_));
            clients_.push_back(std::move(socket));
            atoms_->clients = int(clients_.size());
        }
    }

    void forget(QWebSocket* socket) {
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (it->get() == socket) {
                it->release()->deleteLater();
                clients_.erase(it);
                break;
            }
        }
        atoms_->clients = int(clients_.size());
    }

    // Takes the samples the chart has not seen and keeps one point per
    // point_step_s; returns the new points.
    std::vector<ChartPoint> follow() {
        std::vector<ChartPoint> added;
        for (;;) {
            const std::size_t max = record_known_ ? copy_chunk : 0;
            const processing::HistoryMark mark = samples_(record_, next_, max, copy_);
            if (!record_known_ || mark.record != record_ || mark.size < next_) {
                // A new record (a clear, a connect, an opened file): start
                // over from its newest stretch.
                record_ = mark.record;
                record_known_ = true;
                next_ = mark.size > first_copy_max ? mark.size - first_copy_max : 0;
                chart_.clear();
                last_point_t_ = -INFINITY;
                restarted_ = true;
                continue;
            }
            for (std::size_t i = 0; i < copy_.time.size(); ++i) {
                const double t = copy_.time[i];
                if (t >= last_point_t_ + point_step_s || t < last_point_t_) {
                    last_point_t_ = t;
                    ChartPoint p{t, {}};
                    for (std::size_t c = 0; c < processing::kChannels; ++c) p.value[c] = copy_.raw[c][i];
                    chart_.push_back(p);
                    added.push_back(p);
                }
            }
            next_ += copy_.time.size();
            if (copy_.time.size() < copy_chunk) break;
        }
        while (!chart_.empty() && chart_.back().t - chart_.front().t > settings_.chart_span_s) chart_.pop_front();
        return added;
    }

    template <typename Points>
    QString message(const QString& type, const Points& points) const {
        QJsonArray t;
        processing::PerChannel<QJsonArray> values;
        for (const ChartPoint& p : points) {
            t.append(p.t);
            for (std::size_t c = 0; c < processing::kChannels; ++c) {
                values[c].append(std::isfinite(p.value[c]) ? QJsonValue(p.value[c]) : QJsonValue());
            }
        }
        // The page's series are "c1" and "c2": channel 1 and 2.
        QJsonObject chart{{QStringLiteral("t"), t}};
        for (std::size_t c = 0; c < processing::kChannels; ++c) {
            chart.insert(QStringLiteral("c%1").arg(processing::channel_number(c)), values[c]);
        }
        QJsonObject m{{QStringLiteral("type"), type},
                      {QStringLiteral("state"), state_with_counters()},
                      {QStringLiteral("points"), chart}};
        return QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact));
    }

    void tick() {
        const std::vector<ChartPoint> added = follow();
        if (clients_.empty()) {
            restarted_ = false;
            return;
        }
        // One message for every client; a new record sends the whole chart
        // (also when a newcomer's arrival noticed it first).
        const QString text = restarted_ ? message(QStringLiteral("history"), chart_)
                                        : message(QStringLiteral("update"), added);
        restarted_ = false;
        for (std::size_t i = 0; i < clients_.size();) {
            QWebSocket* s = clients_[i].get();
            if (s->bytesToWrite() > qint64(settings_.stall_limit_bytes)) {
                // It stopped reading: drop it rather than hold its backlog.
                qCInfo(lcPage) << "dropped a page client that stopped reading";
                ++atoms_->dropped;
                s->disconnect(this);
                s->abort();
                clients_[i].release()->deleteLater();
                clients_.erase(clients_.begin() + std::ptrdiff_t(i));
                continue;
            }
            s->sendTextMessage(text);
            ++i;
        }
        atoms_->clients = int(clients_.size());
    }

    std::shared_ptr<LiveBoard> board_;
    SampleSource samples_;
    std::shared_ptr<PageCounterAtoms> atoms_;
    PageSettings settings_;
    ServedAddresses served_;
    bool token_required_ = false;
    std::unique_ptr<QHttpServer> http_;
    QTimer* timer_ = nullptr;
    std::vector<std::unique_ptr<QWebSocket>> clients_;
    // The record the chart follows.
    bool record_known_ = false;
    bool restarted_ = false;
    std::uint64_t record_ = 0;
    std::size_t next_ = 0;
    double last_point_t_ = -INFINITY;
    processing::HistorySnapshot copy_;
    std::deque<ChartPoint> chart_;
};

RemoteViewServer::RemoteViewServer(std::shared_ptr<LiveBoard> board, SampleSource samples, QObject* parent)
    : QObject(parent), board_(std::move(board)), samples_(std::move(samples)),
      atoms_(std::make_shared<PageCounterAtoms>()) {
    thread_.setObjectName(QStringLiteral("live page"));
}

RemoteViewServer::~RemoteViewServer() { stop(); }

std::optional<QString> RemoteViewServer::start(const PageSettings& settings) {
    stop();
    thread_.start();
    worker_ = new PageWorker(board_, samples_, atoms_);
    worker_->moveToThread(&thread_);
    QString error;
    quint16 port = 0;
    QMetaObject::invokeMethod(
        worker_, [&] { port = worker_->start(settings, error); }, Qt::BlockingQueuedConnection);
    if (port == 0) {
        stop();
        return error.isEmpty() ? QStringLiteral("The live page could not start.") : error;
    }
    port_ = port;
    return std::nullopt;
}

void RemoteViewServer::stop() {
    if (!thread_.isRunning()) return;
    // The worker and its sockets are deleted on their own thread.
    PageWorker* worker = worker_;
    worker_ = nullptr;
    QMetaObject::invokeMethod(
        worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait(2000);
    port_ = 0;
}

PageCounters RemoteViewServer::counters() const {
    return {atoms_->refused.load(), atoms_->dropped.load(), atoms_->clients.load()};
}

QString RemoteViewServer::new_token() {
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QString token;
    for (quint32 w : words) token += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0'));
    return token;
}

}  // namespace halvorn::session
