#pragma once
// What the kernel says of this process's threads, for tests that must know that work on other
// threads has come to rest (blocked on a lock, a condition or a full queue) before they look, or
// that a thread has ended, without sleeping and hoping.
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <sys/types.h>

namespace testsupport {

// The kernel ids of this process's threads now.
std::set<pid_t> threadIds();
// The calling thread's kernel id.
pid_t currentThreadId();
// The thread's name (what it inherited from the thread that made it, unless it was named); "" when
// it is gone.
std::string threadName(pid_t thread);

// Waits until every thread that `threads` gives is asleep at one moment: each is seen sleeping in
// two scans, one after the other, without having been switched in between (so none of them ran
// between the scans, and none could have woken another). A thread that ends meanwhile counts as
// asleep. False after the deadline.
bool waitUntilAsleep(const std::function<std::set<pid_t>()>& threads,
                     std::chrono::seconds deadline = std::chrono::seconds(60));
bool waitUntilAsleep(pid_t thread, std::chrono::seconds deadline = std::chrono::seconds(60));

// Whether the thread has ended or is ending: gone, or past the point where the kernel marks it
// exiting, which a thread joined has always passed (its joiner is woken only after).
bool threadEnded(pid_t thread);

}  // namespace testsupport
