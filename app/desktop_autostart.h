#pragma once
// "Start with my desktop session": the program started by the desktop when
// the user logs in, so that a bench PC that rebooted (a power cut, an
// update) has its window up again, and with "Resume recording when the
// program starts" its record going again.
//
// Linux: a freedesktop autostart entry,
// $XDG_CONFIG_HOME/autostart/halvorn-data-logger.desktop (~/.config when the
// variable is unset or not absolute). Windows: a shortcut to the program in
// the user's Startup folder, "Halvorn Data Logger.lnk", made through the
// shell's IShellLink. The entry is the setting: it is on while the file is
// there, whoever wrote it.

#include <QString>

#include <filesystem>
#include <optional>

namespace halvorn::app {

// Where the entry (or shortcut) is written.
std::filesystem::path autostart_path();
// The autostart entry's text for starting `program` (an absolute path):
// Exec quoted by the desktop entry rules, so a path with blanks, quotes,
// '$' or '%' starts as it is.
QString autostart_entry_text(const QString& program);
// Whether the entry is there.
bool autostart_enabled();
// Writes the entry for `program` (on), or removes it (off). Returns why it
// could not be done; none when done.
std::optional<QString> set_autostart(bool on, const QString& program);

}  // namespace halvorn::app
