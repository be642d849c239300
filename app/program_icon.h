#pragma once
// The program's icon for its windows and its tray entry: the installed
// theme's icon where the desktop has one, else the icon built into the
// program, so that a desktop without an icon theme (Windows, a copy run
// from its build folder) still shows it, and the tray, which refuses to
// show an entry without an icon, can tell of an alarm.

#include <QIcon>

namespace halvorn::app {

QIcon program_icon();

}  // namespace halvorn::app
