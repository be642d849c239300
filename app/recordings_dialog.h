#pragma once
// "Recordings Settings…": how the recordings folder is looked after on a
// bench nobody sits at: retention (keep recordings for N days, keep the
// folder within N GB), resuming the record when the program starts after
// an unclean end, and starting with the desktop session. The window applies
// and keeps what the user accepts.

#include <QDialog>

#include <filesystem>

#include "session/recordings_upkeep.h"

class QCheckBox;
class QDoubleSpinBox;
class QSpinBox;

namespace halvorn::app {

class RecordingsDialog : public QDialog {
public:
    RecordingsDialog(const session::RecordingsSettings& settings, bool autostart,
                     const std::filesystem::path& folder, QWidget* parent = nullptr);

    // What the fields hold now.
    session::RecordingsSettings settings() const;
    bool autostart() const;

    QCheckBox* keep_days_check = nullptr;
    QSpinBox* keep_days_spin = nullptr;
    QCheckBox* keep_gb_check = nullptr;
    QDoubleSpinBox* keep_gb_spin = nullptr;
    QCheckBox* resume_check = nullptr;
    QCheckBox* autostart_check = nullptr;
};

}  // namespace halvorn::app
