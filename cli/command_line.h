#pragma once
// The program's command line beside its window: `record` takes a record
// without a display, `export` writes a recording as a workbook or CSV,
// `info` describes one recording and `list` the recordings folder. Started
// with no command the program is its window, as always.

#include <string_view>

namespace halvorn::cli {

// True when the program's first argument names a command, or is a word that
// is no option (an unknown command is this layer's to refuse).
bool is_command(std::string_view first_argument);

// Runs the command in argv[1] with its options. Returns the exit status:
// 0 done, 2 bad input or a failure that stopped the command before it did
// anything (one line on the standard error says why), 1 a failure on the
// way, 130 an export cancelled with Ctrl+C.
int run_command(int argc, char* argv[]);

}  // namespace halvorn::cli
