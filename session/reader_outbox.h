#pragma once
// What the reader thread has to report, coalesced so that a fast board cannot
// flood the GUI thread: the reader overwrites the pending report and the
// session takes the latest of it on its own schedule (RecordingSession::
// publish). What the window finally shows is the same as if every report had
// been shown. The reader leaves facts, not texts: the session builds the
// texts, in one place.

#include <QString>

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "processing/per_channel.h"

namespace halvorn::session {

// The record reached `samples` samples (every tenth one is reported).
struct CountReached {
    std::size_t samples = 0;
};
// The board said it changed its frequency.
struct FrequencyReported {
    int frequency_hz = 0;
};
// Reading the port failed; the reader has ended.
struct ReadFailed {
    QString description;
};
// The latest of these decides the status line.
using ReaderEvent = std::variant<CountReached, FrequencyReported, ReadFailed>;

struct ReaderUpdates {
    std::optional<processing::PerChannel<double>> temperatures;  // °C, channel 1 and 2
    std::optional<int> reported_frequency_hz;           // the board's latest notice
    std::optional<ReaderEvent> event;                   // the latest event for the status line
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
