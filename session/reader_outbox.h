#pragma once
// Text updates from the reader thread, coalesced so that a fast board cannot
// flood the GUI thread: the reader overwrites the pending texts and the GUI
// thread takes the latest of them on its own schedule. What the window
// finally shows is the same as if every update had been shown.

#include <QString>

#include <mutex>
#include <optional>
#include <utility>

namespace halvorn::session {

struct ReaderUpdates {
    std::optional<std::pair<double, double>> temperatures;  // °C, channel 1 and 2
    std::optional<QString> frequency_label;
    std::optional<QString> status;
};

class ReaderOutbox {
public:
    // Applies `change` to the pending updates (reader thread).
    template <class Change>
    void update(Change&& change) {
        std::lock_guard lock(mutex_);
        change(pending_);
    }

    // Takes the pending updates, leaving none (GUI thread).
    ReaderUpdates take() {
        std::lock_guard lock(mutex_);
        return std::exchange(pending_, {});
    }

private:
    std::mutex mutex_;  // guards pending_
    ReaderUpdates pending_;
};

}  // namespace halvorn::session
