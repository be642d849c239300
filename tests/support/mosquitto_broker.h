#pragma once
// A real mosquitto broker for a test, on a free port of 127.0.0.1, with
// persistence in a private folder (so that a persistent subscriber's session
// survives a stop and a start), and mosquitto_sub clients whose lines
// ("<topic> <payload>") are collected while the caller runs the event loop.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace halvorn::gui_testing {

class MosquittoBroker {
public:
    MosquittoBroker() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port_ = probe.serverPort();
        probe.close();
        QFile conf(folder_.path() + QStringLiteral("/mosquitto.conf"));
        conf.open(QIODevice::WriteOnly);
        conf.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence true\n"
                                  "persistence_location %2/\nmax_queued_messages 100000\nuser root\n"
                                  "log_dest stderr\nlog_type error\n")
                       .arg(port_)
                       .arg(folder_.path())
                       .toUtf8());
        conf.close();
        start();
    }
    ~MosquittoBroker() { stop(); }

    // Starts the broker (again); failure() says why when it did not listen.
    bool start() {
        failure_.clear();
        const QString program = QStandardPaths::findExecutable(QStringLiteral("mosquitto"), {"/usr/sbin", "/usr/bin"});
        if (program.isEmpty()) {
            failure_ = QStringLiteral("mosquitto is not installed");
            return false;
        }
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::ForwardedChannels);
        process_->start(program, {QStringLiteral("-c"), folder_.path() + QStringLiteral("/mosquitto.conf")});
        if (!process_->waitForStarted(5000)) {
            failure_ = QStringLiteral("mosquitto did not start");
            return false;
        }
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10'000) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port_);
            if (probe.waitForConnected(200)) return true;
            QTest::qWait(100);
        }
        failure_ = QStringLiteral("mosquitto did not listen on port %1").arg(port_);
        return false;
    }

    // Ends the broker as a service stop would (it saves its persistence).
    void stop() {
        if (!process_ || process_->state() == QProcess::NotRunning) return;
        process_->terminate();
        if (!process_->waitForFinished(10'000)) process_->kill();
        process_->waitForFinished(5000);
    }

    quint16 port() const { return port_; }
    const QString& failure() const { return failure_; }

private:
    QTemporaryDir folder_;
    quint16 port_ = 0;
    std::unique_ptr<QProcess> process_;
    QString failure_;
};

// mosquitto_sub on `topic` at QoS 1; with a client id, its session persists
// across its own reconnects and the broker's restarts.
class MqttSubscriber {
public:
    MqttSubscriber(quint16 port, const QString& topic, const QString& client_id = {}) {
        QStringList args{"-h", "127.0.0.1", "-p", QString::number(port), "-t", topic, "-v", "-q", "1"};
        if (!client_id.isEmpty()) args << "-c" << "-i" << client_id;
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_, [this] {
            buffer_ += process_.readAllStandardOutput();
            int nl;
            while ((nl = buffer_.indexOf('\n')) >= 0) {
                const QByteArray line = buffer_.left(nl);
                buffer_.remove(0, nl + 1);
                const int space = line.indexOf(' ');
                if (space > 0) messages.push_back({QString::fromUtf8(line.left(space)), line.mid(space + 1)});
            }
        });
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("mosquitto_sub"), args);
        process_.waitForStarted(5000);
        QTest::qWait(300);  // subscribed
    }
    ~MqttSubscriber() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(2000);
    }
    struct Message {
        QString topic;
        QByteArray payload;
    };
    std::vector<Message> messages;

private:
    QProcess process_;
    QByteArray buffer_;
};

}  // namespace halvorn::gui_testing
