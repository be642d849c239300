#pragma once
// "Channels…": a name for each channel and its calibration (gain and offset
// applied after the board's conversion), with a two-point helper: read the
// channel at two known temperatures ("Read" takes the newest reading, as the
// board's conversion gives it, before any calibration), type the known
// temperatures, and the gain and offset are computed.

#include <QDialog>

#include <array>

#include "session/channel_setup.h"

class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace halvorn::session {
class RecordingSession;
}

namespace halvorn::app {

class ChannelsDialog : public QDialog {
public:
    ChannelsDialog(const session::RecordingSession& session, QWidget* parent = nullptr);

    // What the fields hold now.
    session::ChannelSetups setups() const;

    struct Fields {
        QLineEdit* name = nullptr;
        QDoubleSpinBox* gain = nullptr;
        QDoubleSpinBox* offset = nullptr;
        // The two-point helper: readings (°C, uncalibrated) and the known
        // temperatures (°C) they were taken at.
        std::array<QDoubleSpinBox*, 2> reading{};
        std::array<QDoubleSpinBox*, 2> known{};
        std::array<QPushButton*, 2> read{};
        QPushButton* compute = nullptr;
        QLabel* helper_note = nullptr;
    };
    const Fields& fields(int channel) const { return fields_[std::size_t(channel)]; }
    // Fills the gain and offset of `channel` from its two points; false (and
    // a note in the dialog) when they do not define a line.
    bool compute_two_point(int channel);

private:
    const session::RecordingSession& session_;
    std::array<Fields, 2> fields_;
};

}  // namespace halvorn::app
