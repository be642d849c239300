#pragma once
// Paths between Qt's strings and std::filesystem. On Windows a path's own
// form is UTF-16: going through std::string there would use the ANSI code
// page, which loses any letter outside it (a user name in another script).
// Elsewhere the bytes pass through as they are, whatever their encoding.

#include <QString>

#include <filesystem>

namespace halvorn::session {

inline QString to_qstring(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.wstring());
#else
    return QString::fromStdString(path.string());
#endif
}

inline std::filesystem::path to_path(const QString& text) {
#ifdef _WIN32
    return std::filesystem::path(text.toStdWString());
#else
    return std::filesystem::path(text.toStdString());
#endif
}

}  // namespace halvorn::session
