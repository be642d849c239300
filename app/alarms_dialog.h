#pragma once
// "Alarms…": edits the alarm rules and how alarms reach a person. Every
// change is checked at once; a rule set that cannot work (a lower limit
// above the upper one) says why and cannot be applied.

#include <QDialog>
#include <QString>

#include "processing/alarm_rules.h"
#include "session/alarm_preferences.h"

class QCheckBox;
class QDialogButtonBox;
class QDoubleSpinBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace halvorn::app {

// What the dialog edits; kept between runs.
using AlarmChoices = session::AlarmPreferences;

inline AlarmChoices load_alarm_choices() { return session::load_alarm_preferences(); }
inline void save_alarm_choices(const AlarmChoices& choices) { session::save_alarm_preferences(choices); }

class AlarmsDialog : public QDialog {
    Q_OBJECT
public:
    explicit AlarmsDialog(const AlarmChoices& choices, QWidget* parent = nullptr);

    // The choices as the controls show them (valid once accepted).
    AlarmChoices choices() const;
    // Why the rules as shown cannot be used, or empty.
    QString problem() const;
    // What became of "Send test alarm" ("Sent: HTTP 200", "Not sent: …").
    void show_test_result(const QString& text, bool ok);
    QString test_result() const;

signals:
    // "Send test alarm": the choices as shown, so the test goes where an
    // alarm would go after OK.
    void test_requested(const halvorn::app::AlarmChoices& choices);

private:
    struct Limit {
        QCheckBox* on = nullptr;
        QDoubleSpinBox* value = nullptr;
    };
    // `label`: the check box's text, with its mnemonic; `name`: what a
    // screen reader calls the limit ("Channel 1 above").
    Limit add_limit(QGridLayout* grid, int row, const QString& label, const QString& name, double value, double min,
                    double max, const QString& unit, const QString& tooltip, bool on);
    void check();

    Limit above_[2], below_[2], rate_[2];
    QDoubleSpinBox* hysteresis_ = nullptr;
    QDoubleSpinBox* hold_ = nullptr;
    QDoubleSpinBox* window_ = nullptr;
    Limit silent_, low_disk_;
    QCheckBox* lost_ = nullptr;
    QCheckBox* not_recording_ = nullptr;
    QCheckBox* desktop_ = nullptr;
    QCheckBox* sound_ = nullptr;
    QLineEdit* webhook_ = nullptr;
    QLabel* webhook_place_ = nullptr;
    QPushButton* test_ = nullptr;
    QLabel* test_result_ = nullptr;
    QLabel* problem_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace halvorn::app
