#include "app/steady_label.h"

#include <QLabel>

namespace halvorn::app {

void set_steady_text(QLabel* label, const QString& text) {
    if (label->text() == text) return;
    const QSize held = label->minimumSize();
    const bool fixed = held == label->maximumSize();
    label->setText(text);
    // The new text's own size (the label caches it until the next text).
    const QSize wanted = held.expandedTo(label->sizeHint());
    if (!fixed || wanted != held) label->setFixedSize(wanted);
}

}  // namespace halvorn::app
