#include "session/alarm_webhook.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <deque>
#include <memory>

Q_LOGGING_CATEGORY(lcWebhook, "halvorn.webhook")

namespace halvorn::session {

// Does the deliveries on the webhook's thread.
class WebhookWorker : public QObject {
    Q_OBJECT
public:
    explicit WebhookWorker(AlarmWebhook::Options options) : options_(options) {}

    // Deliveries go one after the other, in the order given, so that a
    // receiver sees an alarm's acknowledgement after its raise.
    void deliver(const QUrl& url, const QByteArray& json, AlarmWebhook* owner) {
        queue_.push_back({url, json});
        if (!busy_) next(owner);
    }

private:
    struct Delivery {
        QUrl url;
        QByteArray json;
    };

    void next(AlarmWebhook* owner) {
        if (queue_.empty()) {
            busy_ = false;
            return;
        }
        busy_ = true;
        const Delivery d = queue_.front();
        queue_.pop_front();
        attempt(d.url, d.json, 1, owner);
    }

    void attempt(const QUrl& url, const QByteArray& json, int number, AlarmWebhook* owner) {
        if (!network_) network_ = new QNetworkAccessManager(this);
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Halvorn Data Logger"));
        // A redirect would take the alarm (or, after a 301/302, a bodiless
        // GET) to an address the user never gave: it is a failure instead.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = network_->post(request, json);
        // The answer's body is never needed, nor read: Qt holds at most this
        // much of it until the reply is let go.
        reply->setReadBufferSize(64 * 1024);
        auto outcome = std::make_shared<Outcome>();
        // The whole attempt, not only each pause between bytes, is bounded:
        // a server that trickles its answer must not hold the deliveries
        // queued behind this one.
        auto* deadline = new QTimer(reply);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, reply, [reply, outcome] {
            outcome->timed_out = true;
            reply->abort();
        });
        deadline->start(options_.timeout);
        // The status is known once the headers are in: a 2xx there has the
        // alarm, whatever happens to the body after (a cut or endless one).
        connect(reply, &QNetworkReply::metaDataChanged, this, [=, this] {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status == 0 || outcome->decided) return;
            decide(reply, outcome, status, url, json, number, owner);
        });
        connect(reply, &QNetworkReply::finished, this, [=, this] {
            reply->deleteLater();
            if (outcome->decided) return;
            decide(reply, outcome, reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), url, json,
                   number, owner);
        });
    }

    struct Outcome {
        bool decided = false;
        bool timed_out = false;
    };

    void decide(QNetworkReply* reply, const std::shared_ptr<Outcome>& outcome, int status, const QUrl& url,
                const QByteArray& json, int number, AlarmWebhook* owner) {
        outcome->decided = true;
        // Nothing more is wanted from it: let go at once, the connection
        // closed.
        if (!reply->isFinished()) reply->abort();
        if (status >= 200 && status < 300) {
            QMetaObject::invokeMethod(owner, [owner, status, number] { emit owner->delivered(status, number); });
            next(owner);
            return;
        }
        const bool redirect = status >= 300 && status < 400;
        const QString reason = outcome->timed_out ? QStringLiteral("no answer within the time allowed")
                               : redirect ? QStringLiteral("the server answered HTTP %1 (a redirect to another "
                                                           "address, which is not followed)")
                                                .arg(status)
                                          : reason_of(reply, status, url);
        qCWarning(lcWebhook).noquote() << "delivery to" << AlarmWebhook::redacted_url(url) << "attempt" << number
                                       << "failed:" << reason;
        // A redirect says where the address went, not that it is busy:
        // asking again gets the same answer.
        if (number >= options_.attempts || redirect) {
            QMetaObject::invokeMethod(owner, [owner, reason] { emit owner->failed(reason); });
            next(owner);
            return;
        }
        const auto wait = options_.first_wait * (1 << (number - 1));
        QTimer::singleShot(wait, this, [=, this] { attempt(url, json, number + 1, owner); });
    }

    // Why a reply failed, without the URL (Qt's texts often hold it whole).
    static QString reason_of(QNetworkReply* reply, int status, const QUrl& url) {
        if (status != 0) {
            const QString phrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
            return QStringLiteral("HTTP %1%2").arg(status).arg(phrase.isEmpty() ? QString() : QLatin1Char(' ') + phrase);
        }
        switch (reply->error()) {
        case QNetworkReply::OperationCanceledError:
        case QNetworkReply::TimeoutError: return QStringLiteral("no answer within the time allowed");
        case QNetworkReply::ConnectionRefusedError: return QStringLiteral("connection refused");
        case QNetworkReply::HostNotFoundError: return QStringLiteral("host %1 not found").arg(url.host());
        case QNetworkReply::RemoteHostClosedError: return QStringLiteral("the server closed the connection");
        case QNetworkReply::SslHandshakeFailedError: return QStringLiteral("the secure connection failed");
        case QNetworkReply::ProtocolUnknownError: return QStringLiteral("only http and https URLs can be used");
        default: break;
        }
        QString text = reply->errorString();
        // Qt names the URL in many of its texts: keep only its harmless part.
        text.replace(url.toString(), AlarmWebhook::redacted_url(url));
        text.replace(url.toString(QUrl::FullyEncoded), AlarmWebhook::redacted_url(url));
        return text;
    }

    AlarmWebhook::Options options_;
    QNetworkAccessManager* network_ = nullptr;
    std::deque<Delivery> queue_;
    bool busy_ = false;  // a delivery is under way (or waiting to retry)
};

AlarmWebhook::AlarmWebhook(Options options, QObject* parent) : QObject(parent) {
    thread_.setObjectName(QStringLiteral("webhook"));
    worker_ = new WebhookWorker(options);
    worker_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
}

AlarmWebhook::~AlarmWebhook() {
    thread_.quit();
    if (!thread_.wait(2000)) {
        // A request that does not end is abandoned with its thread's loop;
        // the thread itself is still joined so nothing outlives us.
        qCWarning(lcWebhook) << "webhook thread slow to end";
        thread_.wait();
    }
}

void AlarmWebhook::deliver(const QUrl& url, const QByteArray& json) {
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QStringLiteral("http") && url.scheme() != QStringLiteral("https"))) {
        QMetaObject::invokeMethod(this, [this] { emit failed(QStringLiteral("the webhook URL is not an http or https URL")); },
                                  Qt::QueuedConnection);
        return;
    }
    QMetaObject::invokeMethod(worker_, [worker = worker_, url, json, this] { worker->deliver(url, json, this); });
}

QString AlarmWebhook::redacted_url(const QUrl& url) {
    QString text = url.scheme() + QStringLiteral("://") + url.host();
    if (url.port() != -1) text += QLatin1Char(':') + QString::number(url.port());
    if (!url.path().isEmpty() && url.path() != QStringLiteral("/")) text += QStringLiteral("/…");
    return text;
}

}  // namespace halvorn::session

#include "alarm_webhook.moc"
