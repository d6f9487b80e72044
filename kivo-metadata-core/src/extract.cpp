/*
 * Judges a scanned clip by the fields that carry a value and turns it into JSON events, one for
 * the clip and then one for each copy. emit settles the verdict first, because "no_metadata" ends
 * the list before any sidecar is written. Otherwise kept copies are reported untouched, and the
 * others go to the sidecar writer as a clip rebuilt at the copy's own path. Copy paths stay raw
 * bytes for file access and pass through replacingInvalidUTF8 on their way into JSON, whose dump
 * throws on invalid UTF-8 by default.
 */
#include "kivo-metadata-core/src/extract.h"

#include "kivo-metadata-core/src/sidecar.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/core/UTF8.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace kivo::extract {

namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The file size has a value for any file, so counting it would make a clip without metadata look
// as if it had some.
bool qualifies(const model::Field& field) {
    return field.id != "file_size" && field.value && field.status != model::Status::unavailable;
}

// "/v//a.mov/" gives "/", "v", "a.mov", the same list as "/v/a.mov". The root is entered by hand
// because the text before the first slash is empty and would be skipped.
std::vector<std::string> spelled_components(const std::string& path) {
    std::vector<std::string> names;
    if (path.starts_with('/')) names.push_back("/");
    std::size_t at = 0;
    while (at <= path.size()) {
        // Without a further slash find returns npos, which min turns into the end of the path. The
        // loop condition keeps substr from throwing on a start past the end.
        const std::size_t end = std::min(path.find('/', at), path.size());
        std::string name = path.substr(at, end - at);
        // A leading "." stays: "./a.mov" is spelled differently from "a.mov".
        if (!name.empty() && !(name == "." && !names.empty())) names.push_back(std::move(name));
        at = end + 1;
    }
    return names;
}

nlohmann::json sidecar_event(const std::string& copy, const std::string& result, const nlohmann::json& sidecar,
                             const nlohmann::json& error) {
    return nlohmann::json{{"event", "sidecar"},
                          {"clip", tallyport::replacingInvalidUTF8(copy)},
                          {"result", result},
                          {"sidecar", sidecar},
                          {"error", error}};
}

}  // namespace

std::string verdict(const model::Clip& clip) {
    // This comes before the look at ok: a clip read without error but with no qualifying field is
    // still "no_metadata".
    if (std::none_of(clip.fields.begin(), clip.fields.end(), qualifies)) return "no_metadata";
    if (clip.ok) return "found";
    return clip.readers.empty() ? "no_metadata" : "partial";
}

nlohmann::json field_summary(const std::vector<model::Field>& fields) {
    nlohmann::json summary = nlohmann::json::array();
    for (const auto& field : fields) {
        // A field without a value stays in the summary when its status says more than
        // "unavailable"; its value is then null.
        if (!field.value && field.status == model::Status::unavailable) continue;
        summary.push_back({{"id", field.id},
                           {"value", optional_text(field.value)},
                           {"status", model::status_text(field.status)},
                           {"source", field.primary ? nlohmann::json(field.primary->source) : nlohmann::json(nullptr)},
                           {"kind", field.primary ? nlohmann::json(model::kind_text(field.primary->kind))
                                                  : nlohmann::json(nullptr)},
                           {"note", optional_text(field.note)}});
    }
    return summary;
}

bool same_copy(const std::string& a, const std::string& b) { return spelled_components(a) == spelled_components(b); }

model::Clip copy_clip(const model::Clip& scanned, const std::string& copy) {
    model::Clip clip = scanned;
    clip.path = tallyport::replacingInvalidUTF8(copy);
    clip.path_bytes = copy;
    clip.dir = tallyport::replacingInvalidUTF8(std::filesystem::path(copy).parent_path().string());
    clip.name = tallyport::replacingInvalidUTF8(tallyport::lastPathComponent(copy));
    struct stat st {};
    // When the copy cannot be read by stat, the size and time of the scanned clip stay.
    if (::stat(copy.c_str(), &st) == 0) {
        clip.size = static_cast<unsigned long long>(st.st_size);
        // A time before 1970 is left out, since the cast to an unsigned type would wrap it to a
        // huge number. 1 s and 500,000,000 ns become 1,500,000,000.
        if (st.st_mtim.tv_sec >= 0)
            clip.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                            static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    }
    return clip;
}

std::vector<nlohmann::json> emit(const model::Clip& clip, const std::vector<std::string>& copies,
                                 const std::vector<std::string>& kept, const std::string& exiftool_text, bool share) {
    const std::string v = verdict(clip);
    std::vector<nlohmann::json> events;
    events.push_back({{"event", "clip"},
                      {"path", clip.path},
                      {"name", clip.name},
                      {"verdict", v},
                      {"error", optional_text(clip.error)},
                      {"readers", clip.readers},
                      {"exiftool", exiftool_text},
                      {"fields", field_summary(clip.fields)}});
    if (v == "no_metadata") return events;
    for (const auto& copy : copies) {
        // Tested before anything is written, so a kept copy never reaches write_sidecar.
        if (std::any_of(kept.begin(), kept.end(), [&copy](const std::string& k) { return same_copy(copy, k); })) {
            events.push_back(sidecar_event(copy, "kept_copied", nullptr, nullptr));
            continue;
        }
        const model::Clip at_copy = copy_clip(clip, copy);
        const auto result = exporting::write_sidecar(at_copy, exporting::folder_of(at_copy), std::nullopt,
                                                     exiftool_text, share);
        if (const auto* written = std::get_if<exporting::result::Written>(&result))
            events.push_back(sidecar_event(copy, "written", tallyport::replacingInvalidUTF8(written->path), nullptr));
        else if (const auto* refused = std::get_if<exporting::result::RefusedForeign>(&result))
            events.push_back(
                sidecar_event(copy, "refused_foreign", tallyport::replacingInvalidUTF8(refused->path), nullptr));
        else
            events.push_back(sidecar_event(copy, "error", nullptr, std::get<exporting::result::Error>(result).message));
    }
    return events;
}

// Carries no name, readers, exiftool or fields keys, unlike the clip event from emit.
nlohmann::json no_clip_event(const std::string& first_copy) {
    return {{"event", "clip"},
            {"path", tallyport::replacingInvalidUTF8(first_copy)},
            {"verdict", "no_metadata"},
            {"error", "not a supported media file"}};
}

}  // namespace kivo::extract
