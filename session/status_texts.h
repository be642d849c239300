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

// A short label for the link ("● Receiving", "● Silent", "● Lost"; empty
// while disconnected) and a sentence that says more (for a tooltip).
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

// "Ignored lines: N" and "Last ignored line: …"; empty text while none.
QString ignored_lines_text(const IgnoredLines& ignored);
QString ignored_lines_detail(const IgnoredLines& ignored);

}  // namespace halvorn::session

namespace halvorn::session {

// What an opened recording's missing temperatures mean for the user, from
// their count per channel (Recording::missing); empty when none is missing.
QString missing_values_notice(const std::array<std::size_t, 2>& missing);

}  // namespace halvorn::session
