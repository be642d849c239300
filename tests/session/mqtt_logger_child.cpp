// A logger that publishes to MQTT and nothing else, for the test that kills
// it: arguments <broker port> <bench>. It prints "connected" once the broker
// took it, then runs until killed.

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

#include "session/remote_hub.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) return 2;
    QTemporaryDir data_home;
    qputenv("XDG_DATA_HOME", data_home.path().toLocal8Bit());
    halvorn::session::RecordingSession session;
    halvorn::session::RemoteHub hub(session);
    halvorn::session::MqttSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = QString::fromLocal8Bit(argv[1]).toInt();
    settings.bench = QString::fromLocal8Bit(argv[2]);
    settings.interval = std::chrono::milliseconds(200);
    QObject::connect(&hub, &halvorn::session::RemoteHub::mqtt_state_changed, &app,
                     [](halvorn::session::MqttState s) {
                         if (s == halvorn::session::MqttState::connected) {
                             std::puts("connected");
                             std::fflush(stdout);
                         }
                     });
    if (const auto error = hub.start_mqtt(settings)) {
        std::fprintf(stderr, "%s\n", qPrintable(*error));
        return 1;
    }
    return app.exec();
}
