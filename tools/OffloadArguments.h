#pragma once
// The job driver's command line, apart from the program so that it can be checked as a function.

#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/engine/job/JobRequest.h"
#include "Tallyport/localisation/L.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {

extern const char* const offloadUsageText;

// What the command line said; absent values come from the settings store.
struct OffloadOptions {
    bool help = false;  // -h or --help: the usage, and nothing else
    std::vector<std::string> sources;
    std::vector<std::string> destinations;
    std::optional<VerificationModel> model;
    bool readBack = false;
    bool metadata = false;
    bool metadataCSV = false;
    std::optional<bool> resume;
    bool noRetry = false;
    std::optional<std::string> folderName;
    std::string project;
    std::string card;
    std::optional<std::string> client;
    std::optional<std::string> operatorName;
    std::optional<std::string> camera;
    std::vector<std::string> exclusions;
    std::optional<std::string> cloudRemote;
    std::optional<std::string> cloudFolder;
    std::optional<AppLanguage> reportLanguage;
    std::optional<std::int64_t> chunkMiB;     // 1 to 1024
    std::optional<std::int64_t> ramLimitMiB;  // 0 for no limit
};

// The options of the arguments after the program name, or nothing with the reason the command
// line is wrong in `error`. Sources and destinations are made absolute.
std::optional<OffloadOptions> parseOffloadArguments(const std::vector<std::string>& arguments, std::string& error);

// What the command line says, over `request` (the stored options as the window would start the
// job); the folder name is not among it: the driver chooses the folder itself.
void applyOffloadOptions(const OffloadOptions& options, JobRequest& request);

}  // namespace tallyport
