#pragma once
// Looking after the recordings folder for a bench nobody sits at, alike in
// the window and in `record`:
// - the Recordings settings (retention limits, resume at start), kept in the
//   program's settings (QSettings, group "recordings");
// - RetentionKeeper, which applies the retention limits at start and then
//   every hour (recording/retention.h holds the rule);
// - the resume after an unclean end: take_unclean_end() finds the recording
//   a power cut or a crash left without an end and ends it as the recovery
//   does, and UncleanEndResume notes the new record's relation to it in both
//   files once the new one exists.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>

#include "recording/retention.h"

class QTimer;

namespace halvorn::session {

class RecordingSession;

struct RecordingsSettings {
    std::optional<int> keep_days;     // days, 1 … 3650; unset: no age limit
    std::optional<double> keep_gb;    // GB (10^9 bytes), > 0; unset: no size limit
    bool resume_on_start = false;     // the window: resume recording after an unclean end
    recording::RetentionPolicy policy() const;
    bool operator==(const RecordingsSettings&) const = default;
};

// Reads and writes the settings (group "recordings": keep_days and keep_gb,
// 0 for none, and resume_on_start). Values that make no sense (a negative
// number of days, text) read as unset.
RecordingsSettings load_recordings_settings();
void save_recordings_settings(const RecordingsSettings& settings);

// "Removed 2 old recordings to keep the recordings folder within its
// limits: a.sqlite, b.sqlite"; empty when nothing was removed.
QString retention_notice(const recording::RetentionOutcome& outcome);

// Applies `policy` to `folder` now (run()) and every `interval` from then
// on; each removal and each file kept against the rule is logged (category
// "halvorn.recordings"), and a pass that removed something says so with
// `removed`. An inactive policy does nothing.
class RetentionKeeper : public QObject {
    Q_OBJECT
public:
    RetentionKeeper(std::filesystem::path folder, recording::RetentionPolicy policy, QObject* parent = nullptr);
    void set_policy(const recording::RetentionPolicy& policy);
    const recording::RetentionPolicy& policy() const { return policy_; }
    // One pass now; starts the periodic passes if they are not running.
    recording::RetentionOutcome run();
    static constexpr int interval_ms = 3'600'000;

signals:
    void removed(const QString& notice);

private:
    std::filesystem::path folder_;
    recording::RetentionPolicy policy_;
    QTimer* timer_ = nullptr;
};

// A recording its program left without an end, as found at the next start.
struct UncleanEnd {
    std::filesystem::path file;
    QString port;                       // the board's port it was taken from
    std::optional<int> frequency_hz;    // the frequency last set or reported in it
    QDateTime ended;                    // its end as marked (its last sample, UTC)
    std::size_t samples = 0;
};

// The newest recording in `folder` without an end (recording::find_unfinished),
// when it was taken from `port` (any port when none is given), marked as
// ended by the crash as the recovery does. None when there is none, it is
// another port's, or the folder cannot be read (logged).
std::optional<UncleanEnd> take_unclean_end(const std::filesystem::path& folder,
                                           const std::optional<QString>& port = std::nullopt);

// "resumed after an unclean end; previous recording <name>; gap 12.3 s"
QString resumed_text(const UncleanEnd& previous, double gap_s);

// Waits for the first recording file of `session` that appears after its
// construction, then adds to that record a note (at its first sample) and a
// "resumed after unclean end" event, both resumed_text(), and to the
// previous file a "continued after unclean end" event naming the new file
// and the gap. Emits `noted` once done (with the text), and does nothing
// more after.
class UncleanEndResume : public QObject {
    Q_OBJECT
public:
    UncleanEndResume(RecordingSession& session, UncleanEnd previous, QObject* parent = nullptr);
    const UncleanEnd& previous() const { return previous_; }
    bool done() const { return done_; }

signals:
    void noted(const QString& text);

private:
    void note(const std::filesystem::path& new_file);
    RecordingSession& session_;
    UncleanEnd previous_;
    bool done_ = false;
};

}  // namespace halvorn::session
