#pragma once
// The remote views' tests: a session recording the simulated board, refreshed
// as the window would refresh it, with its remote views (RemoteHub).

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <optional>

#include "session/remote_hub.h"
#include "tests/support/board_sim_process.h"

namespace halvorn::session::testing_remote {

using gui_testing::BoardSim;

inline void core_application() {
    static QTemporaryDir data_home;
    static const bool redirected = qputenv("XDG_DATA_HOME", data_home.path().toLocal8Bit());
    (void)redirected;
    static int argc = 1;
    static char name[] = "remote_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    (void)instance;
}

// A session recording the simulated board, refreshed as the window would,
// with its remote views.
struct Bench {
    explicit Bench(int frequency_hz, QStringList extra = {}) {
        session.set_recordings_folder(folder.path().toStdString());
        const QString link = folder.path() + QStringLiteral("/board");
        board = std::make_unique<BoardSim>(QStringList{"--link", link, "--frequency", QString::number(frequency_hz)} +
                                           extra);
        QObject::connect(&session, &RecordingSession::frequency_due, &session,
                         [this, frequency_hz] { session.set_frequency(frequency_hz); });
        connect_error = session.connect_to(link);
        QObject::connect(&refresh, &QTimer::timeout, &session, [this] { session.refresh(window); });
        refresh.start(50);
    }
    ~Bench() { session.disconnect(); }

    struct Application {
        Application() { core_application(); }
    } application;  // before every Qt object below
    QTemporaryDir folder;
    RecordingSession session;
    std::unique_ptr<BoardSim> board;
    std::optional<QString> connect_error;
    processing::WindowCopy window;
    QTimer refresh;
    RemoteHub hub{session};
};

}  // namespace halvorn::session::testing_remote
