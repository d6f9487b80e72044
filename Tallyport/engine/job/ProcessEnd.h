#pragma once

namespace tallyport {

// The one way the driver and the application end once their work is done. Work still out on a
// disk (a look a window handed to a thread of its own, a call of a job's disk given up) gets a
// moment to return, so that a call answered just then still undoes what it made, and threads left
// to end alone (an eject, a planner stuck on a disk) are joined once they have. With none left,
// `status` comes back for main to return. Otherwise the logs and the standard streams are flushed
// and the process ends at once with `status`, destroying nothing (the catalogue, the log's
// patterns) under a thread whose call may still return.
int endProcess(int status);

}  // namespace tallyport
