#pragma once

#include "Tallyport/core/ProductionMeta.h"
#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/engine/preparation/DestinationVolumes.h"
#include "Tallyport/localisation/L.h"

#include <cstdint>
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
    // The override is a folder a search found, not one the user chose (the driver's resume). Such
    // a folder is not resumed into when it holds the copies and documents of a job that ended but
    // no checkpoint that names these sources: those copies may be another card's (a reused card
    // name), and the resume would replace those that differ.
    bool folderFoundBySearch = false;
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
    // How the job reads and which language its reports speak. Each is fixed when the job starts:
    // one left open is taken from the stored settings then (the window's and the driver's
    // requests come with all three), and the job reads it only from its request, so a change of
    // the settings or of the interface's language during the job does not reach it.
    // MiB per read, kept within 1…1024, below 1 the default; the copies take at most 8 MiB at a time
    // (`FanOutCopier::jobChunk`).
    std::optional<std::int64_t> chunkSizeMB;
    std::optional<std::int64_t> ramLimitMB;   // MiB the process may hold between files; below 1 no limit
    std::optional<AppLanguage> reportLanguage;
};

}  // namespace tallyport
