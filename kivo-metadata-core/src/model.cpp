/*
 * Turns the extractor's plain values into JSON, with the enum names and the one compact layout
 * used for printed text. The smaller values go through the JSON library's own objects, which sort
 * their members. A clip is assembled by hand as text from such compact pieces, so its 128-bit
 * integers can be written digit for digit. Nothing here keeps state between calls.
 */
#include "kivo-metadata-core/src/model.h"

#include "Tallyport/core/ByteCountText.h"

namespace kivo::model {

namespace {

// An absent text becomes null while an empty one stays "", so a reader can tell the two apart and
// the member is there in both cases.
nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// These words are part of the printed output, so changing one changes what readers of the JSON
// see. Without a default label, a compiler that warns about switches can point out a new
// enumerator; the return after the switch serves a value outside the enum.
std::string kind_text(Kind kind) {
    switch (kind) {
        case Kind::declared: return "declared";
        case Kind::container: return "container";
        case Kind::computed: return "computed";
        case Kind::decoded: return "decoded";
        case Kind::user: return "user";
        case Kind::resolve: return "resolve";
        case Kind::sidecar: return "sidecar";
    }
    return "declared";
}

std::string status_text(Status status) {
    switch (status) {
        case Status::found: return "found";
        case Status::unavailable: return "unavailable";
        case Status::sources_differ: return "sources_differ";
        case Status::computed: return "computed";
        case Status::confirmed: return "confirmed";
    }
    // The same word as the status a Field starts with.
    return "unavailable";
}

nlohmann::json to_json(const SourceRef& source) {
    return nlohmann::json{{"source", source.source},
                          {"group", source.group},
                          {"tag", source.tag},
                          {"raw", source.raw},
                          {"printed", optional_text(source.printed)},
                          {"kind", kind_text(source.kind)}};
}

nlohmann::json to_json(const Field& field) {
    // Made an array from the start: a default JSON value is null, and a field without alternates
    // has to print [] instead.
    nlohmann::json alternates = nlohmann::json::array();
    for (const auto& a : field.alternates) alternates.push_back(to_json(a));
    return nlohmann::json{{"id", field.id},
                          {"section", field.section},
                          {"value", optional_text(field.value)},
                          {"status", status_text(field.status)},
                          {"primary", field.primary ? to_json(*field.primary) : nlohmann::json(nullptr)},
                          {"alternates", std::move(alternates)},
                          {"note", optional_text(field.note)}};
}

nlohmann::json to_json(const RawTag& tag) {
    return nlohmann::json{
        {"group", tag.group}, {"name", tag.name}, {"raw", tag.raw}, {"printed", optional_text(tag.printed)}};
}

std::string decimal_text(unsigned __int128 value) { return tallyport::decimalText(value); }

std::string compact_text(const nlohmann::json& value) {
    // The -1 turns off line breaks and indentation, and the false leaves non-ASCII characters
    // unescaped. The replace handler matters because the default one throws on invalid UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Leaves path_bytes out. Nothing sorts the members here, so a new one has to be placed by hand
// where its name belongs, as motion stands before mtime_ns.
std::string clip_json_text(const Clip& clip) {
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& f : clip.fields) fields.push_back(to_json(f));
    nlohmann::json tags = nlohmann::json::array();
    for (const auto& t : clip.tags) tags.push_back(to_json(t));

    // Members in byte order of their names.
    std::string text = "{";
    auto member = [&text](const char* name, const std::string& json) {
        // Only the opening brace means no member yet, so the first gets no comma: {"dir":"a" and
        // then ,"error":null. Names are written unescaped and must need no escaping.
        if (text.size() > 1) text += ',';
        text += '"';
        text += name;
        text += "\":";
        text += json;
    };
    member("dir", compact_text(clip.dir));
    member("error", compact_text(optional_text(clip.error)));
    member("ext", compact_text(clip.ext));
    member("fields", compact_text(fields));
    member("motion", clip.motion ? compact_text(*clip.motion) : "null");
    // Written as a bare number, not a string; std::to_string has no overload for 128-bit integers.
    member("mtime_ns", decimal_text(clip.mtime_ns));
    member("name", compact_text(clip.name));
    member("ok", clip.ok ? "true" : "false");
    member("path", compact_text(clip.path));
    member("readers", compact_text(clip.readers));
    member("scan_ms", decimal_text(clip.scan_ms));
    member("size", std::to_string(clip.size));
    member("tags", compact_text(tags));
    text += '}';
    return text;
}

}  // namespace kivo::model
