/*
 * Builds the form for the alarm rules and the ways of notification, and reads it back. The
 * controls hold the only copy of what is being edited: choices() collects them into a new value
 * each time, and problem() judges that value. Edits to a rule or to the webhook address run
 * check(), which shows the problem and switches OK and the test button. The dialog neither saves
 * nor sends anything itself: a test leaves as a signal, and its outcome comes back through
 * show_test_result.
 */
#include "app/alarms_dialog.h"

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "session/alarm_monitor.h"

namespace halvorn::app {
namespace {

// Decimal gigabytes: 1.5 in the dialog is 1,500,000,000 bytes in the rules.
constexpr double kGigabyte = 1e9;

}  // namespace

// Makes one optional limit, a check box that switches it and a spin box for its number. The caller
// keeps the returned pair of pointers; the dialog owns the widgets.
AlarmsDialog::Limit AlarmsDialog::add_limit(QGridLayout* grid, int row, const QString& label, const QString& name,
                                            double value, double min, double max, const QString& unit,
                                            const QString& tooltip, bool on) {
    Limit limit;
    limit.on = new QCheckBox(label, this);
    limit.on->setChecked(on);
    limit.on->setToolTip(tooltip);
    // Both channels have an "Above": a screen reader hears which one, and
    // no mnemonic's "&".
    limit.on->setAccessibleName(name);
    limit.value = new QDoubleSpinBox(this);
    // The range has to be set before the value, because a new spin box ends at 99.99 and would cut
    // a limit of 150 down to that. A stored value outside the range is moved to its nearest end,
    // and one with more than two decimals is rounded.
    limit.value->setRange(min, max);
    limit.value->setDecimals(2);
    limit.value->setValue(value);
    limit.value->setSuffix(QLatin1Char(' ') + unit);
    limit.value->setEnabled(on);
    limit.value->setToolTip(tooltip);
    limit.value->setAccessibleName(name + QStringLiteral(" value"));
    grid->addWidget(limit.on, row, 0);
    grid->addWidget(limit.value, row, 1);
    // Unticking only greys the number out, so it is still there when the limit is ticked again.
    connect(limit.on, &QCheckBox::toggled, limit.value, &QWidget::setEnabled);
    // Connected only after the starting values are set. check() reads every control of the dialog,
    // and most of them do not exist yet while the constructor is still calling this.
    connect(limit.on, &QCheckBox::toggled, this, &AlarmsDialog::check);
    connect(limit.value, &QDoubleSpinBox::valueChanged, this, &AlarmsDialog::check);
    return limit;
}

AlarmsDialog::AlarmsDialog(const AlarmChoices& choices, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Alarms"));
    auto* layout = new QVBoxLayout(this);
    const auto& rules = choices.rules;

    auto* channels = new QHBoxLayout;
    // Channels count from 0 in the rules and from 1 on screen, so channels[0] is "Channel 1".
    for (int c = 0; c < 2; ++c) {
        const auto& limits = rules.channels[static_cast<std::size_t>(c)];
        auto* box = new QGroupBox(QStringLiteral("Channel %1").arg(c + 1), this);
        auto* grid = new QGridLayout(box);
        // A limit that is off still needs a number in its box. 30 is only a suggestion there: it
        // enters the rules if the user ticks the limit.
        above_[c] = add_limit(grid, 0, QStringLiteral("&Above"), QStringLiteral("Channel %1 above").arg(c + 1),
                              limits.above.value_or(30.0),
                              -273.0, 2000.0, QStringLiteral("°C"),
                              QStringLiteral("Raise an alarm when the channel stays above this temperature for the hold time."),
                              limits.above.has_value());
        below_[c] = add_limit(grid, 1, QStringLiteral("&Below"), QStringLiteral("Channel %1 below").arg(c + 1),
                              limits.below.value_or(10.0), -273.0, 2000.0,
                              QStringLiteral("°C"),
                              QStringLiteral("Raise an alarm when the channel stays below this temperature for the hold time."),
                              limits.below.has_value());
        rate_[c] = add_limit(grid, 2, QStringLiteral("&Rate faster than"),
                             QStringLiteral("Channel %1 rate faster than").arg(c + 1), limits.rate.value_or(1.0), 0.01, 1000.0,
                             QStringLiteral("°C/min"),
                             QStringLiteral("Raise an alarm when the channel rises or falls faster than this, "
                                            "from a straight-line fit over the rate window."),
                             limits.rate.has_value());
        channels->addWidget(box);
    }
    layout->addLayout(channels);

    auto* common = new QGroupBox(QStringLiteral("Against noise"), this);
    auto* common_grid = new QGridLayout(common);
    // For settings that always have a value, so there is no check box. As in add_limit, the range
    // comes before the value and the connection last.
    const auto spin = [this](double value, double min, double max, const QString& unit, const QString& tooltip) {
        auto* box = new QDoubleSpinBox(this);
        box->setRange(min, max);
        box->setDecimals(2);
        box->setValue(value);
        box->setSuffix(QLatin1Char(' ') + unit);
        box->setToolTip(tooltip);
        connect(box, &QDoubleSpinBox::valueChanged, this, &AlarmsDialog::check);
        return box;
    };
    hysteresis_ = spin(rules.hysteresis_c, 0.0, 100.0, QStringLiteral("°C"),
                       QStringLiteral("A limit alarm clears only once the value is this far back inside its limit."));
    hold_ = spin(rules.hold_s, 0.0, 3600.0, QStringLiteral("s"),
                 QStringLiteral("A limit must be crossed this long, without a break, before the alarm is raised."));
    // The window starts at 1 s, unlike the other two, which may be 0: a slope needs some stretch
    // of time to be fitted to.
    window_ = spin(rules.rate_window_s, 1.0, 3600.0, QStringLiteral("s"),
                   QStringLiteral("The rate of change is the slope of a straight line fitted to this much of the record."));
    common_grid->addWidget(new QLabel(QStringLiteral("&Hysteresis"), this), 0, 0);
    common_grid->addWidget(hysteresis_, 0, 1);
    common_grid->addWidget(new QLabel(QStringLiteral("Hold &time"), this), 1, 0);
    common_grid->addWidget(hold_, 1, 1);
    common_grid->addWidget(new QLabel(QStringLiteral("Rate &window"), this), 2, 0);
    common_grid->addWidget(window_, 2, 1);
    // The "&" shortcuts of these labels work only once each has a buddy to send the focus to. The
    // spin box is looked up in the grid, so label and box must stay in columns 0 and 1 of the same
    // row.
    for (int r = 0; r < 3; ++r) {
        if (auto* label = qobject_cast<QLabel*>(common_grid->itemAtPosition(r, 0)->widget())) {
            label->setBuddy(common_grid->itemAtPosition(r, 1)->widget());
        }
    }
    layout->addWidget(common);

    auto* link = new QGroupBox(QStringLiteral("Board and disk"), this);
    auto* link_grid = new QGridLayout(link);
    silent_ = add_limit(link_grid, 0, QStringLiteral("Board &silent for"), QStringLiteral("Board silent for"),
                        rules.silent_after_s.value_or(10.0), 1.0,
                        86400.0, QStringLiteral("s"),
                        QStringLiteral("Raise an alarm when no line has come from the board for this long."),
                        rules.silent_after_s.has_value());
    lost_ = new QCheckBox(QStringLiteral("Board &lost (unplugged, its port gone)"), this);
    lost_->setChecked(rules.lost);
    lost_->setToolTip(QStringLiteral("Raise an alarm while the board's port is gone and waited for."));
    link_grid->addWidget(lost_, 1, 0, 1, 2);
    not_recording_ = new QCheckBox(QStringLiteral("&Not recording to disk"), this);
    not_recording_->setChecked(rules.not_recording);
    not_recording_->setToolTip(QStringLiteral("Raise an alarm when the record cannot be written to its recording file."));
    link_grid->addWidget(not_recording_, 2, 0, 1, 2);
    // Converted to gigabytes for display and back to bytes in choices(). With two decimals the
    // finest step is 0.01 GB, or 10 MB, which is also the smallest limit.
    low_disk_ = add_limit(link_grid, 3, QStringLiteral("&Free space below"), QStringLiteral("Free space below"),
                          rules.min_free_bytes.value_or(kGigabyte) / kGigabyte,
                          0.01, 100000.0, QStringLiteral("GB"),
                          QStringLiteral("Raise an alarm when the recordings folder's disk has less free space than this."),
                          rules.min_free_bytes.has_value());
    // Both boxes are part of the rules that problem() validates. The desktop and sound boxes below
    // are not, so they have no such connection.
    connect(lost_, &QCheckBox::toggled, this, &AlarmsDialog::check);
    connect(not_recording_, &QCheckBox::toggled, this, &AlarmsDialog::check);
    layout->addWidget(link);

    auto* reach = new QGroupBox(QStringLiteral("How an alarm reaches you"), this);
    auto* reach_grid = new QGridLayout(reach);
    desktop_ = new QCheckBox(QStringLiteral("&Desktop notification"), this);
    desktop_->setChecked(choices.desktop_notification);
    desktop_->setToolTip(QStringLiteral("Show each new alarm as a notification of the desktop."));
    sound_ = new QCheckBox(QStringLiteral("S&ound"), this);
    sound_->setChecked(choices.sound);
    sound_->setToolTip(QStringLiteral("Sound the system's bell with each new alarm."));
    webhook_ = new QLineEdit(choices.webhook_url, this);
    webhook_->setPlaceholderText(QStringLiteral("https://… (optional)"));
    // Hides the address on screen only; text() still returns it in full, so choices() and the
    // checks work the same either way.
    webhook_->setEchoMode(QLineEdit::Password);
    webhook_->setToolTip(QStringLiteral(
        "Each alarm is sent as a JSON POST to this URL (a chat channel's incoming webhook, a push service). "
        "The URL often holds a secret: it is hidden here, kept in your keyring rather than the settings file, "
        "and never written to logs or exports."));
    // A button of its own beside the field: an action inside the field
    // without an icon does not show.
    auto* show = new QPushButton(QStringLiteral("Show"), this);
    show->setCheckable(true);
    show->setToolTip(QStringLiteral("Show or hide the URL"));
    connect(show, &QPushButton::toggled, webhook_, [this, show](bool on) {
        webhook_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
        show->setText(on ? QStringLiteral("Hide") : QStringLiteral("Show"));
    });
    test_ = new QPushButton(QStringLiteral("Send &test alarm"), this);
    test_->setToolTip(QStringLiteral("Send a made-up alarm the way a real one would go: desktop and webhook."));
    connect(test_, &QPushButton::clicked, this, [this] {
        // Shown before the signal goes out, so that it cannot overwrite an answer that comes back
        // at once. Without an address no delivery will answer, and "Sending…" would stay for good.
        // The "this->" is needed because the constructor's parameter has the same name as the
        // method.
        if (!this->choices().webhook_url.isEmpty()) show_test_result(QStringLiteral("Sending…"), true);
        emit test_requested(this->choices());
    });
    connect(webhook_, &QLineEdit::textChanged, this, &AlarmsDialog::check);
    auto* webhook_label = new QLabel(QStringLiteral("&Webhook URL"), this);
    webhook_label->setBuddy(webhook_);
    reach_grid->addWidget(desktop_, 0, 0);
    reach_grid->addWidget(sound_, 0, 1);
    reach_grid->addWidget(webhook_label, 1, 0);
    reach_grid->addWidget(webhook_, 1, 1);
    reach_grid->addWidget(show, 1, 2);
    // Where the address will be kept, so nobody is surprised after a restart
    // on a machine without a keyring.
    const QString keyring_problem = session::keyring_problem();
    // An empty problem text means that the keyring can be used. Otherwise the label says that the
    // address lasts for this run only.
    webhook_place_ = new QLabel(session::secret_place_text(keyring_problem.isEmpty() ? session::SecretPlace::keyring
                                                                                     : session::SecretPlace::this_run_only),
                                this);
    webhook_place_->setObjectName(QStringLiteral("webhook_place"));
    webhook_place_->setWordWrap(true);
    // Without a keyring, losing the URL at the next start is news: said as
    // a warning, not a grey remark.
    if (!keyring_problem.isEmpty()) webhook_place_->setStyleSheet(QStringLiteral("color: #b00020;"));
    reach_grid->addWidget(webhook_place_, 2, 1, 1, 2);
    test_result_ = new QLabel(this);
    test_result_->setObjectName(QStringLiteral("test_result"));
    test_result_->setWordWrap(true);
    // Hidden until a test has something to report; show_test_result brings it up.
    test_result_->hide();
    reach_grid->addWidget(test_result_, 3, 1);
    reach_grid->addWidget(test_, 3, 2, Qt::AlignRight);
    layout->addWidget(reach);

    problem_ = new QLabel(this);
    problem_->setStyleSheet(QStringLiteral("color: #b00020;"));
    problem_->setWordWrap(true);
    layout->addWidget(problem_);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);
    // Must stay last: it uses the problem label, the buttons and every input. It also covers
    // stored choices that are already invalid, so OK is disabled from the start.
    check();
}

// Builds a fresh value from the controls and changes nothing, so it can be called at any time
// after construction, even while the input is invalid.
AlarmChoices AlarmsDialog::choices() const {
    AlarmChoices out;
    // An unticked limit becomes nullopt, not its greyed-out number: "Above" unticked at 30.00
    // gives no upper limit at all.
    const auto value = [](const Limit& l) { return l.on->isChecked() ? std::optional<double>(l.value->value()) : std::nullopt; };
    for (int c = 0; c < 2; ++c) {
        auto& limits = out.rules.channels[static_cast<std::size_t>(c)];
        limits.above = value(above_[c]);
        limits.below = value(below_[c]);
        limits.rate = value(rate_[c]);
    }
    out.rules.hysteresis_c = hysteresis_->value();
    out.rules.hold_s = hold_->value();
    out.rules.rate_window_s = window_->value();
    out.rules.silent_after_s = value(silent_);
    out.rules.lost = lost_->isChecked();
    out.rules.not_recording = not_recording_->isChecked();
    // The conversion needs a number, so the unticked case is handled apart: 0.50 GB becomes
    // 500,000,000 bytes, and unticked leaves the rule without a value.
    if (const auto gb = value(low_disk_)) out.rules.min_free_bytes = *gb * kGigabyte;
    else out.rules.min_free_bytes.reset();
    out.desktop_notification = desktop_->isChecked();
    out.sound = sound_->isChecked();
    // Trimmed because a pasted address often brings a space or line end with it. An address of
    // nothing but spaces becomes empty, which means no webhook.
    out.webhook_url = webhook_->text().trimmed();
    return out;
}

// The rules are judged first and only one reason is returned, so a bad address shows up once the
// rules are in order.
QString AlarmsDialog::problem() const {
    const AlarmChoices c = choices();
    if (const auto why = processing::validate(c.rules)) return QString::fromStdString(*why);
    if (!c.webhook_url.isEmpty()) {
        const QUrl url(c.webhook_url, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty() ||
            (url.scheme() != QStringLiteral("http") && url.scheme() != QStringLiteral("https"))) {
            return QStringLiteral("The webhook URL must be an http:// or https:// address.");
        }
    }
    return {};
}

// The flag only picks the colour, red for a failure. "Sending…" is passed as ok so that waiting
// does not look like an error.
void AlarmsDialog::show_test_result(const QString& text, bool ok) {
    test_result_->setText(text);
    test_result_->setStyleSheet(ok ? QString() : QStringLiteral("color: #b00020;"));
    test_result_->show();
}

// Empty before the first test, and also while the dialog itself is not on screen, since isVisible
// takes the parents into account.
QString AlarmsDialog::test_result() const { return test_result_->isVisible() ? test_result_->text() : QString(); }

void AlarmsDialog::check() {
    const QString why = problem();
    problem_->setText(why);
    problem_->setVisible(!why.isEmpty());
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(why.isEmpty());
    // The test is held to the same condition as OK, so test_requested is not emitted by a click
    // while the choices are invalid.
    test_->setEnabled(why.isEmpty());
}

}  // namespace halvorn::app
