/*
 * Turns manifest JSON into a typed ReleaseManifest and back. Reading parses the text with a parser
 * that refuses repeated keys, then runs one FieldReader over the top-level object and a second
 * over the nested artifact object. A reader remembers its first failure, so the field calls can be
 * listed without checks in between, but its state must be tested before the result is used. Only
 * JSON structure and types are judged here; what the strings and numbers mean is left to the
 * caller. Writing emits the required fields unconditionally and an optional one only when it holds
 * a value.
 */
#include "KIVOCommercialCore/ReleaseManifest.h"

#include "KIVOCommercialCore/StrictJSON.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace kivo {

namespace {

using nlohmann::json;

// Reads the typed fields of one JSON object; the first wrong or missing required field makes
// the whole reader fail, and every later read is then ignored.
class FieldReader {
public:
    // Keeps a reference, not a copy, so the JSON object must outlive the reader.
    explicit FieldReader(const json& object) : object_(object) {}

    bool ok() const { return ok_; }

    // The overload is picked by the type of the output: a plain string makes the key required, an
    // optional string makes it optional. A required key holding null fails, because null is not a
    // string.
    void text(const char* key, std::string& out) {
        const json* value = required(key);
        if (!value) return;
        if (!value->is_string()) return fail();
        out = value->get<std::string>();
    }
    void text(const char* key, std::optional<std::string>& out) {
        const json* value = optional(key);
        if (!value) return;
        if (!value->is_string()) return fail();
        out = value->get<std::string>();
    }
    void integer(const char* key, std::int64_t& out) {
        const json* value = required(key);
        if (!value) return;
        readInteger(*value, out);
    }
    void integer(const char* key, std::optional<std::int64_t>& out) {
        const json* value = optional(key);
        if (!value) return;
        // Read into a local first, so that a refused number leaves the optional empty.
        std::int64_t read = 0;
        if (readInteger(*value, read)) out = read;
    }
    void boolean(const char* key, bool& out) {
        const json* value = required(key);
        if (!value) return;
        if (!value->is_boolean()) return fail();
        out = value->get<bool>();
    }
    // The map is built on the side and moved into place once each entry has proved to be a string,
    // so a failure halfway leaves the output untouched. An empty object gives an empty map, which
    // differs from an absent one.
    void textMap(const char* key, std::optional<std::map<std::string, std::string>>& out) {
        const json* value = optional(key);
        if (!value) return;
        if (!value->is_object()) return fail();
        std::map<std::string, std::string> read;
        for (const auto& [name, entry] : value->items()) {
            if (!entry.is_string()) return fail();
            read.emplace(name, entry.get<std::string>());
        }
        out = std::move(read);
    }
    // Works like textMap: one entry that is not a string refuses the whole list, and the order of
    // the entries is kept.
    void textList(const char* key, std::optional<std::vector<std::string>>& out) {
        const json* value = optional(key);
        if (!value) return;
        if (!value->is_array()) return fail();
        std::vector<std::string> read;
        for (const auto& entry : *value) {
            if (!entry.is_string()) return fail();
            read.push_back(entry.get<std::string>());
        }
        out = std::move(read);
    }
    // The pointer returned points into the parsed document and is valid only as long as that is.
    // Null means that the read failed, now or earlier.
    const json* object(const char* key) {
        const json* value = required(key);
        if (value && !value->is_object()) {
            fail();
            return nullptr;
        }
        return value;
    }

private:
    // Nothing sets the flag back to true, so a later good field cannot hide an earlier bad one.
    void fail() { ok_ = false; }

    const json* required(const char* key) {
        if (!ok_) return nullptr;
        const auto it = object_.find(key);
        if (it == object_.end()) {
            fail();
            return nullptr;
        }
        return &*it;
    }
    // `null` stands for an absent optional field.
    const json* optional(const char* key) {
        if (!ok_) return nullptr;
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    // Only a JSON integer: get<int64_t>() would silently turn 7.9 into 7, and an unsigned value
    // above the signed range into a negative one.
    bool readInteger(const json& value, std::int64_t& out) {
        // The unsigned case must be tested first, because the library's is_number_integer is also
        // true for unsigned values. Non-negative literals are parsed as unsigned, so
        // 9223372036854775808, one above the signed maximum, arrives here and is refused instead
        // of wrapping to a negative number.
        if (value.is_number_unsigned()) {
            const auto unsignedValue = value.get<std::uint64_t>();
            if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                fail();
                return false;
            }
            out = static_cast<std::int64_t>(unsignedValue);
            return true;
        }
        if (value.is_number_integer()) {
            out = value.get<std::int64_t>();
            return true;
        }
        fail();
        return false;
    }

    const json& object_;
    bool ok_ = true;
};

}  // namespace

std::optional<ReleaseManifest> ReleaseManifest::fromJSON(std::string_view text) {
    // Owns the JSON tree that both readers and the artifact pointer refer to, so it has to live
    // until the last field is read.
    const auto document = parseWithUniqueKeys(text);
    if (!document || !document->is_object()) return std::nullopt;
    ReleaseManifest manifest;
    FieldReader reader(*document);
    reader.text("schema", manifest.schema);
    reader.text("product_id", manifest.productID);
    reader.text("platform", manifest.platform);
    reader.text("channel", manifest.channel);
    reader.text("version", manifest.version);
    reader.integer("build", manifest.build);
    reader.integer("sequence", manifest.sequence);
    reader.text("issued_at", manifest.issuedAt);
    reader.text("expires_at", manifest.expiresAt);
    reader.text("minimum_supported_version", manifest.minimumSupportedVersion);
    reader.boolean("mandatory", manifest.mandatory);
    reader.textMap("notes", manifest.notes);
    const json* artifact = reader.object("artifact");
    // Checked before the second reader is built, since that one dereferences the pointer. It also
    // catches failures of the top-level fields read above.
    if (!reader.ok() || !artifact) return std::nullopt;

    // This reader has its own failure flag, so errors inside the artifact do not show in the first
    // one and need the separate check below.
    FieldReader artifactReader(*artifact);
    Artifact& out = manifest.artifact;
    artifactReader.text("kind", out.kind);
    artifactReader.text("url", out.url);
    artifactReader.integer("size", out.size);
    artifactReader.text("sha256", out.sha256);
    artifactReader.text("bundle_id", out.bundleID);
    artifactReader.text("pkg_id", out.pkgID);
    artifactReader.text("team_id", out.teamID);
    artifactReader.text("inner_path", out.innerPath);
    artifactReader.text("inner_sha256", out.innerSHA256);
    artifactReader.textList("signer_thumbprints", out.signerThumbprints);
    // The manifest is filled in place, so after a failure it may be half read; returning none
    // keeps that state from the caller.
    if (!artifactReader.ok()) return std::nullopt;
    return manifest;
}

std::string ReleaseManifest::toJSON() const {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array.
    json artifactObject{{"kind", artifact.kind}, {"url", artifact.url}, {"size", artifact.size}, {"sha256", artifact.sha256}};
    if (artifact.bundleID) artifactObject["bundle_id"] = *artifact.bundleID;
    if (artifact.pkgID) artifactObject["pkg_id"] = *artifact.pkgID;
    if (artifact.teamID) artifactObject["team_id"] = *artifact.teamID;
    if (artifact.innerPath) artifactObject["inner_path"] = *artifact.innerPath;
    if (artifact.innerSHA256) artifactObject["inner_sha256"] = *artifact.innerSHA256;
    if (artifact.signerThumbprints) artifactObject["signer_thumbprints"] = *artifact.signerThumbprints;

    // The library's default object type sorts its keys, so the order written here does not show in
    // the output. Text that was parsed and written again can therefore differ in its bytes from
    // the original.
    json object{{"schema", schema},     {"product_id", productID}, {"platform", platform}, {"channel", channel},
                {"version", version},   {"sequence", sequence},    {"issued_at", issuedAt}, {"mandatory", mandatory},
                {"artifact", artifactObject}};
    // An absent field is left out rather than written as null; fromJSON reads both as absent, so
    // the round trip keeps the value equal.
    if (build) object["build"] = *build;
    if (expiresAt) object["expires_at"] = *expiresAt;
    if (minimumSupportedVersion) object["minimum_supported_version"] = *minimumSupportedVersion;
    if (notes) object["notes"] = *notes;
    // Text that is not UTF-8 (never read from JSON) is written with U+FFFD rather than thrown on.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kivo
