#include "app/message_boxes.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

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

void QtMessageBoxes::file_written(const QString& title, const QString& text, const QString& path) {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent_);
    box.setInformativeText(QDir::toNativeSeparators(path));
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* show_folder = box.addButton(QStringLiteral("Show in Folder"), QMessageBox::ActionRole);
    show_folder->setToolTip(QStringLiteral("Open the folder that holds the file"));
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    if (box.clickedButton() == show_folder) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
    }
}

bool QtMessageBoxes::question(const QString& title, const QString& text) {
    return QMessageBox::question(parent_, title, text) == QMessageBox::Yes;
}

}  // namespace halvorn::app
