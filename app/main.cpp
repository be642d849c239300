// Halvorn Data Logger: a two-channel temperature logger for an acquisition
// board on a serial port.

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QIcon>
#include <QMainWindow>
#include <QStandardPaths>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "app/program_icon.h"
#include "app/quit_signals.h"
#include "app/vendra_data_acquisition.h"
#include "cli/command_line.h"
#include "export/stale_saves.h"
#include "link/serial_connection.h"
#include "session/program_identity.h"
#include "session/termination_signals.h"
#include "halvorn_version.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Whether what the program prints reaches someone: always on Linux; on
// Windows once use_parent_console() found an output for it.
bool output_reaches_someone = true;

#ifdef _WIN32
// The program is a windowed one, so Windows gives it no console. Typed in a
// console (a command, --version, --help), it writes to that console; with
// its output redirected to a file or a pipe, it writes there as it is.
void use_parent_console() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const bool redirected = out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_UNKNOWN;
    const bool attached = !redirected && AttachConsole(ATTACH_PARENT_PROCESS) &&
                          std::freopen("CONOUT$", "w", stdout) != nullptr &&
                          std::freopen("CONOUT$", "w", stderr) != nullptr;
    output_reaches_someone = redirected || attached;
}
#endif

QStringList arguments_of(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

}  // namespace

int main(int argc, char* argv[]) {
    // A `record` started and stopped at once (a service restarted) must end
    // its record as any later signal does, not by the signals' default
    // action: their handlers come before anything else.
    if (argc > 1 && std::string_view(argv[1]) == "record") halvorn::session::TerminationSignals::catch_early();
#ifdef _WIN32
    use_parent_console();
#endif
    // The window and the command line read the same settings, in a folder
    // of the program's own name (and on Windows, where Qt keeps no settings
    // without an organisation, under Software\Halvorn).
    halvorn::session::set_program_names();
    halvorn::session::move_settings_of_older_versions();
    QCoreApplication::setApplicationVersion(QStringLiteral(HALVORN_VERSION));

    // A command (record, export, info, list) runs without a window, and so
    // without a display; the window takes no words of its own.
    if (argc > 1 && halvorn::cli::is_command(argv[1])) {
        const int status = halvorn::cli::run_command(argc, argv);
        halvorn::link::join_lingering_readers(std::chrono::seconds(2));
        return status;
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Records two temperature channels from an acquisition board on a serial port, "
        "plots and filters them, and saves the record as a workbook.\n"
        "Without a window:\n"
        "  record   record from a board to a recording file\n"
        "  export   write a recording as a workbook or CSV file\n"
        "  info     describe a recording\n"
        "  list     list the recordings folder\n"
        "See halvorn-data-logger COMMAND --help."));
    // Each word after one dash is one option, as the toolkit reads its own
    // (-reverse, -stylesheet): read as bundled letters they would contain -v or -h.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help_option = parser.addHelpOption();
    const QCommandLineOption version_option = parser.addVersionOption();
    const QCommandLineOption fresh_option(
        QStringLiteral("fresh"),
        QStringLiteral("Start with the built-in settings instead of the bench the last run left "
                       "(port, frequency, cutoff, filtering, Y-axis choice, window size)."));
    parser.addOption(fresh_option);
    const QCommandLineOption documents_option(
        QStringLiteral("documents"),
        QStringLiteral("Work in your documents folder, where Save puts its workbooks (the desktop menu "
                       "entry starts the program this way; a launcher's working directory is often /)."));
    parser.addOption(documents_option);

    // --version and --help must answer in a terminal without a display (and in
    // a package check), so they are served before the window's toolkit starts
    // and looks for one. The toolkit's own options (-platform, -style, ...)
    // are still in the line here, so a parse error is not judged yet.
    // Qt's own showVersion() and showHelp() put the text in a message box on
    // Windows unless the program was given a console window or handles in
    // its start-up information: started with a pipe as its output any other
    // way (a script, wine from a shell), it would print nothing and wait for
    // a click. Where the output goes somewhere, the text is written there.
    parser.parse(arguments_of(argc, argv));
    if (parser.isSet(version_option)) {
        if (!output_reaches_someone) parser.showVersion();  // a box; exits 0
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        return EXIT_SUCCESS;
    }
    if (parser.isSet(help_option)) {
        // The usage line names the program as it was started, which the
        // parser takes from an application object.
        const QCoreApplication core(argc, argv);
        if (!output_reaches_someone) parser.showHelp(EXIT_SUCCESS);
        std::fputs(qPrintable(parser.helpText()), stdout);
        return EXIT_SUCCESS;
    }

    QApplication application(argc, argv);
    // Ties the window to its installed desktop entry (Wayland's app id) and
    // shows the installed icon on X11 too; outside an installation, and on
    // Windows, which has no icon theme, the icon built into the program.
    QGuiApplication::setDesktopFileName(QStringLiteral("local.halvorn.DataLogger"));
    QApplication::setWindowIcon(halvorn::app::program_icon());
    // The toolkit has taken its own options out: whatever is still unknown is
    // a mistake, reported with the usage hint and exit status 1.
    parser.process(application);
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "%s: unexpected argument '%s' (try --help)\n",
                     qPrintable(QCoreApplication::applicationName()),
                     qPrintable(parser.positionalArguments().constFirst()));
        return EXIT_FAILURE;
    }

    if (parser.isSet(documents_option)) {
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (documents.isEmpty() || !QDir().mkpath(documents) || !QDir::setCurrent(documents)) {
            std::fprintf(stderr, "%s: cannot work in the documents folder '%s'; staying in '%s'\n",
                         qPrintable(QCoreApplication::applicationName()), qPrintable(documents),
                         qPrintable(QDir::currentPath()));
        }
    }

    // A save killed midway left its private folder beside its target: "Save"
    // writes into the working directory, so that is where such leftovers are.
    std::error_code cwd_error;
    const std::filesystem::path save_folder = std::filesystem::current_path(cwd_error);
    if (!cwd_error) halvorn::exporting::remove_stale_saves(save_folder);

    auto* root = new QMainWindow;
    auto* app = new halvorn::app::VendraDataAcquisition(root);  // owned by the window
    if (!parser.isSet(fresh_option)) app->restore_bench();
    // kill, a closed terminal, Ctrl+C or a lost display close the window
    // like the user would, so the record ends whole.
    halvorn::app::end_by_closing_on_signals(app);
    // The close path destroys the window; the program ends with it.
    QObject::connect(root, &QObject::destroyed, &application, &QApplication::quit);
    root->show();
    const int status = QApplication::exec();
    // A reader that was stuck when its connection ended is still ours: it
    // is joined before the program goes, not cut off mid-callback.
    if (const std::size_t left = halvorn::link::join_lingering_readers(std::chrono::seconds(2)); left > 0) {
        std::fprintf(stderr, "%zu serial reader thread(s) did not end\n", left);
    }
    return status;
}
