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
        request.setTransferTimeout(static_cast<int>(options_.timeout.count()));
        QNetworkReply* reply = network_->post(request, json);
        connect(reply, &QNetworkReply::finished, this, [=, this] {
            reply->deleteLater();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
                QMetaObject::invokeMethod(owner, [owner, status, number] { emit owner->delivered(status, number); });
                next(owner);
                return;
            }
            const QString reason = reason_of(reply, status, url);
            qCWarning(lcWebhook).noquote() << "delivery to" << AlarmWebhook::redacted_url(url) << "attempt" << number
                                           << "failed:" << reason;
            if (number >= options_.attempts) {
                QMetaObject::invokeMethod(owner, [owner, reason] { emit owner->failed(reason); });
                next(owner);
                return;
            }
            const auto wait = options_.first_wait * (1 << (number - 1));
            QTimer::singleShot(wait, this, [=, this] { attempt(url, json, number + 1, owner); });
        });
    }

    // Why a reply failed, without the URL (Qt's texts often hold it whole).
    static QString reason_of(QNetworkReply* reply, int status, const QUrl& url) {
        if (status != 0 && reply->error() != QNetworkReply::OperationCanceledError) {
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
