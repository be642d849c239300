#pragma once
// The texts that state the program's condition, each built here once: the
// status line's count, the link's label and detail, the recording note, the
// ignored-lines note. The session sets the status line itself; the window
// shows the others from the typed state the session announces.

#include <QString>

#include <array>
#include <cstddef>
#include <optional>

#include "session/recording_session.h"

namespace halvorn::session {

// "Connected | Data points: N" or "Disconnected | Data points: N".
QString data_points_text(bool connected, std::size_t samples);

// A short label for the link ("● Waiting", "● Receiving", "● Silent",
// "● Lost"; empty while disconnected) and a sentence that says more (for a
// tooltip; the silent one says what to check).
QString link_label_text(const LinkHealth& health);
QString link_detail_text(const LinkHealth& health);

// Where the record goes, or why it goes nowhere: a short text and its detail
// (the full path, or the folder that failed). None when there is nothing to
// say (disconnected, nothing opened).
struct RecordingNote {
    QString text;
    QString detail;
};
std::optional<RecordingNote> recording_note(const RecordingStatus& status);

// The warning, once per record, that the record is not written to disk.
QString disk_failure_warning(const QString& reason);

// Where a cleared record went: "Record saved as <file>" (the full path), or
// that it went nowhere (the record was not written to disk).
QString cleared_record_text(const std::optional<std::filesystem::path>& file);

// The question before an action that would stop the acquisition from `port`
// (`samples` in the record so far, written to its recording file or, when
// `on_disk` is false, held only in memory). `consequence` names the action,
// e.g. "Opening a recording"; `ask` ends the question, e.g. "Stop and open a
// recording?".
QString stop_acquisition_question(const QString& port, std::size_t samples, bool on_disk,
                                  const QString& consequence, const QString& ask);

// "Ignored lines: N" and "Last ignored line: …"; empty text while none.
QString ignored_lines_text(const IgnoredLines& ignored);
QString ignored_lines_detail(const IgnoredLines& ignored);

}  // namespace halvorn::session

namespace halvorn::session {

// What an opened recording's missing temperatures mean for the user, from
// their count per channel (Recording::missing); empty when none is missing.
QString missing_values_notice(const processing::PerChannel<std::size_t>& missing);

}  // namespace halvorn::session
