/*
 * Holds the form behind the remote view choices, together with their storage in QSettings and the
 * drawing of the QR code. The constructor fills the fields from a RemoteChoices, and from then on
 * the check boxes, the page port and the main MQTT texts report to check(), which greys out
 * fields, redraws address, code and keyring note, and allows OK only when problem() is empty.
 * choices() reads the fields back into a new RemoteChoices. The form applies and saves nothing
 * itself: the address comes from a callback, and a new token is only requested through a signal,
 * after which the owner calls show_address().
 */
#include "app/remote_view_dialog.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

#include <qrencode.h>

#include <algorithm>
#include <cmath>

namespace halvorn::app {

// Reads each key with a fallback, so a first run without stored settings gives usable defaults.
// The key names and the group must match those in save_remote_choices(), or a choice silently
// falls back at the next start.
RemoteChoices load_remote_choices() {
    QSettings s;
    RemoteChoices c;
    s.beginGroup(QStringLiteral("remote"));
    c.page = s.value(QStringLiteral("page"), false).toBool();
    c.page_port = s.value(QStringLiteral("page_port"), 8620).toInt();
    c.allow_others = s.value(QStringLiteral("allow_others"), false).toBool();
    c.keep_token = s.value(QStringLiteral("keep_token"), false).toBool();
    c.mqtt = s.value(QStringLiteral("mqtt"), false).toBool();
    auto& m = c.mqtt_settings;
    // The fallback is the value MqttSettings starts with, so the default is written down in one
    // place.
    m.host = s.value(QStringLiteral("mqtt_host"), m.host).toString();
    m.port = s.value(QStringLiteral("mqtt_port"), m.port).toInt();
    m.prefix = s.value(QStringLiteral("mqtt_prefix"), m.prefix).toString();
    m.bench = s.value(QStringLiteral("mqtt_bench"), m.bench).toString();
    m.username = s.value(QStringLiteral("mqtt_user")).toString();
    m.tls = s.value(QStringLiteral("mqtt_tls"), false).toBool();
    m.ca_file = s.value(QStringLiteral("mqtt_ca_file")).toString();
    // Stored as whole milliseconds, while the dialog shows seconds: 2500 here becomes 2.5 s there.
    m.interval = std::chrono::milliseconds(s.value(QStringLiteral("mqtt_interval_ms"), 1000).toInt());
    m.every_sample = s.value(QStringLiteral("mqtt_every_sample"), false).toBool();
    s.endGroup();
    return c;
}

void save_remote_choices(const RemoteChoices& c) {
    QSettings s;
    s.beginGroup(QStringLiteral("remote"));
    s.setValue(QStringLiteral("page"), c.page);
    s.setValue(QStringLiteral("page_port"), c.page_port);
    s.setValue(QStringLiteral("allow_others"), c.allow_others);
    s.setValue(QStringLiteral("keep_token"), c.keep_token);  // whether to, not the token
    s.setValue(QStringLiteral("mqtt"), c.mqtt);
    const auto& m = c.mqtt_settings;
    s.setValue(QStringLiteral("mqtt_host"), m.host);
    s.setValue(QStringLiteral("mqtt_port"), m.port);
    s.setValue(QStringLiteral("mqtt_prefix"), m.prefix);
    s.setValue(QStringLiteral("mqtt_bench"), m.bench);
    s.setValue(QStringLiteral("mqtt_user"), m.username);
    // The password stays out of the settings file: it would sit there in clear.
    s.setValue(QStringLiteral("mqtt_tls"), m.tls);
    s.setValue(QStringLiteral("mqtt_ca_file"), m.ca_file);
    // count() may be a plain long, which has no unambiguous conversion to QVariant; the fixed type
    // has one.
    s.setValue(QStringLiteral("mqtt_interval_ms"), qint64(m.interval.count()));
    s.setValue(QStringLiteral("mqtt_every_sample"), m.every_sample);
    s.endGroup();
}

// Encodes the UTF-8 bytes and paints one square per dark module. Encoding fails when the text is
// too long for a QR code, for instance, and then the caller gets a null image and must check for
// it.
QImage qr_code_image(const QString& text, int module_px) {
    const QByteArray utf8 = text.toUtf8();
    // Version 0 lets the library pick the smallest code that holds the text. The last argument
    // keeps upper and lower case apart, so the lowercase digits of a token are encoded as they
    // are.
    QRcode* code = QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return {};
    constexpr int quiet = 4;  // modules of white around the code, as scanners expect
    // The quiet zone counts on both sides. A code 37 modules wide at 3 pixels a module gives (37 +
    // 8) * 3 = 135 pixels.
    const int side = (code->width + 2 * quiet) * module_px;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // The modules lie row by row, one byte each. Only the lowest bit says dark or light;
            // the other bits describe the module's role in the code and must be masked off.
            if (code->data[y * code->width + x] & 1) {
                painter.fillRect((x + quiet) * module_px, (y + quiet) * module_px, module_px, module_px, Qt::black);
            }
        }
    }
    // Painting has to end before the image is handed out.
    painter.end();
    // The code belongs to the caller of the library, and this is the one way out after a
    // successful encoding.
    QRcode_free(code);
    return image;
}

namespace {

// The longest address the page has: a network address of 15 characters,
// a port of 5 digits and the token. The address field and the QR code are
// sized for it, so neither the whole address nor the dialog's size depends
// on what is ticked.
QString longest_address() {
    // Gives 68 characters, 36 before the token and 32 for it. The 32 must stay equal to the length
    // of a real token, or the room reserved for the address and the code no longer fits.
    return QStringLiteral("http://255.255.255.255:65535/?token=") + QString(32, QLatin1Char('f'));
}
// Used both for the reserved room and for the code that is drawn. With two different values the
// code would not fit its label.
constexpr int kQrModulePx = 3;

// The width of the longest address in `fm`, its digits all as wide as the
// widest hex digit of the font.
int longest_address_width(const QFontMetrics& fm) {
    int digit = 0;
    for (const QChar c : QStringLiteral("0123456789abcdef")) digit = std::max(digit, fm.horizontalAdvance(c));
    const QString fixed_part = QStringLiteral("http://...:/?token=");
    // What is left after the fixed characters are the digits: 68 - 19 = 49, that is 12 for the
    // network address, 5 for the port and 32 for the token.
    const int digits = int(longest_address().size() - fixed_part.size());
    return fm.horizontalAdvance(fixed_part) + digits * digit;
}

// A label for a remark of up to two lines that never changes the dialog's
// size: it wraps within the width it is given and keeps its height.
QLabel* remark_label(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    // Ignored makes the layout disregard the width the text would like, so a long remark wraps
    // instead of widening the dialog.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Two lines and 2 pixels to spare: a line spacing of 17 gives a height of 36.
    label->setFixedHeight(2 * label->fontMetrics().lineSpacing() + 2);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

}  // namespace

// Builds the fields from top to bottom, then connects them, then runs check() once. The MQTT
// settings are also kept whole in base_, so that choices() can return parts that have no field
// here.
RemoteViewDialog::RemoteViewDialog(const RemoteChoices& choices, std::function<QString(int, bool)> page_url,
                                   const QString& keyring_problem, QWidget* parent)
    : QDialog(parent), page_url_(std::move(page_url)), base_(choices.mqtt_settings),
      keyring_problem_(keyring_problem) {
    setWindowTitle(QStringLiteral("Remote View"));
    auto* layout = new QVBoxLayout(this);

    // ------------------------------------------------------------ page
    auto* page_box = new QGroupBox(QStringLiteral("Live page in a browser"), this);
    auto* page_form = new QFormLayout(page_box);
    page_ = new QCheckBox(QStringLiteral("&Serve the live page"), page_box);
    page_->setChecked(choices.page);
    page_->setToolTip(QStringLiteral("A read-only page with the values, the link, the record, the alarms and a "
                                     "chart; nothing on it changes the board or the record"));
    page_form->addRow(page_);
    port_ = new QSpinBox(page_box);
    port_->setObjectName(QStringLiteral("page_port"));
    // Leaves out the ports below 1024, which many systems reserve for privileged programs. The
    // spin box pulls a value outside the range to its nearest end, so 80 would show as 1024.
    port_->setRange(1024, 65535);
    port_->setValue(choices.page_port);
    port_->setToolTip(QStringLiteral("The port the page is served on (8620 unless another program uses it)"));
    page_form->addRow(QStringLiteral("&Port:"), port_);
    others_ = new QCheckBox(QStringLiteral("Allow &other computers"), page_box);
    others_->setChecked(choices.allow_others);
    others_->setToolTip(QStringLiteral("Listen on the network, not only on this computer; every request then "
                                       "needs the access token in the address"));
    page_form->addRow(others_);
    address_ = new QLineEdit(page_box);
    address_->setObjectName(QStringLiteral("page_address"));
    address_->setReadOnly(true);
    address_->setToolTip(QStringLiteral("Open this address in a browser (it holds the access token when other "
                                        "computers are allowed)"));
    // Wide enough for the whole address, token and all.
    address_->setMinimumWidth(longest_address_width(address_->fontMetrics()) + 24);
    auto* address_row = new QHBoxLayout;
    address_row->addWidget(address_, 1);
    copy_ = new QPushButton(QStringLiteral("Cop&y"), page_box);
    copy_->setObjectName(QStringLiteral("copy_page_address"));
    copy_->setToolTip(QStringLiteral("Copy the address to the clipboard"));
    // Reads the field at the moment of the click, so it copies the address as last shown by
    // show_address().
    connect(copy_, &QPushButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(address_->text()); });
    address_row->addWidget(copy_);
    auto* address_label = new QLabel(QStringLiteral("&Address:"), page_box);
    address_label->setBuddy(address_);  // Alt+A goes to the address, as before the Copy button
    page_form->addRow(address_label, address_row);
    auto* qr_row = new QHBoxLayout;
    qr_ = new QLabel(page_box);
    qr_->setObjectName(QStringLiteral("page_qr_code"));
    qr_->setToolTip(QStringLiteral("Scan with a phone to open the page"));
    qr_->setAlignment(Qt::AlignCenter);
    // The room of the largest code, whichever is shown (or none).
    qr_->setFixedSize(qr_code_image(longest_address(), kQrModulePx).size());
    qr_row->addWidget(qr_);
    auto* token_column = new QVBoxLayout;
    auto* renew = new QPushButton(QStringLiteral("&New Token"), page_box);
    renew->setToolTip(QStringLiteral("Make a new access token; addresses with the old one stop working"));
    // Only passes the request on. The owner of the token makes the new one and calls
    // show_address(), since the dialog never holds the token apart from the address text.
    connect(renew, &QPushButton::clicked, this, &RemoteViewDialog::renew_token_requested);
    token_column->addWidget(renew, 0, Qt::AlignLeft);
    keep_ = new QCheckBox(QStringLiteral("&Keep this address across starts"), page_box);
    keep_->setObjectName(QStringLiteral("keep_page_token"));
    keep_->setChecked(choices.keep_token);
    keep_->setToolTip(QStringLiteral("The same access token at every start, so that bookmarks and scanned links "
                                     "keep working; it is kept in the keyring, never in the settings file"));
    token_column->addWidget(keep_);
    keep_note_ = remark_label(page_box);
    keep_note_->setObjectName(QStringLiteral("keep_page_token_note"));
    token_column->addWidget(keep_note_);
    token_column->addStretch(1);
    qr_row->addLayout(token_column, 1);
    page_form->addRow(qr_row);
    if (!keyring_problem_.isEmpty()) {
        // Nowhere safe to keep it: the box cannot be ticked, and says why.
        keep_->setEnabled(false);
        keep_note_->setStyleSheet(QStringLiteral("color: #b00020;"));
    }
    layout->addWidget(page_box);

    // ------------------------------------------------------------ MQTT
    auto* mqtt_box = new QGroupBox(QStringLiteral("MQTT"), this);
    auto* form = new QFormLayout(mqtt_box);
    mqtt_ = new QCheckBox(QStringLiteral("Publish to an MQTT &broker"), mqtt_box);
    mqtt_->setChecked(choices.mqtt);
    mqtt_->setToolTip(QStringLiteral("Send the status, the readings and the alarms to a broker (see docs/remote.md)"));
    form->addRow(mqtt_);
    const auto& m = choices.mqtt_settings;
    host_ = new QLineEdit(m.host, mqtt_box);
    host_->setObjectName(QStringLiteral("mqtt_host"));
    host_->setToolTip(QStringLiteral("The broker's host name or address"));
    form->addRow(QStringLiteral("&Host:"), host_);
    broker_port_ = new QSpinBox(mqtt_box);
    broker_port_->setObjectName(QStringLiteral("mqtt_port"));
    broker_port_->setRange(1, 65535);
    broker_port_->setValue(m.port);
    broker_port_->setToolTip(QStringLiteral("The broker's port: 1883, or 8883 with TLS"));
    form->addRow(QStringLiteral("Broker p&ort:"), broker_port_);
    prefix_ = new QLineEdit(m.prefix, mqtt_box);
    prefix_->setObjectName(QStringLiteral("mqtt_prefix"));
    prefix_->setToolTip(QStringLiteral("The first part of every topic: <prefix>/<bench>/status, …/reading, …/alarm"));
    form->addRow(QStringLiteral("Topic p&refix:"), prefix_);
    bench_ = new QLineEdit(m.bench, mqtt_box);
    bench_->setObjectName(QStringLiteral("mqtt_bench"));
    bench_->setToolTip(QStringLiteral("This logger's name in the topics, one per bench"));
    form->addRow(QStringLiteral("B&ench name:"), bench_);
    mode_ = new QComboBox(mqtt_box);
    mode_->setObjectName(QStringLiteral("mqtt_readings"));
    mode_->addItem(QStringLiteral("The newest sample"));
    mode_->addItem(QStringLiteral("Every sample, in batches"));
    // Index 1 means every sample, and choices() tests for that same index, so the order of the two
    // items above matters.
    mode_->setCurrentIndex(m.every_sample ? 1 : 0);
    mode_->setToolTip(QStringLiteral("What each reading message holds"));
    form->addRow(QStringLiteral("Rea&dings:"), mode_);
    interval_ = new QDoubleSpinBox(mqtt_box);
    interval_->setObjectName(QStringLiteral("mqtt_interval"));
    interval_->setRange(0.1, 3600.0);
    // One decimal is the finest step: a stored interval of 1234 ms shows as 1.2 s, and choices()
    // then returns 1200 ms.
    interval_->setDecimals(1);
    interval_->setSuffix(QStringLiteral(" s"));
    interval_->setValue(double(m.interval.count()) / 1000.0);
    interval_->setToolTip(QStringLiteral("Time between reading messages (1 s: once a second)"));
    form->addRow(QStringLiteral("&Every:"), interval_);
    user_ = new QLineEdit(m.username, mqtt_box);
    user_->setObjectName(QStringLiteral("mqtt_user"));
    user_->setToolTip(QStringLiteral("Only if the broker asks for one"));
    form->addRow(QStringLiteral("&User name:"), user_);
    password_ = new QLineEdit(m.password, mqtt_box);
    password_->setObjectName(QStringLiteral("mqtt_password"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setToolTip(QStringLiteral("Kept for this run only; never saved, logged or shown"));
    form->addRow(QStringLiteral("Pass&word:"), password_);
    tls_ = new QCheckBox(QStringLiteral("Use &TLS"), mqtt_box);
    tls_->setChecked(m.tls);
    tls_->setToolTip(QStringLiteral("Encrypt the connection and check the broker's certificate"));
    form->addRow(tls_);
    ca_file_ = new QLineEdit(m.ca_file, mqtt_box);
    ca_file_->setObjectName(QStringLiteral("mqtt_ca_file"));
    ca_file_->setPlaceholderText(QStringLiteral("the system's certificates"));
    ca_file_->setToolTip(QStringLiteral("A CA certificate file (PEM) for the broker, if it is not signed by a "
                                        "public authority"));
    form->addRow(QStringLiteral("&CA file:"), ca_file_);
    layout->addWidget(mqtt_box);

    problem_ = remark_label(this);
    problem_->setObjectName(QStringLiteral("remote_problem"));
    problem_->setStyleSheet(QStringLiteral("color: #b00020"));
    layout->addWidget(problem_);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);

    // Connected only now, after the start values are set. check() uses nearly all the widgets, so
    // a signal during construction would reach pointers that are still null.
    for (QCheckBox* box : {page_, others_, keep_, mqtt_, tls_}) {
        connect(box, &QCheckBox::toggled, this, &RemoteViewDialog::check);
    }
    connect(port_, &QSpinBox::valueChanged, this, &RemoteViewDialog::check);
    for (QLineEdit* edit : {host_, prefix_, bench_}) connect(edit, &QLineEdit::textChanged, this, &RemoteViewDialog::check);
    // Nothing has signalled yet, so the first greying, address, note and state of OK are set by
    // hand.
    check();
}

// Reads the fields whether they are enabled or not, so the broker's details survive while MQTT is
// switched off.
RemoteChoices RemoteViewDialog::choices() const {
    RemoteChoices c;
    c.page = page_->isChecked();
    c.page_port = port_->value();
    c.allow_others = others_->isChecked();
    c.keep_token = keep_->isChecked();
    c.mqtt = mqtt_->isChecked();
    c.mqtt_settings = base_;
    auto& m = c.mqtt_settings;
    // Blanks around host, prefix, bench and file are typing slips and are cut. User name and
    // password are returned as typed, since a blank may belong to them.
    m.host = host_->text().trimmed();
    m.port = broker_port_->value();
    m.prefix = prefix_->text().trimmed();
    m.bench = bench_->text().trimmed();
    m.every_sample = mode_->currentIndex() == 1;
    // Rounded, not cut off: tenths have no exact binary form, so 4.1 * 1000 can land just under
    // 4100 and would otherwise lose a millisecond.
    m.interval = std::chrono::milliseconds(std::lround(interval_->value() * 1000.0));
    m.username = user_->text();
    m.password = password_->text();
    m.tls = tls_->isChecked();
    m.ca_file = ca_file_->text().trimmed();
    return c;
}

QString RemoteViewDialog::problem() const {
    // With MQTT off, half-filled broker fields do not hold back OK, so the page can be set up
    // alone.
    if (!mqtt_->isChecked()) return {};
    if (host_->text().trimmed().isEmpty()) return QStringLiteral("MQTT needs the broker's host.");
    // The publisher's own rule, so what OK lets through also publishes.
    return session::MqttPublisher::settings_problem(choices().mqtt_settings).value_or(QString());
}

// Asks the callback for the address each time, so a renewed token shows without the dialog knowing
// about it. With the page off, the field and the code are empty and Copy is disabled.
void RemoteViewDialog::show_address() {
    const QString url = page_url_(port_->value(), others_->isChecked());
    address_->setText(page_->isChecked() ? url : QString());
    copy_->setEnabled(page_->isChecked());
    const QImage code = page_->isChecked() ? qr_code_image(url, kQrModulePx) : QImage();
    // An empty pixmap clears the previous code. That also happens when the encoding fails, while
    // the address itself stays readable.
    qr_->setPixmap(code.isNull() ? QPixmap() : QPixmap::fromImage(code));
}

// Brings the whole form in line with the fields and can be run at any time. It leaves keep_ alone,
// because that box depends on the keyring and is settled in the constructor.
void RemoteViewDialog::check() {
    port_->setEnabled(page_->isChecked());
    others_->setEnabled(page_->isChecked());
    for (QWidget* w : std::initializer_list<QWidget*>{host_, broker_port_, prefix_, bench_, mode_, interval_, user_,
                                                      password_, tls_, ca_file_}) {
        w->setEnabled(mqtt_->isChecked());
    }
    // Must come after the loop, which enables the file field for MQTT alone; a CA file matters
    // only with TLS as well.
    ca_file_->setEnabled(mqtt_->isChecked() && tls_->isChecked());
    show_address();
    show_keep_note();
    const QString p = problem();
    // The label keeps its room when empty, so the dialog keeps its size.
    problem_->setText(p);
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(p.isEmpty());
}

void RemoteViewDialog::show_keep_note() {
    // The missing keyring comes first, because a box that is disabled may still be ticked, and the
    // note must then not promise that the token is kept.
    if (!keyring_problem_.isEmpty()) {
        keep_note_->setText(
            QStringLiteral("No keyring available (%1): the address cannot be kept, each start makes a new token.")
                .arg(keyring_problem_));
    } else if (keep_->isChecked()) {
#if defined(Q_OS_WIN)
        keep_note_->setText(QStringLiteral("The token is kept in the Windows Credential Manager."));
#else
        keep_note_->setText(QStringLiteral("The token is kept in your desktop keyring."));
#endif
    } else {
        keep_note_->setText(QStringLiteral("Each start makes a new token."));
    }
}

}  // namespace halvorn::app
