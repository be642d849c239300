/*
 * Builds a form that edits the name, gain and offset of two channels, and hands the result back
 * through setups() without changing the session itself. The fields start from the setups in force;
 * the Read buttons take the session's newest values, and the compute button turns two points into
 * a gain and offset. A computed pair is kept at full precision beside the rounded fields and is
 * used as long as the fields still show it. OK closes the dialog after the zero-gain check has
 * passed. The dialog holds a reference to the session, so the session must outlive it.
 */
#include "app/channels_dialog.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "session/recording_session.h"

namespace halvorn::app {

namespace {

// The largest gain and offset (°C) the fields take, either sign.
constexpr double kFieldLimit = 1000.0;

// Range and decimals are set before the value, because a new QDoubleSpinBox holds 0 to 99.99 with
// two decimals: a gain of -1.002345 set first would be clamped to 0. The parent owns the returned
// box.
QDoubleSpinBox* number_field(QWidget* parent, double low, double high, int decimals, double value, const QString& suffix) {
    auto* box = new QDoubleSpinBox(parent);
    box->setRange(low, high);
    box->setDecimals(decimals);
    box->setValue(value);
    box->setSuffix(suffix);
    return box;
}

}  // namespace

ChannelsDialog::ChannelsDialog(const session::RecordingSession& session, QWidget* parent)
    : QDialog(parent), session_(session) {
    setWindowTitle(QStringLiteral("Channels"));
    setObjectName(QStringLiteral("channels"));
    auto* layout = new QVBoxLayout(this);
    const session::ChannelSetups& in_force = session.channel_setups();
    for (int c = 0; c < 2; ++c) {
        Fields& f = fields_[std::size_t(c)];
        const session::ChannelSetup& s = in_force[std::size_t(c)];
        auto* group = new QGroupBox(QStringLiteral("Channel %1").arg(c + 1), this);
        auto* form = new QFormLayout(group);
        f.name = new QLineEdit(s.name, group);
        // This also cuts a name that is already longer to its first 40 characters.
        f.name->setMaxLength(40);
        f.name->setPlaceholderText(c == 0 ? QStringLiteral("e.g. Inlet") : QStringLiteral("e.g. Outlet"));
        form->addRow(QStringLiteral("Name"), f.name);
        // Both channels' fields sit under the same captions: a screen reader
        // is told which channel, and which point, each one is.
        const QString channel = QStringLiteral("Channel %1").arg(c + 1);
        f.name->setAccessibleName(channel + QStringLiteral(" name"));
        // Negative gains are real (a sensor wired the other way round); a gain
        // of 0 would flatten the channel and is refused on OK.
        f.gain = number_field(group, -kFieldLimit, kFieldLimit, 6, s.gain, QString());
        f.gain->setToolTip(QStringLiteral("°C = gain × (the board's reading in °C) + offset"));
        form->addRow(QStringLiteral("Gain"), f.gain);
        f.gain->setAccessibleName(channel + QStringLiteral(" gain"));
        f.offset = number_field(group, -kFieldLimit, kFieldLimit, 4, s.offset, QStringLiteral(" °C"));
        form->addRow(QStringLiteral("Offset"), f.offset);
        f.offset->setAccessibleName(channel + QStringLiteral(" offset"));

        // The grid and its labels are made without a parent; adding the grid to the group's form
        // below gives them one, and with it an owner.
        auto* helper = new QGridLayout;
        helper->addWidget(new QLabel(QStringLiteral("Reading (°C)")), 0, 1);
        helper->addWidget(new QLabel(QStringLiteral("Known temperature (°C)")), 0, 3);
        for (int k = 0; k < 2; ++k) {
            helper->addWidget(new QLabel(QStringLiteral("Point %1").arg(k + 1)), k + 1, 0);
            f.reading[std::size_t(k)] = number_field(group, -1000.0, 2000.0, 4, 0.0, QString());
            helper->addWidget(f.reading[std::size_t(k)], k + 1, 1);
            const QString point = QStringLiteral("%1 point %2").arg(channel).arg(k + 1);
            f.reading[std::size_t(k)]->setAccessibleName(point + QStringLiteral(" reading"));
            f.read[std::size_t(k)] = new QPushButton(QStringLiteral("Read"), group);
            f.read[std::size_t(k)]->setToolTip(QStringLiteral("Take the channel's newest reading, before calibration"));
            f.read[std::size_t(k)]->setAccessibleName(QStringLiteral("Read %1 point %2").arg(channel.toLower()).arg(k + 1));
            helper->addWidget(f.read[std::size_t(k)], k + 1, 2);
            f.known[std::size_t(k)] = number_field(group, -1000.0, 2000.0, 4, k == 0 ? 0.0 : 100.0, QString());
            f.known[std::size_t(k)]->setAccessibleName(point + QStringLiteral(" known temperature"));
            helper->addWidget(f.known[std::size_t(k)], k + 1, 3);
            // The indexes are captured by value because the loop is long over when the button is
            // clicked. With the dialog as the connection's context, the handler is not called once
            // the dialog is gone.
            QObject::connect(f.read[std::size_t(k)], &QPushButton::clicked, this, [this, c, k] {
                const session::Readings& newest = session_.readings();
                if (!newest) {
                    fields_[std::size_t(c)].helper_note->setText(QStringLiteral("No reading yet: connect the board."));
                    return;
                }
                // The reading as the board's conversion gives it: the
                // calibration in force taken off again.
                const processing::SampleStore::Calibration cal = session_.store().calibration(c);
                // Undoes value = gain × raw + offset. With gain 2 and offset 1 in force, a newest
                // value of 21 gives (21 - 1) / 2 = 10. Without this, a new calibration would be
                // computed on top of the present one, although it replaces it.
                const double raw = ((*newest)[std::size_t(c)] - cal.offset) / cal.gain;
                fields_[std::size_t(c)].reading[std::size_t(k)]->setValue(raw);
            });
        }
        f.compute = new QPushButton(QStringLiteral("Compute Gain and Offset"), group);
        f.compute->setAccessibleName(QStringLiteral("Compute %1 gain and offset").arg(channel.toLower()));
        QObject::connect(f.compute, &QPushButton::clicked, this, [this, c] { compute_two_point(c); });
        helper->addWidget(f.compute, 3, 0, 1, 4);
        // The Read handlers above look this label up when clicked, so it may be created after they
        // are connected.
        f.helper_note = new QLabel(group);
        f.helper_note->setWordWrap(true);
        helper->addWidget(f.helper_note, 4, 0, 1, 4);
        form->addRow(QStringLiteral("Two-point"), helper);
        layout->addWidget(group);
    }
    from_now_on_ = new QLabel(kAppliesFromNowOn, this);
    from_now_on_->setWordWrap(true);
    layout->addWidget(from_now_on_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Reset, this);
    // Returning without accept() keeps the dialog open, so the user can correct the gain that was
    // refused.
    QObject::connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (refuse_zero_gain()) return;
        accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Reset changes the fields and leaves the dialog open; Cancel still discards it.
    QObject::connect(buttons->button(QDialogButtonBox::Reset), &QPushButton::clicked, this, [this] {
        for (Fields& f : fields_) {
            // The computed pair has to go too: a computed gain of 1.0000002 shows as 1.000000, so
            // setups() would otherwise take the plain 1 set here for that result if the offsets
            // matched as well.
            f.exact.reset();
            f.name->clear();
            f.gain->setValue(1.0);
            f.offset->setValue(0.0);
        }
    });
    buttons->button(QDialogButtonBox::Reset)->setToolTip(QStringLiteral("No names, gain 1, offset 0"));
    layout->addWidget(buttons);
}

// Each refusal returns before the gain, the offset or the kept exact pair is touched, so an
// earlier calibration in the fields survives a failed attempt; just the note changes.
bool ChannelsDialog::compute_two_point(int channel) {
    Fields& f = fields_[std::size_t(channel)];
    // The line has to map each reading to its known temperature: readings 2 and 102 for known 0
    // and 100 need gain 1 and offset -2.
    const auto line = session::two_point_calibration(f.reading[0]->value(), f.known[0]->value(), f.reading[1]->value(),
                                                     f.known[1]->value());
    if (!line) {
        f.helper_note->setText(QStringLiteral("The two readings must differ, and the known temperatures too."));
        return false;
    }
    // A value the field cannot hold is refused, never clamped: the field
    // would otherwise show (and apply) another calibration than the one
    // computed.
    const auto outside = [](double v) { return !(std::fabs(v) <= kFieldLimit); };
    // The limit itself is accepted: 1000 passes and 1000.5 does not. Writing the test as a negated
    // <= also makes NaN count as outside, since comparisons with NaN are false.
    if (outside(line->gain) || outside(line->offset)) {
        f.helper_note->setText(QStringLiteral("Gain %1, offset %2 °C is outside what the fields hold (−%3 to %3): "
                                              "check the readings and the known temperatures.")
                                   .arg(line->gain, 0, 'g', 7)
                                   .arg(line->offset, 0, 'g', 7)
                                   .arg(kFieldLimit, 0, 'g', 7));
        return false;
    }
    // The fields are set first because the exact pair below reads back what they show. A gain of
    // 1.02040816 goes in, 1.020408 comes back, and both are stored.
    f.gain->setValue(line->gain);
    f.offset->setValue(line->offset);
    // The fields show the values rounded to their decimals; the computed
    // ones are what is applied, while the fields still show them.
    f.exact = Fields::Exact{line->gain, line->offset, f.gain->value(), f.offset->value()};
    f.helper_note->setText(QStringLiteral("Gain %1, offset %2 °C").arg(line->gain, 0, 'g', 7).arg(line->offset, 0, 'g', 7));
    return true;
}

// Returns true when OK must not go through. It stops at the first channel with a zero gain, so if
// both are zero the second is reported on the next OK. The test sees the value as the field rounds
// it: a computed gain of 0.0000001 shows as 0.000000 and is refused as well.
bool ChannelsDialog::refuse_zero_gain() {
    for (Fields& f : fields_) {
        if (f.gain->value() != 0.0) continue;
        f.helper_note->setText(QStringLiteral("A gain of 0 would make every reading the offset: enter another gain."));
        f.gain->setFocus();
        return true;
    }
    return false;
}

session::ChannelSetups ChannelsDialog::setups() const {
    session::ChannelSetups out;
    for (int c = 0; c < 2; ++c) {
        const Fields& f = fields_[std::size_t(c)];
        double gain = f.gain->value();
        double offset = f.offset->value();
        // Comparing doubles with == works here because both sides come from value() of the same
        // box. Editing either field drops both computed values, since gain and offset belong to
        // one line; typing the shown numbers back brings them into use again.
        if (f.exact && f.exact->shown_gain == gain && f.exact->shown_offset == offset) {
            gain = f.exact->gain;
            offset = f.exact->offset;
        }
        out[std::size_t(c)] = {session::tidy_channel_name(f.name->text()), gain, offset};
    }
    return out;
}

}  // namespace halvorn::app
