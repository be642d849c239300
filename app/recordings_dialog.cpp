/*
 * Builds a modal-style form for how long recordings are kept and what happens at program start,
 * and hands the choices back as plain values. The constructor fills the widgets from the values
 * passed in; settings() and autostart() later read the same widgets, so they hold the only state.
 * Nothing is saved or applied here. OK and Cancel only set the dialog's result, and the getters
 * return what the widgets show after either, so a caller has to check the result before using
 * them.
 */
#include "app/recordings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

#include "session/qt_paths.h"

namespace halvorn::app {

RecordingsDialog::RecordingsDialog(const session::RecordingsSettings& settings, bool autostart,
                                   const std::filesystem::path& folder, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Recordings Settings"));
    auto* layout = new QVBoxLayout(this);

    // The folder is shown for information only; no widget here changes it.
    auto* where = new QLabel(QStringLiteral("Recordings folder: %1").arg(session::to_qstring(folder)), this);
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    where->setWordWrap(true);
    layout->addWidget(where);

    auto* retention = new QGroupBox(QStringLiteral("Retention"), this);
    auto* grid = new QFormLayout(retention);
    keep_days_check = new QCheckBox(QStringLiteral("Keep recordings for"), retention);
    keep_days_spin = new QSpinBox(retention);
    // The range has to come before the value: a spin box clamps to its current range, which ends
    // at 99 by default, so a stored 365 would otherwise become 99.
    keep_days_spin->setRange(1, 3650);
    keep_days_spin->setSuffix(QStringLiteral(" days"));
    // With no limit stored, the box offers 30 but stays unchecked, so settings() still reports no
    // limit unless the user ticks it.
    keep_days_spin->setValue(settings.keep_days.value_or(30));
    keep_days_check->setChecked(settings.keep_days.has_value());
    keep_days_spin->setAccessibleName(QStringLiteral("Days to keep recordings"));
    grid->addRow(keep_days_check, keep_days_spin);
    keep_gb_check = new QCheckBox(QStringLiteral("Keep the folder within"), retention);
    keep_gb_spin = new QDoubleSpinBox(retention);
    keep_gb_spin->setRange(0.1, 100'000.0);
    // The value is rounded to one decimal, so 12.34 reads back as 12.3.
    keep_gb_spin->setDecimals(1);
    keep_gb_spin->setSuffix(QStringLiteral(" GB"));
    keep_gb_spin->setValue(settings.keep_gb.value_or(50.0));
    keep_gb_check->setChecked(settings.keep_gb.has_value());
    keep_gb_spin->setAccessibleName(QStringLiteral("Largest size of the recordings folder in GB"));
    grid->addRow(keep_gb_check, keep_gb_spin);
    auto* rule = new QLabel(QStringLiteral("Only ended recordings are removed, oldest first; never the one being "
                                           "recorded nor one a window shows. Each removal is named in the status "
                                           "row and the log."),
                            retention);
    rule->setWordWrap(true);
    grid->addRow(rule);
    layout->addWidget(retention);
    for (auto [check, spin] : {std::pair<QCheckBox*, QWidget*>{keep_days_check, keep_days_spin},
                               std::pair<QCheckBox*, QWidget*>{keep_gb_check, keep_gb_spin}}) {
        // The toggled signal comes only on a change, and the boxes were checked before this
        // connection, so the first enabled state is set by hand.
        spin->setEnabled(check->isChecked());
        QObject::connect(check, &QCheckBox::toggled, spin, &QWidget::setEnabled);
    }

    auto* start = new QGroupBox(QStringLiteral("Start"), this);
    auto* start_layout = new QVBoxLayout(start);
    resume_check = new QCheckBox(QStringLiteral("Resume recording when the program starts"), start);
    resume_check->setToolTip(QStringLiteral(
        "When the last run ended without a clean end (a power cut, a crash), connect to its port at its "
        "frequency and start a new record at once, rather than offering the old one for recovery"));
    resume_check->setChecked(settings.resume_on_start);
    autostart_check = new QCheckBox(QStringLiteral("Start with my desktop session"), start);
    autostart_check->setToolTip(QStringLiteral("Start Halvorn Data Logger when you log in"));
    autostart_check->setChecked(autostart);
    start_layout->addWidget(resume_check);
    start_layout->addWidget(autostart_check);
    layout->addWidget(start);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    QObject::connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// Starts from a fresh struct, not from the settings given to the constructor. An unticked limit is
// not written at all, so the number left in its disabled spin box is dropped.
session::RecordingsSettings RecordingsDialog::settings() const {
    session::RecordingsSettings s;
    if (keep_days_check->isChecked()) s.keep_days = keep_days_spin->value();
    if (keep_gb_check->isChecked()) s.keep_gb = keep_gb_spin->value();
    s.resume_on_start = resume_check->isChecked();
    return s;
}

// Kept apart from settings(), as the constructor also takes it as a separate argument.
bool RecordingsDialog::autostart() const { return autostart_check->isChecked(); }

}  // namespace halvorn::app
