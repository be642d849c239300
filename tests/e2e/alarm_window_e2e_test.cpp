// The alarms in the real window against the simulated board, as a bench user
// meets them: channel 1 warms through its upper limit, the banner comes up
// with an Acknowledge button, the limit is a dashed line on its plot, the
// raise is marked on both plots and on the overview strip, the link-health
// area turns red; acknowledging greys the row, and once the board is back
// below the limit nothing is left. "Alarms…" refuses a lower limit above the
// upper one. The rules themselves are tested in tests/processing/, the
// session's events and the webhook in tests/session/.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTemporaryDir>
#include <qcustomplot.h>

#include <memory>

#include "app/alarm_banner.h"
#include "app/alarm_view.h"
#include "app/alarms_dialog.h"
#include "app/record_view.h"
#include "tests/e2e/e2e_support.h"
#include "tests/session/webhook_receiver.h"

namespace halvorn::e2e {
namespace {

int items_named(QCustomPlot* plot, const QString& name) {
    int n = 0;
    for (int i = 0; i < plot->itemCount(); ++i) n += plot->item(i)->objectName() == name ? 1 : 0;
    return n;
}

TEST(AlarmWindow, ARaiseIsShownMarkedAcknowledgedAndGoneOnceCleared) {
    StdoutCapture stdout_capture;
    auto window = shown_window();
    app::VendraDataAcquisition& app = *window->app;
    app::AlarmChoices choices;
    choices.rules.channels[0].above = 26.0;
    choices.rules.hold_s = 0.5;
    choices.desktop_notification = false;
    app.alarm_view->apply(choices);
    EXPECT_EQ(items_named(app.ax0.axes, QStringLiteral("alarm_limit")), 1) << "the limit as a dashed line";
    EXPECT_EQ(items_named(app.ax1.axes, QStringLiteral("alarm_limit")), 0);
    EXPECT_FALSE(app.alarm_banner->isVisible());

    // From about 24 °C up by 120 °C/min: above 26 °C within about a second.
    QTemporaryDir folder;
    const QString link = folder.path() + QStringLiteral("/board");
    auto board = std::make_unique<BoardSim>(QStringList{"--link", link, "--frequency", "50", "--ramp", "120",
                                                        "--unplug-after", "200"});
    ASSERT_TRUE(board->failure().isEmpty()) << board->failure().toStdString();
    window->type_port(link);
    window->click_connect();

    ASSERT_TRUE(wait_until([&] { return app.alarm_banner->isVisible(); }, 20'000)) << "no banner";
    QStringList rows = app.alarm_banner->row_texts();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_TRUE(rows[0].contains(QStringLiteral("Channel 1 above 26.00 °C: 2"))) << rows[0].toStdString();
    // Named in Record → Channels… while it is up: the row says it as the titles do.
    app.apply_channel_setups({session::ChannelSetup{QStringLiteral("Inlet")}, session::ChannelSetup{}}, false);
    rows = app.alarm_banner->row_texts();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_TRUE(rows[0].contains(QStringLiteral("Channel 1 — Inlet above 26.00 °C: 2"))) << rows[0].toStdString();
    EXPECT_TRUE(app.link_label->text().startsWith(QStringLiteral("⚠ Alarm | "))) << app.link_label->text().toStdString();
    EXPECT_EQ(items_named(app.ax0.axes, QStringLiteral("alarm_raise")), 1);
    EXPECT_EQ(items_named(app.ax1.axes, QStringLiteral("alarm_raise")), 1);
    EXPECT_EQ(items_named(app.record_view->overview(), QStringLiteral("alarm_raise")), 1) << "the overview strip";

    const auto buttons = app.alarm_banner->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Acknowledge"));
    LoggerWindow::click(buttons[0]);
    ASSERT_TRUE(wait_until([&] { return app.session->alarms().shown().size() == 1 &&
                                        app.session->alarms().shown()[0].acknowledged; }, 5'000));

    // The board goes and comes back cool: the acknowledged alarm clears and
    // leaves no banner; the raise stays marked.
    ASSERT_TRUE(wait_until([&] { return board->unplugged(); }, 20'000));
    board.reset();
    board = std::make_unique<BoardSim>(QStringList{"--link", link, "--frequency", "50"});
    ASSERT_TRUE(wait_until([&] { return !app.alarm_banner->isVisible(); }, 20'000)) << "the banner stayed";
    EXPECT_FALSE(app.link_label->text().startsWith(QStringLiteral("⚠ Alarm")));
    EXPECT_EQ(items_named(app.ax0.axes, QStringLiteral("alarm_raise")), 1);
    window->click_connect();  // Disconnect
    window.reset();
}

TEST(AlarmWindow, TheDialogRefusesALowerLimitAboveTheUpperOne) {
    gui_testing::application();
    app::AlarmChoices choices;
    choices.rules.channels[0].above = 20.0;
    choices.rules.channels[0].below = 10.0;
    choices.rules.channels[1].below = 5.0;
    app::AlarmsDialog dialog(choices);
    QPushButton* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    EXPECT_TRUE(ok->isEnabled());
    EXPECT_TRUE(dialog.problem().isEmpty());

    // Channel 1's lower limit, typed above its upper one: refused at once, with the reason.
    QDoubleSpinBox* below = nullptr;
    for (QDoubleSpinBox* spin : dialog.findChildren<QDoubleSpinBox*>()) {
        if (spin->minimum() == -273.0 && spin->value() == 10.0) below = spin;
    }
    ASSERT_NE(below, nullptr);
    below->setValue(25.0);
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_TRUE(dialog.problem().contains(QStringLiteral("Channel 1"))) << dialog.problem().toStdString();
    bool shown = false;
    for (QLabel* label : dialog.findChildren<QLabel*>()) shown = shown || label->text() == dialog.problem();
    EXPECT_TRUE(shown) << "the reason is shown in the dialog";

    below->setValue(19.0);
    EXPECT_TRUE(ok->isEnabled());
    EXPECT_TRUE(dialog.problem().isEmpty());
    EXPECT_EQ(dialog.choices().rules.channels[0].below, 19.0);
}

// The webhook's part of the dialog: its Show button shows, and "Send test
// alarm" says in the dialog what became of the test, against a real server
// (one that answers, then none at all).
TEST(AlarmWindow, SendTestAlarmSaysInTheDialogWhatBecameOfIt) {
    auto window = shown_window();
    app::VendraDataAcquisition& app = *window->app;
    session::testing::WebhookReceiver receiver("ok");
    QUrl gone;
    {
        session::testing::WebhookReceiver closed("ok");
        gone = closed.url();
    }
    const struct {
        QUrl url;
        QString said;
    } cases[] = {{receiver.url(), QStringLiteral("Sent: HTTP 200")},
                 {gone, QStringLiteral("Not sent: connection refused")}};
    for (const auto& c : cases) {
        QString said;
        bool show_visible = false;
        QLineEdit::EchoMode shown_mode = QLineEdit::Password;
        // The dialog is modal: it is driven from inside its own loop.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<app::AlarmsDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            QLineEdit* url = nullptr;
            for (QLineEdit* edit : dialog->findChildren<QLineEdit*>()) {
                if (edit->echoMode() == QLineEdit::Password) url = edit;
            }
            QPushButton *show = nullptr, *test = nullptr;
            for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
                if (b->text() == QStringLiteral("Show")) show = b;
                if (b->text() == QStringLiteral("Send &test alarm")) test = b;
            }
            if (url && show && test) {
                url->setText(c.url.toString());
                show_visible = show->isVisible();
                show->click();
                shown_mode = url->echoMode();
                test->click();
                (void)QTest::qWaitFor([&] { return dialog->test_result() != QStringLiteral("Sending…"); }, 30'000);
                said = dialog->test_result();
            }
            dialog->reject();
        });
        app.alarm_view->edit(window->root);
        EXPECT_TRUE(show_visible);
        EXPECT_EQ(shown_mode, QLineEdit::Normal);
        EXPECT_EQ(said, c.said);
    }
    EXPECT_EQ(receiver.posts().size(), 1);
}

}  // namespace
}  // namespace halvorn::e2e
