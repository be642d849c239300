#pragma once
// The window's side of the remote views: it owns the session's RemoteHub,
// applies the choices of "Remote View…" (kept in the user's settings and
// applied again at the next start), keeps the page's access token (a new
// one each run, or on "New Token"; with "Keep this address across starts"
// the same one at every start, kept in the keyring, never in the settings
// file), and shows MQTT's condition in the status bar ("MQTT: disconnected
// (retrying)").
//
// It must go before the session it watches: the window deletes it first.

#include <QObject>
#include <QString>

#include <memory>

#include "app/remote_view_dialog.h"
#include "session/remote_hub.h"

class QLabel;
class QWidget;

namespace halvorn::app {

class MessageBoxes;

// Where a kept access token lives in the keyring (session/secret_store.h).
inline const QString kPageTokenSecretName = QStringLiteral("remote/page_token");

class RemoteView : public QObject {
    Q_OBJECT
public:
    // `mqtt_notice`: a label of the status row, shown while MQTT is on.
    RemoteView(session::RecordingSession& session, QLabel* mqtt_notice, QObject* parent = nullptr);
    ~RemoteView() override;

    // Applies `choices`: starts, restarts or stops the page and MQTT, and
    // keeps or forgets the token. The reasons of what could not start or be
    // kept, one per line (empty when all went well). The first apply (the
    // start's) takes the token kept at an earlier start, if any.
    QString apply(const RemoteChoices& choices);
    const RemoteChoices& choices() const { return choices_; }
    // Opens "Remote View…"; applies and keeps what the user accepts. A
    // failure to start is said in a box.
    void edit(QWidget* parent, MessageBoxes& boxes);

    // The page's address for a port and "Allow other computers", with the
    // token when one is needed. Other computers get this computer's first
    // network address.
    QString page_url(int port, bool allow_others) const;
    const QString& token() const { return token_; }
    void renew_token();

    session::RemoteHub& hub() { return *hub_; }
    QString mqtt_notice() const;

private:
    void show_mqtt(session::MqttState state);
    // Keeps the token across starts, or forgets it; why it could not be
    // kept, or empty.
    QString keep_token(bool keep);

    session::RecordingSession& session_;
    std::unique_ptr<session::RemoteHub> hub_;
    QLabel* mqtt_label_ = nullptr;
    RemoteChoices choices_;
    QString token_;
    bool applied_ = false;  // the start's choices were applied
};

}  // namespace halvorn::app
