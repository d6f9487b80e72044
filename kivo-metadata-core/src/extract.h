#pragma once

// What "extract" prints for one scanned clip: the verdict with a summary of its fields, then one
// sidecar event for each verified copy after that copy's sidecar was written or left alone.

#include "kivo-metadata-core/src/model.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kivo::extract {

// "found", "partial" or "no_metadata".
std::string verdict(const model::Clip& clip);

// One entry per field that has a value or a status other than "unavailable".
nlohmann::json field_summary(const std::vector<model::Field>& fields);

// Whether two spellings name one copy, component by component as written: repeated and trailing
// separators and "." after the first component do not count; case, "..", links and relative
// against absolute do.
bool same_copy(const std::string& a, const std::string& b);

// The scanned clip as found at `copy`: the copy's path, folder, name, size and time, the rest
// the scanned clip's.
model::Clip copy_clip(const model::Clip& scanned, const std::string& copy);

// The clip event, then a sidecar event per copy in order (none for "no_metadata").
std::vector<nlohmann::json> emit(const model::Clip& clip, const std::vector<std::string>& copies,
                                 const std::vector<std::string>& kept, const std::string& exiftool_text, bool share);

// The single event printed when the first copy gives no clip.
nlohmann::json no_clip_event(const std::string& first_copy);

}  // namespace kivo::extract
