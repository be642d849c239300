#pragma once
// What the reader thread has to report, coalesced so that a fast board cannot
// flood the GUI thread: the reader adds to the pending report and the session
// takes it on its own schedule (RecordingSession::publish). The reader
// leaves facts, not texts: the session builds the texts, in one place.
//
// Everything that decides the status line of a connection goes through here,
// in the order it happened on the reader thread: a count, the board's
// frequency notice, the frequency command written (the write runs on the
// reader thread too), a read failure. The board can only answer a command
// after it was written, and the reader reads that answer after the write
// returned, so the command's own status always comes before the answer to it.

#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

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
// The frequency command was written to the board.
struct FrequencySet {
    int frequency_hz = 0;
};
// Writing the frequency command failed; `failure` names the port.
struct FrequencyFailed {
    QString failure;
};
// Reading the port failed; the reader has ended.
struct ReadFailed {
    QString description;
};
using ReaderEvent = std::variant<CountReached, FrequencyReported, FrequencySet, FrequencyFailed, ReadFailed>;

struct ReaderUpdates {
    std::optional<processing::PerChannel<double>> temperatures;  // °C, channel 1 and 2: the newest sample's
    // In the order they happened. A count or a notice that follows one of
    // its own kind replaces it (only the latest of a run is worth showing),
    // so a flooding board leaves a short list.
    std::vector<ReaderEvent> events;

    void add(ReaderEvent event) {
        if (!events.empty() && events.back().index() == event.index() &&
            (std::holds_alternative<CountReached>(event) || std::holds_alternative<FrequencyReported>(event))) {
            events.back() = std::move(event);
            return;
        }
        // Kept bounded should the window stop taking them for a while: the
        // oldest go first; the latest, which decide what is shown, stay.
        if (events.size() >= kMaxEvents) events.erase(events.begin());
        events.push_back(std::move(event));
    }
    static constexpr std::size_t kMaxEvents = 64;
};

class ReaderOutbox {
public:
    // `wake`, when given, is called (on the updating thread, outside the
    // lock) when news arrives in an outbox taken since: at most once per
    // take, so that the session can show the newest sample without waiting
    // for its next tick while a fast board still costs it one step per take.
    explicit ReaderOutbox(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

    // Applies `change` to the pending updates (reader thread).
    template <class Change>
    void update(Change&& change) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            change(pending_);
            wake = !woken_;
            woken_ = true;
        }
        if (wake && wake_) wake_();
    }

    // Takes the pending updates, leaving none (GUI thread).
    ReaderUpdates take() {
        std::lock_guard lock(mutex_);
        woken_ = false;
        return std::exchange(pending_, {});
    }

private:
    const std::function<void()> wake_;
    std::mutex mutex_;  // guards pending_ and woken_
    ReaderUpdates pending_;
    bool woken_ = false;  // a wake-up was asked for since the last take
};

}  // namespace halvorn::session
