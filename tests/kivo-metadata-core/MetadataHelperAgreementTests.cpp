// The application's runner against the built extractor, Debian's exiftool and a clip made by
// ffmpeg: what "extract" prints is what MetadataHelper reads.
#include "Tallyport/media/MetadataHelper.h"

#include "platform/Process.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace tallyport {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Makes a tiny clip, copies it to a second destination and runs "extract" on the pair through
// MetadataHelper, then checks the events it returns. The clip event must come first, followed by
// one sidecar event per copy in argument order. The sidecar files themselves must also exist
// beside the copies.
TEST(MetadataHelperAgreement, ExtractOfTwoVerifiedCopiesIsOneFoundClipAndTwoWrittenSidecars) {
    const char* path = std::getenv("PATH");
    const std::string ffmpeg = platform::findExecutable("ffmpeg", path ? path : "/usr/bin:/bin");
    // Skipped, not failed, on a machine without the tools.
    if (ffmpeg.empty() || !fs::exists("/usr/bin/exiftool")) GTEST_SKIP() << "needs ffmpeg and Debian's exiftool";
    TempDir root;
    fs::create_directories(root / "dest1/Day1");
    fs::create_directories(root / "dest2/Day1");
    const fs::path copy1 = root / "dest1/Day1/A001.mov";
    const fs::path copy2 = root / "dest2/Day1/A001.mov";
    platform::ProcessOptions make;
    make.program = ffmpeg;
    // 0.2 s at 25 frames a second is five frames, and both sides of 64x36 are even, as yuv420p in
    // libx264 requires. The "make" tag is what the field check below looks for.
    make.arguments = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=64x36:rate=25", "-t", "0.2",
                      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-timecode", "01:00:00:00", "-metadata",
                      "make=Kamerawerk", copy1.string()};
    const auto made = platform::Process::run(make);
    ASSERT_TRUE(made.succeeded()) << made.standardError;
    fs::copy_file(copy1, copy2);
    // Has to be in place before helper.run, and stays until the test ends.
    testsupport::ScopedEnv exiftool("KIVO_EXIFTOOL", "/usr/bin/exiftool");

    const MetadataHelper helper{KIVO_EXTRACTOR};
    MetadataHelper::Slot slot;
    const auto events =
        helper.run({"extract", copy1.string(), "--also", copy2.string()}, std::chrono::seconds(300), slot);

    // ASSERT, since events 0 to 2 are indexed below.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].value("event", ""), "clip");
    EXPECT_EQ(events[0].value("verdict", ""), "found");
    EXPECT_EQ(events[0].value("path", ""), copy1.string());
    EXPECT_TRUE(events[0]["error"].is_null());
    // The default equals the forbidden value, so a missing member fails too.
    EXPECT_NE(events[0].value("exiftool", "unavailable"), "unavailable");
    bool make_found = false;
    // If several fields had the id "make", the last one would decide.
    for (const auto& field : events[0]["fields"])
        if (field.value("id", "") == "make") make_found = field.value("value", "") == "Kamerawerk";
    EXPECT_TRUE(make_found) << events[0].dump();
    // Event 1 belongs to the clip named first, event 2 to the one after "--also".
    for (std::size_t i = 1; i < 3; ++i) {
        const fs::path copy = i == 1 ? copy1 : copy2;
        EXPECT_EQ(events[i].value("event", ""), "sidecar");
        EXPECT_EQ(events[i].value("result", ""), "written");
        EXPECT_EQ(events[i].value("clip", ""), copy.string());
        EXPECT_EQ(events[i].value("sidecar", ""), copy.string() + ".kivo-metadata.json");
        EXPECT_TRUE(fs::is_regular_file(copy.string() + ".kivo-metadata.json"));
    }
}

}  // namespace
}  // namespace tallyport
