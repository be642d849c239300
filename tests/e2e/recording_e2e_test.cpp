// The recording file seen from the window: a record taken from the simulated
// board is on disk when the board is disconnected, opens again as the same
// record, and is refused with a box when the file is not a recording; a
// folder that cannot take the file leaves the acquisition alone and says so.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "tests/e2e/e2e_support.h"
#include "tests/support/session_test_access.h"

namespace halvorn::e2e {
namespace {

class RecordingFile : public ::testing::Test {
protected:
    void TearDown() override {
        window.reset();
        board.reset();
    }

    // Connects to a board that sends `count` data lines at 250 Hz.
    void record(long count) {
        board = std::make_unique<BoardSim>(QStringList{"--count", QString::number(count)});
        ASSERT_EQ(board->failure(), QString());
        ASSERT_TRUE(window->choose_frequency(QStringLiteral("250")));
        window->type_port(board->device());
        LoggerWindow::click(app().connect_btn);
        ASSERT_TRUE(wait_until([&] { return app().session->store().size() == std::size_t(count); }, 20'000))
            << "stored " << app().session->store().size();
    }

    QStringList recordings() const {
        return QDir(folder.path()).entryList({QStringLiteral("*.sqlite")}, QDir::Files, QDir::Name);
    }

    app::VendraDataAcquisition& app() { return *window->app; }

    QTemporaryDir folder;
    std::unique_ptr<LoggerWindow> window = shown_window();
    std::unique_ptr<BoardSim> board;
};

TEST_F(RecordingFile, ARecordOpenedAgainIsTheRecordTakenAndABadFileIsRefused) {
    app().session->set_recordings_folder(folder.path().toStdString());
    record(300);
    ASSERT_TRUE(wait_until([&] { return app().recording_label->text().startsWith(QStringLiteral("Recording to ")); }, 5'000))
        << app().recording_label->text().toStdString();
    LoggerWindow::click(app().connect_btn);  // disconnect: the record ends on disk
    const auto live = app().session->store().history_snapshot();
    ASSERT_EQ(recordings().size(), 1) << recordings().join(", ").toStdString();
    const QString path = QDir(folder.path()).filePath(recordings().front());
    EXPECT_EQ(app().recording_label->toolTip(), QString()) << "no file is being recorded while disconnected";

    writable_store(*app().session).clear();
    ASSERT_TRUE(app().open_recording_file(path));
    EXPECT_EQ(app().status_var.get(), QStringLiteral("Disconnected | Data points: 300"));
    EXPECT_EQ(app().connect_btn->text(), QStringLiteral("Connect"));
    EXPECT_EQ(app().recording_label->toolTip(), path);
    const auto opened = app().session->store().history_snapshot();
    EXPECT_EQ(opened.time, live.time);
    EXPECT_EQ(opened.raw0, live.raw0);
    EXPECT_EQ(opened.raw1, live.raw1);
    EXPECT_EQ(app().session->target_frequency(), 250) << "the plot window is sized for the record's rate";
    EXPECT_TRUE(window->boxes->empty());

    // A file that is not a recording gives a box and leaves the record alone.
    const QString bad = QDir(folder.path()).filePath(QStringLiteral("notes.sqlite"));
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("these are not the samples you are looking for\n");
    file.close();
    EXPECT_FALSE(app().open_recording_file(bad));
    ASSERT_EQ(window->boxes->size(), 1u);
    EXPECT_EQ(window->boxes->front().kind, ShownBox::Kind::error);
    EXPECT_EQ(window->boxes->front().title, QStringLiteral("Open Recording"));
    EXPECT_EQ(app().session->store().size(), 300u);
}

TEST_F(RecordingFile, AFolderThatCannotTakeTheFileLeavesTheAcquisitionAloneAndSaysSoOnce) {
    // A folder below a plain file can never be created, not even by root.
    const QString blocker = QDir(folder.path()).filePath(QStringLiteral("plain-file"));
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    app().session->set_recordings_folder((blocker + QStringLiteral("/recordings")).toStdString());
    record(200);
    ASSERT_TRUE(wait_until([&] { return !window->boxes->empty(); }, 5'000));
    EXPECT_TRUE(app().recording_label->text().startsWith(QStringLiteral("Not recording to disk: ")))
        << app().recording_label->text().toStdString();
    QTest::qWait(300);
    ASSERT_EQ(window->boxes->size(), 1u) << "the warning comes once per record";
    EXPECT_EQ(window->boxes->front().kind, ShownBox::Kind::warning);
    EXPECT_EQ(app().session->store().size(), 200u);
    EXPECT_TRUE(app().session->is_connected());
}

}  // namespace
}  // namespace halvorn::e2e
