// The window and its dialogs for a screen reader and the keyboard: every
// control has a name of its own without a mnemonic's "&", no two of the
// window's mnemonics share a key, Tab follows the reading order, and the
// focus never lands in a text field behind the user's back.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/alarm_banner.h"
#include "app/alarm_view.h"
#include "app/alarms_dialog.h"
#include "app/channels_dialog.h"
#include "app/notebook_view.h"
#include "app/record_view.h"
#include "app/span_statistics_panel.h"
#if HALVORN_REMOTE_VIEWS
#include "app/remote_view_dialog.h"
#endif
#include "session/alarm_monitor.h"
#include "tests/app/test_window.h"
#include "tests/support/session_test_access.h"

namespace halvorn::app {
namespace {

using test_support::TestWindow;
using test_support::volts_for;

// What a screen reader is told a widget is called.
QString accessible_name(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Name) : QString();
}

bool inside(const QWidget* widget, const std::function<bool(const QWidget*)>& is) {
    for (const QWidget* p = widget->parentWidget(); p != nullptr; p = p->parentWidget()) {
        if (is(p)) return true;
    }
    return false;
}

// The controls a user works with in `top`: buttons, boxes, fields, lists
// and sliders, not the parts a composite control is made of (a spin box's
// text box, a table's scroll bars and corner button, a list's popup). The
// editable list's text box counts: it has the focus while typing.
std::vector<QWidget*> controls(QWidget* top) {
    std::vector<QWidget*> out;
    for (QWidget* w : top->findChildren<QWidget*>()) {
        if (w->window() != top) continue;  // another dialog's
        // The menu bar's own "»" for menus that do not fit, shown only then.
        if (w->objectName() == QStringLiteral("qt_menubar_ext_button")) continue;
        const auto is_a = [](auto* typed) { return typed != nullptr; };
        if (is_a(qobject_cast<QScrollBar*>(w)) || is_a(qobject_cast<QHeaderView*>(w))) continue;
        if (inside(w, [](const QWidget* p) { return qobject_cast<const QAbstractSpinBox*>(p) != nullptr; })) continue;
        if (inside(w, [](const QWidget* p) { return qobject_cast<const QAbstractItemView*>(p) != nullptr; })) continue;
        const bool in_combo =
            inside(w, [](const QWidget* p) { return qobject_cast<const QComboBox*>(p) != nullptr; });
        if (in_combo && !qobject_cast<QLineEdit*>(w)) continue;
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractSlider*>(w) ||
            qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QLineEdit*>(w) ||
            qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QAbstractItemView*>(w)) {
            out.push_back(w);
        }
    }
    return out;
}

// Checks every control of `top`: a name, no "&" in it, and no other control
// of the same window with the same name (an editable list and its own text
// box share theirs).
void expect_named(QWidget* top, const std::vector<QWidget*>& extra = {}) {
    std::vector<QWidget*> all = controls(top);
    all.insert(all.end(), extra.begin(), extra.end());
    ASSERT_FALSE(all.empty());
    std::vector<std::pair<QString, QWidget*>> seen;
    for (QWidget* w : all) {
        const QString name = accessible_name(w);
        const std::string what = std::string(w->metaObject()->className()) + " \"" + name.toStdString() + "\" (" +
                                 w->objectName().toStdString() + ", tooltip: " + w->toolTip().left(60).toStdString() + ")";
        EXPECT_FALSE(name.trimmed().isEmpty()) << "unnamed " << what;
        EXPECT_FALSE(name.contains(QLatin1Char('&'))) << what;
        for (const auto& [other_name, other] : seen) {
            const bool own_editor = other->isAncestorOf(w) || w->isAncestorOf(other);
            if (!own_editor && !name.isEmpty()) {
                EXPECT_NE(name, other_name) << what << " shares its name";
            }
        }
        seen.emplace_back(name, w);
    }
}

// A window with a record, two alarms up (a board lost and a record not
// written to disk), each with its Acknowledge.
struct AlarmedWindow : TestWindow {
    AlarmedWindow() : TestWindow(Show::yes) {
        root->resize(1200, 720);
        // Focus goes only to an active window.
        root->activateWindow();
        active_ = QTest::qWaitForWindowActive(root);
        for (int i = 0; i < 400; ++i) {
            writable_store(*app->session).ingest(i / 20.0, {volts_for(25.0 + std::sin(i * 0.05)), volts_for(24.0)});
        }
        app->update_plots();
        AlarmChoices choices = app->alarm_view->choices();
        choices.rules.lost = true;
        choices.rules.not_recording = true;
        app->alarm_view->apply(choices);
        session::LinkFacts facts;
        facts.connected = true;
        facts.lost = true;
        facts.recording_failed = true;
        facts.record_time_s = 20.0;
        app->session->alarms().check_link(facts);
        QApplication::processEvents();
    }
    bool active_ = false;
    QList<QPushButton*> acknowledge_buttons() const {
        return app->alarm_banner->findChildren<QPushButton*>(QStringLiteral("acknowledge"));
    }
};

// One table over the window and every dialog it opens. A dialog that runs
// in its own event loop (Add Note) is read while it is up, then dismissed.
TEST(Accessibility, EveryControlOfTheWindowAndItsDialogsHasANameOfItsOwnWithoutAmpersand) {
    AlarmedWindow w;
    VendraDataAcquisition& app = *w.app;
    ASSERT_EQ(w.acknowledge_buttons().size(), 2);
    struct Case {
        const char* what;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"the main window", [&] { expect_named(w.root, {app.status_bar}); }},
        {"Channels",
         [&] {
             ChannelsDialog dialog(*app.session, w.root);
             expect_named(&dialog);
         }},
        {"Alarms",
         [&] {
             AlarmsDialog dialog(app.alarm_view->choices(), w.root);
             expect_named(&dialog);
         }},
        {"Span Statistics",
         [&] {
             app.notebook_view->show_span_statistics();
             expect_named(app.notebook_view->span_panel());
             app.notebook_view->span_panel()->hide();
         }},
        {"Notes",
         [&] {
             app.notebook_view->show_notes();
             expect_named(app.notebook_view->notes_dialog());
             app.notebook_view->notes_dialog()->hide();
         }},
        {"Add Note",
         [&] {
             bool seen = false;
             QTimer::singleShot(0, [&] {
                 auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                 if (dialog == nullptr) return;
                 seen = true;
                 expect_named(dialog);
                 dialog->reject();
             });
             app.notebook_view->add_note();
             EXPECT_TRUE(seen) << "no Add Note dialog came up";
         }},
#if HALVORN_REMOTE_VIEWS
        {"Remote View",
         [&] {
             RemoteViewDialog dialog(load_remote_choices(),
                                     [](int port, bool) { return QStringLiteral("http://127.0.0.1:%1/").arg(port); },
                                     QString(), w.root);
             expect_named(&dialog);
         }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check();
    }
    // The two Acknowledge buttons say which alarm each one is for.
    const QList<QPushButton*> buttons = w.acknowledge_buttons();
    EXPECT_TRUE(accessible_name(buttons[0]).startsWith(QStringLiteral("Acknowledge ")));
    EXPECT_NE(accessible_name(buttons[0]), accessible_name(buttons[1]));
    EXPECT_EQ(accessible_name(app.cutoff_slider), QStringLiteral("Cutoff (Hz)"));
}

TEST(Accessibility, NoTwoOfTheWindowsMnemonicsShareAKey) {
    TestWindow w;
    QStringList texts;
    for (const QAction* menu : w.root->menuBar()->actions()) texts << menu->text();
    for (const QAbstractButton* button : w.root->findChildren<QAbstractButton*>()) texts << button->text();
    for (const QLabel* label : w.root->findChildren<QLabel*>()) {
        if (label->buddy() != nullptr) texts << label->text();
    }
    std::map<QString, QString> keys;
    for (const QString& text : texts) {
        const QString key = QKeySequence::mnemonic(text).toString();
        if (key.isEmpty()) continue;
        EXPECT_FALSE(keys.contains(key)) << key.toStdString() << " opens both \"" << keys[key].toStdString()
                                         << "\" and \"" << text.toStdString() << "\"";
        keys[key] = text;
    }
    EXPECT_TRUE(keys.contains(QStringLiteral("Alt+R"))) << "the Record menu keeps Alt+R";
}

// The controls Tab visits from the window's first one, in order.
std::vector<QWidget*> tab_chain(QWidget* window) {
    std::vector<QWidget*> chain;
    QWidget* start = window;
    for (QWidget* w = start->nextInFocusChain(); w != start; w = w->nextInFocusChain()) {
        if (w->window() == window && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
            chain.push_back(w);
        }
    }
    return chain;
}

TEST(Accessibility, TabFollowsTheReadingOrderAndAcknowledgeLeavesTheFocusOutOfThePortField) {
    AlarmedWindow w;
    ASSERT_TRUE(w.active_);
    VendraDataAcquisition& app = *w.app;
    const auto at = [&](QWidget* widget) {
        const std::vector<QWidget*> chain = tab_chain(w.root);
        return std::find(chain.begin(), chain.end(), widget) - chain.begin();
    };
    RecordView& view = *app.record_view;
    auto* alarms_btn = w.root->findChild<QPushButton*>(QStringLiteral("alarms_btn"));
    const QList<QPushButton*> buttons = w.acknowledge_buttons();
    ASSERT_EQ(buttons.size(), 2);
    // The banner sits between the groups and the plots' bar; the bar reads
    // Pause, Add Note, the live span, Clock.
    EXPECT_LT(at(app.port_combo), at(alarms_btn));
    EXPECT_EQ(at(buttons[0]), at(alarms_btn) + 1);
    EXPECT_EQ(at(buttons[1]), at(alarms_btn) + 2);
    EXPECT_LT(at(buttons[1]), at(view.pause_button()));
    EXPECT_EQ(at(app.notebook_view->add_note_button()), at(view.pause_button()) + 1);
    EXPECT_LT(at(app.notebook_view->add_note_button()), at(view.clock_time_check()));

    // Acknowledging the first alarm moves the focus on to the other's button;
    // acknowledging that one leaves it on the plots, where Space pauses.
    app.port_combo->lineEdit()->setFocus();
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    QApplication::processEvents();
    const QList<QPushButton*> left = w.acknowledge_buttons();
    ASSERT_EQ(left.size(), 1);
    EXPECT_TRUE(left[0]->hasFocus()) << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
    QTest::mouseClick(left[0], Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(w.acknowledge_buttons().isEmpty());
    EXPECT_EQ(QApplication::focusWidget(), &view);
    const QString port_before = app.port_combo->currentText();
    const bool paused_before = view.paused();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(app.port_combo->currentText(), port_before);
    EXPECT_NE(view.paused(), paused_before) << "Space pauses";
}

}  // namespace
}  // namespace halvorn::app
