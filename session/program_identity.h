#pragma once
// The program's names as the system knows it, and the folders derived from
// them: the settings (QSettings), the keyring entries (by application name)
// and the data folder with the recordings. Set once at start, by the window
// and the command line alike, so that both read the same settings.

#include <filesystem>

namespace halvorn::session {

// "Halvorn" and "Halvorn Data Logger": the settings file is
// ~/.config/Halvorn/Halvorn Data Logger.conf on Linux and the registry key
// Software\Halvorn\Halvorn Data Logger on Windows. The application name is
// what the keyring entries are filed under.
void set_program_names();

// Versions before the organisation was named kept their settings on Linux in
// ~/.config/Unknown Organization/Halvorn Data Logger.conf. Moves that file to
// where set_program_names() has the settings now, once: only when the new
// file does not exist yet; an existing one is never replaced. Returns false
// only when a file was there to move and could not be moved (it is then
// left where it was, and the program starts with the built-in settings).
// Call after set_program_names(). Windows has kept its settings under the
// organisation's name all along: nothing to move there.
bool move_settings_of_older_versions();

// The program's data folder, which holds "recordings": on Linux
// ~/.local/share/Halvorn Data Logger (as before the organisation was
// named), on Windows %LOCALAPPDATA%\Halvorn\Halvorn Data Logger.
std::filesystem::path program_data_folder();

}  // namespace halvorn::session
