// Notes round trip, from the window: notes added while recording from the
// simulated board, edited and deleted, one more after the record ended;
// the recording opened again brings them back as last edited, the markers
// and the list show them, and the workbook's "Notes" sheet, the CSV's
// notes sidecar and the command line's export all say the same.

#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <qcustomplot.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/notebook_view.h"
#include "app/record_view.h"
#include "recording/journal.h"
#include "recording/recording_reader.h"
#include "session/recording_export.h"
#include "tests/e2e/e2e_support.h"
#include "tests/export/export_test_support.h"

namespace halvorn::e2e {
namespace {

namespace fs = std::filesystem;

std::string number(double v) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return std::string(buffer, end);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using exporting::testing_support::dumped_sheet_rows;

// Starts a board sending `count` lines, connects the window to it at 250 Hz
// and waits until `samples` are in the record; null (with the reason
// reported) when that fails.
std::unique_ptr<BoardSim> record_from_a_board(LoggerWindow& window, const char* count, std::size_t samples) {
    auto board = std::make_unique<BoardSim>(QStringList{"--count", count});
    EXPECT_EQ(board->failure(), QString());
    if (!board->failure().isEmpty() || !window.choose_frequency(QStringLiteral("250"))) return nullptr;
    window.type_port(board->device());
    window.click_connect();
    const bool arrived = wait_until([&] { return window.app->session->store().size() >= samples; }, 20'000);
    EXPECT_TRUE(arrived) << "the board's samples did not arrive";
    return arrived ? std::move(board) : nullptr;
}

// Saves the window's record as run.xlsx and run.csv in `folder`; false
// (with the reason reported) when a save does not finish.
bool save_run_as_workbook_and_csv(app::VendraDataAcquisition& app, const fs::path& folder) {
    for (const auto& [name, format] : {std::pair{"run.xlsx", session::SaveFormat::workbook},
                                       std::pair{"run.csv", session::SaveFormat::csv}}) {
        QSignalSpy finished(app.session, &session::RecordingSession::save_finished);
        const bool started = app.start_save(QString::fromStdString((folder / name).string()), format);
        EXPECT_TRUE(started) << name;
        if (!started || !finished.wait(60'000)) {
            ADD_FAILURE() << name << " was not saved";
            return false;
        }
    }
    return true;
}

TEST(NotesRoundTrip, AddEditDeleteCloseOpenExportAndEveryCopySaysTheSame) {
    QTemporaryDir folder;
    auto window = shown_window();
    app::VendraDataAcquisition& app = *window->app;
    app.session->set_recordings_folder(folder.path().toStdString());
    auto board = record_from_a_board(*window, "600", 300);
    ASSERT_TRUE(board);

    // Live: a note goes at the newest sample.
    app::NotebookView& notebook = *app.notebook_view;
    ASSERT_FALSE(app.record_view->paused());
    const std::optional<double> newest = notebook.note_time();
    ASSERT_TRUE(newest);
    notebook.add_note_at(*newest, QStringLiteral("heater on"));
    notebook.add_note_at(0.5, QStringLiteral("door opened"));
    notebook.add_note_at(0.25, QStringLiteral("a slip"));
    ASSERT_EQ(app.session->notes().size(), 3u);
    EXPECT_EQ(app.session->notes()[0].text, QStringLiteral("a slip")) << "kept in time order";
    notebook.edit_note(app.session->notes()[1].id, QStringLiteral("door opened, \"briefly\""));
    notebook.delete_note(app.session->notes()[0].id);
    ASSERT_TRUE(wait_until([&] { return app.session->store().size() == 600; }, 20'000));
    window->click_connect();  // disconnect: the record ends on disk
    ASSERT_EQ(QDir(folder.path()).entryList({QStringLiteral("*.sqlite")}).size(), 1);
    const fs::path recording =
        fs::path(folder.path().toStdString()) / QDir(folder.path()).entryList({QStringLiteral("*.sqlite")})[0].toStdString();

    // After the end the note goes into the ended file; paused at the cursor's place.
    app.record_view->show_whole_record();
    notebook.add_note_at(2.0, QStringLiteral("after the run"));
    notebook.edit_note(app.session->notes().back().id, QStringLiteral("after the run: cooled"));
    EXPECT_TRUE(window->boxes->empty()) << window->last_box().toStdString();
    const std::vector<session::Note> expected = app.session->notes();
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_DOUBLE_EQ(expected[0].time_s, 0.5);
    EXPECT_EQ(expected[0].text, QStringLiteral("door opened, \"briefly\""));
    EXPECT_EQ(expected[1].time_s, *newest);
    EXPECT_EQ(expected[2].text, QStringLiteral("after the run: cooled"));

    // Close the window; open the recording in a new one.
    window.reset();
    board.reset();
    window = shown_window();
    app::VendraDataAcquisition& again = *window->app;
    ASSERT_TRUE(again.open_recording_file(QString::fromStdString(recording.string())));
    EXPECT_EQ(again.session->notes(), expected);

    // Markers on both plots and ticks on the overview; the list; a jump.
    int markers = 0, labels = 0, ticks = 0;
    for (int i = 0; i < again.ax0.axes->itemCount(); ++i) {
        markers += again.ax0.axes->item(i)->objectName() == QStringLiteral("note_marker");
        labels += again.ax0.axes->item(i)->objectName() == QStringLiteral("note_label");
    }
    for (int i = 0; i < again.record_view->overview()->itemCount(); ++i) {
        ticks += again.record_view->overview()->item(i)->objectName() == QStringLiteral("note_tick");
    }
    EXPECT_EQ(markers, 3);
    EXPECT_EQ(labels, 3);
    EXPECT_EQ(ticks, 3);
    again.notebook_view->show_notes();
    QTableWidget* list = again.notebook_view->notes_table();
    ASSERT_EQ(list->rowCount(), 3);
    EXPECT_EQ(list->item(2, 1)->text(), QStringLiteral("after the run: cooled"));
    again.record_view->show_span(0.0, 0.4);
    emit list->cellDoubleClicked(0, 0);
    EXPECT_TRUE(again.record_view->paused());
    EXPECT_NEAR(again.record_view->view().center(), 0.5, 1e-9);
    EXPECT_NEAR(again.record_view->view().size(), 0.4, 1e-9);

    // Export: the workbook's Notes sheet, the CSV's sidecar, the command line's.
    const fs::path out = fs::path(folder.path().toStdString());
    ASSERT_TRUE(save_run_as_workbook_and_csv(again, out));
    std::string csv = "Time (s),Note\r\n";
    for (const session::Note& n : expected) {
        std::string text = n.text.toStdString();
        if (text.find_first_of(",\"") != std::string::npos) {
            std::string quoted = "\"";
            for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            text = quoted + "\"";
        }
        csv += number(n.time_s) + "," + text + "\r\n";
    }
    // The workbook keeps 16 significant digits of a number.
    const std::vector<std::string> sheet = dumped_sheet_rows(out / "run.xlsx", "Notes");
    ASSERT_EQ(sheet.size(), 1 + expected.size());
    EXPECT_EQ(sheet[0], "row\ts:Time (s)\ts:Note");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& row = sheet[1 + i];
        const std::size_t text_at = row.find("\ts:");
        ASSERT_EQ(row.rfind("row\tn:", 0), 0u) << row;
        ASSERT_NE(text_at, std::string::npos) << row;
        EXPECT_NEAR(std::stod(row.substr(6, text_at - 6)), expected[i].time_s, 1e-12) << row;
        EXPECT_EQ(row.substr(text_at + 3), expected[i].text.toStdString());
    }
    EXPECT_EQ(read_text(out / "run.notes.csv"), csv);
    session::export_recording_csv(recording, out / "cli.csv", {});
    EXPECT_EQ(read_text(out / "cli.notes.csv"), csv);
    EXPECT_EQ(read_text(out / "cli.csv"), read_text(out / "run.csv"));
}


TEST(ChannelSetupRoundTrip, NamesAndCalibrationShowInTheWindowTheFileTheInfoSheetAndTheCsv) {
    QTemporaryDir folder;
    auto window = shown_window();
    app::VendraDataAcquisition& app = *window->app;
    app.session->set_recordings_folder(folder.path().toStdString());
    const session::ChannelSetups first{session::ChannelSetup{QStringLiteral("Inlet"), 1.0, 0.5},
                                       session::ChannelSetup{QStringLiteral("Outlet"), 1.02, -0.3}};
    app.apply_channel_setups(first, false);
    EXPECT_EQ(app.record_view->plot(0).name, QStringLiteral("Channel 1 — Inlet"));
    EXPECT_EQ(app.ax1.name, QStringLiteral("Channel 2 — Outlet"));
    EXPECT_EQ(app.current_temp_caption[0]->text(), QStringLiteral("Channel 1 — Inlet:"));
    auto* title = qobject_cast<QCPTextElement*>(app.ax0.axes->plotLayout()->element(0, 0));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("Channel 1 — Inlet"));

    auto board = record_from_a_board(*window, "500", 200);
    ASSERT_TRUE(board);
    app.update_plots();
    EXPECT_EQ(app.ax0.line->name(), QStringLiteral("Channel 1 — Inlet")) << "the live legend";
    // A change while recording is an event of the recording too.
    session::ChannelSetups second = first;
    second[0].offset = -0.1;
    app.apply_channel_setups(second, false);
    ASSERT_TRUE(wait_until([&] { return app.session->store().size() == 500; }, 20'000));
    window->click_connect();  // disconnect: the record ends on disk
    const QStringList files = QDir(folder.path()).entryList({QStringLiteral("*.sqlite")});
    ASSERT_EQ(files.size(), 1);
    const fs::path recording = fs::path(folder.path().toStdString()) / files[0].toStdString();
    const recording::Recording rec = recording::read_recording(recording);
    std::vector<std::string> setup_events;
    for (const auto& e : rec.events) {
        if (e.kind == recording::event_kind::channel_setup) setup_events.push_back(e.detail);
    }
    ASSERT_EQ(setup_events.size(), 2u);
    EXPECT_EQ(session::setups_from_detail(setup_events[0]), first);
    EXPECT_EQ(session::setups_from_detail(setup_events[1]), second);

    // A new window with the defaults opens the recording: it shows what was applied.
    window.reset();
    board.reset();
    window = shown_window();
    app::VendraDataAcquisition& again = *window->app;
    EXPECT_EQ(again.ax0.name, QStringLiteral("Channel 1"));
    ASSERT_TRUE(again.open_recording_file(QString::fromStdString(recording.string())));
    EXPECT_EQ(again.session->record_setups(), second);
    EXPECT_EQ(again.session->channel_setups(), session::ChannelSetups{}) << "opening changes nothing in force";
    EXPECT_EQ(again.ax0.name, QStringLiteral("Channel 1 — Inlet"));
    EXPECT_EQ(again.current_temp_caption[1]->text(), QStringLiteral("Channel 2 — Outlet:"));

    const fs::path out = fs::path(folder.path().toStdString());
    ASSERT_TRUE(save_run_as_workbook_and_csv(again, out));
    const std::vector<std::string> info = dumped_sheet_rows(out / "run.xlsx", "Info");
    const auto has = [&](const std::string& row) { return std::find(info.begin(), info.end(), row) != info.end(); };
    EXPECT_TRUE(has("row\ts:Channel 1 name\ts:Inlet"));
    EXPECT_TRUE(has("row\ts:Channel 2 name\ts:Outlet"));
    EXPECT_TRUE(has("row\ts:Channel 1 calibration offset (°C)\tn:-0.1"));
    EXPECT_TRUE(has("row\ts:Channel 2 calibration gain\tn:1.02"));
    EXPECT_EQ(dumped_sheet_rows(out / "run.xlsx", "Data").front(),
              "row\ts:Time (s)\ts:Channel1_Raw (C)\ts:Channel2_Raw (C)\ts:Channel1_Filtered (C)\ts:Channel2_Filtered (C)")
        << "the data sheets keep their headers";
    std::istringstream csv(read_text(out / "run.csv"));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "Time (s),Channel1_Raw (C),Channel2_Raw (C),Channel1_Filtered (C),Channel2_Filtered (C)\r")
        << "a plain CSV: what describes it is beside it";
    const std::string described = read_text(out / "run.info.txt");
    EXPECT_NE(described.find("Channel 1 name: Inlet\r\n"), std::string::npos) << described;
    EXPECT_NE(described.find("Channel 2 calibration gain: 1.02\r\n"), std::string::npos) << described;
    // The command line writes the same file from the recording.
    session::export_recording_csv(recording, out / "cli.csv", {});
    EXPECT_EQ(read_text(out / "cli.csv"), read_text(out / "run.csv"));
}

}  // namespace
}  // namespace halvorn::e2e
