// Labels that change many times a second (readings, noise figures, the
// status line): each new text repaints the label alone, shows exactly the
// text given, never cuts it, and looks as the label did before.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>

#include "app/steady_label.h"
#include "tests/support/gui_test_support.h"

namespace halvorn::app {
namespace {

// Counts the layout requests a window receives.
class LayoutRequests : public QObject {
public:
    explicit LayoutRequests(QWidget* window) { window->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) ++count;
        return false;
    }
};

// The width a plain label needs for `text` in `like`'s font.
int needed_width(const QLabel* like, const QString& text) {
    QLabel probe(text);
    probe.setFont(like->font());
    return probe.sizeHint().width();
}

// A label inside a labelled frame, as the window's readings sit, in a shown
// window.
struct FramedLabel {
    explicit FramedLabel(const char* frame_title) {
        auto* row = new QHBoxLayout(&window);
        auto* group = new QGroupBox(QString::fromLatin1(frame_title));
        auto* inner = new QHBoxLayout(group);
        label = new QLabel;
        inner->addWidget(label);
        inner->addStretch(1);
        row->addWidget(group);
        window.resize(600, 100);
    }
    void show() {
        window.show();
        QApplication::processEvents();
    }
    QWidget window;
    QLabel* label = nullptr;
};

TEST(SteadyLabel, NewTextsNeverLayOutTheWindowAgainAndTheLabelGrowsButNeverShrinks) {
    gui_testing::application();
    FramedLabel framed("Data Management");
    QLabel* label = framed.label;
    framed.show();
    LayoutRequests requests(&framed.window);

    set_steady_text(label, QStringLiteral("24.0087 °C"));
    QApplication::processEvents();
    const int first = label->width();
    EXPECT_GE(first, needed_width(label, label->text()));
    QApplication::processEvents();  // the first text's own layout, passed up in two steps
    requests.count = 0;
    // Readings of the same form, and shorter ones, keep the label as it is.
    for (const char* text : {"24.1753 °C", "99.9999 °C", "11.1111 °C", "--- °C", "8.5 °C"}) {
        set_steady_text(label, QString::fromUtf8(text));
        QApplication::processEvents();
        EXPECT_EQ(label->text(), QString::fromUtf8(text));
        EXPECT_EQ(label->width(), first) << text;
        EXPECT_EQ(requests.count, 0) << text;
    }
    EXPECT_EQ(requests.count, 0);

    // A longer form gets the room it needs, once.
    const QString longer = QStringLiteral("-124.0087 °C");
    set_steady_text(label, longer);
    QApplication::processEvents();
    EXPECT_EQ(label->text(), longer);
    EXPECT_GE(label->width(), needed_width(label, longer));
    EXPECT_GT(label->width(), first);
}

TEST(SteadyLabel, ItsOwnBackgroundIsTheColourOfTheFrameBehindIt) {
    gui_testing::application();
    FramedLabel framed("Live Data Plots");
    QLabel* label = framed.label;
    QWidget& window = framed.window;
    label->setMinimumWidth(200);  // room to the right of the text
    framed.show();

    set_steady_text(label, QStringLiteral("Channel 1 pk-pk (noise): 0.002516 °C"));
    QApplication::processEvents();
    EXPECT_TRUE(label->autoFillBackground());
    // Also greyed, as the readings are while no data arrives.
    for (const char* style : {"", "color: gray;"}) {
        label->setStyleSheet(QString::fromLatin1(style));
        QApplication::processEvents();
        const QImage shot = window.grab().toImage();
        const QRect at(label->mapTo(&window, QPoint(0, 0)), label->size());
        // Past the end of the text inside the label, and just below the label in the frame.
        const QColor inside = shot.pixelColor(at.right() - 2, at.center().y());
        const QColor outside = shot.pixelColor(at.right() - 2, at.bottom() + 3);
        EXPECT_EQ(inside, outside) << style << ": " << inside.name().toStdString() << " "
                                   << outside.name().toStdString();
    }
}

TEST(SteadyLabel, AHeldStatusLineFillsTheLayoutsRoomAndAsksForNoLayout) {
    gui_testing::application();
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* status = new QLabel(QStringLiteral("Connected | Data points: 0"));
    row->addWidget(hold_stretched(status, &window), 1);
    auto* right = new QLabel(QStringLiteral("● Receiving"));
    row->addWidget(right);
    window.resize(700, 40);
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(status->width() + right->width() + row->spacing() + row->contentsMargins().left() +
                  row->contentsMargins().right(),
              window.width());
    EXPECT_GE(status->height(), status->sizeHint().height());

    LayoutRequests requests(&window);
    for (int n = 10; n < 100000000; n *= 10) {
        status->setText(QStringLiteral("Connected | Data points: %1").arg(n));
        QApplication::processEvents();
    }
    EXPECT_EQ(requests.count, 0);
    // The window's own resizing still reaches the line.
    window.resize(900, 40);
    QApplication::processEvents();
    EXPECT_EQ(status->width() + right->width() + row->spacing() + row->contentsMargins().left() +
                  row->contentsMargins().right(),
              window.width());
}

}  // namespace
}  // namespace halvorn::app
