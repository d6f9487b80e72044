// Names that the readers open, given to a FIFO or a device: the readers pass them over instead
// of waiting on them. Built as a program of its own with a short CTest timeout, so a reader that
// blocks fails in seconds instead of holding CI.
#include "kivo-metadata-core/src/scan.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace kivo::scan {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(ReadersNeverBlock, AFifoOrADeviceInAClipsPlaceIsPassedOver) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "C0001.MOV").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "C0002.mp4");
    for (const char* name : {"C0001.MOV", "C0002.mp4"}) {
        const Readings readings = read_own((dir / name).string());
        EXPECT_FALSE(readings.timecode) << name;
        EXPECT_FALSE(readings.canon) << name;
    }
}

TEST(ReadersNeverBlock, AFifoOrADeviceNamedLikeTheXmlBesideAClipIsNotRead) {
    TempDir dir;
    testsupport::writeFile(dir / "C0001.MP4", "not a movie");
    testsupport::writeFile(dir / "C0002.MXF", "mxf");
    ASSERT_EQ(::mkfifo((dir / "C0001M01.XML").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "C0002M01.XML");
    const auto clips = scan_many({dir.path().string()}, {}, {(dir / "no-exiftool-here").string()});
    ASSERT_EQ(clips.size(), 2u);
    for (const auto& clip : clips) EXPECT_TRUE(clip.readers.empty()) << clip.name;
}

TEST(ReadersNeverBlock, AFifoNamedLikeAGyroLogOrProjectIsListedButNotRead) {
    TempDir dir;
    testsupport::writeFile(dir / "C0001.MP4", "clip");
    ASSERT_EQ(::mkfifo((dir / "C0001.gcsv").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "C0001.gyroflow").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "C0001.MP4.gcsv");
    fs::create_symlink("/dev/zero", dir / "C0001.MP4.gyroflow");
    const auto clips = scan_many({dir.path().string()}, {}, {(dir / "no-exiftool-here").string()});
    ASSERT_EQ(clips.size(), 1u);
    ASSERT_TRUE(clips[0].motion);
    const nlohmann::json& motion = *clips[0].motion;
    EXPECT_EQ(motion["external"].size(), 2u);
    EXPECT_TRUE(motion["gyro"].is_null());
    EXPECT_TRUE(motion["project"].is_null());
}

}  // namespace
}  // namespace kivo::scan
