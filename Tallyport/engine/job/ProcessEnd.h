#pragma once

#include <chrono>

namespace tallyport {

// How long the end waits, all told, for what is still out: the desktop's requests, looks, work
// left behind on a disk, threads left to end alone.
inline constexpr std::chrono::milliseconds endGrace{2000};

// What is left of the end's grace, which starts at the first call (here or in endProcess).
std::chrono::milliseconds endGraceLeft();

// The one way the driver and the application end once their work is done. Work still out on a
// disk (a look a window handed to a thread of its own, a call of a job's disk given up) gets a
// moment to return, so that a call answered just then still undoes what it made, and threads left
// to end alone (an eject, a planner stuck on a disk) are joined once they have. With none left,
// `status` comes back for main to return. Otherwise the logs and the standard streams are flushed
// and the process ends at once with `status`, destroying nothing (the catalogue, the log's
// patterns) under a thread whose call may still return. Behind an exit relay (the driver), the
// relay is told the status either way.
int endProcess(int status);

}  // namespace tallyport
