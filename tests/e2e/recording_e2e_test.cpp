// The recording file seen from the window: a record taken from the simulated
// board is on disk when the board is disconnected, opens again as the same
// record, and is refused with a box when the file is not a recording; a
// folder that cannot take the file leaves the acquisition alone and says so.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <filesystem>

#include "app/record_view.h"
#include "recording/journal.h"
#include "tests/support/session_test_access.h"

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
        window->click_connect();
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
    window->click_connect();  // disconnect: the record ends on disk
    const auto live = app().session->store().history_snapshot();
    ASSERT_EQ(recordings().size(), 1) << recordings().join(", ").toStdString();
    const QString path = QDir(folder.path()).filePath(recordings().front());
    EXPECT_EQ(app().recording_label->toolTip(), QString()) << "no file is being recorded while disconnected";

    writable_store(*app().session).clear();
    ASSERT_TRUE(app().open_recording_file(path));
    EXPECT_EQ(app().status_var.get(), QStringLiteral("Disconnected | Data points: 300"));
    EXPECT_EQ(app().connect_btn->text(), QStringLiteral("Connect"));
    EXPECT_EQ(app().recording_label->toolTip(), path);
    // Nothing is sampling: no rate is claimed and nothing says "Live".
    EXPECT_EQ(app().sampling_label->text(), QStringLiteral("Actual sampling rate: —"));
    EXPECT_EQ(app().record_view->state_label()->text(), QStringLiteral("Browsing"));
    const auto opened = app().session->store().history_snapshot();
    EXPECT_EQ(opened.time, live.time);
    EXPECT_EQ(opened.raw[0], live.raw[0]);
    EXPECT_EQ(opened.raw[1], live.raw[1]);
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

// A long recording is read off the window's thread: the window goes on
// running its timers while it loads, a progress dialog offers Cancel, and
// Cancel leaves the record shown, its status and its note as they were.
// Then the same file opens whole.
TEST_F(RecordingFile, ALongRecordingOpensInTheBackgroundAndCancelLeavesTheWindowAsItWas) {
    constexpr std::size_t n = 1'500'000;
    processing::HistorySnapshot big;
    for (std::size_t i = 0; i < n; ++i) {
        big.time.push_back(double(i) / 850.0);
        big.raw[0].push_back(20.0 + 1e-3 * double(i % 977));
        big.raw[1].push_back(30.0 - 1e-3 * double(i % 331));
    }
    std::filesystem::path file;
    {
        processing::SampleStore store;
        store.load(big);
        recording::Journal journal(store, folder.path().toStdString(), {"/dev/ttyACM9", 13.33, "test"});
        // The end gives up on a backlog after a bounded wait (a loaded
        // machine): the writer is let catch up first.
        ASSERT_TRUE(wait_until([&] { return journal.progress().samples_written == store.size(); }, 120'000));
        journal.end(recording::EndReason::disconnect);
        ASSERT_FALSE(journal.failure());
        file = *journal.current_file();
    }
    processing::HistorySnapshot shown;
    for (int i = 0; i < 500; ++i) {
        shown.time.push_back(i * 0.01);
        shown.raw[0].push_back(21.0);
        shown.raw[1].push_back(22.0);
    }
    writable_store(*app().session).load(shown);
    app().session->publish();
    const QString status = app().status_var.get();
    const QString note = app().recording_label->text();

    // The window's own timer, while the file is read; once the read has got
    // somewhere, the user presses Cancel.
    int ticks_while_reading = 0;
    bool cancelled = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (!app().session->open_running()) return;
        ++ticks_while_reading;
        auto* dialog = app().root->findChild<QProgressDialog*>();
        if (!cancelled && dialog != nullptr && dialog->value() > 0) {
            cancelled = true;
            auto* button = dialog->findChild<QPushButton*>();
            ASSERT_NE(button, nullptr);
            ASSERT_EQ(button->text(), QStringLiteral("Cancel"));
            button->click();
        }
    });
    watcher.start(10);
    EXPECT_FALSE(app().open_recording_file(QString::fromStdString(file.string())));
    EXPECT_TRUE(cancelled) << "no progress was shown before the end";
    EXPECT_GT(ticks_while_reading, 0);
    EXPECT_TRUE(window->boxes->empty());
    const auto after = app().session->store().history_snapshot();
    EXPECT_EQ(after.time, shown.time);
    EXPECT_EQ(after.raw[0], shown.raw[0]);
    EXPECT_EQ(app().status_var.get(), status);
    EXPECT_EQ(app().recording_label->text(), note);
    EXPECT_EQ(app().root->findChild<QProgressDialog*>(), nullptr);

    watcher.stop();
    ASSERT_TRUE(app().open_recording_file(QString::fromStdString(file.string())));
    EXPECT_EQ(app().session->store().size(), n);
    EXPECT_EQ(app().session->store().history_snapshot().raw[1], big.raw[1]);
    EXPECT_EQ(app().status_var.get(), QStringLiteral("Disconnected | Data points: 1500000"));
    EXPECT_TRUE(window->boxes->empty());
}

// A recording with missing temperatures opens with a notice of how many.
TEST_F(RecordingFile, MissingTemperaturesAreCountedInANotice) {
    processing::HistorySnapshot h;
    for (int i = 0; i < 400; ++i) {
        h.time.push_back(i * 0.01);
        h.raw[0].push_back(i == 7 ? std::nan("") : 21.0);
        h.raw[1].push_back(22.0);
    }
    std::filesystem::path file;
    {
        processing::SampleStore store;
        store.load(h);
        recording::Journal journal(store, folder.path().toStdString(), {"/dev/ttyACM9", 13.33, "test"});
        // The end gives up on a backlog after a bounded wait (a loaded
        // machine): the writer is let catch up first.
        ASSERT_TRUE(wait_until([&] { return journal.progress().samples_written == store.size(); }, 120'000));
        journal.end(recording::EndReason::disconnect);
        file = *journal.current_file();
    }
    ASSERT_TRUE(app().open_recording_file(QString::fromStdString(file.string())));
    ASSERT_EQ(window->boxes->size(), 1u);
    EXPECT_EQ(window->boxes->front().kind, ShownBox::Kind::information);
    EXPECT_TRUE(window->boxes->front().text.startsWith(
        QStringLiteral("1 of this recording's temperatures hold no valid reading (Channel 1: 1, Channel 2: 0).")))
        << window->boxes->front().text.toStdString();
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
