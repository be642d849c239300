#include "app/steady_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QVariant>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPainter>

namespace halvorn::app {

namespace {

// The label's text with every digit written as the font's widest digit: the
// room the text needs whatever its digits, so the label is measured again
// (text layout is the costly part of a label) only when that form changes,
// not at every new reading.
QString widest_form(const QLabel* label, const QString& text) {
    static const char* const kWidest = "halvorn_widest_digit";
    QVariant widest = label->property(kWidest);
    if (!widest.isValid()) {
        const QFontMetrics metrics = label->fontMetrics();
        QChar best = QLatin1Char('0');
        for (char c = '1'; c <= '9'; ++c) {
            if (metrics.horizontalAdvance(QLatin1Char(c)) > metrics.horizontalAdvance(best)) best = QLatin1Char(c);
        }
        widest = QVariant::fromValue(best);
        const_cast<QLabel*>(label)->setProperty(kWidest, widest);
    }
    QString form = text;
    const QChar digit = widest.value<QChar>();
    for (QChar& c : form) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) c = digit;
    }
    return form;
}

}  // namespace

void set_steady_text(QLabel* label, const QString& text) {
    if (label->text() == text) return;
    if (!label->autoFillBackground()) paint_own_background(label);
    static const char* const kMeasured = "halvorn_measured_form";
    const QString form = widest_form(label, text);
    if (label->property(kMeasured).toString() != form) {
        const QSize held = label->minimumSize();
        const bool fixed = held == label->maximumSize();
        // Measured in its widest form; shown as itself below.
        label->setText(form);
        const QSize wanted = held.expandedTo(label->sizeHint());
        if (!fixed || wanted != held) label->setFixedSize(wanted);
        label->setProperty(kMeasured, form);
    }
    label->setText(text);
}

bool paint_own_background(QLabel* label) {
    if (!label->isVisible() || label->autoFillBackground()) return label->autoFillBackground();
    // The nearest ancestor that paints a surface of its own: a group frame,
    // or the window.
    QWidget* surface = label->parentWidget();
    while (surface != nullptr && !surface->isWindow() && qobject_cast<QGroupBox*>(surface) == nullptr &&
           !surface->autoFillBackground()) {
        surface = surface->parentWidget();
    }
    if (surface == nullptr) return false;
    const QPoint at = label->mapTo(surface, label->rect().center());
    // The surface alone (not its children, the label's text among them) at
    // the label's centre, over the colour of the window behind it.
    QImage pixel(1, 1, QImage::Format_RGB32);
    pixel.fill(surface->palette().color(QPalette::Window));
    surface->render(&pixel, QPoint(), QRegion(QRect(at, QSize(1, 1))), QWidget::RenderFlags());
    QPalette palette = label->palette();
    palette.setColor(label->backgroundRole(), pixel.pixelColor(0, 0));
    label->setPalette(palette);
    label->setAutoFillBackground(true);
    return true;
}

namespace {

// Sizes the held label to the holder.
class Holder : public QWidget {
public:
    Holder(QLabel* label, QWidget* parent) : QWidget(parent), label_(label) {
        label_->setParent(this);
        setMinimumHeight(label_->sizeHint().height());
    }
    QSize sizeHint() const override { return {0, label_->sizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        label_->setGeometry(rect());
    }

private:
    QLabel* label_;
};

}  // namespace

QWidget* hold_stretched(QLabel* label, QWidget* parent) { return new Holder(label, parent); }

void PendingTexts::post(QLabel* label, const QString& text, bool steady) {
    for (Text& waiting : texts_) {
        if (waiting.label == label) {
            waiting.text = text;
            waiting.steady = steady;
            return;
        }
    }
    texts_.push_back(Text{label, text, steady});
}

void PendingTexts::show_all() {
    // Taken first: showing a text never posts another, but a label's own
    // handlers are not ours to rule out.
    std::vector<Text> texts = std::move(texts_);
    texts_.clear();
    for (const Text& waiting : texts) {
        if (waiting.label == nullptr) continue;
        if (waiting.steady) {
            set_steady_text(waiting.label, waiting.text);
        } else if (waiting.label->text() != waiting.text) {
            waiting.label->setText(waiting.text);
        }
    }
}

}  // namespace halvorn::app
