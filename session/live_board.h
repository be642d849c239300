#pragma once
// What the remote views (the live page, MQTT) show of the session, handed
// from the session's thread to theirs: the latest state as a JSON object
// (see docs/remote.md for its fields) and a way to follow the record's
// samples. The state is written on the session's thread and read on the
// remote threads; a copy of a QJsonObject is cheap (implicitly shared).

#include <QJsonObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "processing/sample_store.h"

namespace halvorn::session {

class LiveBoard {
public:
    void set_state(QJsonObject state) {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
        version_.fetch_add(1, std::memory_order_release);
    }
    QJsonObject state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // Changes with every set_state.
    std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mutex_;  // guards state_
    QJsonObject state_;
    std::atomic<std::uint64_t> version_{0};
};

// Follows the record from a remote thread: processing::SampleStore's
// copy_history_since (same contract). Copies under the store's lock, about
// 1 ns per sample: callers take some thousands at a time.
using SampleSource = std::function<processing::HistoryMark(std::uint64_t record, std::size_t first,
                                                           std::size_t max_count,
                                                           processing::HistorySnapshot& out)>;

}  // namespace halvorn::session
