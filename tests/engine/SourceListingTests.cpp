/*
 * Builds small folder trees on disk, lists them and compares the result with exact relative paths,
 * sizes and times. The fixture's tests share one layout, made afresh for each test; the others
 * make their own folders or call the rules under the listing directly: which names are left out,
 * how a timestamp becomes microseconds, which errors count as refused access. Names are compared
 * byte for byte, so order and undecodable names are checked too. A folder that cannot be read has
 * to appear beside the files, since a silent gap would pass for a complete listing.
 */
#include "Tallyport/engine/SourceListing.h"

#include "Tallyport/engine/Preflight.h"
#include "tests/engine/AsNobody.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using namespace tallyport;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Keeps the listing's order, so comparing the result with a vector also checks the order.
std::vector<std::string> relPaths(const std::vector<FileEntry>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.relPath);
    return out;
}

// The fatal assertion needs a function returning void, which is why the constructor calls this
// helper; a failure leaves the helper only, and the constructor goes on.
void setModified(const fs::path& path, time_t seconds, long nanos) {
    const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A card with hidden entries, excluded names, links of every kind, a pipe and two names that
// are not valid UTF-8.
class ListingFixture : public ::testing::Test {
protected:
    ListingFixture() {
        root_ = (dir_ / "card").string();
        writeFile(dir_ / "card/.hidden_dir/b.jpg", "b");
        writeFile(dir_ / "card/DCIM/A001.MOV", "0123456789");
        writeFile(dir_ / "card/DCIM/.DS_Store", "x");
        writeFile(dir_ / "card/DCIM/.thumbs/a.jpg", "a");
        // The first four match an exclusion once case is ignored; "clip.xml.bak" has .xml in the
        // middle and "xml" lacks the dot, so both are kept.
        for (const char* name : {"CLIP.xml", "a.XmL", "thumbs.db", "THUMBS.DB", "clip.xml.bak", "xml"})
            writeFile(dir_ / "card/DCIM" / name, "n");
        writeFile(dir_ / "card/DCIM/BAD\xff.MOV", "ff");
        writeFile(dir_ / "card/DCIM/BAD\xfe.MOV", "fe");
        writeFile(dir_ / "outside/target.bin", "target!");
        writeFile(dir_ / "outside/dir/inner.bin", "inner");
        // Link targets are resolved from the link's own folder, so ../../ climbs from card/DCIM to
        // the folder that holds both card and outside.
        fs::create_symlink("../../outside/target.bin", dir_ / "card/DCIM/linkfile");
        fs::create_directory_symlink("../../outside/dir", dir_ / "card/DCIM/linkdir");
        fs::create_symlink("../../outside/nothing", dir_ / "card/DCIM/broken");
        ::mkfifo((dir_ / "card/DCIM/pipe").c_str(), 0644);
        // Only the target gets this time; the link keeps the time of its creation, so a listing
        // that read the link itself would show a different value.
        setModified(dir_ / "outside/target.bin", 1, 250'000'000);
    }

    TempDir dir_;
    std::string root_;
    const std::vector<std::string> exclusions_{" .XML ", "Thumbs.db", ""};
};

TEST_F(ListingFixture, ListsEveryKeptFileInPreOrder) {
    auto listing = listSourceFiles(root_, exclusions_);
    EXPECT_TRUE(listing.unreadableFolders.empty());
    // Siblings come in byte order: '.' before capitals, capitals before small letters, and \xfe
    // before \xff although \xff was written first. The linked folder, the broken link and the pipe
    // are absent, while files inside hidden folders stay.
    EXPECT_EQ(relPaths(listing.files),
              (std::vector<std::string>{".hidden_dir/b.jpg", "DCIM/.thumbs/a.jpg", "DCIM/A001.MOV", "DCIM/BAD\xfe.MOV",
                                        "DCIM/BAD\xff.MOV", "DCIM/clip.xml.bak", "DCIM/linkfile", "DCIM/xml"}));
    EXPECT_EQ(relPaths(listAllFiles(root_, exclusions_)), relPaths(listing.files));
    for (const auto& f : listing.files) EXPECT_EQ(f.fullPath, root_ + "/" + f.relPath);
}

TEST_F(ListingFixture, ALinkToAFileCarriesItsTargetsSizeAndTime) {
    auto files = listAllFiles(root_, exclusions_);
    auto link = std::find_if(files.begin(), files.end(), [](const FileEntry& f) { return f.relPath == "DCIM/linkfile"; });
    ASSERT_NE(link, files.end());
    EXPECT_EQ(link->fullPath, root_ + "/DCIM/linkfile");  // not resolved
    EXPECT_EQ(link->size, 7);
    // 1 s and 250,000,000 ns make 1,000,000 + 250,000 microseconds.
    EXPECT_EQ(link->mtimeMicros, 1'250'000);
    auto clip = std::find_if(files.begin(), files.end(), [](const FileEntry& f) { return f.relPath == "DCIM/A001.MOV"; });
    EXPECT_EQ(clip->size, 10);
}

TEST_F(ListingFixture, UndecodableNamesAreListedAndNeverTakenForOneName) {
    auto files = listAllFiles(root_, exclusions_);
    // The two BAD names differ in one invalid byte. Decoding both to the same replacement
    // character would make them one name and report a collision here.
    EXPECT_TRUE(Preflight::nameCollisions(files).empty());
    // The same byte names from a second source do collide.
    auto twice = files;
    for (const auto& f : files) twice.push_back(FileEntry{"/other/" + f.relPath, f.relPath, f.size, f.mtimeMicros});
    // Each relative path now occurs twice, giving one collision per path; merging the two BAD
    // names would give one fewer.
    EXPECT_EQ(Preflight::nameCollisions(twice).size(), files.size());
}

TEST_F(ListingFixture, ARootWithATrailingSlashJoinsWithOneSlash) {
    auto files = listAllFiles(root_ + "/", {});
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front().fullPath, root_ + "/.hidden_dir/b.jpg");
}

TEST(SourceListing, RootsThatAreNotFoldersGiveNothing) {
    TempDir dir;
    writeFile(dir / "file.bin", "x");
    fs::create_directory(dir / "empty");
    // None of these counts as unreadable, not even the missing root; a root that exists but
    // refuses access does, as the next test shows.
    for (const auto& root : {dir / "missing", dir / "file.bin", dir / "empty"}) {
        auto listing = listSourceFiles(root.string(), {});
        EXPECT_TRUE(listing.files.empty()) << root;
        EXPECT_TRUE(listing.unreadableFolders.empty()) << root;
    }
}

TEST(SourceListing, AFolderThatCannotBeReadIsReportedNotDropped) {
    TempDir dir;
    const std::string root = (dir / "card").string();
    writeFile(dir / "card/DCIM/A001.MOV", "a");
    writeFile(dir / "card/DCIM/LOCKED/A002.MOV", "b");
    writeFile(dir / "card/.hidden/LOCKED/A003.MOV", "c");
    writeFile(dir / "locked-root/A004.MOV", "d");
    fs::permissions(dir / "card/DCIM/LOCKED", fs::perms::none);
    fs::permissions(dir / "card/.hidden/LOCKED", fs::perms::none);
    fs::permissions(dir / "locked-root", fs::perms::none);

    // Root passes over permission bits, so the locked folders only refuse access when the listing
    // runs as an unprivileged user.
    auto run = testsupport::runAsNobody([&] {
        std::ostringstream out;
        for (const auto& r : {root, (dir / "locked-root").string()}) {
            auto listing = listSourceFiles(r, {});
            for (const auto& f : listing.files) out << "F " << f.relPath << "\n";
            for (const auto& u : listing.unreadableFolders)
                out << "U " << u.relPath << " " << (u.error.code() == EACCES) << " " << isPermissionError(u.error) << "\n";
            out << "L " << listAllFiles(r, {}).size() << "\n";
        }
        return out.str();
    });
    // Access is given back before the skip or failure below can return, as an ordinary user could
    // not empty folders left without permissions.
    fs::permissions(dir / "card/DCIM/LOCKED", fs::perms::owner_all);
    fs::permissions(dir / "card/.hidden/LOCKED", fs::perms::owner_all);
    fs::permissions(dir / "locked-root", fs::perms::owner_all);
    if (!run.ran) {
        if (run.privilegesRefused) GTEST_SKIP() << run.reason;
        FAIL() << run.reason;
    }
    // The locked root reports itself with an empty relative path, hence the two spaces after its
    // U. listAllFiles has no place for unreadable folders, so its count covers files alone.
    EXPECT_EQ(run.output,
              "F DCIM/A001.MOV\n"
              "U .hidden/LOCKED 1 1\n"
              "U DCIM/LOCKED 1 1\n"
              "L 1\n"
              "U  1 1\n"
              "L 0\n");
}

TEST(ExclusionRule, MatchesSuffixesAndWholeNamesLiterally) {
    // Spaces, the no-break space and the tab around an entry are trimmed, but a newline is not, so
    // "notes.txt" stays. The star is an ordinary character: "*.tmp" excludes a file of that very
    // name and not "a.tmp". The accented entry also matches its decomposed spelling in other case.
    const std::vector<std::string> exclusions{" .XML ", "Thumbs.db", "", "*.tmp", "caf\u00e9.mov",
                                              "\u00a0desktop.ini\t", "notes.txt\n"};
    struct Case {
        std::string name;
        bool excluded;
    } cases[] = {
        {".DS_Store", true},          {"CLIP.xml", true},
        {"a.XmL", true},              {"thumbs.db", true},
        {"THUMBS.DB", true},          {"clip.xml.bak", false},
        {"xml", false},               {"a.tmp", false},
        {"*.tmp", true},              {"Cafe\u0301.MOV", true},
        {"desktop.ini", true},        {"notes.txt", false},
        {"A001.MOV", false},          {"BAD\xff.XML", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isExcluded(c.name, exclusions), c.excluded) << c.name;
    EXPECT_FALSE(isExcluded("a.xml", {}));
    // A leading dot excludes a file name even with no exclusions given; folders are not held to
    // this, as .hidden_dir in the fixture is still walked.
    EXPECT_TRUE(isExcluded(".a", {}));
}

// Nanoseconds count forward even before 1970: {-2, 500,000,000} is -1.5 s, and {-1, 999,999,500}
// is -500 ns, a half that rounds away from zero to -1. Seconds too large for 64-bit microseconds
// stop at the limits instead of wrapping.
TEST(ModificationStamp, RoundsToMicrosecondsHalvesAwayFromZero) {
    struct Case {
        time_t seconds;
        long nanos;
        std::int64_t micros;
    } cases[] = {
        {1, 250'000'000, 1'250'000},   {-2, 500'000'000, -1'500'000}, {0, 499, 0},
        {0, 500, 1},                   {0, 1'500, 2},                 {-1, 999'999'500, -1},
        {-1, 999'999'499, -1},         {1'700'000'000, 123'456'789, 1'700'000'000'123'457},
        {INT64_MAX / 2, 0, INT64_MAX}, {-(INT64_MAX / 2), 0, INT64_MIN},
    };
    for (const auto& c : cases) {
        const struct timespec t{c.seconds, c.nanos};
        EXPECT_EQ(mtimeMicros(t), c.micros) << c.seconds << "s " << c.nanos << "ns";
    }
    EXPECT_EQ(mtimeMicros(static_cast<const struct stat*>(nullptr)), 0);
}

TEST(PermissionClassifier, TellsRefusedAccessFromOtherFailures) {
    const auto denied = std::make_shared<const Error>(posixError(EACCES, "open"));
    // A refusal is found through the wrapped cause or through the message in any case. The number
    // alone is not enough: 13 is EACCES on Linux, but under another domain it means nothing here.
    struct Case {
        Error error;
        bool permission;
    } cases[] = {
        {posixError(EACCES, "open"), true},
        {posixError(EPERM, "unlink"), true},
        {Error("Other", 7, "wrapped", denied), true},
        {Error("Other", 7, "Copy failed: PERMISSION Denied by policy"), true},
        {posixError(ENOENT, "open"), false},
        {Error("Other", 13, "not posix"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPermissionError(c.error), c.permission) << c.error.description();

    EXPECT_TRUE(isPermissionError(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::permission_denied))));
    EXPECT_FALSE(isPermissionError(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::no_such_file_or_directory))));
    // The cast hides the concrete type, so the answer has to come from what the exception is at
    // run time.
    EXPECT_TRUE(isPermissionError(static_cast<const std::exception&>(posixError(EPERM, "rename"))));
    EXPECT_FALSE(isPermissionError(std::runtime_error("disk full")));
}

}  // namespace
