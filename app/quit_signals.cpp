#include "app/quit_signals.h"

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <cstdlib>
#include <cstring>

#include "app/vendra_data_acquisition.h"
#include "recording/recording_format.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

Q_LOGGING_CATEGORY(lcQuit, "halvorn.app.quit")

namespace halvorn::app {
namespace {

// The window the exit handler ends; null once the window is gone (then the
// close path has run already).
QPointer<VendraDataAcquisition>& exit_target() {
    static QPointer<VendraDataAcquisition> target;
    return target;
}

void end_at_exit() {
    // Runs in exit(): only when the event loop was left without the window
    // closing, which is what the toolkit does when the display is lost.
    VendraDataAcquisition* app = exit_target().data();
    if (app == nullptr) return;
    exit_target() = nullptr;
    qCWarning(lcQuit) << "the program is ending without its window closing (display lost); ending the record";
    app->end_now(recording::EndReason::display_lost);
}

#if !defined(_WIN32)
int signal_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int number) {
    // Only what is safe in a handler: one write, errno kept.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

recording::EndReason reason_for(int number) {
    switch (number) {
    case SIGHUP: return recording::EndReason::sighup;
    case SIGINT: return recording::EndReason::sigint;
    default: return recording::EndReason::sigterm;
    }
}
#endif

}  // namespace

void end_by_closing_on_signals(VendraDataAcquisition* app) {
    static bool exit_handler_installed = false;
    exit_target() = app;
    if (!exit_handler_installed) {
        exit_handler_installed = std::atexit(end_at_exit) == 0;
    }
#if !defined(_WIN32)
    if (signal_pipe[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) {
            qCWarning(lcQuit) << "cannot watch for signals:" << std::strerror(errno);
            return;
        }
        // A burst of signals must never block the handler.
        ::fcntl(signal_pipe[1], F_SETFL, ::fcntl(signal_pipe[1], F_GETFL) | O_NONBLOCK);
        ::fcntl(signal_pipe[0], F_SETFL, ::fcntl(signal_pipe[0], F_GETFL) | O_NONBLOCK);
    }
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [app] {
        unsigned char byte = 0;
        int number = 0;
        while (::read(signal_pipe[0], &byte, 1) == 1) {
            if (number == 0) number = byte;  // the first one names the end
        }
        if (number == 0) return;
        static bool closing = false;
        if (closing) return;  // the close is under way already
        closing = true;
        qCWarning(lcQuit) << "signal" << number << "received; closing";
        app->close_for(reason_for(number));
    });
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(number, &action, nullptr);
#endif
}

}  // namespace halvorn::app
