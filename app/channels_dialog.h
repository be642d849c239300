#pragma once
// "Channels…": a name for each channel and its calibration (gain and offset
// applied after the board's conversion), with a two-point helper: read the
// channel at two known temperatures ("Read" takes the newest reading, as the
// board's conversion gives it, before any calibration), type the known
// temperatures, and the gain and offset are computed.

#include <QDialog>

#include <array>
#include <optional>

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
        // The two-point helper's last result: applied as computed (not as
        // rounded to the fields' decimals) while the fields show it.
        struct Exact {
            double gain, offset;              // as computed
            double shown_gain, shown_offset;  // as the fields show them
        };
        std::optional<Exact> exact;
    };
    const Fields& fields(int channel) const { return fields_[std::size_t(channel)]; }
    // Fills the gain and offset of `channel` from its two points; false (and
    // a note in the dialog) when they do not define a line.
    bool compute_two_point(int channel);
    // The note that a calibration changes only the samples that follow.
    const QLabel* from_now_on_note() const { return from_now_on_; }
    static inline const QString kAppliesFromNowOn =
        QStringLiteral("Gain and offset apply to samples from now on; samples already recorded keep their values.");

private:
    const session::RecordingSession& session_;
    std::array<Fields, 2> fields_;
    QLabel* from_now_on_ = nullptr;
    // On OK: a gain of 0 is refused with a note in its channel's box.
    bool refuse_zero_gain();
};

}  // namespace halvorn::app
