#pragma once
// The recording file: one SQLite database per record, written while the
// record is taken (see journal.h) and read back by recording_reader.h. The
// schema, its units and how to query it are described in
// docs/recording-format.md; this header holds what writer and reader share.

#include <cstdint>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvorn::recording {

// What the program knows about a record when it starts.
struct RecordingInfo {
    std::string port;              // as the user typed it, e.g. "/dev/ttyACM0", "COM3"
    double conversion_factor = 0;  // °C per volt
    std::string program_version;   // e.g. "0.1.0"
};

// How a record ended. The file holds the text of end_reason_text().
enum class EndReason {
    disconnect,    // "disconnect": the user disconnected (or connected anew)
    clear,         // "clear": Clear Data ended it
    close,         // "close": the window closed while recording
    read_failure,  // "read failure": the link failed (board unplugged, read error)
    crash,         // "crash": the program died; set afterwards by mark_abandoned()
    // The program was asked to end by a signal (kill, a closed terminal,
    // Ctrl+C) and closed as if its window had been closed.
    sigterm,       // "SIGTERM"
    sighup,        // "SIGHUP"
    sigint,        // "SIGINT"
    display_lost,  // "display lost": the connection to the display ended (a logout)
};

std::string_view end_reason_text(EndReason reason);
// The reason for a text as stored; nullopt for any other text.
std::optional<EndReason> end_reason_from_text(std::string_view text);

// The format this program writes: PRAGMA user_version of the file. A file
// with a higher number comes from a newer program and is refused.
inline constexpr std::int64_t format_version = 1;
// PRAGMA application_id of every recording: "HLVR" in ASCII. It tells a
// recording from any other SQLite file.
inline constexpr std::int64_t application_id = 0x484C5652;

// Recordings are files with this extension.
inline constexpr std::string_view file_extension = ".sqlite";

// "YYYY-MM-DD_HH-MM-SS_<port>.sqlite" for the record's local start time. The
// port is reduced to a name that is safe on Linux and on Windows: only its
// last path component is kept ("/dev/ttyACM0" → "ttyACM0",
// "\\.\COM10" → "COM10"), every character other than an ASCII letter, digit,
// '-', '_', '.' or '+' becomes '_', it is cut to 40 characters, and an
// empty result becomes "port". Reserved device names (CON, COM3, …) cannot
// form a whole name here, since the date always leads. The journal makes the
// name unique in its folder by adding "_2", "_3", … before the extension.
std::string recording_file_name(const std::tm& local_start, std::string_view port);

// A recording that cannot be read or changed: what() says why, for a box
// shown to the user, e.g. "“x.sqlite” is not a recording." or
// "“x.sqlite” is damaged: database disk image is malformed".
class RecordingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Time texts as stored, for a point in time given as microseconds since the
// Unix epoch: UTC "2026-12-16T13:03:27.123Z" and local time with its offset
// "2026-12-16T14:03:27.123+01:00". SQLite's date functions read both.
std::string utc_text(std::int64_t unix_us);
std::string local_text(std::int64_t unix_us);
// Now, in microseconds since the Unix epoch.
std::int64_t now_unix_us();
// The local calendar time of `unix_us`, for a file name.
std::tm local_tm(std::int64_t unix_us);

}  // namespace halvorn::recording
