#pragma once

#include "Tallyport/core/Outcomes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {

// What a finished destination reports to the job's end.
struct [[nodiscard]] DestinationResult {
    std::string destRoot;
    int okCount = 0;
    int skipCount = 0;
    int failCount = 0;
    bool cancelled = false;
    std::optional<std::string> csvPath;
    std::optional<std::string> pdfPath;
    std::optional<std::string> htmlPath;
    std::optional<std::string> mhlPath;
    int recoveredCount = 0;
    std::optional<std::string> targetFolder;
    // The job's documents that this destination should hold and does not ("CSV", "MHL", "HTML",
    // "PDF", "Tallyport-metadata.json"): its copies still count, but it is not complete.
    std::vector<std::string> missingDocuments;
    // The destination's disk stopped answering and the job went on without it: nothing more was
    // written there, its documents included.
    bool notAnswering = false;

    // failed when it stopped answering, else cancelled, else failed with any failed file, else with warnings when any file was
    // recovered on the retry pass or a document is missing, else verified.
    DestinationOutcome outcome() const;
    bool operator==(const DestinationResult&) const = default;
};

}  // namespace tallyport
