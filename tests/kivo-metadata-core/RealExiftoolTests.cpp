// Debian's exiftool on a clip made by ffmpeg: what the extractor relies on from the real program.
#include "kivo-metadata-core/src/exiftool.h"

#include "platform/Process.h"
#include "tests/kivo-metadata-core/ExtractorTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kivo::exiftool {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

const std::string debianExiftool = "/usr/bin/exiftool";

std::optional<model::RawTag> tagNamed(const std::vector<model::RawTag>& tags, const std::string& group,
                                      const std::string& name) {
    for (const auto& tag : tags)
        if (tag.group == group && tag.name == name) return tag;
    return std::nullopt;
}

class RealExiftool : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        const std::string ffmpeg = platform::findExecutable("ffmpeg", path ? path : "/usr/bin:/bin");
        if (ffmpeg.empty() || !fs::exists(debianExiftool)) GTEST_SKIP() << "needs ffmpeg and Debian's exiftool";
        platform::ProcessOptions o;
        o.program = ffmpeg;
        o.arguments = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=gray:size=64x64:rate=25", "-t",
                       "0.2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-metadata", "make=Kamerawerk",
                       (dir_ / "cam.mov").string()};
        const auto r = platform::Process::run(o);
        ASSERT_TRUE(r.succeeded()) << r.standardError;
        fs::copy_file(dir_ / "cam.mov", dir_ / "-x.mov");
        testsupport::writeFile(dir_ / "empty.mov", "");
    }

    TempDir dir_;
};

TEST_F(RealExiftool, TagsOfAClipInBothForms) {
    const std::string cam = (dir_ / "cam.mov").string();
    const std::string empty = (dir_ / "empty.mov").string();
    const BatchTable table = read_batch(debianExiftool, {cam, empty});
    ASSERT_TRUE(table.contains(cam));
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
    const auto r = kivo::testing::runExtractor({"scan", "-x.mov", "empty.mov"}, debianExiftool, dir_.path().string());
    ASSERT_EQ(r.exitStatus, 0) << r.standardError;
    std::vector<nlohmann::json> clips;
    std::istringstream lines(r.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        auto event = nlohmann::json::parse(line);
        if (event["event"] == "clip") clips.push_back(event["clip"]);
    }
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0]["path"], "-x.mov");
    EXPECT_EQ(clips[0]["ok"], true) << clips[0].dump();
    EXPECT_EQ(clips[0]["readers"], nlohmann::json::array({"exiftool"}));
    bool sawMake = false;
    for (const auto& tag : clips[0]["tags"])
        sawMake = sawMake || (tag["group"] == "UserData" && tag["name"] == "Make" && tag["raw"] == "Kamerawerk");
    EXPECT_TRUE(sawMake);
    EXPECT_EQ(clips[1]["path"], "empty.mov");
    EXPECT_EQ(clips[1]["ok"], true) << "exiftool's own error is a tag, not a failure";
    EXPECT_EQ(clips[1]["size"], 0);
}

}  // namespace
}  // namespace kivo::exiftool
