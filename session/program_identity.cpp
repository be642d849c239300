#include "session/program_identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QString>

#include "session/qt_paths.h"

namespace halvorn::session {
namespace {

Q_LOGGING_CATEGORY(lcProgram, "halvorn.program")

const QString kOrganization = QStringLiteral("Halvorn");
const QString kApplication = QStringLiteral("Halvorn Data Logger");

}  // namespace

void set_program_names() {
    QCoreApplication::setOrganizationName(kOrganization);
    QCoreApplication::setApplicationName(kApplication);
}

bool move_settings_of_older_versions() {
#ifdef _WIN32
    return true;
#else
    // The paths as QSettings makes them on Unix (the user's configuration
    // folder, then organisation and application), worked out here rather
    // than asked of a QSettings object: one made before the move would keep
    // the new path's empty contents in Qt's cache of settings files.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (config.isEmpty()) return true;
    const QString file_name = QCoreApplication::applicationName() + QStringLiteral(".conf");
    const QString old_folder = config + QStringLiteral("/Unknown Organization");
    const QString old_file = old_folder + QLatin1Char('/') + file_name;
    const QString new_folder = config + QLatin1Char('/') + QCoreApplication::organizationName();
    const QString new_file = new_folder + QLatin1Char('/') + file_name;
    if (old_file == new_file || !QFile::exists(old_file) || QFile::exists(new_file)) return true;
    if (!QDir().mkpath(new_folder) || !QFile::rename(old_file, new_file)) {
        qCWarning(lcProgram) << "cannot move the settings from" << old_file << "to" << new_file;
        return false;
    }
    // The old folder is shared by every program that names no organisation:
    // it goes only when nothing else is left in it.
    QDir().rmdir(old_folder);
    return true;
#endif
}

std::filesystem::path program_data_folder() {
#ifdef _WIN32
    return to_path(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
#else
    // The application's data location would now include the organisation;
    // the recordings stay where every version has kept them.
    return to_path(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') +
                   QCoreApplication::applicationName());
#endif
}

}  // namespace halvorn::session
