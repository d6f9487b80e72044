#pragma once

#include "Tallyport/core/Outcomes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tallyport {

// A file (or a folder) of the card that could not be read, so no destination got a copy of it: the
// card's failure, not the destination's.
struct SourceReadFailure {
    std::string sourcePath;  // on the card
    std::string error;       // the read's error, as the destination's CSV gives it
    bool operator==(const SourceReadFailure&) const = default;
};

// What a finished destination reports to the job's end.
struct [[nodiscard]] DestinationResult {
    std::string destRoot;
    int okCount = 0;
    int skipCount = 0;
    int failCount = 0;
    bool cancelled = false;
    // Only a CSV that holds a row of every file recorded; one cut short is among
    // `incompleteDocuments` instead.
    std::optional<std::string> csvPath;
    std::optional<std::string> pdfPath;
    std::optional<std::string> htmlPath;
    std::optional<std::string> mhlPath;
    int recoveredCount = 0;
    std::optional<std::string> targetFolder;
    // The job's documents that this destination should hold and does not ("CSV", "MHL", "HTML",
    // "PDF", "Tallyport-metadata.json"): its copies still count, but it is not complete.
    std::vector<std::string> missingDocuments;
    // Those written in part ("CSV": whole rows only, but not all of them): never offered to open.
    std::vector<std::string> incompleteDocuments;
    // The destination's disk stopped answering and the job went on without it: nothing more was
    // written there, its documents included.
    bool notAnswering = false;
    // Those of the failed files (counted in `failCount`) that failed on the card's read, by their
    // relative path ("/" ending a folder that could not be listed); a file read and written on the
    // retry pass is no longer among them.
    std::map<std::string, SourceReadFailure> sourceReadFailures;
    // By relative path, the files whose copy here counts as confirmed (copied and proven, or
    // verified in place), those of them proven only on the retry pass, and the files recorded as
    // failed here: the job's end counts files across its destinations from them.
    std::set<std::string> confirmedFiles;
    std::set<std::string> recoveredFiles;
    std::set<std::string> failedFiles;

    // failed when it stopped answering, else cancelled, else failed with any failed file, else with warnings when any
    // file was recovered on the retry pass or a document is missing or incomplete, else verified.
    DestinationOutcome outcome() const;
    // The catalogue key of the words its result is shown by: its outcome's ("destOutcome.failed"…),
    // or, for a disk that stopped answering, words that say so ("destOutcome.notAnswering", and
    // "destOutcome.notAnsweringAfterCopies" where every copy counted was confirmed before it did),
    // so that the label never contradicts the counts beside it.
    std::string labelKey() const;
    bool operator==(const DestinationResult&) const = default;
};

}  // namespace tallyport
