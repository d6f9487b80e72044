#pragma once

#include <string>

namespace tallyport {

// Where one destination of a job puts its files, as those outside the engine see it: the
// destination's root, the job folder's name, and the job folder itself. Constant for the job.
struct JobDestination {
    std::string destRoot;
    std::string folderName;
    std::string targetRoot;  // the job folder: destRoot joined with folderName
};

}  // namespace tallyport
