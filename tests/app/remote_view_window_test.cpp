// "Remote View…" in the window, as a user drives it with the keyboard: the
// live page goes on with its token and QR code, a new token replaces the
// old one, MQTT against a broker that is not there says so in the status
// bar, and neither the token nor the password reaches the settings file or
// the log. A port in use is said in a box. The dialog shows the whole
// address with a Copy button and keeps its size whatever is ticked.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QRegularExpression>
#include <QAction>
#include <QClipboard>
#include <QSettings>
#include <QSpinBox>
#include <QTcpServer>
#include <QTest>

#include <functional>
#include <mutex>

#include "app/remote_view.h"
#include "app/remote_view_dialog.h"
#include "tests/app/test_window.h"

namespace halvorn::app {
namespace {

using test_support::TestWindow;
using test_support::application;

quint16 free_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

int http_status(const QString& url) {
    QNetworkAccessManager net;
    QNetworkReply* reply = net.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

// Everything logged while the test runs.
QStringList& logged() {
    static QStringList lines;
    return lines;
}
std::mutex log_mutex;
void keep_log(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard lock(log_mutex);
    logged() << text;
}

// Runs `step` on the dialog "Remote View…" once it is open, then presses OK.
void when_dialog_opens(const std::function<void(QDialog&)>& step) {
    QTimer::singleShot(100, [step] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(dialog->windowTitle(), QStringLiteral("Remote View"));
        step(*dialog);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
}

QCheckBox* box(QDialog& d, const QString& text) {
    for (auto* b : d.findChildren<QCheckBox*>()) {
        if (b->text().remove(QLatin1Char('&')) == text) return b;
    }
    return nullptr;
}

TEST(RemoteViewWindow, TheKeyboardSwitchesThePageAndMqttOnAndNoSecretIsKeptOrLogged) {
    TestWindow window(TestWindow::Show::yes);
    ASSERT_TRUE(window.exposed());
    qInstallMessageHandler(keep_log);
    const quint16 port = free_port();
    const quint16 dead_broker = free_port();  // nothing listens there
    QString first_address, second_address;
    bool qr_shown = false;
    when_dialog_opens([&](QDialog& d) {
        box(d, "Serve the live page")->setChecked(true);
        d.findChild<QSpinBox*>("page_port")->setValue(port);
        box(d, "Allow other computers")->setChecked(true);
        auto* address = d.findChild<QLineEdit*>("page_address");
        first_address = address->text();
        qr_shown = !d.findChild<QLabel*>("page_qr_code")->pixmap().isNull();
        for (auto* button : d.findChildren<QPushButton*>()) {
            if (button->text().remove(QLatin1Char('&')) == QLatin1String("New Token")) button->click();
        }
        second_address = address->text();
        box(d, "Publish to an MQTT broker")->setChecked(true);
        d.findChild<QLineEdit*>("mqtt_host")->setText(QStringLiteral("127.0.0.1"));
        d.findChild<QLineEdit*>("mqtt_bench")->setText(QStringLiteral("bench-3"));
        d.findChild<QLineEdit*>("mqtt_user")->setText(QStringLiteral("operator"));
        auto* password = d.findChild<QLineEdit*>("mqtt_password");
        password->setText(QStringLiteral("s3cret-pass"));
        ASSERT_EQ(password->echoMode(), QLineEdit::Password);
        d.findChild<QSpinBox*>("mqtt_port")->setValue(dead_broker);
    });
    QTest::keyClick(window.root, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::qWait(300);

    // The address holds a 128-bit token, and the new one replaced it.
    const QRegularExpression token_in(QStringLiteral("token=([0-9a-f]{32})$"));
    const auto first = token_in.match(first_address);
    const auto second = token_in.match(second_address);
    ASSERT_TRUE(first.hasMatch()) << first_address.toStdString();
    ASSERT_TRUE(second.hasMatch()) << second_address.toStdString();
    EXPECT_NE(first.captured(1), second.captured(1));
    EXPECT_TRUE(qr_shown);
    const QString token = second.captured(1);
    EXPECT_EQ(window.app->remote_view->token(), token);

    const QString local = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    EXPECT_EQ(http_status(local + QStringLiteral("?token=") + token), 200);
    EXPECT_EQ(http_status(local + QStringLiteral("?token=") + first.captured(1)), 403);
    EXPECT_EQ(http_status(local), 403);

    // No broker: the status bar says so and the logger goes on trying.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return window.app->mqtt_label->isVisible() &&
               window.app->mqtt_label->text() == QStringLiteral("MQTT: disconnected (retrying)");
    }, 10'000)) << window.app->mqtt_label->text().toStdString();

    // Kept for the next start, without the password or the token.
    QSettings settings;
    EXPECT_EQ(settings.value("remote/mqtt_bench").toString(), QStringLiteral("bench-3"));
    EXPECT_EQ(settings.value("remote/page_port").toInt(), port);
    settings.sync();
    QFile file(settings.fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    EXPECT_FALSE(stored.contains("s3cret-pass"));
    EXPECT_FALSE(stored.contains(token.toLatin1()));

    QTest::qWait(1500);  // a reconnect attempt or two, logged
    qInstallMessageHandler(nullptr);
    std::lock_guard lock(log_mutex);
    for (const QString& line : logged()) {
        EXPECT_FALSE(line.contains(QStringLiteral("s3cret-pass"))) << line.toStdString();
        EXPECT_FALSE(line.contains(token)) << line.toStdString();
    }
}

TEST(RemoteViewWindow, APortInUseIsSaidInABox) {
    TestWindow window;
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    when_dialog_opens([&](QDialog& d) {
        box(d, "Serve the live page")->setChecked(true);
        d.findChild<QSpinBox*>("page_port")->setValue(squatter.serverPort());
    });
    for (QAction* action : window.root->findChildren<QAction*>()) {
        if (action->text() == QStringLiteral("Remote &View…")) action->trigger();
    }
    ASSERT_FALSE(window.boxes->empty());
    EXPECT_TRUE(window.boxes->back().text.contains(
        QStringLiteral("Port %1 is in use").arg(squatter.serverPort())))
        << window.boxes->back().text.toStdString();
    EXPECT_FALSE(window.app->remote_view->hub().page_running());
}

TEST(RemoteViewDialog, ShowsTheWholeAddressCopiesItAndKeepsItsSizeWhateverIsTicked) {
    application();
    // An address as long as a network address and a token make it.
    const auto page_url = [](int port, bool others) {
        return others ? QStringLiteral("http://192.168.178.123:%1/?token=0123456789abcdef0123456789abcdef").arg(port)
                      : QStringLiteral("http://127.0.0.1:%1/").arg(port);
    };
    for (const QString& keyring_problem : {QString(), QStringLiteral("no desktop session bus")}) {
        SCOPED_TRACE(keyring_problem.isEmpty() ? "with a keyring" : "without a keyring");
        RemoteViewDialog dialog(RemoteChoices{}, page_url, keyring_problem);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        const QSize size = dialog.size();
        auto* address = dialog.findChild<QLineEdit*>("page_address");
        auto* keep = dialog.findChild<QCheckBox*>("keep_page_token");
        ASSERT_NE(keep, nullptr);
        EXPECT_EQ(keep->isEnabled(), keyring_problem.isEmpty());
        const QString note = dialog.findChild<QLabel*>("keep_page_token_note")->text();
        if (!keyring_problem.isEmpty()) {
            EXPECT_TRUE(note.contains(keyring_problem) && note.contains(QStringLiteral("cannot be kept")))
                << note.toStdString();
        }

        // Each box ticked in turn, then each unticked: the longest address,
        // the largest QR code, the MQTT problem (no bench name) and the
        // keyring's note come and go, the dialog stays as it is.
        std::vector<QCheckBox*> boxes;
        for (const char* text : {"Serve the live page", "Allow other computers", "Keep this address across starts",
                                 "Publish to an MQTT broker", "Use TLS"}) {
            QCheckBox* b = box(dialog, QString::fromUtf8(text));
            ASSERT_NE(b, nullptr) << text;
            boxes.push_back(b);
        }
        for (QCheckBox* b : boxes) {
            if (!b->isEnabled()) continue;  // "Keep…" without a keyring
            b->click();
            QCoreApplication::processEvents();
            EXPECT_EQ(dialog.size(), size) << "after ticking " << b->text().toStdString();
        }
        EXPECT_FALSE(dialog.findChild<QLabel*>("remote_problem")->text().isEmpty()) << "no bench name: said";

        // The whole address shows, and Copy puts it on the clipboard.
        const QString shown = address->text();
        ASSERT_TRUE(shown.endsWith(QStringLiteral("token=0123456789abcdef0123456789abcdef"))) << shown.toStdString();
        EXPECT_LE(address->fontMetrics().horizontalAdvance(shown) + 8, address->width())
            << "the field is " << address->width() << " px wide";
        QGuiApplication::clipboard()->clear();
        auto* copy = dialog.findChild<QPushButton*>("copy_page_address");
        ASSERT_NE(copy, nullptr);
        QTest::mouseClick(copy, Qt::LeftButton);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), shown);

        for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
            if (!(*it)->isChecked()) continue;
            (*it)->click();
            QCoreApplication::processEvents();
            EXPECT_EQ(dialog.size(), size) << "after unticking " << (*it)->text().toStdString();
        }
        EXPECT_FALSE(copy->isEnabled()) << "no page, nothing to copy";
    }
}

}  // namespace
}  // namespace halvorn::app
