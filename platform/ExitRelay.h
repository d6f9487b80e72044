#pragma once

#include <csignal>

namespace platform {

// A program whose caller waits for its exit status (a script, a test) runs behind a relay, so that
// the status reaches the caller once the program has said it, even when the program itself cannot
// end: a process is not reaped while one of its threads waits on a disk that has taken a call and
// does not answer it, and nor is one that closes a file of such a disk at its exit.
//
// Called first thing in main, while the program has one thread and has opened no file. The process
// the caller started stays the relay: it holds no file of its own, passes each of `passedOn` it
// receives to the program, and exits with the program's status. The program goes on in a child of
// it, which leads a process group of its own (a terminal's signals reach the relay, which passes
// them on) and is killed with the relay (SIGKILL, the one signal it cannot pass on); this returns
// there. Where no relay can be made, the program goes on in the one process.
void runBehindExitRelay(const sigset_t& passedOn);

// Tells the relay the program's exit status. `ending`: the program ends now and may not be reaped
// (the relay exits at once); else it is about to end normally, and the relay waits a moment for
// its end, whose own status (a sanitizer's, say) then wins. Nothing without a relay.
void tellExitStatus(int status, bool ending);

}  // namespace platform
