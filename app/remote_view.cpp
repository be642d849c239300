/*
 * Connects the dialog's choices to the session's hub, which runs the live page and the MQTT
 * publisher. edit() collects the choices, apply() settles the token, starts or stops both services
 * and returns the failures as text, and edit() then saves what was accepted. token_ is shared
 * between them: page_url() writes it into the address and the page is started with it, so a new
 * token has to reach a running page too. choices_ holds what was last applied, with page or mqtt
 * switched off where the start failed.
 */
#include "app/remote_view.h"

#include <QHostAddress>
#include <QLabel>
#include <QNetworkInterface>
#include <QRegularExpression>

#include <utility>

#include "app/message_boxes.h"
#include "session/secret_store.h"

namespace halvorn::app {
namespace {

// A token as new_token() makes them: anything else found in the keyring is
// not taken (it would guard the page).
bool is_token(const QString& text) {
    // An empty entry, one of 31 digits or one with capitals fails the pattern, and apply() then
    // stays with the token the constructor made.
    static const QRegularExpression shape(QStringLiteral("^[0-9a-f]{32}$"));
    return shape.match(text).hasMatch();
}

}  // namespace

RemoteView::RemoteView(session::RecordingSession& session, QLabel* mqtt_notice, QObject* parent)
    : QObject(parent), session_(session), hub_(std::make_unique<session::RemoteHub>(session)),
      mqtt_label_(mqtt_notice), token_(session::RemoteViewServer::new_token()) {
    connect(hub_.get(), &session::RemoteHub::mqtt_state_changed, this, &RemoteView::show_mqtt);
    // The signal reports changes only, so the label gets its first text here.
    show_mqtt(hub_->mqtt_state());
}

RemoteView::~RemoteView() = default;

QString RemoteView::page_url(int port, bool allow_others) const {
    if (!allow_others) return QStringLiteral("http://127.0.0.1:%1/").arg(port);
    QString host = QStringLiteral("127.0.0.1");
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        if (!a.isLoopback() && a.protocol() == QAbstractSocket::IPv4Protocol) {
            host = a.toString();
            break;
        }
    }
    return QStringLiteral("http://%1:%2/?token=%3").arg(host).arg(port).arg(token_);
}

void RemoteView::renew_token() {
    token_ = session::RemoteViewServer::new_token();
    // A kept token follows at once: the next start has the new address.
    if (choices_.keep_token) keep_token(true);
    // A page for this computer alone has no token in its address, so it needs no restart.
    if (!choices_.page || !choices_.allow_others) return;
    // The running page takes the new token at once; the old one stops working.
    session::PageSettings page;
    page.port = quint16(choices_.page_port);
    page.allow_others = true;
    page.token = token_;
    if (hub_->start_page(page)) choices_.page = false;
}

QString RemoteView::keep_token(bool keep) {
    if (!keep) {
        session::keep_secret(kPageTokenSecretName, QString());
        return {};
    }
    if (session::keep_secret(kPageTokenSecretName, token_) == session::SecretPlace::keyring) return {};
    const QString why = session::keyring_problem();
    return QStringLiteral("The page's address cannot be kept across starts (%1): the next start makes a new token.")
        .arg(why.isEmpty() ? QStringLiteral("the keyring did not take it") : why);
}

QString RemoteView::apply(const RemoteChoices& choices) {
    QStringList problems;
    // True on the first call only. A later apply() must not read the keyring back, or it could
    // undo a token renewed since.
    const bool first = !std::exchange(applied_, true);
    if (first && choices.keep_token) {
        // The start's choices: the address of an earlier start comes back,
        // so that its bookmarks still work.
        const QString kept = session::kept_secret(kPageTokenSecretName);
        if (is_token(kept)) token_ = kept;
    }
    // Turning the choice on, or leaving it on, stores the token; turning it off drops it; off
    // before and after leaves the keyring alone.
    if (choices.keep_token || choices_.keep_token) {
        if (const QString why = keep_token(choices.keep_token); !why.isEmpty()) problems << why;
    }
    choices_ = choices;
    if (choices.page) {
        session::PageSettings page;
        page.port = quint16(choices.page_port);
        page.allow_others = choices.allow_others;
        page.token = token_;
        if (const auto error = hub_->start_page(page)) {
            problems << QStringLiteral("The live page could not start: %1").arg(*error);
            choices_.page = false;
        }
    } else {
        hub_->stop_page();
    }
    if (choices.mqtt) {
        if (const auto error = hub_->start_mqtt(choices.mqtt_settings)) {
            problems << QStringLiteral("MQTT could not start: %1").arg(*error);
            choices_.mqtt = false;
        }
    } else {
        hub_->stop_mqtt();
    }
    show_mqtt(hub_->mqtt_state());
    return problems.join(QLatin1Char('\n'));
}

void RemoteView::edit(QWidget* parent, MessageBoxes& boxes) {
    RemoteViewDialog dialog(choices_, [this](int port, bool others) { return page_url(port, others); },
                            session::keyring_problem(), parent);
    // The new token counts at once, even if the dialog is then cancelled.
    connect(&dialog, &RemoteViewDialog::renew_token_requested, this, [this, &dialog] {
        renew_token();
        dialog.show_address();
    });
    if (dialog.exec() != QDialog::Accepted) return;
    const RemoteChoices chosen = dialog.choices();
    const QString problems = apply(chosen);
    // Saves the choices as accepted, not choices_, so a page that could not start now is still
    // tried at the next start.
    save_remote_choices(chosen);
    if (!problems.isEmpty()) boxes.warning(QStringLiteral("Remote View"), problems);
}

QString RemoteView::mqtt_notice() const { return mqtt_label_ ? mqtt_label_->text() : QString(); }

void RemoteView::show_mqtt(session::MqttState state) {
    if (!mqtt_label_) return;
    (void)state;  // the publisher's text now also says why it fails
    const QString text = hub_->mqtt().state_text_now();
    mqtt_label_->setText(text);
    mqtt_label_->setVisible(!text.isEmpty());
}

}  // namespace halvorn::app
