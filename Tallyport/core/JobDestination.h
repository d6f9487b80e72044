#pragma once

#include "platform/Fd.h"

#include <functional>
#include <memory>
#include <string>

namespace tallyport {

// Where one destination of a job puts its files, as those outside the engine see it: the
// destination's root, the job folder's name, and the job folder itself. Constant for the job.
struct JobDestination {
    std::string destRoot;
    std::string folderName;
    std::string targetRoot;  // the job folder: destRoot joined with folderName
    // Runs `work` as work of the destination's disk, one call of it as a whole, and waits for it
    // with the disk's rule: true once it has run; false when the disk was given up before it
    // started or while it ran, and then as soon as it was. Work left behind so must own all it
    // touches and, once a call of it returns, look at `platform::diskCallsStopped()` before making
    // another. Empty: the work runs on the caller's thread.
    std::function<bool(std::function<void()> work)> onDisk = {};
    // The job folder as the job holds it open, which the destination's documents are written in
    // by its descriptor; asked on the job's thread. Empty, or none given: the folder is opened by
    // its path when they are written.
    std::function<std::shared_ptr<const platform::UniqueFd>()> heldFolder = {};
};

}  // namespace tallyport
