/*
 * Ends the process within one shared time budget. Three waits run in turn, each given what is
 * left; if all succeed, the status goes back to the caller, otherwise output is flushed and the
 * process exits on the spot.
 */
#include "Tallyport/engine/job/ProcessEnd.h"

#include "Tallyport/disk/Disk.h"
#include "Tallyport/disk/VolumeDisks.h"
#include "Tallyport/records/DiagnosticLog.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/ExitRelay.h"
#include "platform/LeftThreads.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace tallyport {

namespace {

using Clock = std::chrono::steady_clock;

// The end's one grace, from the moment the end began.
std::atomic<Clock::rep> graceEnds{0};

Clock::time_point graceDeadline() {
    Clock::rep none = 0;
    const Clock::rep deadline = (Clock::now() + endGrace).time_since_epoch().count();
    // Only the first call finds zero and stores its deadline; later ones read that back, so the
    // grace never restarts.
    graceEnds.compare_exchange_strong(none, deadline);
    return Clock::time_point(Clock::duration(graceEnds.load()));
}

}  // namespace

std::chrono::milliseconds endGraceLeft() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(std::max(graceDeadline() - Clock::now(), Clock::duration::zero()));
}

int endProcess(int status) {
    // With 1500 ms of the grace spent here, 500 remain for the next two waits, which run even if
    // this one fails.
    const bool looksBack = VolumeDisks::shared().waitUntilNoLookOut(endGraceLeft());
    const bool workBack = Disk::waitForWorkLeftBehind(endGraceLeft());
    const bool threadsBack = platform::joinLeftThreads(endGraceLeft());
    if (looksBack && workBack && threadsBack) {
        platform::tellExitStatus(status, false);
        return status;
    }
    // _exit skips stdio's own flushing, so buffered output must go out first.
    StructuredLog::shared().flush();
    LogFile::shared().flush();
    std::fflush(stdout);
    std::fflush(stderr);
    platform::tellExitStatus(status, true);
    ::_exit(status);
}

}  // namespace tallyport
