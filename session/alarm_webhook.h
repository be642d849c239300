#pragma once
// Delivers alarms to a webhook: an HTTP(S) POST of a small JSON body (see
// docs/alarms.md) to a URL the user gives, such as a chat channel's incoming
// webhook or a push-notification service.
//
// Threads: the deliveries run on a thread of this object's own, with its
// own network access, so a slow or dead server never holds acquisition or
// the window. `deliver` may be called from any thread; the results come
// back as signals, queued to the thread this object lives on. Deliveries go
// one after the other, in the order given. Each delivery
// is tried up to `attempts` times, each attempt bounded as a whole by
// `timeout` (a server that trickles its answer is cut off), with waits of
// 1 s, 2 s, 4 s, … between them. A server whose answer's status is 2xx has
// it, once the headers are in (the body is never read: a cut or endless
// one changes nothing). Redirects are not followed: a 3xx is a failure at
// once, not retried.
// The destructor stops the thread within about a second, abandoning
// deliveries still under way (the alarms themselves are in the record).
//
// The URL may carry a secret (a token in its path or query, a password):
// it is never logged, and a failure's reason never holds more of it than
// `redacted_url` gives.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <QUrl>

#include <chrono>

namespace halvorn::session {

class WebhookWorker;

class AlarmWebhook : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds timeout{5000};
        int attempts = 4;
        std::chrono::milliseconds first_wait{1000};
    };

    explicit AlarmWebhook(QObject* parent = nullptr) : AlarmWebhook(Options{}, parent) {}
    explicit AlarmWebhook(Options options, QObject* parent = nullptr);
    ~AlarmWebhook() override;
    AlarmWebhook(const AlarmWebhook&) = delete;
    AlarmWebhook& operator=(const AlarmWebhook&) = delete;

    // Posts `json` to `url` (http or https), in the background. An empty or
    // unusable URL is a failure at once.
    void deliver(const QUrl& url, const QByteArray& json);

    // "https://hooks.example.com/…": scheme, host and port; no user, path,
    // query or fragment, where secrets live.
    static QString redacted_url(const QUrl& url);

signals:
    // The server took the body (HTTP status 2xx), after `attempt` tries.
    void delivered(int http_status, int attempt);
    // The last attempt failed: why, in words that hold no secret.
    void failed(const QString& reason);

private:
    QThread thread_;
    WebhookWorker* worker_ = nullptr;  // lives on thread_, deleted when it ends
};

}  // namespace halvorn::session
