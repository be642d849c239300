/*
 * Turns starting at login on and off by writing or removing one file, whose path comes from
 * autostart_path(). That function and set_autostart() exist in two versions chosen at compile
 * time, one saving a shell link through COM, the other writing a text entry built by
 * autostart_entry_text(). No state is held in memory: autostart_enabled() looks for the file on
 * each call. Both versions of set_autostart() replace an entry that is already there.
 */
#include "app/desktop_autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <system_error>

#include "session/qt_paths.h"

#ifdef Q_OS_WIN
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#endif

namespace halvorn::app {

namespace fs = std::filesystem;

#ifdef Q_OS_WIN

fs::path autostart_path() {
    // The Startup folder: Qt lists it as the applications location's
    // "Startup" subfolder (…\Start Menu\Programs\Startup).
    const QString programs = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    return session::to_path(programs + QStringLiteral("/Startup/Halvorn Data Logger.lnk"));
}

std::optional<QString> set_autostart(bool on, const QString& program) {
    const fs::path path = autostart_path();
    std::error_code ec;
    if (!on) {
        // Removing a file that is not there sets no error, so switching off twice succeeds both
        // times.
        fs::remove(path, ec);
        if (ec) return QString::fromStdString(ec.message());
        return std::nullopt;
    }
    fs::create_directories(path.parent_path(), ec);
    // COM on this thread for the shell's link object, for the time of the call.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // CoInitializeEx also succeeds when this thread already has COM in the same mode, and each
    // success needs its own CoUninitialize. It fails when the thread runs COM in another mode;
    // that initialisation belongs to someone else and must not be undone here.
    const bool uninit = SUCCEEDED(init);
    std::optional<QString> failure;
    IShellLinkW* link = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link));
    if (SUCCEEDED(hr)) {
        // Named strings keep the buffers behind c_str() alive through the calls below.
        const std::wstring target = QDir::toNativeSeparators(program).toStdWString();
        const std::wstring folder = QDir::toNativeSeparators(QFileInfo(program).absolutePath()).toStdWString();
        link->SetPath(target.c_str());
        link->SetWorkingDirectory(folder.c_str());
        link->SetDescription(L"Halvorn Data Logger");
        IPersistFile* file = nullptr;
        hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
        if (SUCCEEDED(hr)) {
            hr = file->Save(path.c_str(), TRUE);
            file->Release();
        }
        link->Release();
    }
    // hr holds the result of the last step reached: creating the link, asking for its file
    // interface, or saving it.
    if (FAILED(hr)) {
        // The cast to unsigned keeps a failure code, negative as an HRESULT, from printing with a
        // minus sign; access denied reads 0x80070005.
        failure = QStringLiteral("the shell could not write the shortcut (error 0x%1)")
                      .arg(static_cast<unsigned long>(hr), 8, 16, QLatin1Char('0'));
    }
    if (uninit) CoUninitialize();
    return failure;
}

#else

fs::path autostart_path() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
    return session::to_path(config + QStringLiteral("/autostart/halvorn-data-logger.desktop"));
}

std::optional<QString> set_autostart(bool on, const QString& program) {
    const fs::path path = autostart_path();
    if (!on) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) return QString::fromStdString(ec.message());
        return std::nullopt;
    }
    // mkpath() also returns true when the folder already exists.
    if (!QDir().mkpath(session::to_qstring(path.parent_path()))) {
        return QStringLiteral("cannot create %1").arg(session::to_qstring(path.parent_path()));
    }
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed write
    // leaves the earlier entry whole. A write error makes commit() fail, which is why the result
    // of write() is not tested.
    QSaveFile file(session::to_qstring(path));
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    file.write(autostart_entry_text(program).toUtf8());
    if (!file.commit()) return file.errorString();
    return std::nullopt;
}

#endif

QString autostart_entry_text(const QString& program) {
    // The Exec key's argument rules: inside double quotes, '"', '`', '$'
    // and '\' take a backslash; then the value's own escape rule doubles
    // every backslash; '%' is a field code, written "%%" for a literal one.
    QString quoted;
    // The order of the passes matters. A '$' becomes \$ here and \\$ after the doubling below, and
    // a backslash in the path ends up as four. The line break is replaced last, so that the
    // backslash of its own escape is not doubled.
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // Line breaks cannot be written in a value at all; a path holding one
    // gets them as the escape the entry format knows.
    quoted.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    // A single arg() call fills the text, so a '%' inside the path is not taken for another
    // placeholder.
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Halvorn Data Logger\n"
               "Comment=Records two temperature channels from an acquisition board\n"
               "Exec=\"%1\"\n"
               "Icon=halvorn-data-logger\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n")
        .arg(quoted);
}

// An error while looking, such as a folder that may not be searched, reads as off.
bool autostart_enabled() {
    std::error_code ec;
    return fs::exists(autostart_path(), ec);
}

}  // namespace halvorn::app
