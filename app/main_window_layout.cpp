// Builds the main window's controls and the plot area, and binds the
// settings to them.

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>

#include "app/record_view.h"
#include "app/steady_label.h"
#include "app/vendra_data_acquisition.h"
#include "app/alarm_banner.h"
#include "app/alarm_view.h"

namespace halvorn::app {

namespace {

// A titled group frame; its layout gives it inner padding 6 (the style adds
// room for the title), the main grid's spacing keeps groups apart.
QGroupBox* make_group(const QString& title) {
    auto* group = new QGroupBox(title);
    group->setFlat(false);
    return group;
}

QHBoxLayout* row_layout(QWidget* group, int side_spacing) {
    auto* layout = new QHBoxLayout(group);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(side_spacing * 2);
    return layout;
}

int char_width(const QWidget* widget, int characters) {
    return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * characters;
}

// The slider works in hundredths of a Hz: 0.05 to 5.00 Hz in 0.01 steps.
constexpr int kSliderScale = 100;

// A push button whose click runs `action` on `context`'s thread.
template <class Action>
QPushButton* make_button(const QString& text, QObject* context, Action action) {
    auto* button = new QPushButton(text);
    QObject::connect(button, &QPushButton::clicked, context, action);
    return button;
}

QString cutoff_text(double cutoff_hz) { return QStringLiteral("%1 Hz").arg(cutoff_hz, 0, 'f', 2); }

}  // namespace

void VendraDataAcquisition::create_widgets() {
    auto* central = new QWidget(root);
    root->setCentralWidget(central);
    auto* window_grid = new QGridLayout(central);
    window_grid->setContentsMargins(0, 0, 0, 0);
    window_grid->setColumnStretch(0, 1);
    window_grid->setRowStretch(0, 1);

    auto* main_frame = new QWidget(central);
    window_grid->addWidget(main_frame, 0, 0);
    auto* grid = new QGridLayout(main_frame);
    // Little margin above and below: on a small screen every pixel of
    // height the controls leave goes to the plots.
    grid->setContentsMargins(8, 6, 8, 6);
    grid->setVerticalSpacing(4);
    grid->setColumnStretch(0, 1);

    // The groups sit two to a row, so the controls take three rows and the
    // plots keep most of a laptop screen's height; the rate and noise
    // figures sit in the bar above the plots.
    const auto group_row = [grid](int row) {
        auto* line = new QGridLayout;
        line->setHorizontalSpacing(8);
        line->setContentsMargins(0, 0, 0, 0);
        grid->addLayout(line, row, 0);
        return line;
    };
    QGridLayout* link_row = group_row(0);
    create_connection_group(link_row);
    create_frequency_group(link_row);
    link_row->setColumnStretch(1, 1);
    QGridLayout* filter_row = group_row(1);
    create_channels_group(filter_row);
    create_filtering_group(filter_row);
    filter_row->setColumnStretch(1, 1);
    QGridLayout* data_row = group_row(2);
    create_scaling_group(data_row);
    create_data_group(data_row);
    data_row->setColumnStretch(1, 1);
    create_plot_group(grid);
    grid->setRowStretch(3, 1);
    window_grid->addWidget(create_status_row(central), 7, 0);
}

void VendraDataAcquisition::create_connection_group(QGridLayout* grid) {
    auto* group = make_group(QStringLiteral("Serial Connection"));
    auto* row = row_layout(group, 4);
    auto* port_caption = new QLabel(QStringLiteral("Port:"));
    row->addWidget(port_caption);
    port_combo = new QComboBox;
    port_combo->setEditable(true);
    port_caption->setBuddy(port_combo);
    // The text box inside the list is what has the focus while typing: it
    // is named too, or a screen reader announces a nameless edit field.
    port_combo->setAccessibleName(QStringLiteral("Port"));
    port_combo->lineEdit()->setAccessibleName(QStringLiteral("Port"));
    port_combo->setMinimumContentsLength(20);
    port_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    row->addWidget(port_combo);
    auto* refresh_btn = make_button(QStringLiteral("Refresh Ports"), this, [this] { update_ports(); });
    row->addWidget(refresh_btn);
    connect_btn = make_button(QStringLiteral("Connect"), this, [this] { toggle_connection(); });
    row->addWidget(connect_btn);
    grid->addWidget(group, 0, 0);
}

void VendraDataAcquisition::create_frequency_group(QGridLayout* grid) {
    auto* group = make_group(QStringLiteral("Sampling Frequency"));
    auto* row = row_layout(group, 4);
    auto* freq_caption = new QLabel(QStringLiteral("Select Frequency (Hz):"));
    row->addWidget(freq_caption);
    freq_combo = new QComboBox;
    freq_caption->setBuddy(freq_combo);
    freq_combo->setAccessibleName(QStringLiteral("Select Frequency (Hz)"));
    freq_combo->setEditable(false);
    freq_combo->setMinimumContentsLength(10);
    freq_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    for (int f : available_frequencies) freq_combo->addItem(QString::number(f));
    selected_frequency.bind([this](const QString& text) {
        const int index = freq_combo->findText(text);
        if (index >= 0 && index != freq_combo->currentIndex()) freq_combo->setCurrentIndex(index);
    });
    QObject::connect(freq_combo, &QComboBox::currentTextChanged, this,
                     [this](const QString& text) { selected_frequency.update_from_control(text); });
    QObject::connect(freq_combo, &QComboBox::activated, this,
                     [this](int index) { on_frequency_change(index); });
    row->addWidget(freq_combo);
    set_freq_btn = make_button(QStringLiteral("Set Frequency"), this, [this] { set_frequency(); });
    row->addWidget(set_freq_btn);
    row->addWidget(new QLabel(QStringLiteral("Current:")));
    current_freq_label = new QLabel(QStringLiteral("20 Hz"));
    row->addWidget(current_freq_label);
    row->addStretch(1);
    grid->addWidget(group, 0, 1);
}

void VendraDataAcquisition::create_channels_group(QGridLayout* grid) {
    auto* group = make_group(QStringLiteral("Channels"));
    auto* row = row_layout(group, 8);
    ch0_check = new QCheckBox(QStringLiteral("Channel 1"));
    ch1_check = new QCheckBox(QStringLiteral("Channel 2"));
    for (auto [box, var] : {std::pair{ch0_check, &ch0_var}, std::pair{ch1_check, &ch1_var}}) {
        var->bind([box](const bool& on) { box->setChecked(on); });
        const int channel = box == ch0_check ? 0 : 1;
        QObject::connect(box, &QCheckBox::toggled, this, [this, var, channel](bool on) {
            var->update_from_control(on);
            if (record_view != nullptr) record_view->set_channel_shown(channel, on);
        });
        row->addWidget(box);
    }
    grid->addWidget(group, 0, 0);
}

void VendraDataAcquisition::create_filtering_group(QGridLayout* grid) {
    auto* group = make_group(QStringLiteral("Filtering && Auto-Tune"));  // "&&" shows one "&"
    auto* row = row_layout(group, 6);
    filter_check = new QCheckBox(QStringLiteral("Enable Filtering (plots show filtered)"));
    filter_enabled.bind([this](const bool& on) { filter_check->setChecked(on); });
    QObject::connect(filter_check, &QCheckBox::toggled, this, [this](bool on) {
        filter_enabled.update_from_control(on);
        session->set_filtering(on);
    });
    row->addWidget(filter_check);
    auto* cutoff_caption = new QLabel(QStringLiteral("Cutoff (Hz):"));
    row->addWidget(cutoff_caption);
    cutoff_slider = new QSlider(Qt::Horizontal);
    cutoff_caption->setBuddy(cutoff_slider);
    // Without a name of its own it would take the group's title.
    cutoff_slider->setAccessibleName(QStringLiteral("Cutoff (Hz)"));
    cutoff_slider->setRange(5, 500);
    cutoff_slider->setSingleStep(1);
    cutoff_slider->setPageStep(10);
    cutoff_slider->setFixedWidth(200);
    row->addWidget(cutoff_slider);
    cutoff_value_label = new QLabel;
    cutoff_value_label->setMinimumWidth(char_width(cutoff_value_label, 8));
    row->addWidget(cutoff_value_label);
    set_cutoff(session->cutoff());
    QObject::connect(cutoff_slider, &QSlider::valueChanged, this, [this](int position) {
        const double value = double(position) / kSliderScale;
        session->set_cutoff(value);
        cutoff_value_label->setText(cutoff_text(value));
        on_cutoff_change(value);
    });
    autotune_btn = make_button(QStringLiteral("Start Auto-Tune"), this, [this] { toggle_autotune(); });
    row->addWidget(autotune_btn);
    row->addStretch(1);
    grid->addWidget(group, 0, 1);
}

void VendraDataAcquisition::create_scaling_group(QGridLayout* grid) {
    auto* group = make_group(QStringLiteral("Y-Axis Scaling"));
    auto* row = row_layout(group, 6);
    auto* buttons = new QButtonGroup(group);
    for (const QString& text :
         {QStringLiteral("AutoScale"), QStringLiteral("±10°C"), QStringLiteral("±40°C")}) {
        auto* radio = new QRadioButton(text);
        buttons->addButton(radio);
        scaling_buttons[text] = radio;
        QObject::connect(radio, &QRadioButton::toggled, this, [this, text](bool on) {
            if (!on) return;
            scaling_var.update_from_control(text);
            update_scaling();
        });
        row->addWidget(radio);
    }
    scaling_var.bind([this](const QString& text) {
        auto found = scaling_buttons.find(text);
        if (found != scaling_buttons.end()) found->second->setChecked(true);
    });
    grid->addWidget(group, 0, 0);
}

void VendraDataAcquisition::create_data_group(QGridLayout* grid) {
    auto* group = make_group(QStringLiteral("Data Management"));
    auto* inner = new QGridLayout(group);
    inner->setContentsMargins(6, 4, 6, 4);
    inner->setHorizontalSpacing(4);
    inner->setVerticalSpacing(2);
    auto* temps = new QHBoxLayout;
    temps->setSpacing(4);
    auto* heading = new QLabel(QStringLiteral("Current Temperature:"));
    temps->addWidget(heading);
    temps->addSpacing(8);
    for (std::size_t c = 0; c < processing::kChannels; ++c) {
        current_temp_caption[c] = new QLabel(QStringLiteral("Channel %1:").arg(processing::channel_number(c)));
        temps->addWidget(current_temp_caption[c]);
        QLabel* label = new QLabel;
        current_temp_label[c] = label;
        label->setMinimumWidth(char_width(label, 10));
        current_temps[c]->bind([this, label](const QString& text) { pending_texts_.post(label, text, true); });
        temps->addWidget(label);
    }
    temps->addStretch(1);
    inner->addLayout(temps, 0, 0, 1, 4);

    // The buttons on a line of their own: beside the readings they would
    // make the window too wide for a small laptop screen.
    clear_btn = make_button(QStringLiteral("Clear Data"), this, [this] { clear_data(); });
    inner->addWidget(clear_btn, 1, 0);
    save_btn = make_button(QStringLiteral("Save Raw+Filtered to Excel"), this, [this] { save_data(); });
    inner->addWidget(save_btn, 1, 1);
    open_recording_btn = make_button(QStringLiteral("Open Recording…"), this, [this] { open_recording(); });
    inner->addWidget(open_recording_btn, 1, 2);
    auto* alarms_btn = make_button(QStringLiteral("Alarms…"), this, [this] { alarm_view->edit(root); });
    alarms_btn->setObjectName(QStringLiteral("alarms_btn"));
    alarms_btn->setToolTip(QStringLiteral("Set limits and rules that raise an alarm, and how it reaches you (Ctrl+Shift+A)"));
    inner->addWidget(alarms_btn, 1, 3);
    inner->setColumnStretch(4, 1);
    grid->addWidget(group, 0, 1);
}

// Rate and noise figures, in the bar above the plots: the rate, and the two
// noise figures one above the other, so that the bar fits a 1024 px wide
// window without one figure running into the next.
void VendraDataAcquisition::create_figures_row(QGridLayout* grid) {
    auto* frame = new QFrame;
    auto* figures = new QGridLayout(frame);
    figures->setContentsMargins(0, 0, 0, 0);
    figures->setHorizontalSpacing(16);
    figures->setVerticalSpacing(0);
    sampling_label = new QLabel(
        QStringLiteral("Actual sampling rate: %1 Hz").arg(session->sampling_rate(), 0, 'f', 1));
    figures->addWidget(sampling_label, 0, 0, 2, 1, Qt::AlignLeft | Qt::AlignVCenter);
    ch1_noise_lbl = new QLabel;
    figures->addWidget(ch1_noise_lbl, 0, 1, Qt::AlignLeft);
    ch2_noise_lbl = new QLabel;
    figures->addWidget(ch2_noise_lbl, 1, 1, Qt::AlignLeft);
    show_noise(session->noise());
    grid->addWidget(frame, 0, 0);
}

void VendraDataAcquisition::create_plot_group(QGridLayout* grid) {
    auto* group = make_group(QStringLiteral("Live Data Plots"));
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(6, 2, 6, 2);
    record_view = new RecordView(session, group);
    record_view->on_live = [this] { update_plots(); };
    auto* figures = new QWidget;
    auto* figures_grid = new QGridLayout(figures);
    figures_grid->setContentsMargins(0, 0, 0, 0);
    create_figures_row(figures_grid);
    record_view->add_to_bar(figures);
    canvas = record_view;
    ax0 = record_view->plot(0);
    ax1 = record_view->plot(1);
    alarm_banner = new AlarmBanner(group);
    // Its Acknowledge buttons come where the banner sits: after the groups'
    // controls, before the plots' bar.
    alarm_banner->set_tab_predecessor(root->findChild<QPushButton*>(QStringLiteral("alarms_btn")));
    alarm_banner->set_focus_home(record_view);
    layout->addWidget(alarm_banner);
    layout->addWidget(canvas);
    grid->addWidget(group, 3, 0);
    ax0.axes->replot();
    ax1.axes->replot();
}

// The status bar: a sunken label along the bottom showing `status_var`, and
// at its right the session's own notices.
QWidget* VendraDataAcquisition::create_status_row(QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    status_bar = new QLabel(row);
    status_bar->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    status_bar->setAccessibleName(QStringLiteral("Status"));
    status_bar->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The count in the status line changes with every publish while
    // connected: held at the layout's width, with its own background, a new
    // text repaints the line alone.
    status_bar->setAutoFillBackground(true);
    status_var.bind([this](const QString& text) { pending_texts_.post(status_bar, text, false); });
    layout->addWidget(hold_stretched(status_bar, row), 1);
    ignored_label = new QLabel(row);
    ignored_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    ignored_label->hide();
    layout->addWidget(ignored_label);
    link_label = new QLabel(row);
    link_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    link_label->hide();
    layout->addWidget(link_label);
    recording_label = new QLabel(row);
    recording_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    recording_label->hide();
    layout->addWidget(recording_label);
    webhook_label = new QLabel(row);
    webhook_label->setObjectName(QStringLiteral("webhook_notice"));
    webhook_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    webhook_label->hide();
    layout->addWidget(webhook_label);
    mqtt_label = new QLabel(row);
    mqtt_label->setObjectName(QStringLiteral("mqtt_notice"));
    mqtt_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    mqtt_label->setToolTip(QStringLiteral("The link to the MQTT broker (Remote View…)"));
    mqtt_label->hide();
    layout->addWidget(mqtt_label);
    notice_label = new QLabel(row);
    notice_label->setObjectName(QStringLiteral("notice"));
    notice_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    notice_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    notice_label->hide();
    layout->addWidget(notice_label);
    save_progress = new QProgressBar(row);
    save_progress->setRange(0, 1000);
    save_progress->setMaximumWidth(180);
    save_progress->setFormat(QStringLiteral("Saving %p%"));
    save_progress->hide();
    layout->addWidget(save_progress);
    save_cancel_btn = make_button(QStringLiteral("Cancel"), this, [this] { cancel_save(); });
    save_cancel_btn->setToolTip(QStringLiteral("Stop the running save; no file is left behind"));
    save_cancel_btn->hide();
    layout->addWidget(save_cancel_btn);
    // The row keeps the height of its tallest occupant while that is hidden,
    // so that a save's progress and Cancel button appear without shrinking
    // the plots (which would also make them redraw from scratch mid-save).
    row->setMinimumHeight(std::max({status_bar->sizeHint().height(), save_progress->sizeHint().height(),
                                    save_cancel_btn->sizeHint().height()}));
    return row;
}

void VendraDataAcquisition::set_cutoff(double cutoff_hz) {
    session->set_cutoff(cutoff_hz);
    if (cutoff_slider == nullptr) return;
    // The slider shows the nearest position it has; it must not write that
    // rounded position back into the setting.
    const double clamped = std::clamp(cutoff_hz, 0.05, 5.0);
    const QSignalBlocker block(cutoff_slider);
    cutoff_slider->setValue(int(std::lround(clamped * kSliderScale)));
    cutoff_value_label->setText(cutoff_text(cutoff_hz));
}

}  // namespace halvorn::app
