#include "session/status_texts.h"
#include "session/qt_paths.h"

#include <chrono>

namespace halvorn::session {

QString data_points_text(bool connected, std::size_t samples) {
    return QStringLiteral("%1 | Data points: %2")
        .arg(connected ? QStringLiteral("Connected") : QStringLiteral("Disconnected"))
        .arg(samples);
}

QString link_label_text(const LinkHealth& health) {
    switch (health.state) {
    case LinkState::disconnected:
        return {};
    case LinkState::waiting:
        return QStringLiteral("● Waiting");
    case LinkState::receiving:
        return QStringLiteral("● Receiving");
    case LinkState::silent:
        return QStringLiteral("● Silent");
    case LinkState::lost:
        return QStringLiteral("● Lost");
    }
    return {};
}

QString link_detail_text(const LinkHealth& health) {
    switch (health.state) {
    case LinkState::disconnected:
        return {};
    case LinkState::waiting:
        return QStringLiteral("Connected to %1; waiting for the board's first data line").arg(health.port);
    case LinkState::receiving:
        return QStringLiteral("Receiving %1 lines/s from %2").arg(health.lines_per_second, 0, 'f', 0).arg(health.port);
    case LinkState::silent:
        // What a user can check from the chair, most likely first.
        return QStringLiteral("No data from %1 for more than %2 s. Check that this port is the board's, that its "
                              "cable is plugged in and the board is powered, and that it was given a frequency "
                              "(Set Frequency).")
            .arg(health.port)
            .arg(std::chrono::duration<double>(silent_after).count());
    case LinkState::lost:
        return QStringLiteral("Board lost: waiting for %1 to return").arg(health.port);
    }
    return {};
}

std::optional<RecordingNote> recording_note(const RecordingStatus& status) {
    if (status.failure) {
        return RecordingNote{QStringLiteral("Not recording to disk: %1").arg(*status.failure),
                             to_qstring(status.folder)};
    }
    const std::optional<std::filesystem::path> file = status.file ? status.file : status.opened;
    if (!file) return std::nullopt;
    const QString name = to_qstring(file->filename());
    return RecordingNote{
        status.file ? QStringLiteral("Recording to %1").arg(name) : QStringLiteral("Opened %1").arg(name),
        to_qstring(*file)};
}

QString disk_failure_warning(const QString& reason) {
    return QStringLiteral("Not recording to disk: %1\n\nAcquisition goes on in memory; "
                          "save the record before closing.")
        .arg(reason);
}

QString cleared_record_text(const std::optional<std::filesystem::path>& file) {
    if (!file) return QStringLiteral("The cleared record was not saved to disk");
    return QStringLiteral("Record saved as %1").arg(to_qstring(*file));
}

QString stop_acquisition_question(const QString& port, std::size_t samples, bool on_disk,
                                  const QString& consequence, const QString& ask) {
    const QString kept = on_disk ? QStringLiteral("the record so far stays in its recording file")
                                 : QStringLiteral("the record so far is not on disk and is lost unless saved first");
    return QStringLiteral("The board on %1 is being recorded (%2 samples so far). %3 stops the acquisition; "
                          "%4.\n\n%5")
        .arg(port)
        .arg(samples)
        .arg(consequence, kept, ask);
}

QString ignored_lines_text(const IgnoredLines& ignored) {
    if (ignored.count == 0) return {};
    return QStringLiteral("Ignored lines: %1").arg(ignored.count);
}

QString ignored_lines_detail(const IgnoredLines& ignored) {
    if (ignored.count == 0) return {};
    return QStringLiteral("Last ignored line: %1").arg(ignored.last);
}

}  // namespace halvorn::session

namespace halvorn::session {

QString missing_values_notice(const processing::PerChannel<std::size_t>& missing) {
    const std::size_t total = missing[0] + missing[1];
    if (total == 0) return {};
    return QStringLiteral(
               "%1 of this recording's temperatures hold no valid reading (Channel 1: %2, Channel 2: %3). "
               "They are left out: the samples between them are filtered on their own, and their cells "
               "stay empty in a saved file.")
        .arg(qulonglong(total))
        .arg(qulonglong(missing[0]))
        .arg(qulonglong(missing[1]));
}

}  // namespace halvorn::session
