// The logger's window as the program starts it, with its handling of
// signals and of a lost display installed, connected at once to the port in
// argv[1] at the frequency in argv[2]: what the signal tests run as a child
// process and kill. Boxes are printed on standard error instead of shown, so
// nothing waits for a click; "connected" on standard output says the record
// has begun, and "stored N" how many samples the record held when the window
// went.

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>

#include <cstdio>
#include <cstdlib>

#include "app/message_boxes.h"
#include "app/quit_signals.h"
#include "app/vendra_data_acquisition.h"

namespace {

class PrintedBoxes final : public halvorn::app::MessageBoxes {
public:
    void warning(const QString& title, const QString& text) override { print("warning", title, text); }
    void error(const QString& title, const QString& text) override { print("error", title, text); }
    void information(const QString& title, const QString& text) override { print("information", title, text); }
    bool question(const QString& title, const QString& text) override {
        print("question", title, text);
        return false;
    }

private:
    static void print(const char* kind, const QString& title, const QString& text) {
        std::fprintf(stderr, "box %s: %s: %s\n", kind, qPrintable(title), qPrintable(text));
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: signal_logger PORT FREQUENCY\n");
        return 2;
    }
    QApplication application(argc, argv);
    auto* root = new QMainWindow;
    auto* app = new halvorn::app::VendraDataAcquisition(root);
    app->set_message_boxes(std::make_unique<PrintedBoxes>());
    // A lost display ends the program in exit(), where the window is never
    // destroyed: this runs after the program's own exit handler (handlers
    // run in reverse order), once the record has ended.
    static QPointer<halvorn::app::VendraDataAcquisition> alive = app;
    std::atexit([] {
        if (alive) std::printf("stored %zu\n", alive->session->store().size());
        std::fflush(stdout);
    });
    halvorn::app::end_by_closing_on_signals(app);
    QObject::connect(root, &QObject::destroyed, &application, &QApplication::quit);
    // The window's object goes last in the close path, after the record has
    // ended, and its session (a child) just after it: what the store held
    // then is what the file must hold.
    QObject::connect(app, &QObject::destroyed, [session = app->session] {
        std::printf("stored %zu\n", session->store().size());
        std::fflush(stdout);
    });
    root->show();
    app->freq_combo->setCurrentIndex(app->freq_combo->findText(QString::fromLocal8Bit(argv[2])));
    app->port_combo->lineEdit()->setText(QString::fromLocal8Bit(argv[1]));
    // The port opens in the background: "connected" once it has.
    QObject::connect(app->session, &halvorn::session::RecordingSession::connection_changed, app, [](bool connected) {
        if (!connected) return;
        std::printf("connected\n");
        std::fflush(stdout);
    });
    app->connect();
    return QApplication::exec();
}
