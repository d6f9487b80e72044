#pragma once

#include "Tallyport/core/Outcomes.h"
#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/engine/destination/DestinationResult.h"
#include "Tallyport/engine/preparation/FreeSpace.h"
#include "Tallyport/engine/preparation/Preflight.h"
#include "Tallyport/media/MetadataSummary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {

// Live progress of one destination, for the window.
struct DestinationLiveState {
    std::string destRoot;
    std::int64_t bytesWritten = 0;
    int filesConfirmed = 0;
    int filesFailed = 0;
    bool available = true;
    std::optional<DestinationOutcome> outcome;

    const std::string& id() const { return destRoot; }
    bool operator==(const DestinationLiveState&) const = default;
};

// Why the last start did not start a job.
enum class StartRefusal {
    preflight,             // a blocking preflight issue or a name collision between sources
    unsafeFolderName,      // the job folder name is not one usable name
    noFiles,               // the sources hold nothing to copy
    space,                 // a destination lacks the space
    jobFolderInUse,        // another job is writing the same job folder
    jobFolderUnusable,     // the job folder is a link, not a folder, or cannot be made
    sameJobFolderTwice,    // two destinations reach one job folder on disk
    anotherSourcesFolder,  // resuming into a folder whose checkpoint belongs to other sources
    destinationDisconnected,  // a destination no longer reaches the drive it was added on
};

// The runner's observable state. Read and written on the main thread only.
struct RunnerState {
    bool isRunning = false;
    int progressPercent = 0;
    int filesDone = 0;
    int totalUnits = 0;
    std::string statusText;
    std::string speedText;
    std::vector<DestinationResult> lastResults;
    std::string metadataProgress;
    std::optional<MetadataSummary> metadataSummary;
    std::optional<std::string> permissionErrorPath;
    std::optional<SpaceShortfall> spaceShortfall;
    std::vector<std::string> activityLines;
    TransferPhase phase = TransferPhase::idle;
    std::vector<DestinationLiveState> destinationStates;
    std::optional<TransferOutcome> lastOutcome;
    std::vector<PreflightIssue> preflightIssues;
    std::string lastFolderName;
    VerificationDepth lastVerificationDepth = VerificationDepth::streamChecksum;
    bool isPaused = false;
    std::string bufferAllocatedText;
    std::string memoryUsedText;
    std::int64_t bytesDone = 0;
    std::int64_t totalBytes = 0;
    int destinationCount = 1;
    double elapsedSeconds = 0;
    std::string currentFile;
    std::string jobID;
    std::optional<StartRefusal> startRefusal;  // set by a start that refused, cleared by the next
};

}  // namespace tallyport
