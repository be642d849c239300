#pragma once
// Shared by the recording tests: a scratch folder and ways to make records.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "processing/sample_store.h"
#include "recording/journal.h"
#include "recording/recording_reader.h"

namespace halvorn::recording::testing {

namespace fs = std::filesystem;

// A new empty folder under the system's temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder() {
        std::random_device seed;
        path_ = fs::temp_directory_path() /
                ("halvorn-recording-test-" + std::to_string(seed()) + std::to_string(seed()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

    // The recording files in the folder, sorted by name.
    std::vector<fs::path> recordings() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(path_)) {
            if (e.path().extension() == ".sqlite") out.push_back(e.path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path path_;
};

inline RecordingInfo test_info(std::string port = "/dev/ttyACM0") {
    return {std::move(port), 13.33, "0.1.0-test"};
}

// A record of n samples at 850 Hz with values that differ from sample to sample.
inline processing::HistorySnapshot make_history(std::size_t n, double first_time = 0.0) {
    processing::HistorySnapshot h;
    for (std::size_t i = 0; i < n; ++i) {
        h.time.push_back(first_time + static_cast<double>(i) / 850.0);
        h.raw[0].push_back(20.0 + 0.001 * static_cast<double>(i % 997));
        h.raw[1].push_back(-5.0 + 0.37 * static_cast<double>(i % 89));
    }
    return h;
}

// Waits (polling, up to 20 s) for `condition`; false if it never held.
template <typename F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Records `history` through a Journal into `folder` and returns its file.
inline fs::path write_recording(const fs::path& folder, const processing::HistorySnapshot& history,
                                EndReason reason = EndReason::disconnect,
                                RecordingInfo info = test_info()) {
    processing::SampleStore store;
    store.load(history);
    Journal journal(store, folder, std::move(info));
    journal.end(reason);
    EXPECT_FALSE(journal.failure()) << *journal.failure();
    const auto file = journal.current_file();
    EXPECT_TRUE(file);
    return file.value_or(fs::path());
}

}  // namespace halvorn::recording::testing
