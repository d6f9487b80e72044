// Motion evidence: gyro hints among the tags, files beside the clip, Gyroflow projects and logs.
#include "kivo-metadata-core/src/motion.h"

#include "platform/Fd.h"
#include "tests/kivo-metadata-core/BoxBuilder.h"
#include "tests/support/AsNobody.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

namespace kivo::motion {
namespace {

using kivo::testing::seedCorpus;
using testsupport::TempDir;

// A Gyroflow CSV with rows at times 0, step, 2·step …
std::string gcsv(int rows, const std::string& scale = "tscale,0.001", int step = 1000) {
    // `scale` is placed as whole lines, so it may hold two of them ("tscale,abc\ntscale,0.001") or
    // something that is no tscale at all.
    std::string text = "GYROFLOW IMU LOG\nversion,1.3\nvendor,Kamerawerk\n" + scale + "\nt,gx,gy,gz\n";
    // With the defaults, 20 rows run from time 0 to 19000, which the scale of 0.001 turns into 19
    // seconds.
    for (int i = 0; i < rows; ++i) text += std::to_string(i * step) + ",0.5,-1.25e-3,2\n";
    return text;
}

// GoogleTest builds a new fixture for each test, so each starts with its own folder and can reuse
// names such as C0001.MP4.
class MotionFolder : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& bytes) const { testsupport::writeFile(dir_ / name, bytes); }

    TempDir dir_;
};

TEST_F(MotionFolder, GcsvRulesDecideWhetherALogHasStatistics) {
    const std::string rows19 = gcsv(19);
    struct Case {
        const char* name;
        std::string text;
        bool gyro;
    };
    std::string crlf = gcsv(20);
    // After the insert the line feed sits at at + 1, so the search resumes at at + 2. Resuming one
    // earlier would find the same line feed again and never finish.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    // Every line ends in U+00A0, U+0085 or U+2028 and begins with U+3000: white space too.
    std::string unicodeSpaces;
    const char* ends[] = {"\u00A0", "\u0085", "\u2028"};
    std::size_t line = 0;
    // Cuts the CR LF text at each line feed, so the pieces keep their carriage return and the
    // added space follows it. The three endings take turns by line number. The text ends in a line
    // feed, so no last piece is lost when find gives npos.
    for (std::size_t at = 0, lf; (lf = crlf.find('\n', at)) != std::string::npos; at = lf + 1, ++line)
        unicodeSpaces += "\u3000" + crlf.substr(at, lf - at) + ends[line % 3] + "\n";
    // Most cases add one row to a log that is accepted on its own, so that row alone decides. The
    // log's last time is 19000: a row at 5 goes back and is refused, one at 19000 is equal and is
    // accepted. In "a duration beyond double", 1e300 times a scale of 1e300 exceeds the largest
    // double, about 1.8e308, although both numbers are finite. substr(17) drops "GYROFLOW IMU LOG"
    // and its line feed, 16 + 1 characters.
    const std::vector<Case> cases{
        {"twenty rows", gcsv(20), true},
        {"nineteen rows", gcsv(19), false},
        {"CR LF, blank lines and a camera header", "\n  CAMERA IMU LOG  \r\n\n" + crlf.substr(crlf.find('\n') + 1), true},
        {"Unicode white space around every line", unicodeSpaces, true},
        {"a no-break space inside a row", gcsv(20) + "20000,1\u00A0,1,1\n", false},
        {"times going back", gcsv(20) + "5,1,1,1\n", false},
        {"equal times", gcsv(20) + "19000,1,1,1\n", true},
        {"a row of three fields", gcsv(20) + "20000,1,1\n", false},
        {"no tscale", gcsv(20, "other,1"), false},
        {"tscale abc", gcsv(20, "tscale,abc"), false},
        {"a later tscale replaces", gcsv(20, "tscale,abc\ntscale,0.001"), true},
        {"tscale nan", gcsv(20, "tscale,nan"), false},
        {"tscale inf", gcsv(20, "tscale,inf"), false},
        {"tscale 1e999", gcsv(20, "tscale,1e999"), false},
        {"tscale 0x10", gcsv(20, "tscale,0x10"), false},
        {"tscale 0", gcsv(20, "tscale,0"), false},
        {"a value nan", gcsv(20) + "20000,nan,1,1\n", false},
        {"a value inf", gcsv(20) + "20000,inf,1,1\n", false},
        {"a value 1e999", gcsv(20) + "20000,1e999,1,1\n", false},
        {"a value 0x10", gcsv(20) + "20000,0x10,1,1\n", false},
        {"a time nan", gcsv(20) + "nan,1,1,1\n", false},
        {"a time 1e999", gcsv(20) + "1e999,1,1,1\n", false},
        {"a field with a blank", gcsv(20) + "20000, 1,1,1\n", false},
        {"an empty field", gcsv(20) + "20000,,1,1\n", false},
        {"a duration beyond double", gcsv(20, "tscale,1e300", 1) + "1e300,1,1,1\n", false},
        {"another first line", "IMU LOG\n" + gcsv(20).substr(17), false},
        {"no column header", "GYROFLOW IMU LOG\ntscale,0.001\n0,1,1,1\n", false},
        {"invalid UTF-8", gcsv(20) + "\xFF\n", false},
        {"header only", "GYROFLOW IMU LOG", false},
    };
    // Each case overwrites the same file, so no log from an earlier case is left to be read.
    for (const auto& c : cases) {
        seedCorpus("gcsv", c.name, c.text);
        write("C0001.gcsv", c.text);
        EXPECT_EQ(parse_gcsv(at("C0001.gcsv")).has_value(), c.gyro) << c.name;
    }

    // The loop left the last case's header-only text in the file, so a good log is written again
    // before its statistics are checked.
    write("C0001.gcsv", gcsv(20));
    const auto log = parse_gcsv(at("C0001.gcsv"));
    ASSERT_TRUE(log);
    EXPECT_EQ(log->path, at("C0001.gcsv"));
    EXPECT_EQ(log->kind, "GCSV");
    EXPECT_EQ(log->samples, 20u);
    EXPECT_DOUBLE_EQ(log->duration_s, 19.0);
    // The rate counts intervals, not rows: 20 samples span 19 intervals in 19 seconds, which is
    // 1.0 Hz. Dividing the 20 samples by 19 would give about 1.05.
    EXPECT_DOUBLE_EQ(log->rate_hz, 1.0);
    EXPECT_EQ(log->vendor, "Kamerawerk");
}

// Covers the overloads that take an open descriptor; the name passed along with it need not exist
// on disk.
TEST(MotionDescriptors, ALogOrProjectIsReadFromItsStartWhereverTheOffsetIs) {
    for (const bool project : {false, true}) {
        platform::UniqueFd fd(::memfd_create("written", MFD_CLOEXEC));
        ASSERT_TRUE(fd);
        const std::string bytes = project ? R"({"videofile":"x"})" : gcsv(20);
        // Writing leaves the offset at the end of the bytes. A reader that went on from there
        // would get nothing, so both calls below succeed only if they read from the start.
        ASSERT_EQ(platform::writeFull(fd.get(), bytes.data(), bytes.size()).error, 0);
        if (project)
            EXPECT_TRUE(read_project(fd.get(), "p.gyroflow").has_videofile);
        else
            EXPECT_TRUE(parse_gcsv(fd.get(), "log.gcsv"));
    }
}

TEST_F(MotionFolder, NothingBesideTheClipIsSaidSo) {
    write("C0001.MP4", "clip");
    // A log that would read well, but its stem belongs to another clip, so it must not show up.
    write("C0002.gcsv", gcsv(20));
    const nlohmann::json json = to_json(detect(at("C0001.MP4"), {}));
    // The whole text is compared, which also fixes the form of nothing found: empty arrays, null
    // for gyro and project, and the note "none_detected".
    EXPECT_EQ(json.dump(), R"({"embedded":[],"external":[],"gyro":null,"notes":["none_detected"],"project":null,"ready":false})");
}

TEST_F(MotionFolder, FilesBesideTheClipAndAProjectMakeItReady) {
    write("C0001.MP4", "clip");
    // Right first line but no usable rows: it still counts as a file beside the clip, yet gives no
    // statistics.
    write("C0001.gcsv", "GYROFLOW IMU LOG\nbroken\n");
    // Named after the clip's full name instead of its stem, and with the extension in capitals;
    // both must be recognised.
    write("C0001.MP4.GCSV", gcsv(20));
    write("C0001.BBL", "blackbox");
    write("C0001.txt", "notes");
    write("C0002.bfl", "other clip");
    // One offset and a lens name are enough for ready, although "videofile" is null and the camera
    // name is empty.
    write("C0001.MP4.gyroflow",
          R"({"videofile":null,"offsets":{"0":1.5},"calibration_data":{"camera_model":"","lens_model":"Kit 24mm"}})");
    const Motion motion = detect(at("C0001.MP4"), {});
    // Collected in a set because the order of the files is not part of what is tested.
    std::set<std::pair<std::string, std::string>> external;
    for (const auto& e : motion.external) external.insert({e.path, e.kind});
    EXPECT_EQ(external, (std::set<std::pair<std::string, std::string>>{{at("C0001.gcsv"), "Gyroflow CSV"},
                                                                       {at("C0001.MP4.GCSV"), "Gyroflow CSV"},
                                                                       {at("C0001.BBL"), "Betaflight blackbox"}}));
    ASSERT_TRUE(motion.gyro) << "the first log that reads provides the statistics";
    EXPECT_EQ(motion.gyro->path, at("C0001.MP4.GCSV"));
    ASSERT_TRUE(motion.project);
    EXPECT_EQ(motion.project->path, at("C0001.MP4.gyroflow"));
    EXPECT_TRUE(motion.ready);
    EXPECT_TRUE(motion.notes.empty());

    // The stem's project comes before the full name's; blank lens names are no lens.
    write("C0001.gyroflow", R"({"videofile":"a.mp4","offsets":{"0":1},"calibration_data":{"lens_model":"  "}})");
    // The full name's project, which has a lens, is still there, but the stem's is taken and the
    // two are not merged. Its lens name is only blanks, so the clip stops being ready even with an
    // offset and a readable log.
    const Motion blank = detect(at("C0001.MP4"), {});
    ASSERT_TRUE(blank.project);
    EXPECT_EQ(blank.project->path, at("C0001.gyroflow"));
    EXPECT_FALSE(blank.project->has_lens);
    EXPECT_FALSE(blank.ready);
    EXPECT_EQ(blank.notes, std::vector<std::string>{"gyro_needs_project"});
}

// Each case lists the four flags in the order valid, videofile, sync, lens, and then the top-level
// keys expected.
TEST_F(MotionFolder, ProjectsAreReadForWhatTheyHold) {
    struct Case {
        const char* name;
        std::string json;
        bool valid, videofile, sync, lens;
        std::vector<std::string> keys;
    };
    // Sync needs "offsets" to be an object with at least one member; a lens needs a string
    // directly in "calibration_data" that is more than white space, so the number 3 does not
    // count. Of two members with the same name the later holds: {"1":2} followed by {} gives no
    // sync. Keys come sorted and stop at twelve, so the fifteen members o to a give a to l. An
    // array is valid JSON but has no keys.
    const std::vector<Case> cases{
        {"complete", R"({"videofile":"x","offsets":{"1":2},"calibration_data":{"camera_model":" FX3 "}})", true, true,
         true, true, {"calibration_data", "offsets", "videofile"}},
        {"empty offsets", R"({"offsets":{},"calibration_data":{"lens_model":3}})", true, false, false, false,
         {"calibration_data", "offsets"}},
        {"offsets not an object", R"({"offsets":[1],"calibration_data":"FX3"})", true, false, false, false,
         {"calibration_data", "offsets"}},
        {"a repeated member replaces the earlier one",
         R"({"offsets":{"1":2},"offsets":{},"calibration_data":{"lens_model":"x"},"calibration_data":{}})", true, false,
         false, false, {"calibration_data", "offsets"}},
        {"lens names of no-break, em and ideographic spaces only",
         "{\"calibration_data\":{\"camera_model\":\"\u00A0\u2003\",\"lens_model\":\"\u3000\\u2028\"}}", true, false,
         false, false, {"calibration_data"}},
        {"a lens name inside no-break spaces", "{\"calibration_data\":{\"lens_model\":\"\u00A0FE 24mm\u00A0\"}}", true,
         false, false, true, {"calibration_data"}},
        {"lens names deeper down do not count", R"({"calibration_data":{"x":{"lens_model":"deep"}}})", true, false,
         false, false, {"calibration_data"}},
        {"fifteen members",
         R"({"o":1,"n":1,"m":1,"l":1,"k":1,"j":1,"i":1,"h":1,"g":1,"f":1,"e":1,"d":1,"c":1,"b":1,"a":1})", true, false,
         false, false, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
        {"an array", R"([{"videofile":1}])", true, false, false, false, {}},
        {"not JSON", R"({"videofile":)", false, false, false, false, {}},
        {"invalid UTF-8", "{\"videofile\":\"\xFF\"}", false, false, false, false, {}},
        {"nested too deep", std::string(5000, '[') + std::string(5000, ']'), false, false, false, false, {}},
    };
    write("C0001.MP4", "clip");
    for (const auto& c : cases) {
        write("C0001.gyroflow", c.json);
        const Motion motion = detect(at("C0001.MP4"), {});
        // Holds for the unreadable texts too: a project file that is found is reported, with
        // valid_json false, and not dropped.
        ASSERT_TRUE(motion.project) << c.name;
        const GyroProject& p = *motion.project;
        // Compared as one vector, so a failure shows all four flags together.
        EXPECT_EQ((std::vector<bool>{p.valid_json, p.has_videofile, p.has_sync, p.has_lens}),
                  (std::vector<bool>{c.valid, c.videofile, c.sync, c.lens}))
            << c.name;
        EXPECT_EQ(p.keys, c.keys) << c.name;
    }
}

// The folder is opened to other users, so the project can be found by name, while the file itself
// is left readable by its owner only.
TEST_F(MotionFolder, AProjectThatCannotBeOpenedIsReportedAsSayingNothing) {
    ::chmod(dir_.path().c_str(), 0755);
    write("C0001.MP4", "clip");
    // Complete contents on purpose: if the file were read after all, the flags and keys would
    // differ from the expected text.
    write("C0001.gyroflow", R"({"videofile":"x","offsets":{"1":2},"calibration_data":{"camera_model":"FX3"}})");
    ::chmod((dir_ / "C0001.gyroflow").c_str(), 0600);
    // The result comes back as text in run.output, so the JSON is dumped inside the callback.
    const auto run = testsupport::runAsNobody([&] { return to_json(detect(at("C0001.MP4"), {}))["project"].dump(); });
    if (!run.ran) {
        // Only refused privileges skip the test; any other reason for not running is a failure.
        if (run.privilegesRefused) GTEST_SKIP() << run.reason;
        FAIL() << run.reason;
    }
    // The path is still reported, which tells a project that could not be opened from no project,
    // where the member is null.
    EXPECT_EQ(run.output, R"({"has_lens":false,"has_sync":false,"has_videofile":false,"keys":[],"path":")" +
                              at("C0001.gyroflow") + R"(","valid_json":false})");
}

TEST_F(MotionFolder, HintsAmongTheTags) {
    write("C0001.MP4", "clip");
    // The gpmd stream is listed twice but must give one hint, and the mebx stream none. The
    // accelerometer tag gives no hint either, only the note checked at the end.
    std::vector<model::RawTag> tags{
        {"Track3", "MetaFormat", "gpmd", "GPMD"},     {"GoPro", "GyroScale", 1, std::nullopt},
        {"Track3", "MetaFormat", "gpmd", "GPMD"},     {"Track4", "MetaFormat", "mebx", "mebx"},
        {"Insta360", "Model", "x", "x"},              {"Composite", "AccelerometerX", 1, "1"},
    };
    // Eight more gyro tags, of which only Gyro0 to Gyro2 are expected: one stream, two vendor
    // groups and these three make the six.
    for (int i = 0; i < 8; ++i) tags.push_back({"XMP", "Gyro" + std::to_string(i), 1, "1"});
    const Motion motion = detect(at("C0001.MP4"), tags);
    ASSERT_EQ(motion.embedded.size(), 6u);
    // Order matters here. A stream's evidence includes its value, as in "Track3:MetaFormat =
    // gpmd"; the others give just group and name.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"stream", "Track3:MetaFormat = gpmd"}, {"vendor group", "GoPro:GyroScale"}, {"vendor group", "Insta360:Model"},
        {"tag", "XMP:Gyro0"},                   {"tag", "XMP:Gyro1"},                 {"tag", "XMP:Gyro2"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(motion.embedded[i].kind, expected[i].first);
        EXPECT_EQ(motion.embedded[i].evidence, expected[i].second);
        EXPECT_EQ(motion.embedded[i].confidence, "hint");
    }
    EXPECT_EQ(motion.notes, std::vector<std::string>{"accel_snapshot"});
}

TEST_F(MotionFolder, OneScanListsEachFolderOnceAndFindsTheSameLogs) {
    write("A001.MOV", "clip");
    write("A002.MOV", "clip");
    // Nineteen rows are too few for statistics, but the log still counts as an external file,
    // which is what this test counts.
    write("A001.gcsv", gcsv(19));
    write("A002.MOV.BBL", "log");
    write("notes.txt", "x");
    // Owned by the caller and passed to successive detect calls, so it should live no longer than
    // one scan.
    SideFileListings listings;
    // The first clip gets the folder listed, and the second is answered from the same listing.
    // Each result must equal that of a call without listings.
    for (const char* clip : {"A001.MOV", "A002.MOV"}) {
        const Motion alone = detect(at(clip), {});
        const Motion shared = detect(at(clip), {}, &listings);
        EXPECT_EQ(to_json(shared), to_json(alone)) << clip;
        EXPECT_EQ(shared.external.size(), 1u) << clip;
    }
    // A log that appears after the folder was listed is not looked for again in this scan.
    write("A002.gcsv", gcsv(19));
    // With the kept listing only A002.MOV.BBL is found; the call without it looks at the folder
    // afresh and finds A002.gcsv as well.
    EXPECT_EQ(detect(at("A002.MOV"), {}, &listings).external.size(), 1u);
    EXPECT_EQ(detect(at("A002.MOV"), {}).external.size(), 2u);
}

}  // namespace
}  // namespace kivo::motion
