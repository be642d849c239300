// An alarm told to the desktop on Windows reaches a person who is not looking
// at the window as the tray's balloon: the program's entry in the
// notification area shows a balloon with the alarm's title and text. The
// notification area is the shell's (wine's explorer here), a process of its
// own, so the balloon is looked for among every process's windows.

#include <windows.h>
// clang-format off
#include <commctrl.h>
// clang-format on

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "app/desktop_notifier.h"
#include "app/program_icon.h"
#include "windows_platform_app.h"

namespace halvorn::app {
namespace {

struct Balloons {
    DWORD own_process = 0;
    std::vector<QString> texts;  // each shown balloon's text
};

BOOL CALLBACK collect_balloon(HWND window, LPARAM context) {
    auto* balloons = reinterpret_cast<Balloons*>(context);
    std::array<wchar_t, 64> class_name{};
    GetClassNameW(window, class_name.data(), static_cast<int>(class_name.size()));
    if (std::wstring(class_name.data()) != TOOLTIPS_CLASSW || !IsWindowVisible(window)) return TRUE;
    if ((GetWindowLongW(window, GWL_STYLE) & TTS_BALLOON) == 0) return TRUE;
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == balloons->own_process) return TRUE;
    // A tooltip answers WM_GETTEXT with the text it shows; the system
    // carries the message and its buffer across to the shell's process.
    std::array<wchar_t, 512> text{};
    DWORD_PTR length = 0;
    if (SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                            SMTO_ABORTIFHUNG, 2000, &length) != 0) {
        balloons->texts.push_back(QString::fromWCharArray(text.data()));
    }
    return TRUE;
}

std::vector<QString> shown_balloons() {
    Balloons balloons;
    balloons.own_process = GetCurrentProcessId();
    EnumWindows(collect_balloon, reinterpret_cast<LPARAM>(&balloons));
    return balloons.texts;
}

TEST(WindowsTray, AnAlarmShowsAsTheTraysBalloon) {
    // The real Windows platform plugin: the tray entry is its Shell_NotifyIcon.
    halvorn::test::ensure_windows_platform_app();
    ASSERT_EQ(QApplication::platformName(), QStringLiteral("windows"));
    // Windows has no icon theme: the icon built into the program stands in,
    // without which the tray would show no entry and so no balloon.
    ASSERT_FALSE(program_icon().isNull());
    ASSERT_FALSE(program_icon().pixmap(16, 16).isNull());
    ASSERT_TRUE(shown_balloons().empty());

    // As the alarms come: the window's icon is whatever the program set,
    // here none, so the notifier must bring its own.
    DesktopNotifier notifier;
    const QString body = QStringLiteral("Channel 1 at 41.2 °C, above 40.0 °C");
    notifier.notify(QStringLiteral("Inlet too hot"), body);

    QElapsedTimer waited;
    waited.start();
    std::vector<QString> balloons;
    while (balloons.empty() && waited.elapsed() < 15'000) {
        QApplication::processEvents(QEventLoop::AllEvents, 100);
        balloons = shown_balloons();
    }
    ASSERT_EQ(balloons.size(), 1U) << "no balloon within 15 s";
    EXPECT_TRUE(balloons.front().contains(body)) << balloons.front().toStdString();
}

}  // namespace
}  // namespace halvorn::app
