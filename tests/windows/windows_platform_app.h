#pragma once
// The application for the Windows tests that need the real Windows platform
// plugin (its font database, its tray) rather than the offscreen one the
// other tests use: made once per test program, on the plugin named here
// whatever QT_QPA_PLATFORM says.

#include <QApplication>

namespace halvorn::test {

inline void ensure_windows_platform_app() {
    if (QApplication::instance() != nullptr) return;
    static int argc = 3;
    static char arg0[] = "windows_test";
    static char arg1[] = "-platform";
    static char arg2[] = "windows";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    new QApplication(argc, argv);
}

}  // namespace halvorn::test
