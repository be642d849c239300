// The reader against a raw pseudo-terminal that stands in for the board: the
// test writes the bytes a board would send, in the pieces and with the pauses
// that matter, and pulls the board out (closes the terminal) to see the
// reader fail and resume.
#include "link/serial_connection.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "link/line_protocol.h"
#include "tools/board_sim/pty_port.h"

namespace halvorn::link {
namespace {

using namespace std::chrono_literals;

constexpr qint32 kBaud = 1'000'000;

// The board's end of a pseudo-terminal.
class Board {
public:
    explicit Board(const std::string& link_path = {}) {
        if (!link_path.empty()) pty_.create_link(link_path);
    }
    QString device() const { return QString::fromStdString(pty_.device_path()); }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t put = ::write(pty_.master_fd(), bytes.data(), bytes.size());
            if (put > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(put));
            } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd fd{pty_.master_fd(), POLLOUT, 0};
                ::poll(&fd, 1, 1000);
            } else {
                throw std::system_error(errno, std::generic_category(), "write to the pseudo-terminal");
            }
        }
    }

    // As a board pulled from the USB port: the reader's reads end, the
    // device and its link are gone.
    void unplug() { pty_.unplug(); }

private:
    board_sim::PtyPort pty_;
};

// Everything the reader hands on, in order, as "line:", "partial:",
// "ignored:" or "failure:" followed by the bytes or the description.
class Recorder {
public:
    ReaderCallbacks callbacks() {
        ReaderCallbacks c;
        c.on_line = [this](std::string_view bytes) { add("line:" + std::string(bytes)); };
        c.on_partial_line = [this](std::string_view bytes) { add("partial:" + std::string(bytes)); };
        c.on_ignored = [this](std::string_view head) { add("ignored:" + std::string(head)); };
        c.on_failure = [this](const QString& description) { add("failure:" + description.toStdString()); };
        return c;
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The events from position `from` on.
    std::vector<std::string> since(std::size_t from) const {
        std::lock_guard lock(mutex_);
        return {events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())), events_.end()};
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    std::size_t count_starting(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(events_.begin(), events_.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
    }
    // Waits (generously) for an event equal to `event`, or starting with it
    // when it ends in '*'.
    bool wait_for(const std::string& event, std::chrono::milliseconds timeout = 5s) const {
        const bool prefix = event.ends_with('*');
        const std::string wanted = prefix ? event.substr(0, event.size() - 1) : event;
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::any_of(events_.begin(), events_.end(), [&](const std::string& e) {
                return prefix ? e.starts_with(wanted) : e == wanted;
            });
        });
    }

private:
    void add(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class Reader : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The reader thread's event loop needs the application object.
        static int argc = 1;
        static char name[] = "serial_connection_test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        link_dir_ = std::filesystem::temp_directory_path() /
                    ("halvorn_link_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(link_dir_);
        connection_ = std::make_unique<SerialConnection>(recorder_.callbacks());
    }
    void TearDown() override {
        // The reader goes first, so the boards' end is not seen as an unplug.
        connection_.reset();
        boards_.clear();
        std::filesystem::remove_all(link_dir_);
    }

    // A new board, alive until the test's reader has gone; with a link path,
    // reachable under that name.
    Board& board(const std::string& link_path = {}) {
        boards_.push_back(std::make_unique<Board>(link_path));
        return *boards_.back();
    }

    // Opens `board` and starts reading, then waits until the reader has
    // settled and hands on what the board sends.
    void connect_and_sync(Board& board) {
        ASSERT_EQ(connection_->open(board.device(), kBaud), std::nullopt);
        connection_->start_reading();
        sync(board);
    }
    // Sends "sync" lines until the reader hands one on: from then on every
    // byte sent reaches the line callbacks.
    void sync(Board& board) {
        for (int i = 0; i < 200 && !recorder_.wait_for("line:sync", 25ms); ++i) board.send("sync\n");
        ASSERT_TRUE(recorder_.wait_for("line:sync", 1ms)) << "the reader never started";
        settled_at_ = recorder_.size();
    }
    // What the reader handed on since it settled, without the sync lines.
    std::vector<std::string> handed_on() const {
        std::vector<std::string> out;
        for (const std::string& event : recorder_.since(settled_at_)) {
            if (event != "line:sync") out.push_back(event);
        }
        return out;
    }

    std::filesystem::path link_dir_;
    Recorder recorder_;
    std::unique_ptr<SerialConnection> connection_;
    std::vector<std::unique_ptr<Board>> boards_;
    std::size_t settled_at_ = 0;
};

using Events = std::vector<std::string>;

// Events cut to a readable length, each longer one marked with its size.
Events shortened(Events events) {
    for (std::string& event : events) {
        if (event.size() > 120) event = event.substr(0, 100) + "... (" + std::to_string(event.size()) + " bytes)";
    }
    return events;
}

TEST_F(Reader, LinesEndAtLfAtCrAloneOrAtCrLfEvenWhenSplitBetweenReads) {
    Board& board = this->board();
    connect_and_sync(board);
    board.send("1.0 0.1 0.1\r2.0 0.2 0.2\r3.0 0.3 0.3\r");
    ASSERT_TRUE(recorder_.wait_for("line:3.0 0.3 0.3"));
    // The LF of a CR LF whose CR came in the read before ends nothing.
    board.send("\n4.0 0.4 0.4\r\n12.3\r45 0.7501 0.7493\n");
    ASSERT_TRUE(recorder_.wait_for("line:45 0.7501 0.7493"));
    EXPECT_EQ(handed_on(), (Events{"line:1.0 0.1 0.1", "line:2.0 0.2 0.2", "line:3.0 0.3 0.3", "line:4.0 0.4 0.4",
                                   "line:12.3", "line:45 0.7501 0.7493"}));
}

TEST_F(Reader, AMegabyteWithoutALineEndIsDroppedAsOneIgnoredLine) {
    Board& board = this->board();
    connect_and_sync(board);
    std::string numbers;
    while (numbers.size() < 1'000'000) numbers += "1.2345 0.7501 0.7493 ";
    board.send(numbers);
    board.send("\n12.0 0.7 0.7\n");
    ASSERT_TRUE(recorder_.wait_for("line:12.0 0.7 0.7"));
    EXPECT_EQ(shortened(handed_on()), (Events{"ignored:" + numbers.substr(0, LineFramer::kOverlongHeadBytes),
                                              "line:12.0 0.7 0.7"}));
}

TEST_F(Reader, ALineCutByAStallIsShownAsPartialAndHandedOnWholeOnceItsEndComes) {
    Board& board = this->board();
    connect_and_sync(board);
    board.send("1.000 0.7501 0.7493\n2.000");
    std::this_thread::sleep_for(500ms);
    board.send(" 1.8");
    ASSERT_TRUE(recorder_.wait_for("partial:2.000 1.8"));  // after 1 s without a byte
    board.send("100 1.8110\n");
    ASSERT_TRUE(recorder_.wait_for("line:2.000 1.8100 1.8110"));
    EXPECT_EQ(handed_on(), (Events{"line:1.000 0.7501 0.7493", "partial:2.000 1.8", "line:2.000 1.8100 1.8110"}));
}

TEST_F(Reader, AnUnfinishedLineIsDroppedWhenThePortCloses) {
    Board& board = this->board();
    connect_and_sync(board);
    board.send("Changing sampling frequency: 50");
    ASSERT_TRUE(recorder_.wait_for("partial:Changing sampling frequency: 50"));
    connection_->close();
    board.send("\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(handed_on(), Events{"partial:Changing sampling frequency: 50"});
}

TEST_F(Reader, StartingInsideALineDropsItsTailAndStartingAfterALineEndKeepsTheNextLine) {
    Board& cut = board();
    ASSERT_EQ(connection_->open(cut.device(), kBaud), std::nullopt);
    cut.send("System ready\n1234.5");  // received before reading starts: stale
    connection_->start_reading();
    std::this_thread::sleep_for(300ms);  // well past the 50 ms settle and its discard
    cut.send("67 0.7501 0.7493\n13.000 0.7 0.7\n");
    ASSERT_TRUE(recorder_.wait_for("line:13.000 0.7 0.7"));
    EXPECT_EQ(recorder_.events(), Events{"line:13.000 0.7 0.7"});
    connection_->close();

    Board& whole = board();
    auto in_step = std::make_unique<SerialConnection>(recorder_.callbacks());
    ASSERT_EQ(in_step->open(whole.device(), kBaud), std::nullopt);
    whole.send("System ready\n");
    in_step->start_reading();
    std::this_thread::sleep_for(300ms);
    whole.send("Changing sampling frequency: 20\n");
    ASSERT_TRUE(recorder_.wait_for("line:Changing sampling frequency: 20"));
    EXPECT_EQ(recorder_.events(), (Events{"line:13.000 0.7 0.7", "line:Changing sampling frequency: 20"}));
}

TEST_F(Reader, AfterAnUnplugResumeWaitsForTheSamePortAndLosesNoWholeLine) {
    const std::string link = (link_dir_ / "board").string();
    const QString port = QString::fromStdString(link);
    Board* first = &board(link);
    ASSERT_EQ(connection_->open(port, kBaud), std::nullopt);
    connection_->start_reading();
    sync(*first);
    EXPECT_EQ(connection_->resume(), std::nullopt);  // reading: nothing to resume
    first->send("1.000 0.75 0.75\n5.000 1.8");
    ASSERT_TRUE(recorder_.wait_for("partial:5.000 1.8"));

    first->unplug();
    ASSERT_TRUE(recorder_.wait_for("failure:*"));
    EXPECT_TRUE(recorder_.wait_for("failure:Device disconnected*", 1ms)) << testing::PrintToString(recorder_.events());
    EXPECT_FALSE(connection_->is_reading());
    EXPECT_TRUE(connection_->is_open());  // still the user's connection

    // The device is missing: each attempt says why and keeps nothing open.
    ASSERT_NE(connection_->resume(), std::nullopt);
    const std::size_t descriptors = open_descriptors();
    for (int i = 0; i < 20; ++i) {
        const auto failure = connection_->resume();
        ASSERT_TRUE(failure.has_value());
        EXPECT_FALSE(failure->isEmpty());
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_FALSE(connection_->is_reading());

    // The board returns under the same name, already inside a line, and
    // streams on while the port reopens: the cut line's tail is dropped,
    // every whole line is kept, also those sent before and right after the
    // reopen (a resume has no start-up discard).
    Board& second = board(link);
    second.send("0.7493\n5.500 0.755 0.755\n");
    ASSERT_EQ(connection_->resume(), std::nullopt);
    EXPECT_TRUE(connection_->is_reading());
    second.send("6.000 0.76 0.76\n");
    ASSERT_TRUE(recorder_.wait_for("line:6.000 0.76 0.76"));
    // The line cut by the unplug and the tail after the resume never arrive.
    const Events after_sync = handed_on();
    ASSERT_EQ(after_sync.size(), 5u) << testing::PrintToString(after_sync);
    EXPECT_EQ(after_sync[0], "line:1.000 0.75 0.75");
    EXPECT_EQ(after_sync[1], "partial:5.000 1.8");
    EXPECT_TRUE(after_sync[2].starts_with("failure:")) << after_sync[2];
    EXPECT_EQ(after_sync[3], "line:5.500 0.755 0.755");
    EXPECT_EQ(after_sync[4], "line:6.000 0.76 0.76");

    // Each failure is reported once; writes fail while the board is away.
    second.unplug();
    ASSERT_TRUE(recorder_.wait_for("line:6.000 0.76 0.76"));
    for (int i = 0; i < 100 && recorder_.count_starting("failure:") < 2; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder_.count_starting("failure:"), 2u);
    // A write meanwhile fails, and says which port it is about.
    const auto write_failure = connection_->write("f20\n");
    ASSERT_NE(write_failure, std::nullopt);
    EXPECT_TRUE(write_failure->contains(port)) << write_failure->toStdString();
    EXPECT_TRUE(connection_->resume().value_or(QString()).contains(port));

    // A stop while waiting ends the waiting: nothing reopens the port.
    EXPECT_TRUE(connection_->stop_reading(1s));
    board(link);
    EXPECT_NE(connection_->resume(), std::nullopt);
    EXPECT_FALSE(connection_->is_reading());
    connection_->close();
    EXPECT_FALSE(connection_->is_open());
    EXPECT_NE(connection_->resume(), std::nullopt);
}

TEST_F(Reader, CloseWorksWhileWaitingForTheBoard) {
    const std::string link = (link_dir_ / "board").string();
    Board& board = this->board(link);
    ASSERT_EQ(connection_->open(QString::fromStdString(link), kBaud), std::nullopt);
    connection_->start_reading();
    sync(board);
    board.unplug();
    ASSERT_TRUE(recorder_.wait_for("failure:*"));
    EXPECT_NE(connection_->resume(), std::nullopt);
    connection_->close();
    EXPECT_FALSE(connection_->is_open());
    this->board(link);
    EXPECT_NE(connection_->resume(), std::nullopt);
    EXPECT_FALSE(connection_->is_reading());
}

// A reader stuck in a callback (a store that does not let go, say): a
// resume asked meanwhile does not wait for it, and a connection destroyed
// meanwhile does not leave its thread behind unowned: it is joined later.
TEST_F(Reader, AStuckReaderHoldsNeitherAResumeNorTheProgramsEnd) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::atomic<bool> stuck{false};
    ReaderCallbacks callbacks;
    callbacks.on_line = [&](std::string_view line) {
        if (line != "block") return;
        stuck = true;
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [&] { return released; });
    };
    Board& stuck_board = board();
    auto connection = std::make_unique<SerialConnection>(callbacks);
    ASSERT_EQ(connection->open(stuck_board.device(), kBaud), std::nullopt);
    connection->start_reading();
    for (int i = 0; i < 200 && !stuck; ++i) {
        stuck_board.send("block\n");
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(stuck) << "the reader never took a line";

    std::atomic<bool> answered{false};
    connection->resume_async([&](std::optional<QString>) { answered = true; });
    EXPECT_FALSE(answered) << "the resume ran while the reader was stuck";

    connection.reset();  // gives up on the reader after its bounded waits
    EXPECT_GE(join_lingering_readers(0ms), 1u);  // others may still be closing
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    EXPECT_EQ(join_lingering_readers(10s), 0u);
}

// An open that hangs (a device that never answers) is waited for by nobody:
// open_async returns at once, the connection can be destroyed meanwhile
// without waiting, and its thread, still owned, ends once the open returns,
// opening nothing and answering nobody; the port is then free for the next
// connection.
TEST_F(Reader, AnOpenThatHangsIsWaitedForByNobody) {
    Board& held_board = board();
    const QString port = held_board.device();
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::atomic<int> entered{0};
    set_open_hook_for_tests([&](const QString& opened) {
        if (opened != port) return;
        ++entered;
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [&] { return released; });
    });
    const auto release = [&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        released_cv.notify_all();
    };

    auto connection = std::make_unique<SerialConnection>(ReaderCallbacks{});
    std::atomic<bool> answered{false};
    const auto started = std::chrono::steady_clock::now();
    connection->open_async(port, kBaud, [&](std::optional<QString>) { answered = true; });
    for (int i = 0; i < 200 && entered == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(entered, 1) << "the open never started";
    connection.reset();
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_LT(waited, 1s) << "destroying the connection waited for the open";
    EXPECT_GE(join_lingering_readers(0ms), 1u);

    release();
    EXPECT_EQ(join_lingering_readers(10s), 0u);
    set_open_hook_for_tests({});
    EXPECT_FALSE(answered) << "a destroyed connection's open answered";
    SerialConnection next(ReaderCallbacks{});
    EXPECT_EQ(next.open(port, kBaud), std::nullopt);
}

}  // namespace
}  // namespace halvorn::link
