#include "Tallyport/core/Tokens.h"

#include <condition_variable>

namespace tallyport {

namespace {

// One wake-up for every paused waiter of the process: pausing, resuming and cancelling are rare,
// and a waiter woken by another job's token reads its own tokens again and goes back to waiting.
struct Wakeup {
    std::mutex mutex;
    std::condition_variable changed;
};

Wakeup& wakeup() {
    static Wakeup shared;
    return shared;
}

// After a token's change: a waiter checks its tokens under `mutex`, so taking it here means that
// one that found nothing changed is already waiting and is woken.
void tellWaiters() {
    Wakeup& w = wakeup();
    { const std::lock_guard hold(w.mutex); }
    w.changed.notify_all();
    tokenChanges().wakeAll();
}

}  // namespace

WakeList& tokenChanges() {
    // Never destroyed: a token may change while the process ends.
    static auto* const changes = new WakeList;
    return *changes;
}

bool CancelToken::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void CancelToken::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    tellWaiters();
}

bool PauseToken::isPaused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

void PauseToken::setPaused(bool paused) {
    {
        std::lock_guard lock(mutex_);
        paused_ = paused;
    }
    tellWaiters();
}

bool PauseToken::waitWhilePaused(const CancelToken& cancel) const {
    Wakeup& w = wakeup();
    std::unique_lock hold(w.mutex);
    w.changed.wait(hold, [&] { return !isPaused() || cancel.isCancelled(); });
    return !cancel.isCancelled();
}

}  // namespace tallyport
