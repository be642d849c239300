// One start of the logger's window for remote_token_test, so that "across
// starts" is across processes: nothing the first start remembered in memory
// reaches the next. The window starts as the program does (its names, its
// settings, the remote views it left on), then does one step and says what
// it sees on standard output, one "key=value" line each:
//   start   nothing more
//   tick    Remote View…: ticks "Keep this address across starts", OK
//   untick  Remote View…: unticks it, OK
//   renew   Remote View…: New Token, OK
//   look    Remote View…: reads the box and its note, Cancel
// Then: token=<the page's token>, and box=<text> for each box shown.
// Settings and the keyring are the environment's (XDG_CONFIG_HOME, the
// session bus).

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "app/remote_view.h"
#include "app/vendra_data_acquisition.h"
#include "session/program_identity.h"
#include "tests/support/gui_test_support.h"

namespace {

using halvorn::gui_testing::RecordingBoxes;
using halvorn::gui_testing::ShownBox;

void say(const char* key, const QString& value) {
    std::printf("%s=%s\n", key, value.toUtf8().constData());
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    halvorn::session::set_program_names();
    const QString step = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("start");

    auto boxes = std::make_shared<std::vector<ShownBox>>();
    auto* root = new QMainWindow;
    auto* window = new halvorn::app::VendraDataAcquisition(root);
    window->set_message_boxes(std::make_unique<RecordingBoxes>(boxes));
    QTest::qWait(100);  // a start's box is shown from the event loop

    if (step != QLatin1String("start")) {
        QTimer::singleShot(100, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                say("error", QStringLiteral("Remote View did not open"));
                return;
            }
            auto* keep = dialog->findChild<QCheckBox*>(QStringLiteral("keep_page_token"));
            if (step == QLatin1String("tick") || step == QLatin1String("untick")) {
                keep->setChecked(step == QLatin1String("tick"));
            } else if (step == QLatin1String("renew")) {
                for (auto* button : dialog->findChildren<QPushButton*>()) {
                    if (button->text().remove(QLatin1Char('&')) == QLatin1String("New Token")) button->click();
                }
            } else if (step == QLatin1String("look")) {
                say("keep_enabled", keep->isEnabled() ? QStringLiteral("yes") : QStringLiteral("no"));
                say("note", dialog->findChild<QLabel*>(QStringLiteral("keep_page_token_note"))->text());
                dialog->reject();
                return;
            }
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        for (QAction* action : root->findChildren<QAction*>()) {
            if (action->text() == QStringLiteral("Remote &View…")) action->trigger();
        }
    }
    say("token", window->remote_view->token());
    for (const ShownBox& box : *boxes) say("box", QString(box.text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    std::fflush(stdout);
    delete root;
    return 0;
}
