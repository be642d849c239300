// The command line as a user runs it: the real program started as a process,
// against the simulated board and real recording files.

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli/durations.h"
#include "processing/alarm_rules.h"
#include "recording/journal.h"
#include "recording/recording_reader.h"
#include "recording/writer_lock.h"
#include "recording/sqlite.h"
#include "session/alarm_monitor.h"
#include "session/alarm_preferences.h"
#include "session/channel_setup.h"
#include "session/program_identity.h"
#include "session/recording_session.h"
#include "session/recordings_upkeep.h"
#include "tests/export/export_test_support.h"
#include "tests/recording/recording_test_support.h"
#include "tests/session/webhook_receiver.h"
#include "tests/support/board_sim_process.h"

namespace halvorn::cli {
namespace {

namespace fs = std::filesystem;
using exporting::testing_support::run;
using exporting::testing_support::shell_quote;
using recording::testing::TempFolder;

const QString kProgram = QStringLiteral(HALVORN_BINARY_DIR "/app/halvorn-data-logger");

int argc_ = 1;
char arg0_[] = "cli_test";
char* argv_[] = {arg0_, nullptr};

class CommandLine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) new QCoreApplication(argc_, argv_);
    }
};

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs the program with `arguments` and waits for its end (up to 60 s), in
// `folder` (default: the test's working directory) with `environment`
// (default: the test's).
Result run_program(const QStringList& arguments, const QString& folder = {},
                   const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessEnvironment(environment);
    process.start(kProgram, arguments);
    EXPECT_TRUE(process.waitForFinished(60'000)) << arguments.join(' ').toStdString();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

QString text_of(const fs::path& path) { return QString::fromStdString(path.string()); }

// The program's settings in a folder of the test's own for as long as this
// lives (XDG_CONFIG_HOME, for this process and the programs it starts),
// under the program's names, and no keyring (the user's own is not touched;
// a webhook address comes through the environment, as on a machine without
// a desktop).
class ProgramSettings {
public:
    ProgramSettings()
        : config_before_(qgetenv("XDG_CONFIG_HOME")),
          bus_before_(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
          organization_before_(QCoreApplication::organizationName()),
          name_before_(QCoreApplication::applicationName()) {
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config_.path().string()));
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        session::set_program_names();
        // Qt takes the settings' folder from the environment only once.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, text_of(config_.path()));
    }
    ~ProgramSettings() {
        restore("XDG_CONFIG_HOME", config_before_);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
        restore("DBUS_SESSION_BUS_ADDRESS", bus_before_);
        QCoreApplication::setOrganizationName(organization_before_);
        QCoreApplication::setApplicationName(name_before_);
    }
    ProgramSettings(const ProgramSettings&) = delete;
    ProgramSettings& operator=(const ProgramSettings&) = delete;
    const fs::path& folder() const { return config_.path(); }

private:
    static void restore(const char* name, const QByteArray& value) {
        if (value.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, value);
        }
    }
    TempFolder config_;
    QByteArray config_before_, bus_before_;
    QString organization_before_, name_before_;
};

std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// A record at 20 Hz with a resume gap of 30 s after 3 s, and a note.
fs::path recording_with_gap(const fs::path& folder) {
    processing::HistorySnapshot history;
    for (int i = 0; i < 120; ++i) {
        const double t = i < 60 ? i * 0.05 : 33.0 + (i - 60) * 0.05;
        history.time.push_back(t);
        history.raw[0].push_back(24.0 + 0.01 * std::sin(i * 0.3));
        history.raw[1].push_back(25.0 + 0.02 * std::cos(i * 0.2));
    }
    processing::SampleStore store;
    store.load(history);
    recording::Journal journal(store, folder, recording::testing::test_info());
    journal.add_event("note", "heater on");
    journal.end(recording::EndReason::disconnect);
    return journal.current_file().value();
}

TEST(Durations, ReadsLengthsAndRecordTimes) {
    const struct {
        const char* text;
        std::optional<double> seconds;
    } durations[] = {{"45", 45.0},     {"45s", 45.0},   {"90m", 5400.0},  {"90min", 5400.0}, {"8h", 28800.0},
                     {"1h30m", 5400.0}, {"1.5h", 5400.0}, {"2d", 172800.0}, {"1m30s", 90.0},   {"", std::nullopt},
                     {"0s", std::nullopt}, {"-5s", std::nullopt}, {"30m1h", std::nullopt}, {"5q", std::nullopt},
                     {"h", std::nullopt}, {"1h1h", std::nullopt}, {"100000d", std::nullopt}, {"5 s", std::nullopt}};
    for (const auto& c : durations) EXPECT_EQ(parse_duration(c.text), c.seconds) << '"' << c.text << '"';

    const struct {
        const char* text;
        std::optional<double> seconds;
    } times[] = {{"0", 0.0},          {"12.5", 12.5},        {"2:03", 123.0},       {"1:02:03.5", 3723.5},
                 {"100:00:00", 360000.0}, {"1:60", std::nullopt}, {"1:2.5:00", std::nullopt}, {"-1", std::nullopt},
                 {"", std::nullopt},   {"1:2:3:4", std::nullopt}, {"a", std::nullopt}, {"1:", std::nullopt}};
    for (const auto& c : times) EXPECT_EQ(parse_record_time(c.text), c.seconds) << '"' << c.text << '"';

    EXPECT_EQ(clock_text(3723.25), "1:02:03.3");
    EXPECT_EQ(clock_text(59.96), "0:01:00.0");
    EXPECT_EQ(clock_text(-1.0), "-");
}

TEST_F(CommandLine, BadInputSaysWhatInOneLineAndWritesNothing) {
    TempFolder folder;
    const fs::path not_recording = folder.path() / "notes.sqlite";
    std::ofstream(not_recording) << "these are not samples";
    const fs::path good = recording_with_gap(folder.path());
    const QString out = QString::fromStdString((folder.path() / "out.csv").string());
    // A recordings folder beside the good recording: a name with a folder in
    // it is a path from the working directory (elsewhere, where it names
    // nothing), never a way out of the recordings folder.
    TempFolder elsewhere;
    const QString recordings = text_of(folder.path() / "recordings");
    fs::create_directory(folder.path() / "recordings");
    const QString escaping = QStringLiteral("../") + text_of(good.filename());
    const auto before = std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator());

    const struct {
        QStringList arguments;
        const char* says;
    } cases[] = {
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"export"}, "file is required"},
        {{"export", "/nonexistent/x.sqlite", "-o", out}, "No such file or directory"},
        {{"export", QString::fromStdString(not_recording.string()), "-o", out}, "is not a recording"},
        {{"export", QString::fromStdString(good.string()), "--from", "20", "--to", "5", "-o", out},
         "--from 20 is after --to 5"},
        {{"export", QString::fromStdString(good.string()), "--from", "1:75", "-o", out}, "is not a time"},
        {{"export", QString::fromStdString(good.string()), "--from", "100", "-o", out}, "no samples between"},
        {{"export", QString::fromStdString(good.string()), "--cutoff", "2", "--no-filter", "-o", out}, "excludes"},
        {{"export", QString::fromStdString(good.string()), "--bogus"}, "--bogus"},
        {{"export", text_of(good), "--cutoff", "nan", "-o", out}, "\"nan\" is not a cutoff from 0.05 to 5 Hz"},
        {{"export", text_of(good), "--cutoff", "inf", "-o", out}, "\"inf\" is not a cutoff"},
        {{"export", text_of(good), "--cutoff=-1", "-o", out}, "\"-1\" is not a cutoff"},
        {{"export", "no-such-recording", "--data-dir", recordings, "-o", out},
         "no recording \"no-such-recording\" here or in the recordings folder"},
        {{"export", escaping, "--data-dir", recordings, "-o", out}, "No such file or directory"},
        {{"info", escaping, "--data-dir", recordings}, "No such file or directory"},
        {{"info", QString::fromStdString(not_recording.string())}, "is not a recording"},
        {{"record", "--port", "/dev/halvorn-no-such-port", "--data-dir", QString::fromStdString(folder.path().string())},
         "cannot open /dev/halvorn-no-such-port"},
        {{"record", "--port", "x", "--frequency", "42"}, "--frequency"},
        {{"record", "--port", "x", "--duration", "soon"}, "--duration"},
        {{"record", "--port", "x", "--duration", ""}, "--duration: \"\" is not a length of time"},
        {{"record", "--port", "x", "--cutoff", "nan"}, "\"nan\" is not a cutoff"},
        {{"record", "--port", "x", "--cutoff", "-inf"}, "\"-inf\" is not a cutoff"},
        {{"list", "--data-dir", "/nonexistent/folder"}, "no recordings folder"},
    };
    for (const auto& c : cases) {
        const Result result = run_program(c.arguments, text_of(elsewhere.path()));
        const std::string name = c.arguments.join(' ').toStdString();
        EXPECT_EQ(result.status, 2) << name;
        EXPECT_EQ(line_count(result.err), 1u) << name << ": " << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << name << ": " << result.err;
        EXPECT_TRUE(result.out.empty()) << name << ": " << result.out;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), before)
        << "a refused command wrote into the folder";
}

TEST_F(CommandLine, HelpOfEachCommandAndVersion) {
    for (const char* command : {"record", "export", "info", "list"}) {
        const Result result = run_program({command, "--help"});
        EXPECT_EQ(result.status, 0) << command;
        EXPECT_NE(result.out.find(std::string("halvorn-data-logger ") + command), std::string::npos) << result.out;
    }
    const Result version = run_program({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("Halvorn Data Logger"), std::string::npos) << version.out;
}

TEST_F(CommandLine, InfoAndListDescribeRecordings) {
    TempFolder folder;
    const fs::path file = recording_with_gap(folder.path());

    const Result info = run_program({"info", "--json", QString::fromStdString(file.string())});
    ASSERT_EQ(info.status, 0) << info.err;
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(info.out)).object();
    EXPECT_EQ(json["samples"].toInt(), 120);
    EXPECT_EQ(json["end_reason"].toString(), "disconnect");
    EXPECT_NEAR(json["duration_s"].toDouble(), 33.0 + 59 * 0.05, 1e-9);
    EXPECT_NEAR(json["mean_rate_hz"].toDouble(), 20.0, 1e-9) << "the gap is not time with samples";
    const QJsonArray gaps = json["gaps"].toArray();
    ASSERT_EQ(gaps.size(), 1);
    EXPECT_EQ(gaps[0]["after_sample"].toInt(), 60);
    EXPECT_NEAR(gaps[0]["time_s"].toDouble(), 33.0, 1e-9);
    EXPECT_NEAR(gaps[0]["length_s"].toDouble(), 33.0 - 59 * 0.05, 1e-9);
    // Figures computed from the stored times carry no float noise in the text.
    for (const char* exact : {"\"length_s\": 30.05,", "\"duration_s\": 35.95,", "\"mean_rate_hz\": 20,"}) {
        EXPECT_NE(info.out.find(exact), std::string::npos) << exact << " in\n" << info.out;
    }
    const QJsonArray notes = json["notes"].toArray();
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes[0]["detail"].toString(), "heater on");

    // A recording whose program died: it has no end yet.
    processing::SampleStore store;
    store.load(recording::testing::make_history(500, 100.0));
    fs::path unfinished;
    {
        recording::Journal journal(store, folder.path(), recording::testing::test_info("/dev/ttyUSB7"));
        journal.end(recording::EndReason::close);
        unfinished = journal.current_file().value();
    }
    {
        recording::sqlite::Database db(unfinished, recording::sqlite::Database::Mode::read_write);
        db.exec("UPDATE recording SET end_utc = NULL, end_reason = NULL, start_utc = '2099-01-01T00:00:00.000Z'");
    }
    const Result list = run_program({"list", "--data-dir", QString::fromStdString(folder.path().string())});
    ASSERT_EQ(list.status, 0) << list.err;
    std::istringstream lines(list.out);
    std::string header, newest, older;
    std::getline(lines, header);
    std::getline(lines, newest);
    std::getline(lines, older);
    EXPECT_NE(header.find("Samples"), std::string::npos) << list.out;
    EXPECT_NE(newest.find(unfinished.filename().string()), std::string::npos) << "newest first:\n" << list.out;
    EXPECT_NE(newest.find("500"), std::string::npos) << newest;
    EXPECT_NE(newest.find("none"), std::string::npos) << "an unfinished recording has no end: " << newest;
    EXPECT_NE(older.find(file.filename().string()), std::string::npos) << list.out;
    EXPECT_NE(older.find("disconnect"), std::string::npos) << older;
}

// `list` prints names; `info` and `export` take them back from the
// recordings folder, which stays where it always was (the data folder named
// after the program, not after its organisation), with or without
// ".sqlite"; `list --paths` prints where each file is.
TEST_F(CommandLine, ANameThatListPrintsIsFoundInTheRecordingsFolder) {
    TempFolder data;
    TempFolder elsewhere;
    const fs::path folder = data.path() / "Halvorn Data Logger" / "recordings";
    fs::create_directories(folder);
    const fs::path file = recording_with_gap(folder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), text_of(data.path()));
    const QString here = text_of(elsewhere.path());

    const Result list = run_program({"list"}, here, environment);
    ASSERT_EQ(list.status, 0) << list.err;
    std::istringstream lines(list.out);
    std::string header, row;
    std::getline(lines, header);
    std::getline(lines, row);
    const std::string name = row.substr(row.rfind("  ") + 2);
    EXPECT_EQ(name, file.filename().string()) << list.out;

    for (const QString& given : {QString::fromStdString(name), text_of(file.stem())}) {
        const Result info = run_program({"info", "--json", given}, here, environment);
        ASSERT_EQ(info.status, 0) << given.toStdString() << ": " << info.err;
        const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(info.out)).object();
        EXPECT_EQ(json["file"].toString(), text_of(file));
        EXPECT_EQ(json["samples"].toInt(), 120);
    }
    const Result exported = run_program({"export", QString::fromStdString(name), "--csv"}, here, environment);
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_TRUE(fs::exists(elsewhere.path() / file.stem() += ".csv")) << "the output goes into the working directory";

    // Another folder's names, with --data-dir.
    TempFolder other;
    const fs::path other_file = recording_with_gap(other.path());
    const Result other_info = run_program(
        {"info", text_of(other_file.filename()), "--data-dir", text_of(other.path())}, here, environment);
    EXPECT_EQ(other_info.status, 0) << other_info.err;

    const Result paths = run_program({"list", "--paths"}, here, environment);
    ASSERT_EQ(paths.status, 0) << paths.err;
    EXPECT_NE(paths.out.find("  " + file.string() + "\n"), std::string::npos) << paths.out;
}

// A recording still being written by another copy (a headless `record`, a
// window) is described and exported as its last commit left it, without an
// end; the writer goes on undisturbed and ends its record whole.
TEST_F(CommandLine, InfoAndExportReadARecordingThatIsBeingWritten) {
    TempFolder folder;
    processing::SampleStore store;
    store.load(recording::testing::make_history(500, 100.0));
    recording::Journal journal(store, folder.path(), recording::testing::test_info());
    journal.add_event("note", "heater on");
    ASSERT_TRUE(QTest::qWaitFor([&] { return journal.progress().samples_written == 500; }, 10'000));
    const fs::path file = journal.current_file().value();
    ASSERT_TRUE(recording::is_being_written(file));

    const Result info = run_program({"info", "--json", text_of(file)});
    ASSERT_EQ(info.status, 0) << info.err;
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(info.out)).object();
    EXPECT_EQ(json["samples"].toInt(), 500);
    EXPECT_TRUE(json["end_reason"].isNull());
    EXPECT_TRUE(json["being_recorded"].toBool());
    const Result text = run_program({"info", text_of(file)});
    EXPECT_NE(text.out.find("Ended:        not yet: being recorded"), std::string::npos) << text.out;

    for (const char* format : {"--csv", "--xlsx"}) {
        const fs::path out = folder.path() / (std::string("live") + (format[2] == 'c' ? ".csv" : ".xlsx"));
        const Result exported = run_program({"export", text_of(file), format, "-o", text_of(out)});
        ASSERT_EQ(exported.status, 0) << format << ": " << exported.err;
        EXPECT_NE(exported.out.find("Saved 500 samples"), std::string::npos) << exported.out;
    }

    journal.end(recording::EndReason::disconnect);
    const recording::Recording ended = recording::read_recording(file);
    EXPECT_EQ(ended.samples.time.size(), 500u);
    EXPECT_EQ(ended.end_reason, recording::EndReason::disconnect);
    const Result after = run_program({"info", "--json", text_of(file)});
    const QJsonObject ended_json = QJsonDocument::fromJson(QByteArray::fromStdString(after.out)).object();
    EXPECT_EQ(ended_json["end_reason"].toString(), "disconnect");
    EXPECT_FALSE(ended_json["being_recorded"].toBool());
}

// Settings an older version kept in "Unknown Organization" move once into
// the program's own folder, where the window and the command line read
// them; a file already there is never replaced.
TEST_F(CommandLine, SettingsOfAnOlderVersionMoveOnceIntoTheProgramsOwnFolder) {
    TempFolder config;
    const fs::path old_folder = config.path() / "Unknown Organization";
    const fs::path old_file = old_folder / "Halvorn Data Logger.conf";
    const fs::path new_file = config.path() / "Halvorn" / "Halvorn Data Logger.conf";
    fs::create_directories(old_folder);
    const std::string kept = "[channels]\n1\\name=Inlet\n1\\offset_c=0.5\n";
    std::ofstream(old_file) << kept;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), text_of(config.path()));
    // Any start of the program moves them; a command needs no display.
    const QStringList start{"list", "--data-dir", text_of(config.path())};

    ASSERT_EQ(run_program(start, {}, environment).status, 0);
    EXPECT_EQ(read_file(new_file), kept);
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_FALSE(fs::exists(old_folder)) << "the emptied folder of no organisation goes";

    // An older version run once more writes its old place again: the
    // settings in the program's folder stay as they are.
    fs::create_directories(old_folder);
    std::ofstream(old_file) << "[channels]\n1\\name=Stale\n";
    ASSERT_EQ(run_program(start, {}, environment).status, 0);
    EXPECT_EQ(read_file(new_file), kept);
    EXPECT_TRUE(fs::exists(old_file));

    // And the program's own settings are that file.
    ProgramSettings settings;
    EXPECT_EQ(fs::path(QSettings().fileName().toStdString()),
              settings.folder() / "Halvorn" / "Halvorn Data Logger.conf");
}

// What the window's save writes of an opened recording: the session's
// background save, as Save As runs it.
fs::path window_export(const fs::path& recording, const fs::path& out, session::SaveFormat format,
                       session::SaveSpan span = {}) {
    session::RecordingSession session;
    session.open_recording(recording);
    QSignalSpy finished(&session, &session::RecordingSession::save_finished);
    EXPECT_TRUE(session.start_save(out, format, span));
    EXPECT_TRUE(finished.wait(60'000));
    if (!finished.isEmpty()) {
        const auto outcome = finished.front().front().value<session::SaveOutcome>();
        EXPECT_FALSE(outcome.error.has_value()) << outcome.error.value_or(QString()).toStdString();
    }
    return out;
}

// Every cell of a workbook as text, without the moment of the export.
std::string workbook_cells(const fs::path& path) {
    const std::string dump = run(std::string("/usr/bin/python3 ") + HALVORN_SOURCE_DIR +
                                 "/tests/export/dump_workbook.py full " + shell_quote(path.string()));
    return std::regex_replace(dump, std::regex("row\ts:Exported\t[^\n]*\n"), "");
}

// Save As writes a CSV with the samples' local date and time beside their
// seconds, from the recording's start; the plain save keeps five columns.
TEST_F(CommandLine, SaveAsAddsTheLocalTimeOfEachSampleToACsv) {
    TempFolder folder;
    const processing::HistorySnapshot history = recording::testing::make_history(50);
    const fs::path file = recording::testing::write_recording(folder.path(), history);
    session::RecordingSession session;
    session.open_recording(file);
    const std::optional<QDateTime> origin = session.record_origin();
    ASSERT_TRUE(origin.has_value());
    QSignalSpy finished(&session, &session::RecordingSession::save_finished);
    ASSERT_TRUE(session.start_save(folder.path() / "local.csv", session::SaveFormat::csv, {}, true));
    ASSERT_TRUE(finished.wait(60'000));
    std::istringstream lines(read_file(folder.path() / "local.csv"));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Time (s),Time (local),Channel1_Raw (C),Channel2_Raw (C),Channel1_Filtered (C),"
                    "Channel2_Filtered (C)\r");
    const std::regex iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)");
    for (std::size_t i = 0; i < history.time.size(); ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        const std::string local = line.substr(line.find(',') + 1, line.find(',', line.find(',') + 1) - line.find(',') - 1);
        EXPECT_TRUE(std::regex_match(local, iso)) << local;
        const QDateTime read = QDateTime::fromString(QString::fromStdString(local), Qt::ISODateWithMs);
        EXPECT_EQ(origin->msecsTo(read), std::llround(history.time[i] * 1000.0)) << local;
    }
    window_export(file, folder.path() / "plain.csv", session::SaveFormat::csv);
    EXPECT_EQ(read_file(folder.path() / "plain.csv").find("Time (local)"), std::string::npos);
}

TEST_F(CommandLine, ExportEqualsTheWindowsSaveWholeAndInPart) {
    TempFolder folder;
    processing::HistorySnapshot history = recording::testing::make_history(3000);
    const fs::path file = recording::testing::write_recording(folder.path(), history);
    const QString recording = QString::fromStdString(file.string());
    const auto out = [&](const char* name) { return folder.path() / name; };

    // CSV: byte for byte.
    ASSERT_EQ(run_program({"export", recording, "-o", QString::fromStdString(out("cli.csv").string())}).status, 0);
    window_export(file, out("window.csv"), session::SaveFormat::csv);
    EXPECT_EQ(read_file(out("cli.csv")), read_file(out("window.csv")));

    // Workbook: cell for cell.
    const Result xlsx = run_program({"export", recording, "--xlsx", "-o", QString::fromStdString(out("cli.xlsx").string())});
    ASSERT_EQ(xlsx.status, 0) << xlsx.err;
    EXPECT_NE(xlsx.out.find("Saved 3000 samples"), std::string::npos) << xlsx.out;
    window_export(file, out("window.xlsx"), session::SaveFormat::workbook);
    EXPECT_EQ(workbook_cells(out("cli.xlsx")), workbook_cells(out("window.xlsx")));

    // A part: the rows between the times (clock form too), filtered as in
    // the whole record's export.
    const Result part = run_program({"export", recording, "--csv", "--from", "0:01", "--to", "2.5", "-o",
                                     QString::fromStdString(out("part.csv").string())});
    ASSERT_EQ(part.status, 0) << part.err;
    std::istringstream whole_rows(read_file(out("cli.csv")));
    std::istringstream part_rows(read_file(out("part.csv")));
    std::string header, row;
    std::getline(whole_rows, header);
    std::vector<std::string> expected;
    for (std::size_t i = 0; std::getline(whole_rows, row); ++i) {
        if (history.time[i] >= 1.0 && history.time[i] <= 2.5) expected.push_back(row);
    }
    std::vector<std::string> got;
    std::getline(part_rows, row);
    // A part gives each sample's local time too, after "Time (s)"; the rest is the whole export's.
    const auto without_local_time = [](const std::string& line) {
        const std::size_t first = line.find(',');
        return line.substr(0, first) + line.substr(line.find(',', first + 1));
    };
    EXPECT_EQ(row.substr(0, 22), "Time (s),Time (local),");
    EXPECT_EQ(without_local_time(row), header);
    while (std::getline(part_rows, row)) got.push_back(without_local_time(row));
    EXPECT_EQ(got.size(), 1276u);  // 850 Hz from 1.0 s to 2.5 s, both ends included
    EXPECT_EQ(got, expected);

    // An output that exists is kept unless --force.
    const Result kept = run_program({"export", recording, "-o", QString::fromStdString(out("cli.csv").string())});
    EXPECT_EQ(kept.status, 2);
    EXPECT_NE(kept.err.find("--force"), std::string::npos);
    EXPECT_EQ(run_program({"export", recording, "--no-filter", "--force", "-o",
                           QString::fromStdString(out("cli.csv").string())}).status, 0);
    std::istringstream raw_rows(read_file(out("cli.csv")));
    std::getline(raw_rows, row);
    std::getline(raw_rows, row);
    std::vector<std::string> cells;
    std::stringstream fields(row);
    for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), 5u);
    EXPECT_EQ(cells[1], cells[3]) << "--no-filter: the filtered column holds the raw value";
}

// A CSV is written straight from the file, a block at a time: with the
// rate changed twice, a resume gap, blocks of the reader, the filter and the
// writer split anywhere, and an alarm event, it is still the window's save
// of the same recording, byte for byte (its events sidecar too), whole and
// in part.
TEST_F(CommandLine, ACsvExportOfARecordWithStretchesIsTheWindowsSave) {
    TempFolder folder;
    processing::HistorySnapshot history;
    double t = 0.0;
    const auto add = [&](std::size_t n, double rate) {
        for (std::size_t i = 0; i < n; ++i, t += 1.0 / rate) {
            const double k = double(history.time.size());
            history.time.push_back(std::round(t * 1000.0) / 1000.0);  // the board's ms stamps
            history.raw[0].push_back(24.0 + 0.3 * std::sin(k * 0.001) + 0.01 * std::sin(k * 1.7));
            history.raw[1].push_back(25.0 + 0.2 * std::cos(k * 0.002) + 0.02 * std::cos(k * 2.3));
        }
    };
    add(300, 20.0);
    add(70'000, 850.0);
    t += 40.0;  // unplugged for 40 s
    add(700, 100.0);
    processing::SampleStore store;
    store.load(history);
    fs::path file;
    {
        recording::Journal journal(store, folder.path(), recording::testing::test_info());
        processing::AlarmEvent raise;
        raise.id = {processing::AlarmRule::above, 0};
        raise.time_s = 20.0;
        raise.value = 24.31;
        raise.limit = 24.3;
        raise.wall_us = 1'797'000'000'000'000;
        journal.add_event("alarm raised", session::AlarmMonitor::event_detail(raise).toStdString());
        journal.end(recording::EndReason::disconnect);
        file = journal.current_file().value();
    }
    const QString recording = QString::fromStdString(file.string());
    const auto out = [&](const char* name) { return folder.path() / name; };

    const Result cli = run_program({"export", recording, "--csv", "-o", QString::fromStdString(out("cli.csv").string())});
    ASSERT_EQ(cli.status, 0) << cli.err;
    EXPECT_NE(cli.out.find("Saved 71000 samples"), std::string::npos) << cli.out;
    window_export(file, out("window.csv"), session::SaveFormat::csv);
    EXPECT_TRUE(read_file(out("cli.csv")) == read_file(out("window.csv"))) << "the CSV differs from the window's";
    EXPECT_FALSE(read_file(out("window.events.csv")).empty());
    EXPECT_EQ(read_file(out("cli.events.csv")), read_file(out("window.events.csv")));
    // The description beside it says the same, but for when it was exported.
    const auto described = [&](const char* name) {
        return std::regex_replace(read_file(out(name)), std::regex("Exported: [^\r]*\r\n"), "");
    };
    const std::string info = described("window.info.txt");
    EXPECT_EQ(described("cli.info.txt"), info);
    for (const char* line : {"Record started: 20", "Filtering: on\r\n", "Cutoff (Hz): 1\r\n",
                             "Stretches (one rate, no gap): 3\r\n", "Stretch 3: ", "Board silent or lost: 0\r\n"}) {
        EXPECT_NE(info.find(line), std::string::npos) << line << " in\n" << info;
    }

    // Across the gap, at another cutoff.
    session::SaveSpan span{80.0, 130.0};
    ASSERT_EQ(run_program({"export", recording, "--csv", "--from", "80", "--to", "130", "--cutoff", "0.3", "-o",
                           QString::fromStdString(out("cli-part.csv").string())}).status, 0);
    {
        session::RecordingSession session;
        session.open_recording(file);
        session.set_cutoff(0.3);
        QSignalSpy finished(&session, &session::RecordingSession::save_finished);
        ASSERT_TRUE(session.start_save(out("window-part.csv"), session::SaveFormat::csv, span));
        ASSERT_TRUE(finished.wait(60'000));
    }
    EXPECT_TRUE(read_file(out("cli-part.csv")) == read_file(out("window-part.csv")));
    EXPECT_GT(line_count(read_file(out("cli-part.csv"))), 1000u);
    // Nothing of the scratch columns is left beside the output.
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        EXPECT_EQ(entry.path().string().find(".saving"), std::string::npos) << entry.path();
    }
}

TEST_F(CommandLine, CtrlCCancelsAnExportAndLeavesNothing) {
    TempFolder folder;
    const fs::path file = recording::testing::write_recording(folder.path(), recording::testing::make_history(3'000'000));
    // The workbook through the session, the CSV straight from the file.
    for (const char* name : {"big.xlsx", "big.csv"}) {
        SCOPED_TRACE(name);
        const fs::path out = folder.path() / name;
        QProcess process;
        process.start(kProgram, {"export", QString::fromStdString(file.string()), "-o", QString::fromStdString(out.string())});
        ASSERT_TRUE(process.waitForStarted());
        // Well inside the export of three million samples (several seconds).
        QTest::qWait(1000);
        ASSERT_EQ(process.state(), QProcess::Running) << "the export ended before it could be cancelled";
        ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        ASSERT_TRUE(process.waitForFinished(30'000));
        EXPECT_EQ(process.exitCode(), 130);
        EXPECT_NE(process.readAllStandardError().toStdString().find("cancelled"), std::string::npos);
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            EXPECT_NE(entry.path().extension(), out.extension()) << entry.path();
            EXPECT_EQ(entry.path().string().find(".saving"), std::string::npos) << entry.path();
        }
    }
}

// The recordings of `folder`.
std::vector<fs::path> recordings_in(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".sqlite") found.push_back(entry.path());
    }
    return found;
}

TEST_F(CommandLine, RecordEndsCleanlyOnASignalWithEverySampleStored) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        TempFolder folder;
        gui_testing::BoardSim board({"--frequency", "100", "--count", "300"});
        QProcess logger;
        logger.start(kProgram, {"record", "--port", board.device(), "--frequency", "100", "--data-dir",
                                QString::fromStdString(folder.path().string())});
        ASSERT_TRUE(logger.waitForStarted());
        // The board sends its 300 lines and ends; then the logger is stopped.
        ASSERT_TRUE(QTest::qWaitFor([&] { return board.sent_lines().has_value(); }, 30'000));
        QTest::qWait(500);
        ::kill(static_cast<pid_t>(logger.processId()), signal_number);
        ASSERT_TRUE(logger.waitForFinished(10'000));
        EXPECT_EQ(logger.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(logger.exitCode(), 0) << logger.readAllStandardError().toStdString();

        const auto files = recordings_in(folder.path());
        ASSERT_EQ(files.size(), 1u);
        const recording::Recording rec = recording::read_recording(files[0]);
        EXPECT_EQ(static_cast<long long>(rec.samples.time.size()), *board.sent_lines()) << "sent = stored";
        ASSERT_TRUE(rec.end_reason);
        const char* expected = signal_number == SIGTERM ? "SIGTERM" : signal_number == SIGINT ? "SIGINT" : "SIGHUP";
        EXPECT_EQ(recording::end_reason_text(*rec.end_reason), expected);
        EXPECT_NE(logger.readAllStandardOutput().toStdString().find(std::string("Stopped by ") + expected),
                  std::string::npos);
    }
}

TEST_F(CommandLine, RecordGoesOnAfterAnUnplugInOneRecordWithTheRealGap) {
    TempFolder folder;
    const QString link = QString::fromStdString((folder.path() / "board").string());
    auto board = std::make_unique<gui_testing::BoardSim>(
        QStringList{"--link", link, "--frequency", "50", "--unplug-after", "100"});
    QProcess logger;
    logger.start(kProgram, {"record", "--port", link, "--frequency", "50", "--data-dir",
                            QString::fromStdString(folder.path().string())});
    ASSERT_TRUE(logger.waitForStarted());
    std::string out;
    const auto read_out = [&] { out += logger.readAllStandardOutput().toStdString(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return board->unplugged(); }, 30'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { read_out(); return out.find("Board lost: waiting for") != std::string::npos; },
                                10'000))
        << out;
    board.reset();
    QTest::qWait(2000);  // the board stays away for a while
    gui_testing::BoardSim back({"--link", link, "--frequency", "50", "--count", "100"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return back.sent_lines().has_value(); }, 30'000));
    QTest::qWait(500);
    ::kill(static_cast<pid_t>(logger.processId()), SIGTERM);
    ASSERT_TRUE(logger.waitForFinished(10'000));
    EXPECT_EQ(logger.exitCode(), 0);

    const auto files = recordings_in(folder.path());
    ASSERT_EQ(files.size(), 1u) << "one record across the unplug";
    const recording::Recording rec = recording::read_recording(files[0]);
    EXPECT_GE(rec.samples.time.size(), 190u);
    const Result info = run_program({"info", "--json", QString::fromStdString(files[0].string())});
    const QJsonArray gaps = QJsonDocument::fromJson(QByteArray::fromStdString(info.out)).object()["gaps"].toArray();
    ASSERT_EQ(gaps.size(), 1) << info.out;
    EXPECT_GT(gaps[0]["length_s"].toDouble(), 2.0) << "the gap is the real pause";
}

// Back by itself: a recorder killed outright (a power cut, a crash) and
// started again by its service manager while the board is still away waits
// for the port, and once it is back starts a new record at once; the old
// file is ended as the recovery ends it, and both files say how they follow
// each other and how long the gap was.
TEST_F(CommandLine, RecordResumesAfterAnUncleanEndInANewRecordNotedInBoth) {
    const ProgramSettings settings;
    TempFolder folder;
    const QString link = QString::fromStdString((folder.path() / "board").string());
    const QString data = QString::fromStdString((folder.path() / "recordings").string());
    const QStringList arguments{"record", "--port", link, "--frequency", "50", "--data-dir", data};
    fs::create_directories(data.toStdString());
    auto board = std::make_unique<gui_testing::BoardSim>(QStringList{"--link", link, "--frequency", "50"});
    ASSERT_TRUE(board->failure().isEmpty()) << board->failure().toStdString();
    {
        QProcess first;
        first.start(kProgram, arguments);
        ASSERT_TRUE(first.waitForStarted());
        // Some samples committed to the file, then the power goes.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const auto files = recordings_in(data.toStdString());
                if (files.empty()) return false;
                try {
                    return recording::read_summary(files[0]).sample_count >= 50;
                } catch (const std::exception&) {
                    return false;
                }
            },
            30'000));
        ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
        ASSERT_TRUE(first.waitForFinished(10'000));
    }
    board.reset();
    const auto old_files = recordings_in(data.toStdString());
    ASSERT_EQ(old_files.size(), 1u);
    const fs::path old_file = old_files[0];

    // Restarted as systemd would, before the board is back.
    QProcess again;
    again.start(kProgram, arguments);
    ASSERT_TRUE(again.waitForStarted());
    std::string out;
    const auto read_out = [&] { out += again.readAllStandardOutput().toStdString(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { read_out(); return out.find("Waiting for") != std::string::npos; }, 20'000))
        << out << again.readAllStandardError().toStdString();
    EXPECT_NE(out.find("did not end cleanly"), std::string::npos) << out;
    gui_testing::BoardSim back({"--link", link, "--frequency", "50"});
    ASSERT_TRUE(back.failure().isEmpty()) << back.failure().toStdString();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { read_out(); return out.find("Note: resumed after an unclean end") != std::string::npos; }, 30'000))
        << out;
    ::kill(static_cast<pid_t>(again.processId()), SIGTERM);
    ASSERT_TRUE(again.waitForFinished(10'000));
    EXPECT_EQ(again.exitCode(), 0);

    auto files = recordings_in(data.toStdString());
    ASSERT_EQ(files.size(), 2u);
    const fs::path new_file = files[0] == old_file ? files[1] : files[0];
    const recording::Recording old_rec = recording::read_recording(old_file);
    const recording::Recording new_rec = recording::read_recording(new_file);
    // Both ends stated: the old one ended by the crash at its last sample,
    // the new one by the signal.
    ASSERT_TRUE(old_rec.end_reason && old_rec.end_utc);
    EXPECT_EQ(*old_rec.end_reason, recording::EndReason::crash);
    ASSERT_TRUE(new_rec.end_reason);
    EXPECT_EQ(*new_rec.end_reason, recording::EndReason::sigterm);
    EXPECT_GT(new_rec.samples.time.size(), 0u);

    const auto find_event = [](const recording::Recording& rec, std::string_view kind) -> std::string {
        for (const auto& e : rec.events) {
            if (e.kind == kind) return e.detail;
        }
        return {};
    };
    const std::string old_name = old_file.filename().string();
    const std::string resumed = find_event(new_rec, recording::event_kind::resumed_after_unclean_end);
    EXPECT_EQ(resumed.rfind("resumed after an unclean end; previous recording " + old_name + "; gap ", 0), 0u)
        << resumed;
    const std::string note = find_event(new_rec, recording::event_kind::note);
    EXPECT_NE(note.find("resumed after an unclean end; previous recording " + old_name), std::string::npos) << note;
    const std::string continued = find_event(old_rec, recording::event_kind::continued_after_unclean_end);
    EXPECT_NE(continued.find(new_file.filename().string()), std::string::npos) << continued;
    // The gap is the real one: the board was away for over a second between
    // the kill and its return, and both files give the same figure.
    const auto gap_of = [](const std::string& text) {
        const auto at = text.find("gap ");
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + 4));
    };
    EXPECT_GT(gap_of(resumed), 1.0) << resumed;
    EXPECT_EQ(gap_of(resumed), gap_of(continued));
}

// Retention in `record`: the window's Recordings settings apply, and
// --keep-gb overrides them; an ended recording over the limit goes and is
// named, the one being written stays.
TEST_F(CommandLine, RecordKeepsTheRecordingsFolderWithinItsLimits) {
    const ProgramSettings settings;
    TempFolder folder;
    const fs::path old = recording_with_gap(folder.path());
    gui_testing::BoardSim board({"--frequency", "100"});
    const QStringList base{"record", "--port", board.device(), "--frequency", "100", "--duration", "2s",
                           "--data-dir", text_of(folder.path())};
    // A limit of 10 days in the settings: the new recording is kept.
    session::save_recordings_settings({10, std::nullopt, false});
    Result r = run_program(base);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(old));
    EXPECT_EQ(recordings_in(folder.path()).size(), 2u);
    // 1 kB: every ended recording goes, oldest first, each named.
    r = run_program(QStringList(base) << "--keep-gb" << "0.000001");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(old));
    EXPECT_NE(r.out.find("Removed 2 old recordings"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(old.filename().string()), std::string::npos) << r.out;
    EXPECT_EQ(recordings_in(folder.path()).size(), 1u) << "the one just written stays";
    r = run_program(QStringList(base) << "--keep-days" << "-1");
    EXPECT_EQ(r.status, 2);
}

// The alarm rules set in the window's "Alarms…" watch a run without a
// window too: a raise is printed and goes into the recording; --no-alarms
// leaves them off.
TEST_F(CommandLine, RecordWatchesTheAlarmsSetInTheWindow) {
    const ProgramSettings settings;
    session::testing::WebhookReceiver receiver("ok");
    session::AlarmPreferences preferences;
    preferences.rules.channels[0].above = 26.0;
    preferences.rules.hold_s = 0.5;
    session::save_alarm_preferences(preferences);

    for (const bool alarms : {true, false}) {
        TempFolder folder;
        // From about 24 °C up by 10 °C/s: above 26 °C within the first second.
        gui_testing::BoardSim board({"--frequency", "50", "--ramp", "600", "--count", "150"});
        QStringList arguments{"record", "--port", board.device(), "--frequency", "50", "--data-dir",
                              QString::fromStdString(folder.path().string())};
        if (!alarms) arguments << "--no-alarms";
        QProcess logger;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(session::kWebhookEnvironmentVariable), receiver.url().toString());
        logger.setProcessEnvironment(environment);
        const qsizetype posts_before = receiver.posts().size();
        logger.start(kProgram, arguments);
        ASSERT_TRUE(logger.waitForStarted());
        ASSERT_TRUE(QTest::qWaitFor([&] { return board.sent_lines().has_value(); }, 30'000));
        if (alarms) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return receiver.posts().size() > posts_before; }, 10'000))
                << "the webhook given in the environment got no alarm";
        } else {
            QTest::qWait(500);
        }
        ::kill(static_cast<pid_t>(logger.processId()), SIGTERM);
        ASSERT_TRUE(logger.waitForFinished(10'000));
        EXPECT_EQ(logger.exitCode(), 0);
        const std::string out = logger.readAllStandardOutput().toStdString();
        const auto files = recordings_in(folder.path());
        ASSERT_EQ(files.size(), 1u);
        const recording::Recording rec = recording::read_recording(files[0]);
        const bool recorded = std::any_of(rec.events.begin(), rec.events.end(),
                                          [](const recording::RecordedEvent& e) { return e.kind == "alarm raised"; });
        if (alarms) {
            EXPECT_NE(out.find("Alarms: Channel 1 above 26.00 °C"), std::string::npos) << out;
            EXPECT_NE(out.find("Alarm raised: Channel 1 above 26.00 °C: "), std::string::npos) << out;
            EXPECT_TRUE(recorded);
            const std::vector<QJsonObject> bodies = receiver.bodies();
            ASSERT_FALSE(bodies.empty());
            EXPECT_TRUE(bodies.back().value(QStringLiteral("message")).toString().contains(QStringLiteral("Channel 1 above")))
                << QJsonDocument(bodies.back()).toJson().toStdString();
        } else {
            EXPECT_EQ(out.find("Alarm"), std::string::npos) << out;
            EXPECT_FALSE(recorded);
            EXPECT_EQ(receiver.posts().size(), posts_before);
        }
    }
}

// The channel names and calibration set in the window apply to a headless
// record too, which says so at its start and keeps them in the recording as
// the window does; --no-channel-setup takes the board's temperatures as they
// come.
TEST_F(CommandLine, RecordAppliesTheChannelSetupSetInTheWindow) {
    const ProgramSettings settings;
    session::ChannelSetups setups;
    setups[0] = {QStringLiteral("Inlet"), 1.0, 100.0};
    setups[1] = {QStringLiteral("Outlet"), 1.0, 0.0};
    session::keep_channel_setups(setups);

    for (const bool applied : {true, false}) {
        SCOPED_TRACE(applied ? "applied" : "--no-channel-setup");
        TempFolder folder;
        gui_testing::BoardSim board({"--frequency", "50", "--count", "50"});
        QStringList arguments{"record", "--port", board.device(), "--frequency", "50", "--no-alarms", "--data-dir",
                              text_of(folder.path())};
        if (!applied) arguments << "--no-channel-setup";
        QProcess logger;
        logger.start(kProgram, arguments);
        ASSERT_TRUE(logger.waitForStarted());
        ASSERT_TRUE(QTest::qWaitFor([&] { return board.sent_lines().has_value(); }, 30'000));
        QTest::qWait(500);
        ::kill(static_cast<pid_t>(logger.processId()), SIGTERM);
        ASSERT_TRUE(logger.waitForFinished(10'000));
        EXPECT_EQ(logger.exitCode(), 0);
        const std::string out = logger.readAllStandardOutput().toStdString();
        const auto files = recordings_in(folder.path());
        ASSERT_EQ(files.size(), 1u);
        const recording::Recording rec = recording::read_recording(files[0]);
        ASSERT_FALSE(rec.samples.time.empty());
        // The board's temperatures are about 24 °C; the offset puts Inlet's above 100 °C.
        const auto [low, high] = std::minmax_element(rec.samples.raw[0].begin(), rec.samples.raw[0].end());
        const auto [outlet_low, outlet_high] = std::minmax_element(rec.samples.raw[1].begin(), rec.samples.raw[1].end());
        EXPECT_LT(*outlet_high, 50.0);
        if (applied) {
            EXPECT_NE(out.find("Channel setup: Channel 1 — Inlet (offset 100 °C), Channel 2 — Outlet\n"),
                      std::string::npos)
                << out;
            EXPECT_GT(*low, 100.0);
            EXPECT_EQ(session::recorded_setups(rec.events), setups) << "the recording names what was applied";
        } else {
            EXPECT_NE(out.find("Channel setup: none (--no-channel-setup)"), std::string::npos) << out;
            EXPECT_LT(*high, 50.0);
            EXPECT_TRUE(session::all_default(session::recorded_setups(rec.events)));
        }
    }
}

// A record stopped the moment it starts (a service started and stopped at
// once) ends as any stopped record does. The signal is held pending until
// the program unblocks it, so it is there before anything else runs: as a
// signal that comes during the program's start.
TEST_F(CommandLine, ASignalAtTheVeryStartOfRecordStillEndsItCleanly) {
    for (const int signal_number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        TempFolder folder;
        gui_testing::BoardSim board({"--frequency", "50"});
        QProcess logger;
        logger.setChildProcessModifier([signal_number] {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, signal_number);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
        });
        logger.start(kProgram, {"record", "--port", board.device(), "--no-alarms", "--no-channel-setup",
                                "--data-dir", text_of(folder.path())});
        ASSERT_TRUE(logger.waitForStarted());
        ::kill(static_cast<pid_t>(logger.processId()), signal_number);
        const bool ended = logger.waitForFinished(10'000);
        if (!ended) logger.kill();
        ASSERT_TRUE(ended) << "the signal never reached the record";
        EXPECT_EQ(logger.exitStatus(), QProcess::NormalExit) << "ended by the signal's default action";
        EXPECT_EQ(logger.exitCode(), 0) << logger.readAllStandardError().toStdString();
        const std::string expected = std::string("Stopped by ") + (signal_number == SIGTERM ? "SIGTERM" : "SIGHUP");
        EXPECT_NE(logger.readAllStandardOutput().toStdString().find(expected), std::string::npos);
        for (const fs::path& file : recordings_in(folder.path())) {
            EXPECT_EQ(recording::read_recording(file).end_reason,
                      signal_number == SIGTERM ? recording::EndReason::sigterm : recording::EndReason::sighup);
        }
    }
}

TEST_F(CommandLine, TheDocumentedPandasExampleReadsARecording) {
    if (!exporting::testing_support::python_module_problem("pandas", "python3-pandas").empty()) {
        GTEST_SKIP() << "pandas is not installed (python3-pandas)";
    }
    TempFolder folder;
    const fs::path file = recording_with_gap(folder.path());
    // The first Python block of the format's documentation, run as written
    // with the file name it uses replaced by this recording.
    const std::string doc = read_file(fs::path(HALVORN_SOURCE_DIR) / "docs/recording-format.md");
    const auto begin = doc.find("```python\n");
    ASSERT_NE(begin, std::string::npos) << "docs/recording-format.md has no Python example";
    const auto end = doc.find("```", begin + 10);
    std::string script = doc.substr(begin + 10, end - begin - 10);
    script = std::regex_replace(script, std::regex("2026-12-16_14-03-27_ttyACM0\\.sqlite"), file.string());
    const std::string output = run("/usr/bin/python3 -c " + shell_quote(script));
    EXPECT_NE(output.find("120 samples"), std::string::npos) << output;
    EXPECT_NE(output.find("24.0"), std::string::npos) << output;
}

}  // namespace
}  // namespace halvorn::cli
