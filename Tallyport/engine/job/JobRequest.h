#pragma once

#include "Tallyport/core/ProductionMeta.h"
#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/engine/preparation/DestinationVolumes.h"

#include <map>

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
    // The drive each destination was on when it was added to the route; a start refuses a
    // destination that no longer reaches it.
    std::map<std::string, VolumeIdentity> destinationVolumes;
};

}  // namespace tallyport
