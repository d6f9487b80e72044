#pragma once

#include "Tallyport/core/Wakes.h"

#include <exception>
#include <mutex>

namespace tallyport {

// Set once by the window's cancel button, polled by the job's loops. Never returns to false:
// each job gets a fresh token. `mutex_` guards one Boolean and nothing else.
class CancelToken {
public:
    bool isCancelled() const;
    void cancel();

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
};

// Held by the window's pause button, read by the job's loops. `mutex_` guards one Boolean.
class PauseToken {
public:
    bool isPaused() const;
    void setPaused(bool paused);
    // Blocks while the token is paused, until it is resumed or `cancel` is cancelled, without
    // polling: both tokens wake their waiters when they change. True when not cancelled.
    bool waitWhilePaused(const CancelToken& cancel) const;

private:
    mutable std::mutex mutex_;
    bool paused_ = false;
};

// Every change of a pause or cancel token of the process, for waits on something else (files in
// flight) that must also end at a pause or a cancel: each wake is called after the change.
WakeList& tokenChanges();

// Thrown by the copier, the read-back and whole-file hashing when they find the job cancelled.
struct OffloadCancelled : std::exception {
    const char* what() const noexcept override { return "offload cancelled"; }
};

}  // namespace tallyport
