#include "Tallyport/engine/job/ProcessEnd.h"

#include "Tallyport/disk/Disk.h"
#include "Tallyport/disk/VolumeDisks.h"
#include "Tallyport/records/DiagnosticLog.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/LeftThreads.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tallyport {

int endProcess(int status) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(2);
    const auto left = [&deadline] {
        return duration_cast<milliseconds>(std::max(deadline - steady_clock::now(), steady_clock::duration::zero()));
    };
    const bool looksBack = VolumeDisks::shared().waitUntilNoLookOut(left());
    const bool workBack = Disk::waitForWorkLeftBehind(left());
    const bool threadsBack = platform::joinLeftThreads(left());
    if (looksBack && workBack && threadsBack) return status;
    StructuredLog::shared().flush();
    LogFile::shared().flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace tallyport
