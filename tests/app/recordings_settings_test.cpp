// The Recordings settings in the window: the dialog's fields, the desktop
// session's autostart entry, and "Resume recording when the program starts"
// after an unclean end, against a board on a pseudo-terminal.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/desktop_autostart.h"
#include "app/recordings_dialog.h"
#include "recording/journal.h"
#include "recording/recording_reader.h"
#include "recording/sqlite.h"
#include "session/recordings_upkeep.h"
#include "test_window.h"
#include "tests/recording/recording_test_support.h"

namespace halvorn::app {
namespace {

namespace fs = std::filesystem;
using test_support::TestWindow;

// Sets an environment variable for as long as this lives.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const QByteArray& value) : name_(name), before_(qgetenv(name)) {
        qputenv(name, value);
    }
    ~ScopedEnvironment() {
        if (before_.isNull()) qunsetenv(name_);
        else qputenv(name_, before_);
    }

private:
    const char* name_;
    QByteArray before_;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RecordingsSettings, TheDialogShowsAndReturnsTheSettings) {
    test_support::application();
    RecordingsDialog dialog({14, std::nullopt, true}, false, "/data/recordings");
    EXPECT_TRUE(dialog.keep_days_check->isChecked());
    EXPECT_EQ(dialog.keep_days_spin->value(), 14);
    EXPECT_FALSE(dialog.keep_gb_check->isChecked());
    EXPECT_FALSE(dialog.keep_gb_spin->isEnabled());
    EXPECT_TRUE(dialog.resume_check->isChecked());
    EXPECT_FALSE(dialog.autostart_check->isChecked());
    dialog.keep_days_check->setChecked(false);
    dialog.keep_gb_check->setChecked(true);
    EXPECT_TRUE(dialog.keep_gb_spin->isEnabled());
    dialog.keep_gb_spin->setValue(2.5);
    dialog.autostart_check->setChecked(true);
    EXPECT_EQ(dialog.settings(), (session::RecordingsSettings{std::nullopt, 2.5, true}));
    EXPECT_TRUE(dialog.autostart());

    // Kept in the program's settings and read back alike by `record`.
    session::save_recordings_settings(dialog.settings());
    EXPECT_EQ(session::load_recordings_settings(), dialog.settings());
    EXPECT_EQ(dialog.settings().policy(), (recording::RetentionPolicy{std::nullopt, 2'500'000'000}));
    session::save_recordings_settings({});
    EXPECT_EQ(session::load_recordings_settings(), session::RecordingsSettings{});
}

TEST(RecordingsSettings, TheAutostartEntryStartsTheProgramAsItIs) {
    test_support::application();
    recording::testing::TempFolder config;
    const ScopedEnvironment xdg("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path().string()));
    const fs::path entry = config.path() / "autostart" / "halvorn-data-logger.desktop";
    EXPECT_EQ(autostart_path(), entry);
    EXPECT_FALSE(autostart_enabled());

    // A path with a blank, a quote, a dollar, a backslash and a percent sign.
    const QString program = QStringLiteral("/opt/my \"bench\"/$HOME\\x/100%/halvorn-data-logger");
    ASSERT_EQ(set_autostart(true, program), std::nullopt);
    EXPECT_TRUE(autostart_enabled());
    EXPECT_EQ(read_text(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Halvorn Data Logger\n"
              "Comment=Records two temperature channels from an acquisition board\n"
              "Exec=\"/opt/my \\\\\"bench\\\\\"/\\\\$HOME\\\\\\\\x/100%%/halvorn-data-logger\"\n"
              "Icon=halvorn-data-logger\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    ASSERT_EQ(set_autostart(false, program), std::nullopt);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(set_autostart(false, program), std::nullopt) << "removing what is not there is no failure";

    // A relative XDG_CONFIG_HOME is ignored, as the base directory rules say.
    const ScopedEnvironment relative("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(autostart_path(), fs::path(QDir::homePath().toStdString()) / ".config/autostart/halvorn-data-logger.desktop");
}

// A recording on `port` whose program died while taking it: samples, the
// frequency it was set to, no end.
fs::path unfinished_recording(const fs::path& folder, const QString& port) {
    processing::SampleStore store;
    processing::HistorySnapshot history;
    for (int i = 0; i < 50; ++i) {
        history.time.push_back(i * 0.01);
        history.raw[0].push_back(20.0);
        history.raw[1].push_back(21.0);
    }
    store.load(history);
    recording::Journal journal(store, folder, {port.toStdString(), 13.33, "test"});
    journal.add_event(recording::event_kind::frequency_set, "100 Hz");
    journal.end(recording::EndReason::disconnect);
    const fs::path file = journal.current_file().value();
    recording::sqlite::Database db(file, recording::sqlite::Database::Mode::read_write);
    db.exec("UPDATE recording SET end_utc = NULL, end_reason = NULL");
    return file;
}

TEST(RecordingsSettings, TheWindowResumesAnUncleanEndOnItsPortAndFrequency) {
    test_support::application();
    gui_testing::PseudoTerminal board;
    const fs::path folder = session::default_recordings_folder();
    fs::create_directories(folder);
    const fs::path old_file = unfinished_recording(folder, board.device());
    session::save_recordings_settings({std::nullopt, std::nullopt, true});

    {
        TestWindow w;
        VendraDataAcquisition& app = *w.app;
        // The start: the old recording is ended, the port and the frequency
        // it was taken at are set, and the connect goes without a question.
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.session->is_connected(); }, 10'000));
        EXPECT_EQ(app.port_combo->currentText(), board.device());
        EXPECT_EQ(app.selected_frequency.get(), QStringLiteral("100"));
        for (const auto& box : *w.boxes) ADD_FAILURE() << box.title.toStdString() << ": " << box.text.toStdString();
        const recording::RecordingSummary old_summary = recording::read_summary(old_file);
        ASSERT_TRUE(old_summary.end_reason);
        EXPECT_EQ(*old_summary.end_reason, recording::EndReason::crash);

        // The board speaks, line after line: the new record's file
        // appears, with its note.
        int sent = 0;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                board.send(std::to_string(sent++ * 0.01) + " 1.8101 1.8093\n");
                return !app.session->notes().empty();
            },
            10'000))
            << app.session->store().size() << " samples";
        const QString note = app.session->notes().front().text;
        EXPECT_TRUE(note.startsWith(QStringLiteral("resumed after an unclean end; previous recording ") +
                                    QString::fromStdString(old_file.filename().string())))
            << note.toStdString();
        const std::optional<recording::RecordedEvent> continued =
            recording::last_event_of_kind(old_file, recording::event_kind::continued_after_unclean_end);
        ASSERT_TRUE(continued);
        EXPECT_NE(continued->detail.find(app.session->recording_status().file->filename().string()), std::string::npos)
            << continued->detail;
    }
    session::save_recordings_settings({});
}

}  // namespace
}  // namespace halvorn::app
