#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {

// What came of one clip's extraction.
enum class MetadataVerdict {
    found,  // the extractor read the clip's metadata completely
    partial,
    noMetadata,
    failed,        // the run failed, printed nothing, or gave no known verdict
    notVerified,   // never extracted: no destination held verified copies of all its members
    notAttempted,  // never extracted: the job was cancelled before its turn
};

// The verdict's text ("found", "partial", "noMetadata", "failed", "notVerified", "notAttempted").
std::string metadataVerdictText(MetadataVerdict verdict);
std::optional<MetadataVerdict> metadataVerdictFromText(const std::string& text);

// One entry of the extractor's field summary of a clip.
struct MetadataField {
    std::string id;
    std::optional<std::string> value;
    std::string status;
    std::optional<std::string> source;
    std::optional<std::string> kind;

    bool operator==(const MetadataField&) const = default;
};

// The result of one clip.
struct [[nodiscard]] MetadataClipResult {
    std::string relPath;
    MetadataVerdict verdict = MetadataVerdict::failed;
    std::optional<std::string> error;
    std::vector<std::string> readers;  // the readers that found data
    std::vector<MetadataField> fields;
    // Destination root -> the extractor's sidecar result for the copy there ("written",
    // "refused_foreign", "kept_copied", "error").
    std::map<std::string, std::string> sidecars;
    // The destination roots, in job order, on which all the clip's members were verified when
    // the clip was last extracted.
    std::vector<std::string> copiesVerified;

    bool operator==(const MetadataClipResult&) const = default;
};

// The coded form of a result: its field names as keys, absent values left out.
nlohmann::json toJson(const MetadataClipResult& result);
// A result from its coded form; nothing when a member has the wrong type or the verdict is unknown.
std::optional<MetadataClipResult> metadataClipResultFromJson(const nlohmann::json& coded);

}  // namespace tallyport
