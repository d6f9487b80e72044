// The scan runs the extractor's own readers on each clip and lists those that contributed.
#include "kivo-metadata-core/src/scan.h"

#include "tests/kivo-metadata-core/BoxBuilder.h"
#include "tests/kivo-metadata-core/ExtractorTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace kivo::scan {
namespace {

using namespace kivo::testing;
using testsupport::TempDir;

// A clip with a timecode track and a Canon track whose sample holds `canonItems`.
std::string canonClip(const std::string& canonItems) {
    // The payload is a 4-byte timecode sample followed directly by the Canon packet. The two chunk
    // offsets, `at` and `at + 4`, depend on that layout, so a longer timecode sample would have to
    // move the second one too.
    const std::string sample = cndmPacket(canonItems);
    // 90,000 frames at 25 a second are 3,600 seconds, which is the "01:00:00:00" both tests
    // expect.
    return mediaFile(u32be(90'000) + sample, [&](std::uint64_t at) {
        return box("moov", track("tmcd", tmcdStsd(0, 25) + stco(1, std::uint32_t(at)) + stsz(4)) +
                               track("meta", stsd("cndm") + stco(1, std::uint32_t(at + 4)) +
                                                 stsz(std::uint32_t(sample.size()))));
    });
}

TEST(OwnReaders, QuickTimeFilesByExtensionGetTheirReaderNames) {
    TempDir dir;
    // The one item under 0xe211 sets the curve to 7 and leaves the gamut unset, as the
    // expectations on A001.MOV show.
    const std::string full = canonClip(cndmItem(0xe211, cndmLabel(1, 7)));
    const std::string noCodes = canonClip("");
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> readers;
    };
    // Results are compared by index, so the names must stay in ascending order. A004.mxf holds the
    // same bytes as A001.MOV and gets no reader, so the extension decides; A005.mov has the right
    // extension, but its content cannot be read as a movie.
    const std::vector<Case> cases{
        {"A001.MOV", full, {"kivo-tmcd", "kivo-cndm"}},
        {"A002.mp4", full, {"kivo-tmcd", "kivo-cndm"}},
        {"A003.m4v", noCodes, {"kivo-tmcd"}},
        {"A004.mxf", full, {}},
        {"A005.mov", "not a movie", {}},
    };
    for (const auto& c : cases) testsupport::writeFile(dir / c.name, c.bytes);

    const Readings readings = read_own((dir / "A001.MOV").string());
    ASSERT_TRUE(readings.timecode && readings.canon);
    EXPECT_EQ(readings.timecode->text, "01:00:00:00");
    EXPECT_EQ(readings.canon->curve, 7);
    EXPECT_FALSE(readings.canon->gamut);
    // A003.m4v has a Canon result with neither code in it. Its row above still lists only
    // "kivo-tmcd": a reader is named for what it found, not for having run.
    const Readings neither = read_own((dir / "A003.m4v").string());
    ASSERT_TRUE(neither.canon) << "a sample without codes is still a result";
    EXPECT_FALSE(neither.canon->curve || neither.canon->gamut);

    // Without exiftool the own readers still contribute.
    ScopedEnv noVariable("KIVO_EXIFTOOL", std::nullopt);
    // The only program offered does not exist, and the variable is cleared above so that a setting
    // on the developer's machine cannot supply one.
    const auto clips = scan_many({dir.path().string()}, {}, {(dir / "no-exiftool-here").string()});
    ASSERT_EQ(clips.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(clips[i].name, cases[i].name);
        EXPECT_EQ(clips[i].readers, cases[i].readers) << cases[i].name;
    }

    // With exiftool its name comes first.
    FakeExiftool fake;
    const std::string a = (dir / "A001.MOV").string();
    // Both answers name only the clip's path and carry no tag, and that is already enough for
    // "exiftool" to be listed.
    fake.set("numeric", R"([{"SourceFile":")" + a + R"("}])");
    fake.set("printed", R"([{"SourceFile":")" + a + R"("}])");
    const auto one = scan_many({a}, {}, {fake.program()});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].readers, (std::vector<std::string>{"exiftool", "kivo-tmcd", "kivo-cndm"}));
}

TEST(OwnReaders, TheSonyReaderRunsForEveryExtension) {
    TempDir dir;
    const std::string fx3 = "<NonRealTimeMeta><Device manufacturer=\"Sony\" modelName=\"FX3\"/></NonRealTimeMeta>";
    testsupport::writeFile(dir / "C0001.MXF", "mxf");
    testsupport::writeFile(dir / "C0001M01.XML", fx3);
    // This clip has movie tracks and an XML beside it, so three readers contribute to one clip.
    testsupport::writeFile(dir / "C0002.MP4", canonClip(cndmItem(0xe212, cndmLabel(2, 2))));
    testsupport::writeFile(dir / "C0002M01.XML", fx3);
    testsupport::writeFile(dir / "C0003.MXF", "mxf");
    const auto clips = scan_many({dir.path().string()}, {}, {(dir / "no-exiftool-here").string()});
    // Five files give three clips: the XML files are read for their clips and are not clips
    // themselves.
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[0].readers, std::vector<std::string>{"kivo-sony"});
    EXPECT_EQ(clips[1].readers, (std::vector<std::string>{"kivo-tmcd", "kivo-cndm", "kivo-sony"}));
    EXPECT_TRUE(clips[2].readers.empty());

    // What each reader found reaches the clip's fields.
    const auto fieldOf = [](const model::Clip& clip, const std::string& id) {
        // An unknown id gives an empty field, so a missing one fails the comparisons on its value
        // instead of crashing. `primary` must be asserted before it is dereferenced.
        for (const auto& f : clip.fields)
            if (f.id == id) return f;
        return model::Field{};
    };
    const auto make = fieldOf(clips[0], "make");
    EXPECT_EQ(make.value, "Sony");
    ASSERT_TRUE(make.primary);
    EXPECT_EQ(make.primary->source, "kivo-sony");
    EXPECT_EQ(make.primary->group, "Sony NRT sidecar");
    EXPECT_EQ(fieldOf(clips[0], "focus_mode").note, "sony_no_focusmode");
    // The item 0xe212 with label (2, 2) is what becomes "Cinema Gamut".
    const auto gamut = fieldOf(clips[1], "gamut");
    EXPECT_EQ(gamut.value, "Cinema Gamut");
    ASSERT_TRUE(gamut.primary);
    EXPECT_EQ(gamut.primary->source, "kivo-cndm");
    const auto timecode = fieldOf(clips[1], "timecode");
    EXPECT_EQ(timecode.value, "01:00:00:00");
    ASSERT_TRUE(timecode.primary);
    EXPECT_EQ(timecode.primary->source, "kivo-tmcd");
    EXPECT_EQ(fieldOf(clips[1], "make").value, "Sony");
    for (const auto& clip : clips) {
        // The field list has the same length whatever was read: C0003.MXF, with no reader at all,
        // has 24 fields too.
        EXPECT_EQ(clip.fields.size(), 24u) << clip.name;
        EXPECT_EQ(clip.fields.back().id, "file_size") << clip.name;
    }
}

}  // namespace
}  // namespace kivo::scan
