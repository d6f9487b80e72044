// The start-timecode reader: counters turned into text, timecode tracks built byte by byte, and
// clips made by ffmpeg.
#include "kivo-metadata-core/src/tmcd.h"

#include "platform/Process.h"
#include "tests/kivo-metadata-core/BoxBuilder.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kivo::tmcd {
namespace {

namespace fs = std::filesystem;
using namespace kivo::testing;
using testsupport::TempDir;

// Checks the start-timecode reader in three ways: counter arithmetic on its own, small files built
// in memory, and clips encoded by ffmpeg. For the built files, a helper places the counters, gives
// their offset to a track builder, saves the result and returns what the reader found as one
// comparable value. The clip tests are skipped when ffmpeg is not found. One sum recurs
// throughout: at 30 drop-frame, ten minutes are 18000 labels less 2 in nine of the minutes, so
// counter 17982 reads 00:10:00;00.
TEST(CounterToTimecode, FramesDropOnlyAtThirtyAndSixty) {
    struct Case {
        std::int64_t counter;
        unsigned fps;
        bool drop;
        const char* text;
    };
    const std::vector<Case> cases{
        {90'000, 25, false, "01:00:00:00"},   {1'800, 30, true, "00:01:00;02"},     {17'982, 30, true, "00:10:00;00"},
        {0, 30, true, "00:00:00;00"},         {3'600, 60, true, "00:01:00;04"},     {24, 24, true, "00:00:01;00"},
        {9'000'000, 25, false, "100:00:00:00"}, {-1, 25, false, "00:00:00:00"},     {-5, 30, true, "00:00:00;00"},
        {1'799, 30, true, "00:00:59;29"},     {1'800, 30, false, "00:01:00:00"},    {35'964, 60, true, "00:10:00;00"},
        // Counters whose drop-frame arithmetic passes 32 bits.
        {2'147'483'647, 30, true, "19904:00:42;19"}, {2'147'483'647, 60, true, "9952:00:21;19"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(counter_to_tc(c.counter, c.fps, c.drop), c.text) << c.counter << " at " << c.fps << (c.drop ? " df" : "");
}

// Holds the reader's four results so that one comparison covers them all. The raw counter is kept
// beside the text because the text alone loses information: counter -1 at 25 fps also reads
// 00:00:00:00.
struct Read {
    std::string text;
    std::int64_t counter;
    int fps;
    bool drop;
    bool operator==(const Read&) const = default;
};

// The callback runs once the position of the media bytes is known, since the chunk tables in moov
// must point back at them. Returns nullopt when the reader finds no start timecode, so a refusal
// can be compared like any other result.
std::optional<Read> readTimecodes(const std::string& media, const std::function<std::string(std::uint64_t)>& tracks,
                             const std::string& corpusName) {
    TempDir dir;
    const std::string bytes = mediaFile(media, [&](std::uint64_t at) { return box("moov", tracks(at)); });
    seedCorpus("quicktime", "tmcd-" + corpusName, bytes);
    testsupport::writeFile(dir / "clip.mp4", bytes);
    const auto tc = read_start_timecode((dir / "clip.mp4").string());
    if (!tc) return std::nullopt;
    return Read{tc->text, tc->counter, tc->fps, tc->drop_frame};
}

// Flag 1 marks drop-frame and 0 non-drop. The caller supplies the chunk table, which lets a case
// choose 32-bit or 64-bit offsets or break the table, while the sample size stays at the counter's
// 4 bytes.
std::string tc(std::uint32_t flags, std::uint8_t frames, const std::string& chunk) {
    return track("tmcd", tmcdStsd(flags, frames) + chunk + stsz(4));
}

TEST(TimecodeFile, TheFirstUsableTimecodeTrackGivesTheStart) {
    const std::string counter = u32be(17'982);
    const auto at32 = [](std::uint64_t at) { return stco(1, std::uint32_t(at)); };
    struct Case {
        const char* name;
        std::string media;
        std::function<std::string(std::uint64_t)> tracks;
        std::optional<Read> read;
    };
    // A zero frame count, a short description or an empty stco makes the reader go on to the next
    // track, even if a valid co64 follows that stco. A first track lacking mdia or stbl ends the
    // search instead, although a usable track comes after it. In the passed-over cases the second
    // counter lies at offset + 4 and holds 25, so 00:00:01:00 proves which track was read.
    const std::vector<Case> cases{
        {"drop frame", counter, [&](auto at) { return tc(1, 30, at32(at)); }, Read{"00:10:00;00", 17'982, 30, true}},
        {"after a video track", u32be(90'000),
         [&](auto at) { return track("vide", stsd("avc1") + stco(1, 0) + stsz(9)) + tc(0, 25, at32(at)); },
         Read{"01:00:00:00", 90'000, 25, false}},
        {"co64", counter, [&](auto at) { return tc(0, 30, co64(1, at)); }, Read{"00:09:59:12", 17'982, 30, false}},
        {"negative counter", "\xFF\xFF\xFF\xFF", [&](auto at) { return tc(0, 25, at32(at)); },
         Read{"00:00:00:00", -1, 25, false}},
        {"zero frames passed over", counter + u32be(25),
         [&](auto at) { return tc(0, 0, at32(at)) + tc(0, 25, at32(at + 4)); }, Read{"00:00:01:00", 25, 25, false}},
        {"short description passed over", counter + u32be(25),
         [&](auto at) {
             return track("tmcd", stsd("tmcd", std::string(20, '\0')) + at32(at) + stsz(4)) + tc(0, 25, at32(at + 4));
         },
         Read{"00:00:01:00", 25, 25, false}},
        {"empty stco passed over", counter + u32be(25),
         [&](auto at) { return tc(0, 30, stco(0, 0) + co64(1, at)) + tc(0, 25, at32(at + 4)); },
         Read{"00:00:01:00", 25, 25, false}},
        {"first track without mdia", counter,
         [&](auto at) { return box("trak", box("tkhd", "")) + tc(1, 30, at32(at)); }, std::nullopt},
        {"timecode track without stbl", counter,
         [&](auto at) { return box("trak", box("mdia", hdlr("tmcd"))) + tc(1, 30, at32(at)); }, std::nullopt},
        {"counter past the end of the file", counter, [&](auto) { return tc(1, 30, stco(1, 0xFFFFFFF0u)); },
         std::nullopt},
        {"co64 beyond off_t", counter, [&](auto) { return tc(1, 30, co64(1, 0x8000000000000000ull)); }, std::nullopt},
        {"no timecode track", counter, [&](auto at) { return track("vide", stsd("avc1") + at32(at) + stsz(4)); },
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readTimecodes(c.media, c.tracks, c.name), c.read) << c.name;
}

// Clips made by ffmpeg, the way cameras and editors write their timecode tracks.
class FfmpegClips : public ::testing::Test {
protected:
    // Skipping here keeps the test body from running. The fallback path also avoids building a
    // string from a null pointer when PATH is unset.
    void SetUp() override {
        const char* path = std::getenv("PATH");
        ffmpeg_ = platform::findExecutable("ffmpeg", path ? path : "/usr/bin:/bin");
        if (ffmpeg_.empty()) GTEST_SKIP() << "needs ffmpeg";
    }

    // The extension in the name decides the container ffmpeg writes. A failed encode is recorded
    // without stopping the test, and the path is returned all the same.
    std::string make(const std::string& name, const std::string& rate, const std::string& codec,
                     const std::optional<std::string>& timecode) {
        platform::ProcessOptions o;
        o.program = ffmpeg_;
        o.arguments = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=gray:size=64x64:rate=" + rate,
                       "-frames:v", "3", "-c:v", codec, "-pix_fmt", "yuv420p"};
        // ffmpeg applies output options to the file named after them, so this must come before the
        // output path is appended.
        if (timecode) o.arguments.insert(o.arguments.end(), {"-timecode", *timecode});
        o.arguments.push_back((dir_ / name).string());
        const auto r = platform::Process::run(o);
        EXPECT_TRUE(r.succeeded()) << r.standardError;
        return (dir_ / name).string();
    }

    std::string ffmpeg_;
    TempDir dir_;
};

TEST_F(FfmpegClips, StartTimecodeOfEachKindOfTrack) {
    const auto df = read_start_timecode(make("df.mov", "30000/1001", "libx264", "00:10:00;00"));
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(df);
    EXPECT_EQ((Read{df->text, df->counter, df->fps, df->drop_frame}), (Read{"00:10:00;00", 17'982, 30, true}));

    // The fractional rate 60000/1001 is reported as 60. Four labels are dropped at the first
    // minute, so counter 3600 reads 00:01:00;04, not ;00.
    const auto df60 = read_start_timecode(make("df60.mov", "60000/1001", "libx264", "00:01:00;04"));
    ASSERT_TRUE(df60);
    EXPECT_EQ((Read{df60->text, df60->counter, df60->fps, df60->drop_frame}), (Read{"00:01:00;04", 3'600, 60, true}));

    const auto mp4 = read_start_timecode(make("tc.mp4", "25", "mpeg4", "01:00:00:00"));
    ASSERT_TRUE(mp4);
    EXPECT_EQ((Read{mp4->text, mp4->counter, mp4->fps, mp4->drop_frame}), (Read{"01:00:00:00", 90'000, 25, false}));

    // Same codec and rate as the previous clip, so only the absent timecode can explain the empty
    // result.
    EXPECT_FALSE(read_start_timecode(make("plain.mp4", "25", "mpeg4", std::nullopt)));
}

}  // namespace
}  // namespace kivo::tmcd
