/*
 * Turns clip results into JSON and back, and verdicts into the words that stand for them there.
 * Writing leaves out absent optional values, and reading takes a missing one as absent, so the two
 * agree. A missing list reads as empty, while a missing path, verdict, field id or field status
 * refuses the whole clip.
 */
#include "Tallyport/media/MetadataResult.h"

namespace tallyport {

namespace {

using json = nlohmann::json;

// A value of another type, null included, counts as absent instead of refusing the clip.
std::optional<std::string> optionalText(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

// These words are what the coded results hold: with one changed, results coded earlier no longer
// read back.
std::string metadataVerdictText(MetadataVerdict verdict) {
    switch (verdict) {
    case MetadataVerdict::found: return "found";
    case MetadataVerdict::partial: return "partial";
    case MetadataVerdict::noMetadata: return "noMetadata";
    case MetadataVerdict::failed: return "failed";
    case MetadataVerdict::notVerified: return "notVerified";
    case MetadataVerdict::notAttempted: return "notAttempted";
    }
    return "failed";
}

std::optional<MetadataVerdict> metadataVerdictFromText(const std::string& text) {
    // A new verdict must be added here as well as to the switch, or it would be written but
    // refused on reading. Matching goes through `metadataVerdictText`, so the words are spelled in
    // one place; "Found" matches none.
    for (auto verdict : {MetadataVerdict::found, MetadataVerdict::partial, MetadataVerdict::noMetadata,
                         MetadataVerdict::failed, MetadataVerdict::notVerified, MetadataVerdict::notAttempted}) {
        if (metadataVerdictText(verdict) == text) return verdict;
    }
    return std::nullopt;
}

json toJson(const MetadataClipResult& result) {
    json fields = json::array();
    for (const auto& f : result.fields) {
        json field{{"id", f.id}, {"status", f.status}};
        if (f.value) field["value"] = *f.value;
        if (f.source) field["source"] = *f.source;
        if (f.kind) field["kind"] = *f.kind;
        fields.push_back(std::move(field));
    }
    json coded{{"relPath", result.relPath},
               {"verdict", metadataVerdictText(result.verdict)},
               {"readers", result.readers},
               {"fields", std::move(fields)},
               {"sidecars", result.sidecars},
               {"copiesVerified", result.copiesVerified}};
    if (result.error) coded["error"] = *result.error;
    return coded;
}

std::optional<MetadataClipResult> metadataClipResultFromJson(const json& coded) {
    if (!coded.is_object()) return std::nullopt;
    // `at` throws on a missing key and `get` on a wrong type; both end in the catch as no result,
    // never a half-filled one.
    try {
        MetadataClipResult result;
        result.relPath = coded.at("relPath").get<std::string>();
        const auto verdict = metadataVerdictFromText(coded.at("verdict").get<std::string>());
        if (!verdict) return std::nullopt;
        result.verdict = *verdict;
        result.error = optionalText(coded, "error");
        // The default stands in only for a missing key: "readers" holding a number throws and
        // refuses the clip.
        result.readers = coded.value("readers", std::vector<std::string>{});
        for (const auto& f : coded.value("fields", json::array())) {
            // One field without its "status" drops the clip, not just that field.
            result.fields.push_back(MetadataField{f.at("id").get<std::string>(), optionalText(f, "value"),
                                                  f.at("status").get<std::string>(), optionalText(f, "source"),
                                                  optionalText(f, "kind")});
        }
        result.sidecars = coded.value("sidecars", std::map<std::string, std::string>{});
        result.copiesVerified = coded.value("copiesVerified", std::vector<std::string>{});
        return result;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace tallyport
