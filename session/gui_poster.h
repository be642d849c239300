#pragma once
// Hands tasks from any thread to the GUI thread.
//
// Background threads hold a shared_ptr to a GuiPoster, never a raw pointer
// to the application object: once the object is gone (`detach`), posts are
// dropped instead of reaching a destroyed receiver. The mutex makes "check
// the target, then queue the call" one step, so the target cannot be
// destroyed between the two.

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace halvorn::session {

class GuiPoster {
public:
    explicit GuiPoster(QObject* target) : target_(target) {}

    // Queues `task` to run on the target's thread at the event loop's next
    // turn, in the order posted. Returns false when the target is gone.
    template <class Task>
    bool post(Task&& task) {
        std::lock_guard lock(mutex_);
        if (target_ == nullptr) return false;
        QMetaObject::invokeMethod(target_, std::forward<Task>(task), Qt::QueuedConnection);
        return true;
    }

    // Called by the target before it is destroyed; later posts are dropped.
    void detach() {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }

private:
    std::mutex mutex_;  // guards target_
    QObject* target_;
};

}  // namespace halvorn::session
