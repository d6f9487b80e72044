#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tallyport {

// Which of a job's files are clips, and which files belong to each clip (its sidecar XML, its
// sound, a file of the same name without extension, the metadata sidecar the card brought for
// it), from the relative paths alone: no file is opened. A clip is extracted only once all its
// members are verified.
namespace MetadataUnits {

// The lower-case extensions that make a file a clip; the extractor's media test uses the same.
const std::set<std::string>& clipExtensions();

// The name of the metadata sidecar beside a clip: the clip's file name and this.
inline constexpr const char* sidecarSuffix = ".kivo-metadata.json";

// Clip relative path -> its members' relative paths, the clip itself first, then the others in
// input order. Hidden files are never clips or members; a file with a clip extension is never a
// member of another clip. Folders and names are compared by `unicode::nameKey`, as a disk that
// ignores case compares them (a name that is not UTF-8 has only its ASCII letters lowered).
std::map<std::string, std::vector<std::string>> units(const std::vector<std::string>& relPaths);

}  // namespace MetadataUnits

}  // namespace tallyport
