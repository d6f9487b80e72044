/*
 * Checks how a plain list of relative paths is grouped into clips and the files that belong to
 * them. The paths name no real files, so the grouping has to come from folder, stem and extension
 * alone. One table drives the single test: each row's paths go through MetadataUnits::units(), and
 * the whole map that comes back is compared with the row's.
 */
#include "Tallyport/media/MetadataUnits.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tallyport {
namespace {

using Units = std::map<std::string, std::vector<std::string>>;

// One row of the table. The order of relPaths matters, because members come back in it; the name
// is printed when the row fails.
struct GroupingCase {
    const char* name;
    std::vector<std::string> relPaths;
    Units expected;
};

TEST(MetadataUnits, ClipsAndTheirMembersFromTheListedPathsAlone) {
    // A clip leads its own list, and its members follow in input order. They share its folder and
    // stem, and "C0001M01.XML" also belongs to "C0001.MP4" while "C0001M01.BIM" does not. A
    // sidecar must carry the clip's full name: "A001.MOV.kivo-metadata.json" fits "A001.MOV", but
    // "A001.kivo-metadata.json" fits no clip. Clips of one stem share the other files yet never
    // list each other. Names are compared after case folding and composition, so "STRAßE" meets
    // "strasse", but the paths are returned exactly as they were listed.
    const std::vector<GroupingCase> cases = {
        {"clip with its XML and sound",
         {"A001.MOV", "A001.XML", "A001.wav"},
         {{"A001.MOV", {"A001.MOV", "A001.XML", "A001.wav"}}}},
        {"members keep the input order, whatever the clip's place",
         {"A001.wav", "A001.MOV", "A001.XML"},
         {{"A001.MOV", {"A001.MOV", "A001.wav", "A001.XML"}}}},
        {"Sony XML with M01, not other M01 files",
         {"C0001.MP4", "C0001M01.XML", "C0001M01.BIM"},
         {{"C0001.MP4", {"C0001.MP4", "C0001M01.XML"}}}},
        {"two clips of one stem share the non-clip files",
         {"A001.MOV", "A001.MP4", "A001.XML"},
         {{"A001.MOV", {"A001.MOV", "A001.XML"}}, {"A001.MP4", {"A001.MP4", "A001.XML"}}}},
        {"a member must be in the clip's folder",
         {"a/A001.MOV", "b/A001.XML"},
         {{"a/A001.MOV", {"a/A001.MOV"}}}},
        {"hidden files are no clip and no member",
         {"._A001.MOV", "A001.MOV", ".A001.XML"},
         {{"A001.MOV", {"A001.MOV"}}}},
        {"the card's own metadata sidecar, in any case, and no other",
         {"A001.MOV", "A001.MOV.KIVO-Metadata.JSON", "A001.kivo-metadata.json", ".A001.MOV.kivo-metadata.json",
          "A001.MP4", "other/A001.MOV.kivo-metadata.json"},
         {{"A001.MOV", {"A001.MOV", "A001.MOV.KIVO-Metadata.JSON"}}, {"A001.MP4", {"A001.MP4"}}}},
        {"a file without extension is a member",
         {"A001.MOV", "A001"},
         {{"A001.MOV", {"A001.MOV", "A001"}}}},
        {"a still is a clip too",
         {"DCIM/IMG_0001.DNG", "DCIM/IMG_0001.JPG"},
         {{"DCIM/IMG_0001.DNG", {"DCIM/IMG_0001.DNG", "DCIM/IMG_0001.JPG"}}}},
        {"every clip extension, in any case",
         {"a.mov", "b.MP4", "c.m4v", "d.MXF", "e.braw", "f.R3D", "g.crm", "h.MTS", "i.m2ts", "j.AVI", "k.mkv",
          "l.ari", "m.MPG", "n.mpeg", "o.dng", "p.txt"},
         {{"a.mov", {"a.mov"}}, {"b.MP4", {"b.MP4"}}, {"c.m4v", {"c.m4v"}}, {"d.MXF", {"d.MXF"}},
          {"e.braw", {"e.braw"}}, {"f.R3D", {"f.R3D"}}, {"g.crm", {"g.crm"}}, {"h.MTS", {"h.MTS"}},
          {"i.m2ts", {"i.m2ts"}}, {"j.AVI", {"j.AVI"}}, {"k.mkv", {"k.mkv"}}, {"l.ari", {"l.ari"}},
          {"m.MPG", {"m.MPG"}}, {"n.mpeg", {"n.mpeg"}}, {"o.dng", {"o.dng"}}}},
        {"stems differing in case are one stem",
         {"clip/a001.mov", "clip/A001.xml", "clip/a001M01.XML", "clip/A001m01.xml"},
         {{"clip/a001.mov", {"clip/a001.mov", "clip/A001.xml", "clip/a001M01.XML", "clip/A001m01.xml"}}}},
        {"non-ASCII stems are lowered by Unicode's rules",
         {"ȘEDINȚĂ.MOV", "ședință.xml", "ÉTÉ.mov", "été.XML"},
         {{"ȘEDINȚĂ.MOV", {"ȘEDINȚĂ.MOV", "ședință.xml"}}, {"ÉTÉ.mov", {"ÉTÉ.mov", "été.XML"}}}},
        // One name wherever a disk that ignores case takes it for one (exFAT, a case-folding
        // ext4 folder): the card's sidecar for "ς.MOV" may be spelt with Σ or σ.
        {"σ, ς and Σ are one letter, in either listing order",
         {"DCIM/\u03A3.MOV.kivo-metadata.json", "DCIM/\u03C2.MOV", "DCIM/\u03C3.XML", "DCIM/s.xml"},
         {{"DCIM/\u03C2.MOV", {"DCIM/\u03C2.MOV", "DCIM/\u03A3.MOV.kivo-metadata.json", "DCIM/\u03C3.XML"}}}},
        {"ß and ss are one name",
         {"STRA\u00DFE.MOV", "strasse.xml", "STRASSE.MOV.kivo-metadata.json"},
         {{"STRA\u00DFE.MOV", {"STRA\u00DFE.MOV", "strasse.xml", "STRASSE.MOV.kivo-metadata.json"}}}},
        {"composed and decomposed are one name",
         {"\u00C9T\u00C9.MOV", "e\u0301te\u0301.xml", "E\u0301TE\u0301.MOV.kivo-metadata.json",
          "e\u0301te\u0301.mp4"},
         {{"\u00C9T\u00C9.MOV", {"\u00C9T\u00C9.MOV", "e\u0301te\u0301.xml", "E\u0301TE\u0301.MOV.kivo-metadata.json"}},
          {"e\u0301te\u0301.mp4", {"e\u0301te\u0301.mp4", "e\u0301te\u0301.xml"}}}},
        {"folders in another case are one folder",
         {"DCIM/A001.MOV", "dcim/a001.xml", "Dcim/A001.MOV.KIVO-METADATA.JSON", "DCIM2/A001.wav"},
         {{"DCIM/A001.MOV", {"DCIM/A001.MOV", "dcim/a001.xml", "Dcim/A001.MOV.KIVO-METADATA.JSON"}}}},
        {"stems that are not UTF-8 are matched by their bytes, ASCII lowered",
         {"CLIP\xff.MOV", "clip\xff.xml", "CLIP\xfe.xml"},
         {{"CLIP\xff.MOV", {"CLIP\xff.MOV", "clip\xff.xml"}}}},
        {"an empty list", {}, {}},
        {"a list without clips", {"notes.txt", "A001.XML"}, {}},
    };
    for (const auto& c : cases) {
        // Maps are ordered by key, so the order in which clips are listed has no effect here,
        // while the order inside each member list does. A non-clip file without a clip must be
        // absent altogether: "notes.txt" and "A001.XML" alone give an empty map.
        EXPECT_EQ(MetadataUnits::units(c.relPaths), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tallyport
