// Debian's exiftool on a clip made by ffmpeg: what the extractor relies on from the real program.
#include "kivo-metadata-core/src/exiftool.h"

#include "platform/Process.h"
#include "tests/kivo-metadata-core/ExtractorTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>

namespace kivo::exiftool {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

const std::string debianExiftool = "/usr/bin/exiftool";

// Returns a copy of the first tag whose group and name both match exactly. The group has to be
// given because exiftool can report the same tag name in several groups. The empty optional lets a
// test ASSERT that the tag is there before it dereferences it.
std::optional<model::RawTag> tagNamed(const std::vector<model::RawTag>& tags, const std::string& group,
                                      const std::string& name) {
    for (const auto& tag : tags)
        if (tag.group == group && tag.name == name) return tag;
    return std::nullopt;
}

// GoogleTest makes a new fixture object for each test, so the clip is encoded again each time and
// no test sees files that another one changed. A test finds three files in dir_: cam.mov, its byte
// copy -x.mov, and empty.mov with no bytes.
class RealExiftool : public ::testing::Test {
protected:
    // Both GTEST_SKIP and a failed ASSERT in SetUp keep the test body from running, so the bodies
    // can take the three files for granted.
    void SetUp() override {
        // getenv returns null when PATH is unset, and a std::string must not be built from null,
        // hence the fallback list in the next line.
        const char* path = std::getenv("PATH");
        const std::string ffmpeg = platform::findExecutable("ffmpeg", path ? path : "/usr/bin:/bin");
        if (ffmpeg.empty() || !fs::exists(debianExiftool)) GTEST_SKIP() << "needs ffmpeg and Debian's exiftool";
        platform::ProcessOptions o;
        o.program = ffmpeg;
        // The lavfi colour source has no end of its own, so -t cuts the output: 0.2 s at 25 frames
        // per second is 5 frames. -nostdin keeps ffmpeg from reading the test's standard input.
        // The size 64x64 and the make are what the tests look for later, so they have to change
        // together.
        o.arguments = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=gray:size=64x64:rate=25", "-t",
                       "0.2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-metadata", "make=Kamerawerk",
                       (dir_ / "cam.mov").string()};
        const auto r = platform::Process::run(o);
        ASSERT_TRUE(r.succeeded()) << r.standardError;
        // The leading dash only matters when the name is passed bare: in an absolute path the
        // first character is a slash. That is why the test of this file runs in dir_ and passes
        // "-x.mov".
        fs::copy_file(dir_ / "cam.mov", dir_ / "-x.mov");
        testsupport::writeFile(dir_ / "empty.mov", "");
    }

    TempDir dir_;
};

// "Both forms" are the raw value and the printed one. For ImageSize they differ, "64 64" against
// "64x64", so a mix-up of the two would show here, which the make alone would not reveal.
TEST_F(RealExiftool, TagsOfAClipInBothForms) {
    const std::string cam = (dir_ / "cam.mov").string();
    const std::string empty = (dir_ / "empty.mov").string();
    // Both files go into one batch, so the empty one must not spoil the result of the other. The
    // table is keyed by the paths as they were passed in, so the same strings serve for the
    // lookups.
    const BatchTable table = read_batch(debianExiftool, {cam, empty});
    ASSERT_TRUE(table.contains(cam));
    // std::get throws when the entry holds something other than a list of tags, and GoogleTest
    // reports that as a failure. The line therefore also checks that the clip was read.
    const auto& tags = std::get<std::vector<model::RawTag>>(table.at(cam));
    const auto make = tagNamed(tags, "UserData", "Make");
    ASSERT_TRUE(make);
    EXPECT_EQ(make->raw, "Kamerawerk");
    const auto size = tagNamed(tags, "Composite", "ImageSize");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->raw, "64 64");
    EXPECT_EQ(size->printed, "64x64");

    // An empty file is reported, with exiftool's own error among its tags.
    ASSERT_TRUE(table.contains(empty));
    const auto& emptyTags = std::get<std::vector<model::RawTag>>(table.at(empty));
    const auto error = tagNamed(emptyTags, "ExifTool", "Error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->raw, "File is empty");
}

TEST_F(RealExiftool, AFileNamedLikeAnOptionIsRead) {
    // The last argument is the working directory, which lets both names stay relative and "-x.mov"
    // reach the program with its dash in front.
    const auto r = kivo::testing::runExtractor({"scan", "-x.mov", "empty.mov"}, debianExiftool, dir_.path().string());
    ASSERT_EQ(r.exitStatus, 0) << r.standardError;
    std::vector<nlohmann::json> clips;
    std::istringstream lines(r.standardOutput);
    // The program prints one JSON object per line. A line that is not JSON makes parse throw and
    // fails the test; events other than "clip" are passed over.
    for (std::string line; std::getline(lines, line);) {
        auto event = nlohmann::json::parse(line);
        if (event["event"] == "clip") clips.push_back(event["clip"]);
    }
    // The clips come in the order of the arguments, so index 0 is -x.mov and index 1 is empty.mov.
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0]["path"], "-x.mov");
    EXPECT_EQ(clips[0]["ok"], true) << clips[0].dump();
    // This clip was made without -timecode, so exiftool is the only reader listed.
    // AnFfmpegClipEndToEnd has a timecode track and gets "kivo-tmcd" as well.
    EXPECT_EQ(clips[0]["readers"], nlohmann::json::array({"exiftool"}));
    bool sawMake = false;
    for (const auto& tag : clips[0]["tags"])
        sawMake = sawMake || (tag["group"] == "UserData" && tag["name"] == "Make" && tag["raw"] == "Kamerawerk");
    EXPECT_TRUE(sawMake);
    EXPECT_EQ(clips[1]["path"], "empty.mov");
    EXPECT_EQ(clips[1]["ok"], true) << "exiftool's own error is a tag, not a failure";
    EXPECT_EQ(clips[1]["size"], 0);
}

// A clip with a timecode track, two PCM tracks, maker metadata and colour labels, through the
// built program with Debian's exiftool and the own readers: the fields a user sees.
TEST(RealExiftoolFields, AnFfmpegClipEndToEnd) {
    // A plain TEST does not run the SetUp of RealExiftool, so the search for the programs and the
    // skip are repeated here for a clip with other contents.
    const char* path = std::getenv("PATH");
    const std::string ffmpeg = platform::findExecutable("ffmpeg", path ? path : "/usr/bin:/bin");
    if (ffmpeg.empty() || !fs::exists(debianExiftool)) GTEST_SKIP() << "needs ffmpeg and Debian's exiftool";
    TempDir dir;
    platform::ProcessOptions o;
    o.program = ffmpeg;
    // Input 0 is the picture and inputs 1 and 2 are tones. The three -map options are needed
    // because ffmpeg would otherwise pick a single audio stream. The sine source is mono, so two
    // tracks of one channel make the "2 ch" expected below.
    o.arguments = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=gray:size=64x64:rate=25", "-f",
                   "lavfi", "-i", "sine=sample_rate=48000", "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "0.2",
                   "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                   "pcm_s24le", "-timecode", "01:00:00:00", "-metadata", "make=Kamerawerk", "-metadata",
                   "model=KW One", "-metadata", "creation_time=2026-03-04T05:06:07Z", "-color_primaries", "bt709",
                   "-color_trc", "bt709", "-colorspace", "bt709", (dir / "cam.mov").string()};
    const auto made = platform::Process::run(o);
    ASSERT_TRUE(made.succeeded()) << made.standardError;

    const auto r = kivo::testing::runExtractor({"scan", "cam.mov"}, debianExiftool, dir.path().string());
    ASSERT_EQ(r.exitStatus, 0) << r.standardError;
    // The optional tells "no clip event came" apart from an empty clip. If several came, the last
    // would win.
    std::optional<nlohmann::json> clip;
    std::istringstream lines(r.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        auto event = nlohmann::json::parse(line);
        if (event["event"] == "clip") clip = event["clip"];
    }
    ASSERT_TRUE(clip);
    EXPECT_EQ((*clip)["readers"], nlohmann::json::array({"exiftool", "kivo-tmcd"}));
    const auto& fields = (*clip)["fields"];
    // The field list has a fixed length and ends with file_size. ScanTests expects the same 24 for
    // clips without a single tag, so adding a field means changing both places.
    ASSERT_EQ(fields.size(), 24u);
    EXPECT_EQ(fields.back()["id"], "file_size");
    // A missing id gives a null JSON value, which the is_object check below turns into a failure
    // that names the id. The return is spelled json() because both returns of the lambda must
    // deduce the same type.
    auto fieldNamed = [&fields](const std::string& id) {
        for (const auto& f : fields)
            if (f["id"] == id) return f;
        return nlohmann::json();
    };
    struct Expected {
        const char* id;
        const char* value;
        const char* source;
        const char* group;  // of the primary source; nullptr where it is not the point
    };
    // exiftool 12.57 reports 16 bits for ffmpeg's 24-bit PCM tracks; the field follows the tag.
    const std::vector<Expected> expected{
        {"make", "Kamerawerk", "exiftool", "UserData"},
        {"camera_model", "KW One", "exiftool", "UserData"},
        {"resolution", "64x64", "exiftool", nullptr},
        {"frame_rate", "25 fps", "exiftool", nullptr},
        {"codec", "avc1", "exiftool", nullptr},
        {"timecode", "01:00:00:00", "kivo-tmcd", "QuickTime"},
        {"audio", "2 ch \u00B7 48 kHz \u00B7 16-bit", "exiftool", nullptr},
        {"date_recorded", "2026:03:04 05:06:07", "exiftool", nullptr},
        {"container_primaries", "BT.709", "exiftool", nullptr},
    };
    for (const auto& e : expected) {
        const auto f = fieldNamed(e.id);
        // A missing field ends the test here, while a wrong value or source is only recorded, so
        // one run can show several mismatches.
        ASSERT_TRUE(f.is_object()) << e.id;
        EXPECT_EQ(f["value"], e.value) << e.id;
        EXPECT_EQ(f["primary"]["source"], e.source) << e.id;
        if (e.group) {
            EXPECT_EQ(f["primary"]["group"], e.group) << e.id;
        }
    }
}

// Clips made once per run of this program and shared by the tests below: ffmpeg encodes one
// short clip and the others are copies of it with other metadata or another container.
class ClipCache {
public:
    // The static is built on the first call, so a run whose tests never ask for clips does not
    // search for ffmpeg. Its directory and map then last until the program ends.
    static ClipCache& get() {
        static ClipCache cache;
        return cache;
    }

    // The reason why clips cannot be made here, or "".
    const std::string& unavailable() const { return unavailable_; }

    // A clip of `container` ("mov" or "mxf") starting at `timecode`, with "make" set to `make`.
    fs::path clip(const std::string& container, const std::string& timecode, const std::string& make,
                  const std::string& rate = "25") {
        // All four arguments are in the key because each changes the encoded file. A repeated key
        // returns the path made before; a new key runs ffmpeg once more. Callers share the
        // returned file and should copy it, as the tests below do, and not change it.
        const std::string key = container + "|" + timecode + "|" + make + "|" + rate;
        if (const auto made = made_.find(key); made != made_.end()) return made->second;
        // The number is the count of clips made so far: clip0.mov, then clip1.mxf. Nothing is ever
        // erased from made_, so two finished clips cannot get the same name.
        const fs::path out = dir_ / ("clip" + std::to_string(made_.size()) + "." + container);
        platform::ProcessOptions o;
        o.program = ffmpeg_;
        o.arguments = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=gray:size=32x32:rate=" + rate,
                       "-t", "0.12", "-c:v", container == "mxf" ? "mpeg2video" : "libx264", "-timecode", timecode,
                       "-metadata", "make=" + make, out.string()};
        const auto r = platform::Process::run(o);
        // GoogleTest's fatal assertions only work in functions that return void, so a failed
        // encode is thrown instead and fails the test that asked for the clip.
        if (!r.succeeded()) throw std::runtime_error("ffmpeg failed: " + r.standardError);
        made_[key] = out;
        return out;
    }

private:
    // The constructor only records why clips cannot be made and never fails. clip() does not look
    // at that reason, so a test has to use SKIP_WITHOUT_CLIPS before its first call.
    ClipCache() {
        const char* path = std::getenv("PATH");
        ffmpeg_ = platform::findExecutable("ffmpeg", path ? path : "/usr/bin:/bin");
        if (ffmpeg_.empty() || !fs::exists(debianExiftool)) unavailable_ = "needs ffmpeg and Debian's exiftool";
    }

    std::string ffmpeg_;
    std::string unavailable_;
    TempDir dir_;
    std::map<std::string, fs::path> made_;
};

// A macro, because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave the helper and the test would go on.
#define SKIP_WITHOUT_CLIPS()                                                              \
    if (!ClipCache::get().unavailable().empty()) GTEST_SKIP() << ClipCache::get().unavailable()

// The clip events a scan of `arguments` printed, with Debian's exiftool.
std::vector<nlohmann::json> scannedClips(const std::vector<std::string>& arguments, const fs::path& workingDirectory) {
    std::vector<std::string> words{"scan"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const auto r = kivo::testing::runExtractor(words, debianExiftool, workingDirectory.string());
    // EXPECT and not ASSERT, since the function returns a value. After a bad exit the caller still
    // gets the clips printed so far, and its own check of the count ends the test.
    EXPECT_EQ(r.exitStatus, 0) << r.standardError;
    std::vector<nlohmann::json> clips;
    std::istringstream lines(r.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        auto event = nlohmann::json::parse(line);
        if (event["event"] == "clip") clips.push_back(event["clip"]);
    }
    return clips;
}

// The nullptr becomes a JSON null. Asking a non-const null for "value" yields null again, so a
// missing field shows up as a failed comparison. The clip itself is const and must have "fields",
// because the const operator[] does not add a key.
nlohmann::json fieldOf(const nlohmann::json& clip, const std::string& id) {
    for (const auto& f : clip["fields"])
        if (f["id"] == id) return f;
    return nullptr;
}

TEST(RealExiftoolBatches, NamesThatDifferOnlyInBytesThatAreNotUtf8EachGetTheirOwnTags) {
    SKIP_WITHOUT_CLIPS();
    // exiftool prints all three names as "c?.mov": in one batch its objects could not be told apart.
    TempDir dir;
    // The results are compared by position, so this list must stay in the order the scan returns:
    // by byte, '?' (0x3f) comes before 0xfe and 0xff, and "c" before "d". The make differs for
    // each file and shows whose tags a clip received.
    const std::vector<std::pair<std::string, std::string>> clips{
        {"c?.mov", "Literal"}, {"c\xfe.mov", "Thorn"}, {"c\xff.mov", "Yuml"}, {"d.mov", "Plain"}};
    for (const auto& [name, make] : clips) fs::copy_file(ClipCache::get().clip("mov", "00:00:00:00", make), dir / name);

    const auto scanned = scannedClips({dir.path().string()}, dir.path());
    ASSERT_EQ(scanned.size(), clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i) {
        SCOPED_TRACE(clips[i].second);
        EXPECT_EQ(scanned[i]["ok"], true) << scanned[i]["error"];
        EXPECT_EQ(fieldOf(scanned[i], "make")["value"], clips[i].second);
    }
}

TEST(RealExiftoolTimecode, AnMxfStartTimecodeKeepsItsFrames) {
    SKIP_WITHOUT_CLIPS();
    TempDir dir;
    struct Case {
        std::string timecode, rate, expected;
    };
    // The semicolon marks drop-frame timecode, which belongs to 30000/1001 frames per second and
    // has no meaning at 25. The row of zeros checks that a start at zero counts as a found value
    // and not as a missing one.
    const std::vector<Case> cases{
        {"01:02:03:04", "25", "01:02:03:04"},
        {"01:02:03;04", "30000/1001", "01:02:03;04"},
        {"00:00:00:00", "25", "00:00:00:00"},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        // The size is read before the new name is added, giving tc0.mxf, tc1.mxf and tc2.mxf. The
        // names are passed to the scan in this order, so scanned[i] belongs to cases[i].
        names.push_back("tc" + std::to_string(names.size()) + ".mxf");
        fs::copy_file(ClipCache::get().clip("mxf", c.timecode, "Kamerawerk", c.rate), dir / names.back());
    }
    const auto scanned = scannedClips(names, dir.path());
    ASSERT_EQ(scanned.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].timecode);
        const auto timecode = fieldOf(scanned[i], "timecode");
        EXPECT_EQ(timecode["value"], cases[i].expected);
        EXPECT_EQ(timecode["status"], "found");
        // The tag exiftool printed stays the field's source, as it printed it.
        EXPECT_EQ(timecode["primary"]["source"], "exiftool");
        EXPECT_EQ(timecode["primary"]["tag"], "StartTimecode");
        EXPECT_EQ(timecode["primary"]["kind"], "container");
    }
}

}  // namespace
}  // namespace kivo::exiftool
