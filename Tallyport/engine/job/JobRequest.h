#pragma once

#include "Tallyport/core/ProductionMeta.h"
#include "Tallyport/core/VerificationModel.h"

#include <optional>
#include <string>
#include <vector>

namespace tallyport {

// Everything the window hands to a job start.
struct JobRequest {
    std::vector<std::string> sources;
    std::vector<std::string> destinations;
    VerificationModel verificationModel = VerificationModel::xxhash64;
    std::vector<std::string> exclusions;
    bool resume = false;
    ProductionMeta meta;
    std::string folderTemplate;
    std::optional<std::string> folderNameOverride;
    std::string cloudRemote;
    std::string cloudRemoteFolder;
    bool generateMHL = true;
    bool retryFailedFiles = true;
    bool ejectSourceWhenDone = false;
    bool ignoreSpaceWarning = false;
    bool readBackVerification = false;
    bool extractMetadata = false;
    bool metadataCSV = false;
};

}  // namespace tallyport
