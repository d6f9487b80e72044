#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace platform {

// Threads nothing waits for any more, because what they wait on may never come back (a look at a
// mount whose server is gone, a planner stuck on a disk, an eject's child): kept here, never
// detached, and joined as the process ends once they have returned. A thread sets `ended` as its
// very last act. Thread-safe; the list is the process's own and never destroyed. A process that
// returns from main joins, as it exits, those that end within a moment; one still stuck ends with
// it, never detached.
void leaveThread(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended);

// Joins the threads left that have ended, waiting up to `limit` for the others, looking as each
// ends; true when none is left. A thread still out then is not joined (the process ends without it).
bool joinLeftThreads(std::chrono::milliseconds limit);

// For a thread to set as its last act: marks it ended and wakes `joinLeftThreads`.
void threadEnds(const std::shared_ptr<std::atomic<bool>>& ended);

}  // namespace platform
