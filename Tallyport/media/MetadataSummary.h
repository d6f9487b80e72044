#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {

// The per-job summary of metadata extraction.
struct MetadataSummary {
    int found = 0;        // clips whose metadata was read completely
    int partial = 0;
    int noMetadata = 0;
    int failed = 0;
    int stoppedByCancel = 0;  // of `failed`: clips whose extraction the job's cancel ended
    int notVerified = 0;  // not extracted: no copy was verified
    int notTried = 0;     // not extracted: the job was cancelled before their turn ("notAttempted")
    int refusedForeign = 0;
    int keptCopied = 0;
    int sidecarErrors = 0;
    // The extractor's own error for the first sidecar it could not write ("File name too long
    // (os error 36)"), for the crew to see what stopped it.
    std::optional<std::string> sidecarError;
    std::vector<std::string> excludedFromCSV;  // job-relative paths, each once, first met first
    std::map<std::string, std::string> csvFiles;     // destination root -> Resolve CSV path
    std::map<std::string, std::string> reportFiles;  // destination root -> metadata report path
    // Destination root -> why the Resolve CSV the job asked for was not written there (its run
    // failed, or the job's cancel stopped it); each report names it too.
    std::map<std::string, std::string> csvNotWritten;
    std::optional<std::string> helperError;  // shown when the extractor is missing
    bool exiftoolMissing = false;
    // The job's cancel came before the metadata was done: the job ends cancelled, whatever its
    // copies earned.
    bool cancelled = false;

    bool operator==(const MetadataSummary&) const = default;
};

}  // namespace tallyport
