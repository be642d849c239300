#pragma once
// The remote views of one session: the live page (RemoteViewServer) and
// MQTT publishing (MqttPublisher), both off until switched on. The hub lives
// on the session's thread: it keeps what the session announces (its typed
// state, the alarms) as one JSON state on a LiveBoard, four times a second
// when something changed, and hands each alarm event to MQTT. The page and
// MQTT run on threads of their own and read the board and the record from
// there; nothing they do waits on the session or the reader.
//
// It must be destroyed before the session it watches (it reads its store).

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "session/live_board.h"
#include "session/mqtt_publisher.h"
#include "session/recording_session.h"
#include "session/remote_view_server.h"

class QTimer;

namespace halvorn::session {

class RemoteHub : public QObject {
    Q_OBJECT
public:
    explicit RemoteHub(RecordingSession& session, QObject* parent = nullptr);
    ~RemoteHub() override;

    // ---------------------------------------------------------- live page
    std::optional<QString> start_page(const PageSettings& settings);
    void stop_page();
    bool page_running() const { return page_.running(); }
    quint16 page_port() const { return page_.port(); }
    PageCounters page_counters() const { return page_.counters(); }

    // ---------------------------------------------------------- MQTT
    std::optional<QString> start_mqtt(const MqttSettings& settings);
    void stop_mqtt();
    MqttState mqtt_state() const { return mqtt_.state(); }
    MqttCounters mqtt_counters() const { return mqtt_.counters(); }
    const MqttPublisher& mqtt() const { return mqtt_; }

    // The state as the page and the status topic get it (docs/remote.md).
    QJsonObject state() const { return board_->state(); }
    // Builds the state now (the hub's timer does it every 250 ms).
    void update_state();

signals:
    void mqtt_state_changed(halvorn::session::MqttState state);

private:
    void forward_alarm_events();

    RecordingSession& session_;
    std::shared_ptr<LiveBoard> board_;
    RemoteViewServer page_;
    MqttPublisher mqtt_;
    QTimer* timer_ = nullptr;
    bool dirty_ = true;
    std::size_t forwarded_events_ = 0;  // alarm history entries handed to MQTT
    // What the session announced last.
    LinkHealth health_;
    RecordingStatus recording_;
    std::size_t samples_ = 0;
};

}  // namespace halvorn::session
