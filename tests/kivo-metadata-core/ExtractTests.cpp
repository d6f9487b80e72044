// "extract": the verdict the application reads, the field summary, and one sidecar per verified
// copy, both from the module and from the built program on real files.
#include "kivo-metadata-core/src/extract.h"
#include "kivo-metadata-core/src/sidecar.h"

#include "tests/kivo-metadata-core/ExtractorTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <sys/time.h>

namespace kivo::extract {
namespace {

namespace fs = std::filesystem;
using kivo::testing::FakeExiftool;
using kivo::testing::runExtractor;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// A field with a value gets a primary source, whose reader name the verdict and the summary use;
// one without a value gets none. The test looks at f.value because the parameter has already been
// moved from.
model::Field field(const std::string& id, std::optional<std::string> value, model::Status status,
                   const std::string& source = "exiftool") {
    model::Field f;
    f.id = id;
    f.section = "camera";
    f.value = std::move(value);
    f.status = status;
    if (f.value) f.primary = model::SourceRef{source, "G", id, 1, std::nullopt, model::Kind::declared};
    return f;
}

// The first event describes the clip itself, so the sidecar results start at index 1 and keep the
// order of the copies.
std::vector<std::string> resultsOf(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> results;
    for (std::size_t i = 1; i < events.size(); ++i) results.push_back(events[i]["result"]);
    return results;
}

TEST(ExtractVerdict, DecidesFromQualifyingFieldsExiftoolAndTheOwnReaders) {
    using S = model::Status;
    // A field counts when it has a value, is not marked unavailable and is not the file size,
    // which says nothing about the content. With exiftool, one such field gives "found". Without
    // it, the same field gives "partial" only if one of the own readers contributed; with no
    // reader it is "no_metadata" even though a field is there.
    const struct {
        const char* name;
        bool ok;
        std::vector<std::string> readers;
        std::vector<model::Field> fields;
        std::string verdict;
    } cases[] = {
        {"only the file size", true, {"exiftool"}, {field("file_size", "10 B", S::found), field("make", {}, S::unavailable)},
         "no_metadata"},
        {"exiftool and a field", true, {"exiftool"}, {field("make", "Kamerawerk", S::found)}, "found"},
        {"sources differ still qualifies", true, {"exiftool"}, {field("iso", "800", S::sources_differ)}, "found"},
        {"a value marked unavailable does not", true, {"exiftool"}, {field("curve", "Log", S::unavailable)},
         "no_metadata"},
        {"no exiftool, the Canon reader's curve", false, {"kivo-cndm"},
         {field("curve", "Canon Log 3", S::found, "kivo-cndm")}, "partial"},
        {"no exiftool, no reader", false, {}, {field("make", "Kamerawerk", S::found)}, "no_metadata"},
        {"no fields at all", true, {"exiftool"}, {}, "no_metadata"},
    };
    for (const auto& c : cases) {
        model::Clip clip;
        clip.ok = c.ok;
        clip.readers = c.readers;
        clip.fields = c.fields;
        EXPECT_EQ(verdict(clip), c.verdict) << c.name;
    }
}

TEST(ExtractVerdict, NoMetadataWritesNoSidecarNotEvenForKeptCopies) {
    TempDir root;
    writeFile(root / "a.mov", "x");
    model::Clip clip;
    clip.ok = true;
    clip.fields = {field("file_size", "1 B", model::Status::found)};
    // The same path is passed both as a copy and as a kept copy. The single event shows that the
    // verdict is settled first: no sidecar event follows, not even "kept_copied".
    const auto events = emit(clip, {(root / "a.mov").string()}, {(root / "a.mov").string()}, "12.57", false);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["verdict"], "no_metadata");
    EXPECT_FALSE(fs::exists(root / "a.mov.kivo-metadata.json"));
}

// A field is dropped only when both conditions hold. "lens" has no value and is unavailable, so it
// goes. "curve" is unavailable but has a value, and "duration" has no value but is computed, so
// both stay, with null where nothing is known.
TEST(ExtractSummary, ListsEveryFieldButThoseWithoutValueThatAreUnavailable) {
    std::vector<model::Field> fields{field("make", "Kamerawerk", model::Status::found),
                                     field("lens", {}, model::Status::unavailable),
                                     field("curve", "Log", model::Status::unavailable),
                                     field("duration", {}, model::Status::computed)};
    fields[0].note = "user_confirmed";
    EXPECT_EQ(field_summary(fields),
              nlohmann::json::parse(R"([
                {"id":"make","kind":"declared","note":"user_confirmed","source":"exiftool","status":"found","value":"Kamerawerk"},
                {"id":"curve","kind":"declared","note":null,"source":"exiftool","status":"unavailable","value":"Log"},
                {"id":"duration","kind":null,"note":null,"source":null,"status":"computed","value":null}])"));
}

// Spelling alone decides. Doubled and trailing separators and a "." inside the path are ignored,
// but a leading "./" counts, as does letter case. A ".." is not resolved, so "/d/B/../B/b.mov" has
// more components than "/d/B/b.mov" and is another copy.
TEST(ExtractCopies, AreComparedComponentByComponentAsWritten) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"/d/B/b.mov", "/d/B/b.mov", true},   {"/d/B/b.mov", "/d//B///b.mov", true},
        {"/d/B/b.mov", "/d/B/b.mov/", true},  {"/d/B/b.mov", "/d/./B/./b.mov", true},
        {"./b.mov", "./b.mov", true},         {"./b.mov", "b.mov", false},
        {"/d/B/b.mov", "/d/b/b.mov", false},  {"/d/B/b.mov", "/d/B/../B/b.mov", false},
        {"/d/B/b.mov", "d/B/b.mov", false},   {"/d/B/b.mov", "/d/B/b.MOV", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_copy(c.a, c.b), c.same) << c.a << " against " << c.b;
}

// The built program over real files, with an exiftool that reports a make for the first copy.
class ExtractProgram : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "A");
        fs::create_directories(root / "B");
        fs::create_directories(root / "C");
        first = (root / "A/A001.MOV").string();
        second = (root / "B/A001.MOV").string();
        // Only named: the folder C exists, but no clip is written there. A sidecar is still
        // expected beside this path.
        third = (root / "C/A001.MOV").string();
        writeFile(first, "the clip");
        // 30 bytes against the 8 of the first copy, so a size taken over from the first would show
        // in the second sidecar.
        writeFile(second, "the clip, and a different size");
        // A time of its own, nanoseconds included, so a copied time would show.
        const timespec times[2] = {{1'600'000'000, 123'456'789}, {1'600'000'000, 123'456'789}};
        ::utimensat(AT_FDCWD, second.c_str(), times, 0);
        // The path is pasted into the JSON unescaped, which holds as long as the temporary
        // folder's name has no quote or backslash. Only the first copy is reported, so whatever
        // the other sidecars say about the clip must come from it.
        exiftool.set("numeric", R"([{"SourceFile":")" + first + R"(","UserData:Make":"Kamerawerk","File:FileSize":8}])");
        exiftool.set("printed", R"([{"SourceFile":")" + first + R"(","UserData:Make":"Kamerawerk","File:FileSize":"8 bytes"}])");
    }

    // Each output line has to be a JSON document of its own. A line that is not makes parse throw,
    // which fails the test.
    std::vector<nlohmann::json> run(const std::vector<std::string>& arguments) {
        const auto r = runExtractor(arguments, exiftool.program());
        EXPECT_TRUE(r.succeeded()) << r.standardError;
        std::vector<nlohmann::json> lines;
        std::istringstream in(r.standardOutput);
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    TempDir root;
    FakeExiftool exiftool;
    std::string first, second, third;
};

TEST_F(ExtractProgram, ThreeCopiesGetTheirSidecarsInOrderEachWithItsOwnFileAttributes) {
    const auto events = run({"extract", first, "--also", second, "--also", third});
    // One event for the clip and one for each of the three copies.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["event"], "clip");
    EXPECT_EQ(events[0]["verdict"], "found");
    EXPECT_EQ(events[0]["path"], first);
    EXPECT_EQ(events[0]["exiftool"], "12.57");
    EXPECT_EQ(events[0]["readers"], nlohmann::json::array({"exiftool"}));
    std::vector<std::string> copies;
    for (std::size_t i = 1; i < 4; ++i) {
        copies.push_back(events[i]["clip"]);
        EXPECT_EQ(events[i]["sidecar"], events[i]["clip"].get<std::string>() + ".kivo-metadata.json");
    }
    EXPECT_EQ(copies, (std::vector<std::string>{first, second, third}));
    EXPECT_EQ(resultsOf(events), (std::vector<std::string>{"written", "written", "written"}));

    const auto one = nlohmann::json::parse(readFile(first + ".kivo-metadata.json"));
    const auto two = nlohmann::json::parse(readFile(second + ".kivo-metadata.json"));
    EXPECT_EQ(two["source"]["dir"], (root / "B").string());
    EXPECT_EQ(two["source"]["name"], "A001.MOV");
    // The source block describes the copy the sidecar lies beside, so folder, size and time must
    // be those of the second file and not of the one that was scanned.
    EXPECT_EQ(two["source"]["size"], fs::file_size(second));
    // 1,600,000,000 seconds followed by 123,456,789 nanoseconds. It is kept as text; a number this
    // large is beyond 2^53, where a double can no longer hold every integer.
    EXPECT_EQ(two["source"]["mtime_ns"], "1600000000123456789");
    EXPECT_EQ(one["source"]["size"], 8);
    // The clip is read once, from the first copy, and the same fields and tags go into each
    // sidecar.
    EXPECT_EQ(two["fields"], one["fields"]);
    EXPECT_EQ(two["tags"], one["tags"]);
}

TEST_F(ExtractProgram, KeptCopiesAreMatchedBySpellingAndLeftAsTheyAre) {
    // A file under the sidecar's name that the program did not write. It must survive every case:
    // a kept copy is passed over, and one that is not kept is refused.
    writeFile(second + ".kivo-metadata.json", "our editor's own notes");
    const struct {
        const char* name;
        std::vector<std::string> keep;
        std::vector<std::string> results;
    } cases[] = {
        {"kept as given", {second}, {"written", "kept_copied", "written"}},
        {"kept with a doubled separator", {(root / "B").string() + "//A001.MOV"}, {"written", "kept_copied", "written"}},
        {"kept with a trailing separator and a dot", {(root / "B/./A001.MOV/").string()},
         {"written", "kept_copied", "written"}},
        {"kept in another case: not this copy", {(root / "b/A001.MOV").string()},
         {"written", "refused_foreign", "written"}},
        {"the scanned copy kept", {first}, {"kept_copied", "refused_foreign", "written"}},
    };
    // The files stay from case to case, so from the second on the first and third copies already
    // have sidecars. "written" then also shows that the program replaces its own. In the last case
    // keeping the scanned copy spares only its sidecar: it is still read, and the third copy still
    // gets its fields.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"extract", first, "--also", second, "--also", third};
        for (const auto& k : c.keep) {
            arguments.push_back("--keep");
            arguments.push_back(k);
        }
        const auto events = run(arguments);
        EXPECT_EQ(resultsOf(events), c.results);
        EXPECT_EQ(readFile(second + ".kivo-metadata.json"), "our editor's own notes");
        for (std::size_t i = 1; i < events.size(); ++i)
            if (events[i]["result"] == "kept_copied") {
                // No sidecar was touched, so none is named, although a file of that name exists.
                EXPECT_TRUE(events[i]["sidecar"].is_null());
            }
    }
}

TEST_F(ExtractProgram, ACopyInAMissingFolderGetsTheFolderAndACopyBlockedByAFileIsAnError) {
    const std::string fresh = (root / "new/deeper/A001.MOV").string();
    writeFile(root / "notes.txt", "x");
    // Uses a plain text file as if it were a folder, which fails with ENOTDIR, number 20 on Linux.
    const std::string blocked = (root / "notes.txt/A001.MOV").string();
    const auto events = run({"extract", first, "--also", fresh, "--also", blocked, "--also", second});
    ASSERT_EQ(events.size(), 5u);
    // The failure belongs to one copy only. The one after it is still written and the run as a
    // whole succeeds.
    EXPECT_EQ(resultsOf(events), (std::vector<std::string>{"written", "written", "error", "written"}));
    EXPECT_EQ(events[2]["sidecar"], fresh + ".kivo-metadata.json");
    EXPECT_TRUE(fs::is_regular_file(fresh + ".kivo-metadata.json"));
    // The whole event is compared, so "sidecar" must be null and not the path that could not be
    // written.
    EXPECT_EQ(events[3], nlohmann::json::parse(R"({"clip":")" + blocked +
                                               R"j(","error":"Not a directory (os error 20)","event":"sidecar","result":"error","sidecar":null})j"));
}

TEST_F(ExtractProgram, AFirstCopyThatIsNoClipGivesOneLineAndNoSidecar) {
    for (const std::string& path : {(root / "missing.mov").string(), (root / "notes.txt").string()}) {
        // Written in the first round too, where the path under test is missing.mov, which still
        // does not exist. One round thus tests an absent file and the other an existing file of
        // the wrong kind.
        writeFile(root / "notes.txt", "x");
        const auto r = runExtractor({"extract", path, "--also", second}, exiftool.program());
        EXPECT_EQ(r.exitStatus, 0);
        // Compared byte for byte, so the order of the keys and the single closing line break count
        // too. The exit status stays 0: the caller learns of the problem from this line and not
        // from the status.
        EXPECT_EQ(r.standardOutput, R"({"error":"not a supported media file","event":"clip","path":")" + path +
                                        R"(","verdict":"no_metadata"})"
                                        "\n");
        // The second copy is a real file, but nothing was read that could be written beside it.
        EXPECT_FALSE(fs::exists(second + ".kivo-metadata.json"));
    }
}

TEST_F(ExtractProgram, SharingDropsTheFolderFromEverySidecar) {
    const auto events = run({"extract", first, "--also", second, "--share"});
    ASSERT_EQ(resultsOf(events), (std::vector<std::string>{"written", "written"}));
    for (const auto& copy : {first, second}) {
        const auto sidecar = nlohmann::json::parse(readFile(copy + ".kivo-metadata.json"));
        EXPECT_EQ(sidecar["share"], true);
        // The key itself must be missing, not merely empty, so readers of a shared sidecar cannot
        // rely on "dir" being there.
        EXPECT_FALSE(sidecar["source"].contains("dir"));
    }
}

}  // namespace
}  // namespace kivo::extract
