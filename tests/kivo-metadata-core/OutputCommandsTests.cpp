// The built program's "export", "resolve-csv" and "resolve-plan" on real files: the lines they
// print, the files they leave, and how a failed CSV write ends.
#include "tests/kivo-metadata-core/ExtractorTestSupport.h"
#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using kivo::testing::FakeExiftool;
using kivo::testing::runExtractor;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// One "export" line, its texts given as they stand inside the JSON quotes.
std::string exportLine(const std::string& clip, const std::string& variant, const std::string& path) {
    // The result is a debug text with quotes of its own, which JSON escapes: Written and /c/a.mov
    // give "result":"Written(\"/c/a.mov\")". Nothing is escaped here, so a path with a tab must be
    // passed in already escaped.
    return "{\"clip\":\"" + clip + "\",\"result\":\"" + variant + "(\\\"" + path + "\\\")\"}\n";
}

// A card of two folders with one clip each, and a fake exiftool that reports the same maker for
// both. A test that adds further clips gets no tags for them, because the answers name only these
// two paths.
class OutputCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(card / "A");
        fs::create_directories(card / "B");
        a = (card / "A/a.mov").string();
        b = (card / "B/b.mov").string();
        writeFile(a, "x");
        writeFile(b, "y");
        // The paths go into the JSON unescaped, so they must not contain a quote or a backslash.
        const std::string tags = R"([{"SourceFile":")" + a + R"(","UserData:Make":"Kamerawerk"},{"SourceFile":")" + b +
                                 R"(","UserData:Make":"Kamerawerk"}])";
        exiftool.set("numeric", tags);
        exiftool.set("printed", tags);
    }

    // The root comes first because card is built from it; being destroyed last, it also outlives
    // the other members.
    TempDir root;
    fs::path card = root / "card";
    FakeExiftool exiftool;
    std::string a, b;
};

TEST_F(OutputCommands, ExportMirrorsUnderTheOutputFolderAndPrintsOneLinePerClip) {
    const fs::path out = root / "out";
    const auto r = runExtractor({"export", card.string(), "--out-dir", out.string(), "--share"}, exiftool.program());
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    // The whole output is compared, so the order of the clips, folder A before folder B, is tested
    // as well.
    EXPECT_EQ(r.standardOutput, exportLine(a, "Written", out.string() + "/A/a.mov.kivo-metadata.json") +
                                    exportLine(b, "Written", out.string() + "/B/b.mov.kivo-metadata.json"));
    const auto sidecar = nlohmann::json::parse(readFile(out / "A/a.mov.kivo-metadata.json"));
    EXPECT_EQ(sidecar["share"], true);
    EXPECT_EQ(sidecar["generator"]["exiftool"], "12.57");
    // With an output folder, nothing may appear beside the clip itself.
    EXPECT_FALSE(fs::exists(card / "A/a.mov.kivo-metadata.json"));
}

TEST_F(OutputCommands, ExportBesideTheClipsRefusesAForeignFileAndEscapesTheResultText) {
    // This text is not even JSON, so it cannot pass for an earlier sidecar that may be replaced.
    writeFile(card / "B/b.mov.kivo-metadata.json", "not ours");
    const std::string tabbed = (card / "A/take\t2.mov").string();
    writeFile(tabbed, "z");
    const auto r = runExtractor({"export", card.string()}, exiftool.program());
    // A refused clip does not fail the run; only its line in the output tells of it.
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    // The clip's path is JSON text (tab as \t); the result's debug text escapes the tab itself,
    // whose backslash JSON then doubles.
    EXPECT_EQ(r.standardOutput,
              exportLine(a, "Written", a + ".kivo-metadata.json") +
                  exportLine(card.string() + "/A/take\\t2.mov", "Written",
                             card.string() + "/A/take\\\\t2.mov.kivo-metadata.json") +
                  exportLine(b, "RefusedForeign", b + ".kivo-metadata.json"));
    EXPECT_EQ(readFile(card / "B/b.mov.kivo-metadata.json"), "not ours");
    EXPECT_TRUE(fs::is_regular_file(tabbed + ".kivo-metadata.json"));
}

TEST_F(OutputCommands, ResolvePlanAppliesConfirmedTextsAndIgnoresACurveThatIsANumber) {
    const fs::path confirm = root / "confirm.json";
    // The confirmed texts are keyed by the full path of the clip, spelled as the plan prints it.
    writeFile(confirm, R"({")" + a + R"(":{"curve":"S-Log3","gamut":"S-Gamut3.Cine"},")" + b +
                           R"(":{"curve":5,"gamut":"S-Gamut3"}})");
    const auto r = runExtractor({"resolve-plan", card.string(), "--confirm", confirm.string()}, exiftool.program());
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    // The first clip has both texts, so its input joins them, gamut before curve. For the second,
    // the curve 5 is no text and counts as absent: its input is null and the "Gamma Notes" row is
    // missing, but the confirmed gamut still gets its row.
    EXPECT_EQ(r.standardOutput,
              R"([{"dir":")" + (card / "A").string() +
                  R"(","input":{"curve":"S-Log3","value":"S-Gamut3.Cine/S-Log3"},"name":"a.mov","path":")" + a +
                  R"(","values":[["Camera Manufacturer","Kamerawerk"],["Gamma Notes","S-Log3"],["Color Space Notes","S-Gamut3.Cine"]]},)" +
                  R"({"dir":")" + (card / "B").string() + R"(","input":null,"name":"b.mov","path":")" + b +
                  R"(","values":[["Camera Manufacturer","Kamerawerk"],["Color Space Notes","S-Gamut3"]]}])" "\n");

    // A folder that does not exist still prints a complete JSON list, an empty one.
    const auto empty = runExtractor({"resolve-plan", (root / "nothing-here").string()}, exiftool.program());
    EXPECT_EQ(empty.standardOutput, "[]\n");
}

// Two spellings of one name that agree are a row each, and "rows" counts the rows written.
TEST_F(OutputCommands, ResolveCsvCountsTheRowsItWrites) {
    const fs::path cased = root / "cased";
    // The two spellings must be two files, so the test needs a file system that tells case apart.
    // On another, the second write would replace the first and only two rows would be left.
    writeFile(cased / "CLIP.MOV", "one");
    writeFile(cased / "clip.mov", "two");
    writeFile(cased / "other.mov", "three");
    const fs::path csv = root / "cased.csv";
    const auto r = runExtractor({"resolve-csv", cased.string(), "--out", csv.string(), "--unique-only"},
                                exiftool.program());
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    EXPECT_EQ(r.standardOutput, R"({"excluded_ambiguous":[],"out":")" + csv.string() + R"(","rows":3})" "\n");
    const std::string bytes = readFile(csv);
    for (const char* name : {"CLIP.MOV", "clip.mov", "other.mov"}) {
        std::string utf16;
        // The CSV is UTF-16 with the low byte first, so each ASCII character is followed by a zero
        // byte.
        for (const char* c = name; *c; ++c) utf16 += std::string(1, *c) + std::string(1, '\0');
        // The comma proves that the cell ends with the name. The length 2 is needed because a
        // string built from the bare literal would stop at its zero byte.
        EXPECT_NE(bytes.find(utf16 + std::string(",\0", 2)), std::string::npos) << name;
    }
}

TEST_F(OutputCommands, ResolveCsvWritesTheFileAndPrintsItsRowsAndTheAmbiguousNames) {
    // The fake knows no tags for this clip, so the two files named a.mov disagree about the maker.
    // With --unique-only both are left out and listed, and only the row of b.mov remains.
    writeFile(card / "B/a.mov", "same name, no make");
    const fs::path csv = root / "resolve.csv";
    writeFile(csv, "an earlier CSV");
    const auto r = runExtractor({"resolve-csv", card.string(), "--out", csv.string(), "--unique-only"},
                                exiftool.program());
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    EXPECT_EQ(r.standardOutput, R"({"excluded_ambiguous":[")" + a + R"(",")" + (card / "B/a.mov").string() +
                                    R"("],"out":")" + csv.string() + R"(","rows":1})" "\n");
    const std::string bytes = readFile(csv);
    // The byte order mark of little-endian UTF-16.
    EXPECT_EQ(bytes.substr(0, 2), "\xff\xfe");
    // Five characters of two bytes make the explicit length 10; without it the text would end
    // after the "b".
    EXPECT_NE(bytes.find(std::string("b\0.\0m\0o\0v\0", 10)), std::string::npos);
    EXPECT_EQ(bytes.find(std::string("a\0.\0m\0o\0v\0", 10)), std::string::npos);
}

TEST_F(OutputCommands, ResolveCsvFailuresEndWithStatus101AndPrintNothing) {
    // Both ways of lacking a value for --out end alike, whether the option is missing or has
    // nothing after it. The other two cases fail only on writing and carry the system's own error
    // text.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string standardError;
    } cases[] = {
        {"no --out", {"resolve-csv", card.string()}, "kivo-metadata-core: --out required\n"},
        {"--out the last word", {"resolve-csv", card.string(), "--out"}, "kivo-metadata-core: --out required\n"},
        {"a missing folder", {"resolve-csv", card.string(), "--out", (root / "gone/r.csv").string()},
         "kivo-metadata-core: write csv: No such file or directory (os error 2)\n"},
        {"a folder in the way", {"resolve-csv", card.string(), "--out", card.string()},
         "kivo-metadata-core: write csv: Is a directory (os error 21)\n"},
    };
    for (const auto& c : cases) {
        const auto r = runExtractor(c.arguments, exiftool.program());
        EXPECT_EQ(r.exitStatus, 101) << c.name;
        EXPECT_EQ(r.standardOutput, "") << c.name;
        EXPECT_EQ(r.standardError, c.standardError) << c.name;
    }
}

TEST_F(OutputCommands, ResolveCsvOnAFullDiskLeavesTheEarlierCsvWhole) {
    const fs::path disk = root / "disk";
    testsupport::TmpfsMount small(disk, 64 * 1024);
    SKIP_UNLESS_MOUNTED(small);
    // Written before the disk is filled, while there is still room for it.
    writeFile(disk / "resolve.csv", "the earlier CSV");
    {
        // Filled to the last page.
        platform::UniqueFd filler(::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(filler);
        const std::string page(4096, 'f');
        // A short write still returns more than zero, so the loop goes on until a write fails.
        // Nothing may run between that failure and the check of errno, which another call could
        // change.
        while (::write(filler.get(), page.data(), page.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
    }
    const auto r = runExtractor({"resolve-csv", card.string(), "--out", (disk / "resolve.csv").string()},
                                exiftool.program());
    EXPECT_EQ(r.exitStatus, 101);
    EXPECT_EQ(r.standardOutput, "");
    EXPECT_EQ(r.standardError, "kivo-metadata-core: write csv: No space left on device (os error 28)\n");
    // The new rows must not touch the old file before they are completely written, or a full disk
    // would cost both versions.
    EXPECT_EQ(readFile(disk / "resolve.csv"), "the earlier CSV");
    // Only the filler and the earlier CSV may remain: a failed write leaves no partial file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(disk), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace kivo
