#pragma once
// "Remote View…": the live page (on or off, the port, whether other
// computers may look, the address with its access token, a Copy button and
// its QR code, a new token, whether the address is kept across starts) and
// MQTT publishing (broker, topics, rate, user, password,
// TLS). What the dialog returns is applied by RemoteView.

#include <QDialog>
#include <QString>

#include <functional>

#include "session/mqtt_publisher.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QDialogButtonBox;

namespace halvorn::app {

struct RemoteChoices {
    bool page = false;
    int page_port = 8620;
    bool allow_others = false;
    bool keep_token = false;  // the same access token at every start (kept in the keyring)
    bool mqtt = false;
    session::MqttSettings mqtt_settings;  // its password is never saved
};

// The choices kept in the user's settings (QSettings "remote"); the MQTT
// password is not among them (it is asked for again in each run), nor the
// access token (in the keyring only).
RemoteChoices load_remote_choices();
void save_remote_choices(const RemoteChoices& choices);

// A QR code of `text` as a black-on-white image, `module_px` pixels a
// module with the standard quiet zone; a null image when it cannot be made.
QImage qr_code_image(const QString& text, int module_px = 4);

class RemoteViewDialog : public QDialog {
    Q_OBJECT
public:
    // `page_url` gives the address the page would have for the dialog's
    // current port and "Allow other computers" (with the token when needed).
    // `keyring_problem`: why a token cannot be kept across starts ("" when
    // it can), as session::keyring_problem() says it.
    RemoteViewDialog(const RemoteChoices& choices, std::function<QString(int port, bool others)> page_url,
                     const QString& keyring_problem, QWidget* parent = nullptr);
    RemoteChoices choices() const;
    // What keeps OK from being pressed, or empty.
    QString problem() const;

signals:
    void renew_token_requested();

public:
    // Shows the address again (after a new token).
    void show_address();

private:
    void check();
    void show_keep_note();

    std::function<QString(int, bool)> page_url_;
    session::MqttSettings base_;
    QCheckBox* page_ = nullptr;
    QSpinBox* port_ = nullptr;
    QCheckBox* others_ = nullptr;
    QLineEdit* address_ = nullptr;
    QPushButton* copy_ = nullptr;
    QLabel* qr_ = nullptr;
    QCheckBox* keep_ = nullptr;
    QLabel* keep_note_ = nullptr;
    QString keyring_problem_;
    QCheckBox* mqtt_ = nullptr;
    QLineEdit* host_ = nullptr;
    QSpinBox* broker_port_ = nullptr;
    QLineEdit* prefix_ = nullptr;
    QLineEdit* bench_ = nullptr;
    QComboBox* mode_ = nullptr;
    QDoubleSpinBox* interval_ = nullptr;
    QLineEdit* user_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* tls_ = nullptr;
    QLineEdit* ca_file_ = nullptr;
    QLabel* problem_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace halvorn::app
