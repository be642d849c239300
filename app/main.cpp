// Halvorn Data Logger: a two-channel temperature logger for an acquisition
// board on a serial port.

#include <QApplication>
#include <QMainWindow>

#include "app/vendra_data_acquisition.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvorn Data Logger"));

    auto* root = new QMainWindow;
    new halvorn::app::VendraDataAcquisition(root);  // owned by the window
    // The close path destroys the window; the program ends with it.
    QObject::connect(root, &QObject::destroyed, &application, &QApplication::quit);
    root->show();
    return QApplication::exec();
}
