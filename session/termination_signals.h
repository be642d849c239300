#pragma once
// SIGINT, SIGTERM and SIGHUP as a Qt signal: a signal handler may do almost
// nothing, so it only writes the signal's number into a pipe, and a socket
// notifier on the event loop's thread reads it and emits `received`. The
// program then ends through its ordinary path (the record is closed, its end
// reason names the signal). While an object lives it owns the three
// signals' handlers; its destruction restores the default ones.
// POSIX only; elsewhere it never emits.

#include <QObject>

#include <optional>

#include "recording/recording_format.h"

class QSocketNotifier;

namespace halvorn::session {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Installs the three handlers now, before any object watches them, for
    // a program that will make one: a signal that comes meanwhile waits in
    // the pipe and is emitted once an object's notifier runs, instead of
    // killing the process by the default action. Call first thing in main().
    static void catch_early();

    // The record's end reason for a signal's number, if it is one of ours.
    static std::optional<recording::EndReason> end_reason_for(int signal_number);
    // "SIGTERM", "SIGHUP", "SIGINT" (or "signal N").
    static const char* name_of(int signal_number);

signals:
    void received(int signal_number);

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace halvorn::session
