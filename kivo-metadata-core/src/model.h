#pragma once

// The values every part of the extractor passes around: one scanned media file, its normalised
// fields with their provenance, and the tags exiftool reported for it. Plain values, copied freely.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kivo::model {

enum class Kind { declared, container, computed, decoded, user, resolve, sidecar };
enum class Status { found, unavailable, sources_differ, computed, confirmed };

std::string kind_text(Kind kind);
std::string status_text(Status status);

// Where a value came from.
struct SourceRef {
    std::string source;
    std::string group;
    std::string tag;
    nlohmann::json raw;
    std::optional<std::string> printed;
    Kind kind = Kind::declared;
};

// One normalised value of a clip.
struct Field {
    std::string id;
    std::string section;
    std::optional<std::string> value;
    Status status = Status::unavailable;
    std::optional<SourceRef> primary;
    std::vector<SourceRef> alternates;
    std::optional<std::string> note;
};

// One tag exactly as exiftool reported it: `raw` from the numeric run, `printed` from the text run.
struct RawTag {
    std::string group;
    std::string name;
    nlohmann::json raw;
    std::optional<std::string> printed;
};

// One media file as scanned. Text members are valid UTF-8; `path` is the file's path as text,
// its bytes are kept apart by whoever opened the file.
struct Clip {
    std::string path;
    // The path's own bytes, never printed: sidecars are placed by them, so a folder whose name is
    // not UTF-8 is written into, not replaced by a new one spelled with U+FFFD. Empty for a clip
    // made by hand, which is then placed by its texts.
    std::string path_bytes;
    std::string dir;
    std::string name;
    std::string ext;
    unsigned long long size = 0;
    // Nanoseconds overflow 64 bits after the year 2554; filesystems keep later times.
    unsigned __int128 mtime_ns = 0;
    bool ok = false;
    std::optional<std::string> error;
    std::vector<Field> fields;
    std::vector<RawTag> tags;
    std::vector<std::string> readers;
    unsigned __int128 scan_ms = 0;
    // Motion evidence (motion::to_json); null only for a clip that was never scanned.
    std::optional<nlohmann::json> motion;
};

nlohmann::json to_json(const SourceRef& source);
nlohmann::json to_json(const Field& field);
nlohmann::json to_json(const RawTag& tag);

// The decimal digits of an unsigned 128-bit integer.
std::string decimal_text(unsigned __int128 value);

// One JSON value in the printed layout: compact, members in byte order of their names, strings
// as valid UTF-8 (anything else replaced), non-finite numbers as null.
std::string compact_text(const nlohmann::json& value);

// A clip as one compact JSON object. Written member by member because two of its integers do not
// fit the JSON library's 64 bits.
std::string clip_json_text(const Clip& clip);

}  // namespace kivo::model
