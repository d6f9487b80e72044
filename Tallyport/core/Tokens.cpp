#include "Tallyport/core/Tokens.h"

namespace tallyport {

bool CancelToken::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void CancelToken::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

bool PauseToken::isPaused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

void PauseToken::setPaused(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
}

}  // namespace tallyport
