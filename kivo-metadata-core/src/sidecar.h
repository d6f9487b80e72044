#pragma once

// The metadata sidecar: the JSON document left beside a clip (or mirrored under an output folder)
// with everything read from it, and the rules for where it goes and when a file already at its
// name may be replaced.

#include "kivo-metadata-core/src/model.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo::exporting {

constexpr const char* generator_version = "0.1.0";
constexpr const char* sidecar_suffix = ".kivo-metadata.json";
// A file at a sidecar's name larger than this is not ours (ours are a few hundred KiB at most)
// and is never read whole.
constexpr std::size_t largest_own_sidecar = 64u << 20;

// The document. `mtime_ns` is its only member not in the JSON library's form (a text of digits);
// sidecar_text writes it.
nlohmann::json sidecar_json(const model::Clip& clip, const std::string& exiftool_text, bool share);

// The file's bytes: two spaces of indentation, members in byte order at every depth, no line feed
// after the closing brace.
std::string sidecar_text(const model::Clip& clip, const std::string& exiftool_text, bool share);

// Whether a raw tag is left out of a sidecar made for sharing.
bool dropped_when_sharing(const model::RawTag& tag);

// The clip's folder as bytes: from its path's bytes when it has them, else from its text `dir`.
std::string folder_of(const model::Clip& clip);

// The deepest folder holding every clip's folder, compared whole component by whole component
// once "." and ".." are resolved in the text; "" for no clips.
std::string common_ancestor(const std::vector<model::Clip>& clips);

// Where the clip's sidecar goes: beside the clip without `out_dir`; else under `out_dir`, in the
// clip's folder ("." and ".." resolved in the text) relative to `base`, or directly in `out_dir`
// when the folder is not under `base` or its relative part still climbs with "..".
std::string sidecar_path(const model::Clip& clip, const std::string& base, const std::optional<std::string>& out_dir);

// The path with repeated separators gone and "." and ".." resolved in the text alone (no link is
// looked at): two sidecar paths that are equal this way name one file.
std::string lexically_normal(const std::string& path);

// Whether `text` is one of our sidecars: a JSON object whose "schema" is a text beginning with
// "kivo-metadata/".
bool is_own_sidecar(const std::string& text);

namespace result {
struct Written {
    std::string path;
};
struct RefusedForeign {
    std::string path;
};
struct Error {
    std::string message;
};
}  // namespace result

using WriteResult = std::variant<result::Written, result::RefusedForeign, result::Error>;

// "<system text> (os error <n>)".
std::string os_error_text(int error);

// Writes the clip's sidecar, replacing only one of our own, and nothing but a regular file is
// ever opened at its name. The sidecar's folder is made with its missing parents (whether a
// copy's disk is still there is for the caller to know). Never throws.
WriteResult write_sidecar(const model::Clip& clip, const std::string& base, const std::optional<std::string>& out_dir,
                          const std::string& exiftool_text, bool share);

// The result as the export command prints it: Written("…"), RefusedForeign("…") or Error("…"),
// with quote, backslash, \t, \n, \r and \0 escaped by a backslash, other control characters as
// \u{hex}, and a byte that is not UTF-8 as \xHH.
std::string debug_text(const WriteResult& result);

}  // namespace kivo::exporting
