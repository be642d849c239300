#pragma once
// The Help menu's pages: how to browse the record (gestures, keys, the
// overview strip) and the keyboard shortcuts, read off the window's own
// menus and shortcuts so the list cannot drift from what the keys do.

#include <QList>
#include <QString>

#include <utility>

class QWidget;

namespace halvorn::app {

// The "Browsing the record" page, as HTML.
QString browsing_help_html();

// Every shortcut of `window`: its menus' actions ("Ctrl+S", "File › Save")
// and its QShortcuts (described by their whatsThis), in menu order.
QList<std::pair<QString, QString>> keyboard_shortcuts(const QWidget* window);

// The shortcuts as an HTML table.
QString keyboard_shortcuts_html(const QWidget* window);

// Shows `html` in a window of its own beside `parent` (not modal: it can
// stay open while the user tries what it says).
void show_help_page(QWidget* parent, const QString& title, const QString& html);

}  // namespace halvorn::app
