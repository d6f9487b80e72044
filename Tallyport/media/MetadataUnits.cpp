#include "Tallyport/media/MetadataUnits.h"

#include "Tallyport/core/UTF8.h"

#include <string_view>

namespace tallyport {

namespace {

// The pieces of one relative path that grouping looks at, each as its name key: a disk that
// ignores case holds the clip and its members under one name whatever the card's spelling (σ, ς
// and Σ are one letter on exFAT, a composed and a decomposed é one name), so grouping must not
// tell them apart either.
struct PathPieces {
    std::string folder;
    bool hidden = false;
    std::string name;
    std::string stem;
    std::string extension;  // "" when the name has no "."
};

PathPieces piecesOf(std::string_view relPath) {
    PathPieces pieces;
    const auto slash = relPath.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relPath : relPath.substr(slash + 1);
    pieces.folder = slash == std::string_view::npos ? std::string() : unicode::nameKey(relPath.substr(0, slash));
    pieces.hidden = !name.empty() && name.front() == '.';
    pieces.name = unicode::nameKey(name);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        pieces.stem = pieces.name;
    } else {
        pieces.stem = unicode::nameKey(name.substr(0, dot));
        pieces.extension = unicode::nameKey(name.substr(dot + 1));
    }
    return pieces;
}

}  // namespace

const std::set<std::string>& MetadataUnits::clipExtensions() {
    static const std::set<std::string> extensions{"mov", "mp4", "m4v",  "mxf", "braw", "r3d", "crm", "mts",
                                                  "m2ts", "avi", "mkv", "ari", "mpg", "mpeg", "dng"};
    return extensions;
}

std::map<std::string, std::vector<std::string>> MetadataUnits::units(const std::vector<std::string>& relPaths) {
    const auto& clips = clipExtensions();
    std::vector<PathPieces> pieces;
    pieces.reserve(relPaths.size());
    // Each folder's paths by index, in input order.
    std::map<std::string, std::vector<std::size_t>> byFolder;
    for (std::size_t i = 0; i < relPaths.size(); ++i) {
        pieces.push_back(piecesOf(relPaths[i]));
        byFolder[pieces.back().folder].push_back(i);
    }

    std::map<std::string, std::vector<std::string>> result;
    for (std::size_t i = 0; i < relPaths.size(); ++i) {
        const PathPieces& clip = pieces[i];
        if (clip.hidden || !clips.contains(clip.extension)) continue;
        std::vector<std::string> members{relPaths[i]};
        // The sidecar the card brought for this clip: the extractor is told to keep its copy, so
        // the clip waits until that copy is verified too.
        const std::string cardSidecar = clip.name + sidecarSuffix;
        for (const std::size_t j : byFolder[clip.folder]) {
            if (j == i) continue;
            const PathPieces& other = pieces[j];
            if (other.hidden) continue;
            const bool sameStem = other.stem == clip.stem && !clips.contains(other.extension);
            const bool sonyXML = other.stem == clip.stem + "m01" && other.extension == "xml";
            if (sameStem || sonyXML || other.name == cardSidecar) members.push_back(relPaths[j]);
        }
        result[relPaths[i]] = std::move(members);
    }
    return result;
}

}  // namespace tallyport
