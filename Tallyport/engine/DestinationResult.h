#pragma once

#include "Tallyport/core/Outcomes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tallyport {

// What a finished destination reports to the job's end.
struct DestinationResult {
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

    // cancelled, else failed with any failed file, else with warnings when any file was
    // recovered on the retry pass, else verified.
    DestinationOutcome outcome() const;
    bool operator==(const DestinationResult&) const = default;
};

}  // namespace tallyport
