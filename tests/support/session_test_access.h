#pragma once
// Tests and benchmarks put samples into a session's record without a board;
// the session's own API hands out its store read-only.

#include "processing/sample_store.h"
#include "session/recording_session.h"

namespace halvorn::session {

struct SessionTestAccess {
    static processing::SampleStore& store(RecordingSession& session) { return session.shared_->store; }
};

}  // namespace halvorn::session

namespace halvorn {

// The record of `session`, to fill or empty as a board or a file would.
inline processing::SampleStore& writable_store(session::RecordingSession& session) {
    return session::SessionTestAccess::store(session);
}

}  // namespace halvorn
