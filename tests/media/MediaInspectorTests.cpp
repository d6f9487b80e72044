// Clip inspection on clips made here by the ffmpeg program (timecode, drop-frame timecode,
// rotation, ProRes, PCM, AAC, HEVC), on a sound file, a text file, a still image and damaged clips.
#include "Tallyport/media/MediaInspector.h"

#include "platform/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

using namespace tallyport;
namespace fs = std::filesystem;

namespace {

// Packs the letters with the first in the highest byte: "avc1" becomes 0x61766331. The array of
// five takes exactly four letters plus the terminator, so a literal of another length does not
// compile. The cast to unsigned char comes first because a negative char would otherwise spread
// its sign bits over the other letters.
constexpr std::uint32_t code(const char (&text)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

// Runs ffmpeg with the given arguments (quiet, overwriting); false when it fails.
bool ffmpeg(std::vector<std::string> arguments, std::string* error = nullptr) {
    // These go in front because ffmpeg reads options in order and the output name has to stay
    // last. With -nostdin it cannot wait for a key press, and the log level keeps standard error
    // down to the text worth showing as the failure.
    arguments.insert(arguments.begin(), {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
    platform::ProcessOptions options;
    options.program = "ffmpeg";
    options.arguments = std::move(arguments);
    options.timeout = std::chrono::seconds(120);
    const platform::ProcessResult result = platform::Process::run(options);
    // A program that never started has written nothing to standard error, so a fixed sentence
    // takes its place. Callers that do not need the text pass no pointer, as the first rotation
    // attempt does.
    if (error) *error = result.launched ? result.standardError : "ffmpeg could not be started";
    return result.succeeded();
}

// The clips are made once per build tree (each test runs in a process of its own) and copied into
// the program's own folder, where tests may add files beside them.
class Clips : public ::testing::Test {
protected:
    // Runs once per process, before the first test of the suite, and ends with this process's
    // folder holding the clips, either freshly made or copied from the cache. The lock spans the
    // look for the marker as well as the making, so a process that had to wait finds the finished
    // cache and does not make the clips again.
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir();
        const fs::path cache = TP_CLIP_CACHE_DIR;
        // Only the parent is created, because the lock file beside the cache needs a folder to
        // live in. The cache folder itself appears later through the rename.
        fs::create_directories(cache.parent_path());
        // Processes started together wait for the one that makes them.
        const int lock = ::open((cache.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        // Blocks until the holder closes its descriptor. If the lock file could not be opened the
        // work goes on without it, as a missing lock costs only the protection against processes
        // running at the same moment.
        if (lock >= 0) ::flock(lock, LOCK_EX);
        // The marker is tested, not the folder, so a cache folder without it is made anew.
        if (!fs::exists(cache / "complete")) {
            makeClips();
            // After a failure nothing is cached, so the next process tries again. The clips that
            // did work stay in this process's folder, but SetUp skips the tests anyway.
            if (failures_.empty()) {
                // The cache is put together under another name in the same parent folder and then
                // renamed, so it appears in one step. A run that was stopped half-way leaves at
                // most a ".building" folder, which the next one removes before starting.
                const fs::path building = cache.string() + ".building";
                fs::remove_all(building);
                fs::create_directories(building);
                for (const auto& entry : fs::directory_iterator(dir_->path())) {
                    fs::copy_file(entry.path(), building / entry.path().filename());
                }
                testsupport::writeFile(building / "complete", "");
                // A directory cannot be renamed onto one that still has entries, so an old cache
                // without its marker has to go first.
                fs::remove_all(cache);
                fs::rename(building, cache);
            }
        } else {
            for (const auto& entry : fs::directory_iterator(cache)) {
                if (entry.path().filename() != "complete") {
                    fs::copy_file(entry.path(), dir_->path() / entry.path().filename());
                }
            }
        }
        // Closing the descriptor gives up the lock. O_CLOEXEC kept it out of the ffmpeg processes,
        // which could otherwise have held the lock for as long as they ran.
        if (lock >= 0) ::close(lock);
    }

    // Writes into this process's folder and carries on after a failed clip, so failures_ lists all
    // that went wrong and not just the first. The order matters in one place: rotated.mov is made
    // from plain.mp4.
    static void makeClips() {
        std::string error;
        const std::vector<std::string> testVideo320 = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"};
        const std::vector<std::string> tone48k = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
        // The output path is added after the clip's own options, since ffmpeg applies options to
        // the file named after them. The arguments are taken by value, so the shared input lists
        // are not changed.
        auto make = [&](const std::string& name, std::vector<std::string> args) {
            args.push_back(path(name));
            if (!ffmpeg(args, &error)) failures_ += name + ": " + error + "\n";
        };
        auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        // Profile 3 is what the tests later read as "ProRes 422 HQ". The use_metadata_tags flag
        // lets the muxer write keys outside its usual set, which the reel tag needs to reach the
        // file.
        make("prores.mov", join(join(testVideo320, tone48k),
                                {"-t", "1", "-c:v", "prores_ks", "-profile:v", "3", "-c:a", "pcm_s24le", "-ac", "2",
                                 "-timecode", "01:00:00:00", "-metadata", "make=Kivo", "-metadata", "model=FX-9",
                                 "-movflags", "use_metadata_tags", "-metadata", "com.apple.proapps.reel=R042"}));
        // The semicolon before the frame number asks ffmpeg for drop-frame timecode, which goes
        // with the 30000/1001 rate.
        make("dropframe.mov", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30000/1001", "-t", "0.5", "-c:v", "libx264",
                               "-pix_fmt", "yuv420p", "-timecode", "00:10:00;00"});
        make("aac.mp4", join(join(testVideo320, {"-f", "lavfi", "-i", "sine=sample_rate=44100"}),
                             {"-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1"}));
        make("plain.mp4", join(testVideo320, {"-t", "0.4", "-c:v", "libx264", "-pix_fmt", "yuv420p"}));
        // A 90° turn is stored as the track's matrix, not in the pixels.
        if (!ffmpeg({"-display_rotation", "90", "-i", path("plain.mp4"), "-c", "copy", path("rotated.mov")}) &&
            !ffmpeg({"-i", path("plain.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", path("rotated.mov")}, &error)) {
            // Reached only when both ways of storing the turn have failed: the input option
            // -display_rotation, which some ffmpeg programs do not know, and the older rotate tag.
            // Only the second attempt's message is kept.
            failures_ += "rotated.mov: " + error + "\n";
        }
        // The tag forces the sample entry "hev1". The same codec under "hvc1" would be named HEVC,
        // so this clip is how an entry without a listed name gets tested on a real file.
        make("hev1.mp4", join(testVideo320, {"-t", "0.2", "-c:v", "libx265", "-x265-params", "log-level=none", "-tag:v",
                                             "hev1", "-pix_fmt", "yuv420p"}));
        make("sound.wav", join(tone48k, {"-t", "0.5", "-c:a", "pcm_s16le", "-ac", "2"}));
        make("still.jpg", join(testVideo320, {"-frames:v", "1"}));
        make("camcorder.mts", join(join(testVideo320, tone48k),
                                   {"-t", "0.5", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-ac", "2"}));
        make("broadcast.mxf", join(join(testVideo320, tone48k), {"-t", "0.5", "-c:v", "mpeg2video", "-c:a", "pcm_s16le"}));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // One failed clip skips the whole suite, because failures_ does not say in a usable form which
    // tests need it. A machine without ffmpeg thus shows skipped tests, not failed ones.
    void SetUp() override {
        if (!failures_.empty()) GTEST_SKIP() << "ffmpeg could not make the test clips:\n" << failures_;
    }

    static std::string path(const std::string& name) { return (dir_->path() / name).string(); }

    // A pointer, because the folder is to exist only from SetUpTestSuite to TearDownTestSuite;
    // path() must not be called outside that span. Files a test adds stay visible to later tests
    // of the same process.
    static inline testsupport::TempDir* dir_ = nullptr;
    static inline std::string failures_;
};

TEST(MediaInspectorCodecNames, FromFourCharacterCodes) {
    struct Case {
        std::uint32_t code;
        const char* name;
    } cases[] = {
        {code("aac "), "AAC"},
        {code("alac"), "ALAC"},
        {code("ap4h"), "ProRes 4444"},
        {code("apch"), "ProRes 422 HQ"},
        {code("apcn"), "ProRes 422"},
        {code("apco"), "ProRes 422 Proxy"},
        {code("apcs"), "ProRes 422 LT"},
        {code("avc1"), "H.264"},
        {code("hvc1"), "HEVC"},
        {code("lpcm"), "PCM"},
        {code("hev1"), "hev1"},
        {code("dvh1"), "dvh1"},
        {code(" ab "), "ab"},
        {code("    "), "necunoscut"},
        {0xE9616263u, "necunoscut"},  // first byte not ASCII
    };
    // A listed code gives its name and an unlisted one its own letters with the outer spaces
    // removed, so " ab " becomes "ab". When trimming leaves nothing, or a byte is not ASCII, the
    // result is the word for unknown.
    for (const Case& c : cases) EXPECT_EQ(MediaInspector::codecName(c.code), c.name) << std::hex << c.code;
}

// The number is the last three of four bytes, highest first. 00 01 5F A8 is 65,536 + 24,320 + 168
// = 90,024 frames, and at 25 per second that is 3,600 seconds and 24 frames. Drop-frame skips the
// first two numbers of each minute except every tenth, so frame 1,800 reads 00:01:00:02, and ten
// minutes hold 18,000 - 18 = 17,982 frames. At 60 the skip is four numbers.
TEST(MediaInspectorTimecode, FromTheSampleBytes) {
    struct Case {
        std::vector<unsigned char> sample;
        unsigned quanta;
        bool dropFrame;
        std::optional<std::string> text;
    } cases[] = {
        {{0x00, 0x01, 0x5F, 0xA8}, 25, false, "01:00:00:24"},          // 90,024
        {{0x00, 0x20, 0xF5, 0x80}, 25, false, "24:00:00:00"},          // 2,160,000: no wrap at 24 h
        {{0xFF, 0x01, 0x5F, 0x90}, 25, false, "01:00:00:00"},          // byte 0 is not part of the number
        {{0x00, 0x00, 0x07, 0x08}, 30, true, "00:01:00:02"},           // 1,800 drop-frame
        {{0x00, 0x00, 0x46, 0x3E}, 30, true, "00:10:00:00"},           // 17,982 drop-frame
        {{0x00, 0x00, 0x46, 0x3E}, 30, false, "00:09:59:12"},          // the same count, not drop-frame
        {{0x00, 0x00, 0x0E, 0x10}, 60, true, "00:01:00:04"},           // 3,600 at 60 drop-frame
        {{0x00, 0x00, 0x00, 0x18}, 24, true, "00:00:01:00"},           // drop flag without 30/60: plain count
        {{0x00, 0x00, 0x00, 0x00}, 30, true, "00:00:00:00"},
        {{0x00, 0x01, 0x5F}, 25, false, std::nullopt},                 // 3 bytes
        {{0x00, 0x01, 0x5F, 0x90}, 0, false, std::nullopt},            // no frame quanta
    };
    for (const Case& c : cases) {
        // Data and size are passed separately, so the three-byte row proves that the length is
        // checked before the bytes are used. Zero quanta has to give no text, since the count is
        // divided by it.
        EXPECT_EQ(MediaInspector::timecodeText(c.sample.data(), c.sample.size(), c.quanta, c.dropFrame), c.text)
            << c.quanta << (c.dropFrame ? " DF" : "");
    }
}

TEST(MediaMetadataText, ResolutionNeedsBothDimensions) {
    MediaMetadata m;
    EXPECT_EQ(m.resolutionText(), std::nullopt);
    m.width = 3840;
    EXPECT_EQ(m.resolutionText(), std::nullopt);
    m.height = 2160;
    EXPECT_EQ(m.resolutionText(), "3840×2160");
    // A height that is present but zero counts as unknown, so no text like "3840×0" can come out.
    m.height = 0;
    EXPECT_EQ(m.resolutionText(), std::nullopt);
}

TEST_F(Clips, ProResWithPCMAndTimecode) {
    const auto m = MediaInspector::probe(path("prores.mov"));
    // ASSERT ends the test here when the probe gives nothing; the lines below dereference the
    // result.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->videoCodec, "ProRes 422 HQ");
    EXPECT_EQ(m->width, 320);
    EXPECT_EQ(m->height, 240);
    ASSERT_TRUE(m->frameRate);
    EXPECT_DOUBLE_EQ(*m->frameRate, 25.0);
    EXPECT_EQ(m->audioCodec, "PCM");
    EXPECT_EQ(m->audioChannels, 2);
    EXPECT_EQ(m->audioSampleRate, 48000.0);
    EXPECT_EQ(m->timecode, "01:00:00:00");
    ASSERT_TRUE(m->durationSeconds);
    EXPECT_NEAR(*m->durationSeconds, 1.0, 0.05);
    EXPECT_EQ(m->cameraModel, "Kivo");  // the make comes before the model in this file
    EXPECT_EQ(m->reelName, "R042");
}

TEST_F(Clips, DropFrameTimecodeIsCountedAsDropFrame) {
    const auto m = MediaInspector::probe(path("dropframe.mov"));
    ASSERT_TRUE(m);
    // Ten minutes of drop-frame are stored as 17,982 frames. Counted without the drop-frame rule
    // the same number would read 00:09:59:12, so this line fails if the flag is lost on the way.
    // The text uses a colon even for drop-frame.
    EXPECT_EQ(m->timecode, "00:10:00:00");
    EXPECT_EQ(m->videoCodec, "H.264");
    ASSERT_TRUE(m->frameRate);
    EXPECT_NEAR(*m->frameRate, 29.97, 0.001);
    // A clip without a sound track leaves the fields empty; a channel count of zero would be wrong
    // here.
    EXPECT_EQ(m->audioCodec, std::nullopt);
    EXPECT_EQ(m->audioChannels, std::nullopt);
}

TEST_F(Clips, AACInMP4WithoutTimecode) {
    const auto m = MediaInspector::probe(path("aac.mp4"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->videoCodec, "H.264");
    EXPECT_EQ(m->audioCodec, "AAC");
    EXPECT_EQ(m->audioChannels, 1);
    EXPECT_EQ(m->audioSampleRate, 44100.0);
    EXPECT_EQ(m->timecode, std::nullopt);
    EXPECT_EQ(m->cameraModel, std::nullopt);
    EXPECT_EQ(m->reelName, std::nullopt);
}

TEST_F(Clips, RotatedTrackReportsItsDisplayedSize) {
    const auto m = MediaInspector::probe(path("rotated.mov"));
    ASSERT_TRUE(m);
    // The pixels are stored as 320×240, so width and height trade places only if the probe applies
    // the track's matrix.
    EXPECT_EQ(m->width, 240);
    EXPECT_EQ(m->height, 320);
    EXPECT_EQ(m->resolutionText(), "240×320");
}

TEST_F(Clips, UnlistedSampleEntryIsShownByItsCode) {
    const auto m = MediaInspector::probe(path("hev1.mp4"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->videoCodec, "hev1");
}

TEST_F(Clips, SoundOnlyFile) {
    const auto m = MediaInspector::probe(path("sound.wav"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->audioCodec, "PCM");
    EXPECT_EQ(m->audioChannels, 2);
    EXPECT_EQ(m->audioSampleRate, 48000.0);
    EXPECT_EQ(m->width, std::nullopt);
    EXPECT_EQ(m->height, std::nullopt);
    EXPECT_EQ(m->videoCodec, std::nullopt);
    EXPECT_EQ(m->frameRate, std::nullopt);
    ASSERT_TRUE(m->durationSeconds);
    EXPECT_NEAR(*m->durationSeconds, 0.5, 0.01);
}

// libavformat reads containers beyond QuickTime; their clips get a media line too.
TEST_F(Clips, TransportStreamAndMXF) {
    for (const char* name : {"camcorder.mts", "broadcast.mxf"}) {
        const auto m = MediaInspector::probe(path(name));
        ASSERT_TRUE(m) << name;
        EXPECT_EQ(m->resolutionText(), "320×240") << name;
        ASSERT_TRUE(m->frameRate) << name;
        EXPECT_DOUBLE_EQ(*m->frameRate, 25.0) << name;
        // Only the presence of a name is asked for here, because the two containers hold different
        // codecs.
        EXPECT_TRUE(m->videoCodec) << name;
        EXPECT_TRUE(m->audioCodec) << name;
    }
    // Dereferenced without a check because the loop above has already ended the test if this clip
    // could not be probed.
    EXPECT_EQ(MediaInspector::probe(path("camcorder.mts"))->videoCodec, "H.264");
}

TEST_F(Clips, NothingKnownOfTextImagesAndDamagedClips) {
    testsupport::writeFile(path("notes.txt"), "Card A001, shot on day 3.\nAll good.\n");
    testsupport::writeFile(path("text.mov"), "this is not a movie\n");
    testsupport::writeFile(path("empty.mov"), "");
    testsupport::writeFile(path("noise.mp4"), testsupport::patternBytes(200000, 7));
    // A clip cut short before its index (the movie box is written at the end).
    const std::string whole = testsupport::readFile(path("aac.mp4"));
    testsupport::writeFile(path("truncated.mp4"), whole.substr(0, whole.size() / 2));
    // These fail at different depths: text and random bytes under a movie's name, an empty file, a
    // clip without its index, a sound picture that is no clip, and "missing.mov", which is never
    // written. The answer must be the same empty one for each, with no exception.
    for (const char* name : {"notes.txt", "text.mov", "empty.mov", "noise.mp4", "truncated.mp4", "still.jpg",
                             "missing.mov"}) {
        EXPECT_EQ(MediaInspector::probe(path(name)), std::nullopt) << name;
    }
    EXPECT_EQ(MediaInspector::probe(""), std::nullopt);
    EXPECT_EQ(MediaInspector::probe(dir_->path().string()), std::nullopt);
}

TEST_F(Clips, DamagedPicturesBehindAnIntactHeaderStillDescribeTheClip) {
    std::string bytes = testsupport::readFile(path("prores.mov"));
    const auto mdat = bytes.find("mdat");
    // Without this stop a failed search would make mdat + 4 wrap round to a small position, and
    // the noise would overwrite the start of the file.
    ASSERT_NE(mdat, std::string::npos);
    const std::string noise = testsupport::patternBytes(4096, 3);
    // Skips the four letters of the box name and replaces exactly as many bytes as it writes. The
    // file length and the offsets in the index stay valid, so only picture data is damaged.
    bytes.replace(mdat + 4, noise.size(), noise);
    testsupport::writeFile(path("damaged.mov"), bytes);
    const auto m = MediaInspector::probe(path("damaged.mov"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->videoCodec, "ProRes 422 HQ");
    EXPECT_EQ(m->width, 320);
}

TEST_F(Clips, ReportMediaLineIgnoresTheProcessLocale) {
    // Copied into a string at once, because the text setlocale returns may be overwritten by the
    // next call to it.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // Systems spell the same locale in two ways, and the second is tried only if the first is
    // refused. Romanian writes a decimal comma, so a frame rate formatted through the locale would
    // come out as "25,00".
    const bool romanian = std::setlocale(LC_ALL, "ro_RO.UTF-8") || std::setlocale(LC_ALL, "ro_RO.utf8");
    ReportRow row;
    row.destPath = path("prores.mov");
    EXPECT_EQ(reportMediaLine(row), "320×240 · 25.00 fps · ProRes 422 HQ · TC 01:00:00:00 · 2ch audio");
    row.destPath = path("dropframe.mov");
    EXPECT_EQ(reportMediaLine(row), "320×240 · 29.97 fps · H.264 · TC 00:10:00:00");
    row.destPath = path("sound.wav");
    // Parts that are unknown are left out together with their separator, so a sound file shows
    // only its channels.
    EXPECT_EQ(reportMediaLine(row), "2ch audio");
    row.destPath = path("notes.txt");
    testsupport::writeFile(row.destPath, "text");
    EXPECT_EQ(reportMediaLine(row), std::nullopt);
    // The locale belongs to the whole process, so it is put back before later tests run.
    std::setlocale(LC_ALL, previous.c_str());
    // The skip comes after the checks, so they have run all the same and a failure among them
    // still counts. It only keeps the result from being read as proof about the decimal comma.
    if (!romanian) GTEST_SKIP() << "checked under the C locale only: no Romanian UTF-8 locale on this machine";
}

}  // namespace

namespace {

TEST(MediaNames, OnlyClipAndSoundNamesAreWorthAProbe) {
    struct Case {
        const char* path;
        bool media;
    };
    // What counts is the text after the last dot of the last path component, in any case:
    // "C0001.MP4.kivo-metadata.json" is json. A dot that starts or ends the name gives no
    // extension.
    const Case cases[] = {
        {"/card/PRIVATE/M4ROOT/CLIP/C0001.MP4", true},
        {"/card/A001C002.mov", true},
        {"/card/A001C002.MoV", true},
        {"/card/A001_C002.R3D", true},  // a clip the cards bring, no container the probe reads
        {"/card/A001C002.braw", true},
        {"/card/STREAM/00001.MTS", true},
        {"/card/ZOOM0001.WAV", true},
        {"/card/voice.m4a", true},
        {"/card/GH010001.LRV", true},
        {"/card/C0001M01.XML", false},  // sidecars and notes
        {"/card/notes.txt", false},
        {"/card/C0001.MP4.kivo-metadata.json", false},
        {"/card/DCIM/100CANON/IMG_0001.JPG", false},  // stills have no media line
        {"/card/GH010001.THM", false},
        {"/card/MEDIAPRO", false},  // no extension
        {"/card/.mov", false},      // a hidden name, not an extension
        {"/card/clip.", false},
        {"/card/mov/readme", false},  // a folder's name is not the file's
        {"", false},
    };
    // None of these paths needs to exist, as the answer comes from the name alone.
    for (const Case& c : cases) EXPECT_EQ(MediaInspector::looksLikeMedia(c.path), c.media) << c.path;
}

// A report row's copy is probed for its line only when its name is a clip's: a clip's bytes under a
// sidecar's name are never opened, and the same bytes under a clip's name in capitals give the line.
TEST_F(Clips, ReportMediaLineProbesOnlyCopiesNamedAsMedia) {
    ReportRow row;
    row.destPath = path("sidecar.xml");
    fs::copy_file(path("prores.mov"), row.destPath);
    // The counter covers the whole process and other tests may have raised it, so only the
    // difference from this value says anything.
    const std::uint64_t before = MediaInspector::probesStarted();
    EXPECT_EQ(reportMediaLine(row), std::nullopt);
    EXPECT_EQ(MediaInspector::probesStarted(), before);

    row.destPath = path("PRORES COPY.MOV");
    fs::copy_file(path("prores.mov"), row.destPath);
    EXPECT_EQ(reportMediaLine(row), "320×240 · 25.00 fps · ProRes 422 HQ · TC 01:00:00:00 · 2ch audio");
    // One line costs exactly one probe; a second opening of the same copy would show up here.
    EXPECT_EQ(MediaInspector::probesStarted(), before + 1);
}

}  // namespace
