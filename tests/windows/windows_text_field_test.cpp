// Text typed into a field is drawn: the Port field (an editable combo box)
// and a plain line edit, painted by the Windows platform plugin with the
// system's dialog font. Under a wine prefix without wine's own fonts that
// font falls back to one whose line height puts a field's text outside its
// box: the port typed in was used, but the field looked empty.

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "windows_platform_app.h"

namespace {

// How many of the pixels inside `field` are dark, as text is on a field's
// white ground.
int dark_pixels(QWidget& window, QWidget* field) {
    const QImage image = window.grab().toImage();
    const QRect box = field->geometry().translated(field->parentWidget()->mapTo(&window, QPoint(0, 0)));
    int dark = 0;
    for (int y = box.top() + 2; y < box.bottom() - 1; ++y) {
        for (int x = box.left() + 2; x < box.right() - 1; ++x) {
            if (qGray(image.pixel(x, y)) < 96) ++dark;
        }
    }
    return dark;
}

TEST(WindowsTextField, TypedTextIsDrawnInsideTheField) {
    // The real Windows platform plugin and its font database (GDI): the
    // fault lives there.
    halvorn::test::ensure_windows_platform_app();
    ASSERT_EQ(QApplication::platformName(), QStringLiteral("windows"));

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* port = new QComboBox;
    port->setEditable(true);
    port->setMinimumContentsLength(20);
    port->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    layout->addWidget(port);
    auto* plain = new QLineEdit;
    layout->addWidget(plain);
    auto* empty = new QLineEdit;
    layout->addWidget(empty);
    window.resize(320, 120);
    window.ensurePolished();
    layout->activate();

    port->setEditText(QStringLiteral("COM5"));
    plain->setText(QStringLiteral("Inlet 24.5 °C"));
    // An empty field has no dark pixels; a drawn "COM5" has dozens.
    EXPECT_EQ(dark_pixels(window, empty), 0);
    EXPECT_GT(dark_pixels(window, port->lineEdit()), 20)
        << "the port's text is not drawn; the dialog font is "
        << QFontInfo(port->lineEdit()->font()).family().toStdString();
    EXPECT_GT(dark_pixels(window, plain), 20)
        << "a line edit's text is not drawn; the dialog font is "
        << QFontInfo(plain->font()).family().toStdString();
}

}  // namespace
