// The metadata sidecar: its exact text, where it goes, and when a file at its name is replaced or
// left alone, on a real filesystem.
#include "kivo-metadata-core/src/scan.h"
#include "kivo-metadata-core/src/sidecar.h"

#include "tests/support/AsNobody.h"
#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::exporting {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// The arguments follow the order of the members they fill. `raw` stays a JSON value, so 800 and
// "800" are different inputs and must come out of the sidecar as a number and as a string. The
// reader's name is what the JSON calls "source".
model::SourceRef source(std::string reader, std::string group, std::string tag, nlohmann::json raw,
                        std::optional<std::string> printed, model::Kind kind) {
    return {std::move(reader), std::move(group), std::move(tag), std::move(raw), std::move(printed), kind};
}

// Fills a clip from the text of its path alone; no file has to exist there. `path` and
// `path_bytes` are equal here, whereas a scanned clip's folder text can differ from the name on
// disk, as the test with the non-UTF-8 folder shows.
model::Clip clipAt(const std::string& path) {
    model::Clip clip;
    clip.path = path;
    clip.path_bytes = path;
    clip.dir = fs::path(path).parent_path().string();
    clip.name = fs::path(path).filename().string();
    clip.ext = "MOV";
    clip.ok = true;
    clip.size = 1234;
    // The product is 2 x 10^22, beyond the roughly 1.8 x 10^19 that 64 bits hold, so the cast must
    // stand before the multiplication or the result would wrap. The sidecar gives this number as a
    // string of digits, and the expectations quote it that way.
    clip.mtime_ns = static_cast<unsigned __int128>(20'000'000'000ull) * 1'000'000'000'000ull;
    clip.readers = {"exiftool", "kivo-sony"};
    // One value with two sources: the primary has a numeric raw value and a printed form, the
    // alternate a string and no printed form. Together they make the exact text cover a number, a
    // string and a null.
    model::Field iso{"iso", "exposure", "800", model::Status::found,
                     source("exiftool", "UserData", "ISO", 800, "800", model::Kind::declared),
                     {source("kivo-sony", "", "iso", "800", std::nullopt, model::Kind::decoded)}, std::nullopt};
    // Apart from its id and section this field keeps its defaults, so the expected text also pins
    // those: status "unavailable", a null value and primary, and an empty list of alternates.
    model::Field lens;
    lens.id = "lens";
    lens.section = "camera";
    clip.fields = {iso, lens};
    // These two are out of alphabetical order, so a writer that sorted the list, putting Track1
    // first, would fail the exact text. Object members are sorted; array elements keep the clip's
    // order.
    clip.tags = {{"UserData", "ISO", 800, "800"}, {"Track1", "CompressorName", "H.264", std::nullopt}};
    return clip;
}

// Our own sidecar as another run left it.
const std::string ownSidecar = "{\n  \"schema\": \"kivo-metadata/1\",\n  \"share\": false\n}";

// A missing printed form, note, value or primary is written as null and not left out. The raw
// string stops right after the last brace, so a trailing newline in the output would fail the
// comparison.
TEST(SidecarText, IsIndentedWithMembersInByteOrderAtEveryDepthAndEndsWithTheBrace) {
    const std::string expected = R"({
  "fields": [
    {
      "alternates": [
        {
          "group": "",
          "kind": "decoded",
          "printed": null,
          "raw": "800",
          "source": "kivo-sony",
          "tag": "iso"
        }
      ],
      "id": "iso",
      "note": null,
      "primary": {
        "group": "UserData",
        "kind": "declared",
        "printed": "800",
        "raw": 800,
        "source": "exiftool",
        "tag": "ISO"
      },
      "section": "exposure",
      "status": "found",
      "value": "800"
    },
    {
      "alternates": [],
      "id": "lens",
      "note": null,
      "primary": null,
      "section": "camera",
      "status": "unavailable",
      "value": null
    }
  ],
  "generator": {
    "app": "KIVO Metadata",
    "exiftool": "12.57",
    "version": "0.1.0"
  },
  "readers": [
    "exiftool",
    "kivo-sony"
  ],
  "schema": "kivo-metadata/1",
  "share": false,
  "source": {
    "dir": "/v/card",
    "mtime_ns": "20000000000000000000000",
    "name": "A001.MOV",
    "size": 1234
  },
  "tags": [
    {
      "group": "UserData",
      "name": "ISO",
      "printed": "800",
      "raw": 800
    },
    {
      "group": "Track1",
      "name": "CompressorName",
      "printed": null,
      "raw": "H.264"
    }
  ]
})";
    // The exiftool version is passed in here, but the "0.1.0" beside it is not, so changing that
    // number in the writer means changing the expected text too.
    EXPECT_EQ(sidecar_text(clipAt("/v/card/A001.MOV"), "12.57", false), expected);
}

// Of the fifteen tags eleven go and four stay. Some names are matched by a part in either letter
// case ("InternalSerialNumber", "gpsCoordinates"), others as a whole. The group counts as well:
// "Altitude" is dropped under GPS and kept under UserData.
TEST(SidecarText, SharingDropsIdentifyingTagsAndTheFolderAndNothingElse) {
    model::Clip clip = clipAt("/v/card/A001.MOV");
    // The tags from `clipAt` are removed first, so the result depends on the list below alone.
    clip.tags.clear();
    for (const auto& [group, name] : std::vector<std::pair<std::string, std::string>>{
             {"ExifIFD", "SerialNumber"}, {"Sony", "InternalSerialNumber"}, {"Composite", "GPSLatitude"},
             {"ExifIFD", "OwnerName"}, {"System", "FilePath"}, {"", "SourceFile"}, {"System", "Directory"},
             {"XMP", "UserID"}, {"GPS", "Altitude"}, {"UserData", "Altitude"}, {"XMP-exifEX", "gpsHPositioningError"},
             {"File", "SourceFileType"}, {"System", "DirectoryName"}, {"UserData", "Make"}, {"QuickTime", "gpsCoordinates"}})
        clip.tags.push_back({group, name, 1, std::nullopt});
    const nlohmann::json shared = nlohmann::json::parse(sidecar_text(clip, "12.57", true));
    std::vector<std::string> kept;
    // Group and name are joined in output order, so the comparison also checks that the tags that
    // stay are not reordered.
    for (const auto& tag : shared["tags"]) kept.push_back(tag["group"].get<std::string>() + ":" + tag["name"].get<std::string>());
    // "DirectoryName" is not exactly "directory"; "SourceFileType" not exactly "sourcefile".
    EXPECT_EQ(kept, (std::vector<std::string>{"UserData:Altitude", "File:SourceFileType", "System:DirectoryName",
                                              "UserData:Make"}));
    EXPECT_EQ(shared["share"], true);
    // The folder member is absent altogether, not null or empty, while the file name, size and
    // time belong to the part that stays.
    EXPECT_FALSE(shared["source"].contains("dir"));
    EXPECT_EQ(shared["source"]["name"], "A001.MOV");
    EXPECT_EQ(shared["source"]["mtime_ns"], "20000000000000000000000");
    // The same clip without sharing serves as the reference: fields and readers must be equal in
    // both, and the unshared text must still hold all fifteen tags.
    const nlohmann::json whole = nlohmann::json::parse(sidecar_text(clip, "12.57", false));
    EXPECT_EQ(shared["fields"], whole["fields"]);
    EXPECT_EQ(shared["readers"], whole["readers"]);
    EXPECT_EQ(whole["tags"].size(), clip.tags.size());
}

std::vector<model::Clip> clipsAt(const std::vector<std::string>& paths) {
    std::vector<model::Clip> clips;
    for (const auto& p : paths) clips.push_back(clipAt(p));
    return clips;
}

// "/v/card" is a textual prefix of "/v/cardB", yet the two share only "/v". A single clip gives
// its own folder, and a doubled slash does not count as a component. No clips, bare file names, or
// a relative path mixed with an absolute one give the empty string.
TEST(SidecarPlace, TheCommonFolderIsComparedWholeComponentByWholeComponent) {
    const struct {
        std::vector<std::string> clips;
        std::string ancestor;
    } cases[] = {
        {{}, ""},
        {{"/v/card/A/a.mov"}, "/v/card/A"},
        {{"/v/card/A/a.mov", "/v/card/B/b.mov"}, "/v/card"},
        {{"/v/card/A/a.mov", "/v/cardB/b.mov"}, "/v"},
        {{"/v/card/A/a.mov", "/v/card/A/sub/b.mov", "/v/card/c.mov"}, "/v/card"},
        {{"/a/x.mov", "/b/y.mov"}, "/"},
        {{"/x.mov", "/y.mov"}, "/"},
        {{"/v//card/A/a.mov", "/v/card/A/b.mov"}, "/v/card/A"},
        {{"rel/a.mov", "/abs/b.mov"}, ""},
        {{"a.mov", "b.mov"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(common_ancestor(clipsAt(c.clips)), c.ancestor) << ::testing::PrintToString(c.clips);
}

// Without an output folder the base plays no part. With one, the clip's folder relative to the
// base is recreated beneath it: "/v/card/A" against "/v/card" gives "/o/A". A clip that is not
// below the base after ".." is resolved, such as "/v/card/x/../../a.mov", which is "/v/a.mov",
// goes directly into the output folder.
TEST(SidecarPlace, BesideTheClipOrMirroredUnderTheOutputFolderNeverOutsideIt) {
    const struct {
        std::string clip;
        std::string base;
        std::optional<std::string> out;
        std::string sidecar;
    } cases[] = {
        {"/v/card/A/a.mov", "/v/card", std::nullopt, "/v/card/A/a.mov.kivo-metadata.json"},
        {"/v/card/A/a.mov", "/v/card", "/o", "/o/A/a.mov.kivo-metadata.json"},
        {"/v/card/A/a.mov", "/v/card/A", "/o", "/o/a.mov.kivo-metadata.json"},
        {"/v/card/A/a.mov", "/v/card", "/o/", "/o/A/a.mov.kivo-metadata.json"},
        {"/v/cardB/b.mov", "/v/card", "/o", "/o/b.mov.kivo-metadata.json"},
        {"/v/card/../x/a.mov", "/v/card", "/o", "/o/a.mov.kivo-metadata.json"},
        {"/v/card/x/../../a.mov", "/v/card", "/o", "/o/a.mov.kivo-metadata.json"},
        // "." and ".." are resolved in the text before the folder is placed under the output.
        {"/v/card/x/../A/./a.mov", "/v/card", "/o", "/o/A/a.mov.kivo-metadata.json"},
        {"/v/card/A/a.mov", "/v/x/../card/.", "/o", "/o/A/a.mov.kivo-metadata.json"},
        {"../card/A/a.mov", "..", "o", "o/card/A/a.mov.kivo-metadata.json"},
        {"../../a.mov", "..", "o", "o/a.mov.kivo-metadata.json"},
        {"/a/x.mov", "/", "/o", "/o/a/x.mov.kivo-metadata.json"},
        {"/x.mov", "/", "/o", "/o/x.mov.kivo-metadata.json"},
        {"A001C003.MP4", "", std::nullopt, "A001C003.MP4.kivo-metadata.json"},
        {"card/A001C003.MP4", "", "out", "out/card/A001C003.MP4.kivo-metadata.json"},
        {"/v/\xff\xfe/a.mov", "/v", std::nullopt, "/v/\xff\xfe/a.mov.kivo-metadata.json"},
        {"/v/\xff\xfe/a.mov", "/v", "/o", "/o/\xff\xfe/a.mov.kivo-metadata.json"},
    };
    // The bytes FF FE are not valid UTF-8 and must come through unchanged, both beside the clip
    // and under the output folder. The clip's path is printed on failure because the table has no
    // case names.
    for (const auto& c : cases) EXPECT_EQ(sidecar_path(clipAt(c.clip), c.base, c.out), c.sidecar) << c.clip;
}

// The scanned clip's `dir` is display text, in which the byte FF has become U+FFFD (EF BF BD). A
// destination built from that text would name a different folder, so the writer has to work from
// the real bytes.
TEST(SidecarPlace, AScannedClipInAFolderNamedWithBytesThatAreNotUTF8GetsItsSidecarInThatFolder) {
    TempDir root;
    const fs::path folder = root / "card\xff";
    fs::create_directories(folder);
    writeFile(folder / "a.mov", "not really a movie");
    const auto clips = scan::scan_many({folder.string()}, {}, {});
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].dir, (root.path() / "card\xef\xbf\xbd").string());
    const WriteResult result = write_sidecar(clips[0], common_ancestor(clips), std::nullopt, "unavailable", false);
    ASSERT_TRUE(std::holds_alternative<result::Written>(result)) << debug_text(result);
    EXPECT_TRUE(fs::is_regular_file(folder / "a.mov.kivo-metadata.json"));
    // Missing folders are created when a sidecar is written, so a mistaken use of the display text
    // would not fail but quietly make this second folder. Checking for the sidecar alone would not
    // explain where it went.
    EXPECT_FALSE(fs::exists(root / "card\xef\xbf\xbd"));
}

// What a test plants at the sidecar's name; returns what must still be there afterwards, if it
// must be left alone.
using Plant = std::function<void(const fs::path& sidecar, const fs::path& folder)>;

// An Error result satisfies neither value: a refusal has to be reported as RefusedForeign, not as
// a failed write.
enum class Expect { written, refused };

// `name` only labels failures. `plant` receives the sidecar's path and its folder, because some
// cases need a second file next to it.
struct ReplaceCase {
    const char* name;
    Plant plant;
    Expect expect;
};

void plantText(const fs::path& at, const std::string& text) { writeFile(at, text); }

// What counts as ours is a UTF-8 JSON object whose own "schema" member is a string starting with
// "kivo-metadata/"; the version after the slash is not checked. Anything else at the name is
// refused, including an empty file and a link that leads nowhere.
TEST(SidecarWrite, ReplacesOnlyOurOwnSidecarAndLeavesEverythingElseUntouched) {
    const std::vector<ReplaceCase> cases{
        {"nothing", [](const fs::path&, const fs::path&) {}, Expect::written},
        {"ours, version 1", [](const fs::path& s, const fs::path&) { plantText(s, ownSidecar); }, Expect::written},
        {"ours, any version",
         [](const fs::path& s, const fs::path&) { plantText(s, R"({"schema":"kivo-metadata/"})"); }, Expect::written},
        {"empty object", [](const fs::path& s, const fs::path&) { plantText(s, "{}"); }, Expect::refused},
        {"array", [](const fs::path& s, const fs::path&) { plantText(s, "[]"); }, Expect::refused},
        {"plain text", [](const fs::path& s, const fs::path&) { plantText(s, "shot notes, day 2\n"); }, Expect::refused},
        {"empty file", [](const fs::path& s, const fs::path&) { plantText(s, ""); }, Expect::refused},
        {"schema a number", [](const fs::path& s, const fs::path&) { plantText(s, R"({"schema":1})"); }, Expect::refused},
        {"another schema", [](const fs::path& s, const fs::path&) { plantText(s, R"({"schema":"other/1"})"); },
         Expect::refused},
        {"schema in a nested object",
         [](const fs::path& s, const fs::path&) { plantText(s, R"({"x":{"schema":"kivo-metadata/1"}})"); },
         Expect::refused},
        {"not UTF-8",
         [](const fs::path& s, const fs::path&) { plantText(s, "{\"schema\":\"kivo-metadata/1\",\"n\":\"\xff\"}"); },
         Expect::refused},
        {"a folder", [](const fs::path& s, const fs::path&) { fs::create_directory(s); }, Expect::refused},
        {"a FIFO", [](const fs::path& s, const fs::path&) { ASSERT_EQ(::mkfifo(s.c_str(), 0644), 0); },
         Expect::refused},
        // Valid JSON of ours if it were read whole: its size alone makes it foreign.
        {"100 MiB",
         [](const fs::path& s, const fs::path&) { plantText(s, ownSidecar + std::string(100u << 20, ' ')); },
         Expect::refused},
        {"a link to a foreign file",
         [](const fs::path& s, const fs::path& folder) {
             plantText(folder / "notes.txt", "{}");
             // The link target is relative, so it resolves in the link's own folder, to the file
             // written just before. Its content "{}" is refused here just as it is when it lies at
             // the name itself.
             fs::create_symlink("notes.txt", s);
         },
         Expect::refused},
        {"a dangling link", [](const fs::path& s, const fs::path&) { fs::create_symlink("gone.json", s); },
         Expect::refused},
    };
    // Each case gets a fresh folder, so nothing planted by one can influence the next or show up
    // in its leftover check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const model::Clip clip = clipAt((root / "A001.MOV").string());
        const fs::path sidecar = root / "A001.MOV.kivo-metadata.json";
        c.plant(sidecar, root.path());
        // `lstat` describes a link itself and not its target. With `stat`, the dangling link would
        // look like nothing at all, and the other link would be compared by its target's inode.
        struct stat before {};
        const bool existed = ::lstat(sidecar.c_str(), &before) == 0;
        // Reading is limited to small regular files: opening a FIFO with no writer would block the
        // test, and the 100 MiB file is not worth loading twice. Those cases leave the text empty
        // and rely on the inode, size and time below.
        const std::string beforeText =
            existed && S_ISREG(before.st_mode) && before.st_size < 1024 ? readFile(sidecar) : "";

        const WriteResult result = write_sidecar(clip, root.path().string(), std::nullopt, "12.57", false);

        if (c.expect == Expect::written) {
            ASSERT_TRUE(std::holds_alternative<result::Written>(result)) << debug_text(result);
            EXPECT_EQ(std::get<result::Written>(result).path, sidecar.string());
            // The file must hold exactly what `sidecar_text` gives for the same arguments, so no
            // byte of a longer earlier file may remain.
            EXPECT_EQ(readFile(sidecar), sidecar_text(clip, "12.57", false));
        } else {
            ASSERT_TRUE(std::holds_alternative<result::RefusedForeign>(result)) << debug_text(result);
            EXPECT_EQ(std::get<result::RefusedForeign>(result).path, sidecar.string());
            struct stat after {};
            ASSERT_EQ(::lstat(sidecar.c_str(), &after), 0);
            // A different inode would reveal that the entry was replaced, even by a file with
            // equal content; size and modification time reveal a write in place.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_size, before.st_size);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            if (!beforeText.empty()) {
                EXPECT_EQ(readFile(sidecar), beforeText);
            }
        }
        // Nothing but what the test planted and the sidecar: no temporary stays behind.
        std::set<std::string> names;
        // The clip itself is never created, so once the sidecar and the planted notes are taken
        // out the set must be empty. A leftover is shown by name in the failure.
        for (const auto& entry : fs::directory_iterator(root.path())) names.insert(entry.path().filename().string());
        names.erase("A001.MOV.kivo-metadata.json");
        names.erase("notes.txt");
        EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);
    }
}

// Together with the refused links above this shows both halves of the rule: the content reached
// through the link decides whether replacing is allowed, but what gets replaced is the link.
// Writing through it would change kept.json.
TEST(SidecarWrite, ALinkToOurSidecarIsReplacedAndItsTargetLeftAlone) {
    TempDir root;
    fs::create_directory(root / "elsewhere");
    writeFile(root / "elsewhere/kept.json", ownSidecar);
    const fs::path sidecar = root / "A001.MOV.kivo-metadata.json";
    fs::create_symlink(root / "elsewhere/kept.json", sidecar);

    // The base can be empty because it matters only with an output folder.
    const WriteResult result = write_sidecar(clipAt((root / "A001.MOV").string()), "", std::nullopt, "12.57", false);

    ASSERT_TRUE(std::holds_alternative<result::Written>(result)) << debug_text(result);
    EXPECT_FALSE(fs::is_symlink(sidecar));
    EXPECT_TRUE(fs::is_regular_file(sidecar));
    EXPECT_EQ(readFile(root / "elsewhere/kept.json"), ownSidecar);
}

// Opening a predictable name for writing would follow the link and overwrite the victim. The write
// must succeed all the same, and the link must still be there, so the writer may neither use nor
// clear this name.
TEST(SidecarWrite, ALinkPlantedAtTheOldTemporaryNameIsNeverWrittenThrough) {
    TempDir root;
    writeFile(root / "victim", "precious");
    const fs::path planted = root / "A001.MOV.kivo-metadata.json.tmp";
    fs::create_symlink(root / "victim", planted);

    const WriteResult result = write_sidecar(clipAt((root / "A001.MOV").string()), "", std::nullopt, "12.57", false);

    ASSERT_TRUE(std::holds_alternative<result::Written>(result)) << debug_text(result);
    EXPECT_EQ(readFile(root / "victim"), "precious");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_TRUE(nlohmann::json::parse(readFile(root / "A001.MOV.kivo-metadata.json")).is_object());
}

// Both calls must fail for lack of permission: the first in a folder with mode 0555, the second
// because "out" does not exist and its parent, with mode 0755, is writable by its owner alone.
// Permission bits do not hold root back, hence the run as another user.
TEST(SidecarWrite, AReadOnlyFolderGivesThePermissionErrorAndLeavesNothing) {
    TempDir root;
    const fs::path folder = root / "card";
    fs::create_directory(folder);
    // This file is the single entry counted at the end, so a temporary left in the folder would
    // make the count two.
    writeFile(folder / "A001.MOV", "clip");
    ::chmod(root.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0555);
    const model::Clip clip = clipAt((folder / "A001.MOV").string());

    // The results come back as text, one per line, since the outcome is compared through the run's
    // output.
    const auto run = testsupport::runAsNobody([&] {
        return debug_text(write_sidecar(clip, "", std::nullopt, "12.57", false)) + "\n" +
               debug_text(write_sidecar(clip, "", (root / "out").string(), "12.57", false));
    });
    // Being unable to drop privileges skips the test, because as root both writes could succeed. A
    // run that fails for another reason is a failure, not a skip.
    if (run.privilegesRefused) GTEST_SKIP() << run.reason;
    ASSERT_TRUE(run.ran) << run.reason;
    EXPECT_EQ(run.output, "Error(\"Permission denied (os error 13)\")\nError(\"Permission denied (os error 13)\")");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(root / "out"));
}

// Neither Day1 nor Day1/A exists beforehand, and the clip is never created either. In the second
// half a regular file stands where a folder is needed; as it is not at the sidecar's own name, the
// result is an Error and not RefusedForeign.
TEST(SidecarWrite, BesideTheClipTheMissingFoldersAreMadeAndAFileInTheWayIsTheError) {
    TempDir root;
    const model::Clip clip = clipAt((root / "Day1/A/A001.MOV").string());
    const WriteResult result = write_sidecar(clip, "", std::nullopt, "12.57", false);
    ASSERT_TRUE(std::holds_alternative<result::Written>(result)) << debug_text(result);
    EXPECT_EQ(readFile(root / "Day1/A/A001.MOV.kivo-metadata.json"), sidecar_text(clip, "12.57", false));

    writeFile(root / "notes", "x");
    const WriteResult blocked = write_sidecar(clipAt((root / "notes/A/A001.MOV").string()), "", std::nullopt, "12.57", false);
    ASSERT_TRUE(std::holds_alternative<result::Error>(blocked)) << debug_text(blocked);
    EXPECT_EQ(std::get<result::Error>(blocked).message, "Not a directory (os error 20)");
}

// Truncating the earlier sidecar and then running out of space would lose it. Its survival shows
// that the new text is completed elsewhere before it takes the name.
TEST(SidecarWrite, AFullDiskLeavesTheEarlierSidecarWholeAndNoTemporary) {
    TempDir root;
    const fs::path dest = root / "dest";
    testsupport::TmpfsMount disk(dest, 64 * 1024);
    // This has to come before anything is written: without the mount there is no 64 KiB limit, and
    // the write would not run out of space.
    SKIP_UNLESS_MOUNTED(disk);
    // The earlier file must be one of ours, or the writer would refuse it before reaching the full
    // disk.
    writeFile(dest / "A001.MOV.kivo-metadata.json", ownSidecar);
    model::Clip clip = clipAt((dest / "A001.MOV").string());
    // One tag of 256 KiB is four times the size of the disk, so the text cannot fit whatever else
    // is in it.
    clip.tags.push_back({"XMP", "Description", std::string(256 * 1024, 'x'), std::nullopt});

    const WriteResult result = write_sidecar(clip, "", std::nullopt, "12.57", false);

    ASSERT_TRUE(std::holds_alternative<result::Error>(result)) << debug_text(result);
    EXPECT_EQ(std::get<result::Error>(result).message, "No space left on device (os error 28)");
    EXPECT_EQ(readFile(dest / "A001.MOV.kivo-metadata.json"), ownSidecar);
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);
}

// Neither "out" nor "out/A" exists at the start, and the clip's own path is not created by the
// test. Sharing is on, so comparing with the shared text also shows that the flag reaches the
// file.
TEST(SidecarWrite, WithAnOutputFolderTheMissingFoldersBeneathItAreMade) {
    TempDir root;
    const model::Clip clip = clipAt("/v/card/A/A001.MOV");
    const WriteResult result = write_sidecar(clip, "/v/card", (root / "out").string(), "12.57", true);
    ASSERT_TRUE(std::holds_alternative<result::Written>(result)) << debug_text(result);
    EXPECT_EQ(std::get<result::Written>(result).path, (root / "out/A/A001.MOV.kivo-metadata.json").string());
    EXPECT_EQ(readFile(root / "out/A/A001.MOV.kivo-metadata.json"), sidecar_text(clip, "12.57", true));
}

TEST(SidecarWrite, TheDebugTextEscapesWhatCannotBePrinted) {
    const struct {
        WriteResult result;
        std::string text;
    } cases[] = {
        {result::Written{"/o/A/a.mov.kivo-metadata.json"}, R"(Written("/o/A/a.mov.kivo-metadata.json"))"},
        {result::RefusedForeign{"/v/\"q\"\\b"}, R"(RefusedForeign("/v/\"q\"\\b"))"},
        {result::Error{"No space left on device (os error 28)"}, R"x(Error("No space left on device (os error 28)"))x"},
        {result::Written{std::string("t\tn\nr\rz\0.", 9)}, R"(Written("t\tn\nr\rz\0."))"},
        {result::Written{"\x01\x1b\x7f\xc2\x85"}, R"(Written("\u{1}\u{1b}\u{7f}\u{85}"))"},
        {result::Written{"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xac"}, "Written(\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xac\")"},
        {result::Written{"/v/\xff\xc3/a"}, R"(Written("/v/\xff\xc3/a"))"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_text(c.result), c.text);
}

}  // namespace
}  // namespace kivo::exporting
