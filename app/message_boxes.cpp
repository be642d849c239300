#include "app/message_boxes.h"

#include <QMessageBox>

namespace halvorn::app {

void QtMessageBoxes::warning(const QString& title, const QString& text) {
    QMessageBox::warning(parent_, title, text);
}

void QtMessageBoxes::error(const QString& title, const QString& text) {
    QMessageBox::critical(parent_, title, text);
}

void QtMessageBoxes::information(const QString& title, const QString& text) {
    QMessageBox::information(parent_, title, text);
}

bool QtMessageBoxes::question(const QString& title, const QString& text) {
    return QMessageBox::question(parent_, title, text) == QMessageBox::Yes;
}

}  // namespace halvorn::app
