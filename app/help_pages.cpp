/*
 * Supplies the text of the help pages and the window that shows them. The browsing page is fixed
 * HTML, while the shortcut page is gathered from the live window each time it is asked for: menus
 * are walked first, then the QShortcut objects, and the pairs become table rows. Either text can
 * be passed to show_help_page(), which opens a dialog that deletes itself.
 */
#include "app/help_pages.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace halvorn::app {
namespace {

// Drops the '&' that marks a menu's underlined letter, so "Save &As…" becomes "Save As". The
// ellipsis is one character, U+2026; three separate dots would stay.
QString plain(QString text) {
    text.remove(QLatin1Char('&'));
    if (text.endsWith(QChar(0x2026))) text.chop(1);  // "Save As…" reads "Save As" in a list
    return text;
}

// Walks the menu depth first, which keeps the entries in the order the menus show them. The path
// grows by one name per level, giving "File › Export › Image" for an action two menus deep. An
// action that opens a submenu is followed but not listed itself, and actions without a shortcut,
// separators among them, are left out.
void add_menu(const QMenu* menu, const QString& path, QList<std::pair<QString, QString>>& out) {
    for (const QAction* action : menu->actions()) {
        const QString name = path + QStringLiteral(" \u203a ") + plain(action->text());
        if (action->menu()) {
            add_menu(action->menu(), name, out);
        } else if (!action->shortcut().isEmpty()) {
            out.emplace_back(action->shortcut().toString(QKeySequence::NativeText), name);
        }
    }
}

}  // namespace

// This text is written by hand: a change to a gesture, a button caption or a Live span choice has
// to be made here as well.
QString browsing_help_html() {
    return QStringLiteral(
        "<h3>Browsing the record</h3>"
        "<p>The plots follow the newest samples while the view is <b>Live</b>. Press <b>Pause</b> (or "
        "<b>Space</b>) to hold the view and browse the whole record while it goes on recording; "
        "<b>Live</b> (or Space again) returns to the newest samples. Any of the gestures below pauses a "
        "live view by itself. A record that is not coming in from a board (opened from a file, or "
        "after Disconnect) is never live: the view then reads <b>Browsing</b>, and <b>Show End</b> (or "
        "Space) shows its newest samples.</p>"
        "<p><b>Live span</b> chooses how far back Live shows: <b>By frequency</b> (10, 5, 2 or 1 s, "
        "by the target frequency), or the last <b>1 min</b>, <b>10 min</b>, <b>1 h</b> or the "
        "<b>whole record</b>, rolling with the newest sample. <b>Clock</b> shows the time axis and the "
        "readout in local time of day (with the date where the span crosses midnight) instead of seconds "
        "from the record's start. Both choices are kept for the next run.</p>"
        "<table cellspacing='6'>"
        "<tr><td><b>Drag</b></td><td>move along the time axis</td></tr>"
        "<tr><td><b>Wheel</b></td><td>zoom the time axis around the mouse</td></tr>"
        "<tr><td><b>Ctrl+wheel</b></td><td>zoom the temperature axis of that plot</td></tr>"
        "<tr><td><b>Shift+drag</b></td><td>zoom to the box drawn</td></tr>"
        "<tr><td><b>Double-click</b></td><td>show the whole record</td></tr>"
        "<tr><td><b>Mouse over a plot</b></td><td>the readout under the plots gives the time and both "
        "channels' values (raw and filtered) of the sample under the mouse</td></tr>"
        "</table>"
        "<p><b>The overview strip</b> under the plots shows the whole record, with the span on view "
        "marked. Press on it to centre the view there, or press inside the marked span and drag to "
        "move it.</p>"
        "<p>A zoomed-out view draws each pixel column's lowest and highest sample (the envelope of the "
        "raw samples); zoomed in far enough, the samples themselves are drawn, and the filtered curves "
        "are filtered over the span shown, each stretch of one rate at its own rate, with the samples "
        "before the span as the filter's run-in (so the curve's left edge shows no start-up swing). "
        "With filtering on, a zoomed-out plot says on itself that its envelope is raw. Where the record has a gap (an unplugged board, a change of "
        "rate) the curves are left unjoined.</p>"
        "<p>Help \u203a Keyboard Shortcuts lists every key.</p>");
}

// `window` must not be null, as its children are searched below. One that is not a QMainWindow has
// its menus skipped and gives just its QShortcuts.
QList<std::pair<QString, QString>> keyboard_shortcuts(const QWidget* window) {
    QList<std::pair<QString, QString>> out;
    if (const auto* main = qobject_cast<const QMainWindow*>(window); main && main->menuBar()) {
        for (const QAction* action : main->menuBar()->actions()) {
            if (action->menu()) add_menu(action->menu(), plain(action->text()), out);
        }
    }
    // The search goes through all levels of children, so shortcuts owned by nested widgets are
    // found too.
    for (const QShortcut* shortcut : window->findChildren<QShortcut*>()) {
        // A shortcut without a whatsThis text has nothing to describe it and is skipped; a new
        // QShortcut needs that text to appear in the help.
        if (shortcut->key().isEmpty() || shortcut->whatsThis().isEmpty()) continue;
        out.emplace_back(shortcut->key().toString(QKeySequence::NativeText), shortcut->whatsThis());
    }
    return out;
}

QString keyboard_shortcuts_html(const QWidget* window) {
    QString html = QStringLiteral("<h3>Keyboard shortcuts</h3><table cellspacing='6'>");
    for (const auto& [keys, what] : keyboard_shortcuts(window)) {
        // Escaping keeps a key such as "Ctrl+<" from being read as the start of a tag. Passing
        // both texts to one arg() call fills the two places in a single pass, so a "%2" inside the
        // first text is not replaced by the second.
        html += QStringLiteral("<tr><td><b>%1</b></td><td>%2</td></tr>").arg(keys.toHtmlEscaped(), what.toHtmlEscaped());
    }
    html += QStringLiteral(
        "</table><p>In a dialog, Alt with the underlined letter reaches a control, Tab moves between "
        "them, Enter accepts and Esc closes.</p>");
    return html;
}

// Returns as soon as the dialog is shown, without waiting for it to close. No pointer is kept:
// closing deletes the dialog and its children, and a further call opens another window.
void show_help_page(QWidget* parent, const QString& title, const QString& html) {
    auto* dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    auto* layout = new QVBoxLayout(dialog);
    auto* text = new QTextBrowser(dialog);
    text->setHtml(html);
    text->setOpenExternalLinks(true);
    layout->addWidget(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    // The Close button has the reject role, so the box reports it through rejected().
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    layout->addWidget(buttons);
    dialog->resize(560, 480);
    dialog->show();
}

}  // namespace halvorn::app
