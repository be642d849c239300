#pragma once
// Text updates from the reader thread, coalesced so that a fast board cannot
// flood the GUI thread: the reader overwrites the pending texts and posts one
// task only when none is pending; that task shows the latest texts. What the
// window finally shows is the same as if every update had been posted.

#include <QString>

#include <mutex>
#include <optional>
#include <utility>

namespace halvorn::app {

struct ReaderUpdates {
    std::optional<std::pair<double, double>> temperatures;  // °C, channel 1 and 2
    std::optional<QString> frequency_label;
    std::optional<QString> status;
};

class ReaderOutbox {
public:
    // Applies `change` to the pending updates. Returns true when the caller
    // must post a task that calls take().
    template <class Change>
    bool update(Change&& change) {
        std::lock_guard lock(mutex_);
        change(pending_);
        if (scheduled_) return false;
        scheduled_ = true;
        return true;
    }

    ReaderUpdates take() {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        return std::exchange(pending_, {});
    }

private:
    std::mutex mutex_;  // guards pending_ and scheduled_
    ReaderUpdates pending_;
    bool scheduled_ = false;
};

}  // namespace halvorn::app
