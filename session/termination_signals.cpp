#include "session/termination_signals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace halvorn::session {
namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM,
#ifdef SIGHUP
                                      SIGHUP
#else
                                      SIGINT
#endif
};

#ifdef Q_OS_UNIX
// The pipe's two ends; the handler only writes to the second. One pair for
// the process, as signal handlers are.
int pipe_fds[2] = {-1, -1};

extern "C" void on_termination_signal(int signal_number) {
    const int saved = errno;  // the interrupted code may be about to read errno
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], &byte, 1);
    errno = saved;
}

// The pipe, made once, and the handlers writing into it. False when the
// pipe cannot be made: the signals then keep their default action.
bool install_handlers() {
    if (pipe_fds[0] < 0) {
        if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            std::perror("halvorn: cannot watch for termination signals");
            return false;
        }
    }
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int s : kSignals) sigaction(s, &action, nullptr);
    // A parent may start us with them blocked (the mask is inherited): they
    // would wait unseen, and a stop would never reach the record.
    sigset_t ours;
    sigemptyset(&ours);
    for (const int s : kSignals) sigaddset(&ours, s);
    pthread_sigmask(SIG_UNBLOCK, &ours, nullptr);
    return true;
}
#endif

}  // namespace

void TerminationSignals::catch_early() {
#ifdef Q_OS_UNIX
    install_handlers();
#endif
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
#ifdef Q_OS_UNIX
    if (!install_handlers()) return;
    // A signal caught before this object existed is already in the pipe: the
    // notifier sees it at the event loop's first turn.
    notifier_ = new QSocketNotifier(pipe_fds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(pipe_fds[0], &byte, 1) == 1) emit received(byte);
    });
#endif
}

TerminationSignals::~TerminationSignals() {
#ifdef Q_OS_UNIX
    for (const int s : kSignals) std::signal(s, SIG_DFL);
#endif
}

std::optional<recording::EndReason> TerminationSignals::end_reason_for(int signal_number) {
    switch (signal_number) {
    case SIGINT: return recording::EndReason::sigint;
    case SIGTERM: return recording::EndReason::sigterm;
#ifdef SIGHUP
    case SIGHUP: return recording::EndReason::sighup;
#endif
    default: return std::nullopt;
    }
}

const char* TerminationSignals::name_of(int signal_number) {
    switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP: return "SIGHUP";
#endif
    default: return "signal";
    }
}

}  // namespace halvorn::session
