#pragma once
// Ending the program from outside: SIGTERM (kill, a system shutdown), SIGHUP
// (the terminal or the session went away) and SIGINT (Ctrl+C), and the loss
// of the display (a logout; the toolkit then ends the process itself). Each
// takes the path of closing the window, so the record ends with every
// sample in its file and an end reason that names the cause, and the next
// start has nothing to recover.

namespace halvorn::app {

class VendraDataAcquisition;

// Installs the handlers for `app`'s window. A handler only writes the
// signal's number into a pipe; a socket notifier reads it in the GUI thread's
// event loop and calls VendraDataAcquisition::close_for, so the close runs as
// if the user had closed the window. A lost display reaches only an exit
// handler (the toolkit calls exit() from within its event loop); that ends
// the record at once through VendraDataAcquisition::end_now. Call once, on
// the GUI thread, after the application object exists. Signals are not
// watched on Windows, which has none of these.
void end_by_closing_on_signals(VendraDataAcquisition* app);

}  // namespace halvorn::app
