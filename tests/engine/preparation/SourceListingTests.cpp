/*
 * Lists real folder trees and checks which files are kept, in what order, and which folders are
 * reported as unreadable. Listings are flattened to lines of text by relPaths and describe, so one
 * comparison covers content and order. Cases about permissions run through runAsNobody, because
 * root can read a folder whatever its mode. Those that need mounts or a chroot go through
 * runInPrivateMounts, which does the privileged work in a forked child and brings back the result
 * as text. The tests at the end check exclusion, time rounding and the recognition of permission
 * errors on plain values.
 */
#include "Tallyport/engine/preparation/SourceListing.h"

#include "Tallyport/engine/preparation/Preflight.h"
#include "tests/support/AsNobody.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using namespace tallyport;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::vector<std::string> relPaths(const std::vector<FileEntry>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.relPath);
    return out;
}

// One line a file ("F relPath") and one an unreadable folder ("U relPath", then whether the
// error is EACCES).
std::string describe(const SourceListing& listing) {
    std::ostringstream out;
    // Files are written before folders, so the text does not show where in the walk a folder was
    // found unreadable.
    for (const auto& f : listing.files) out << "F " << f.relPath << "\n";
    for (const auto& u : listing.unreadableFolders) out << "U " << u.relPath << " " << (u.error.code() == EACCES) << "\n";
    return out.str();
}

// What `body` returns when it runs as nobody in a child process that has a private mount
// namespace and may mount and chroot before dropping privileges (`prepare`, which returns a
// reason to skip or ""). "skip: <reason>" where that cannot be had.
std::string runInPrivateMounts(const std::function<std::string()>& prepare,
                               const std::function<std::string()>& body) {
    // Carries the child's report. It is opened before the fork so that both processes hold it.
    int channel[2];
    if (::pipe(channel) != 0) return "failed: pipe";
    const pid_t child = ::fork();
    if (child < 0) return "failed: fork";
    if (child == 0) {
        ::close(channel[0]);
        // Ends the child at once. With _exit, no destructors or exit handlers of the copied test
        // process run, so the child cannot clean up what the parent still uses or print a second
        // test summary.
        auto say = [&](const std::string& text) {
            (void)!::write(channel[1], text.data(), text.size());
            ::_exit(0);
        };
        if (::geteuid() != 0) say("skip: not running as root");
        // From here on, mounts belong to a namespace that goes away with its last process, so
        // nothing has to be unmounted.
        if (::unshare(CLONE_NEWNS) != 0) say(std::string("skip: unshare(CLONE_NEWNS) refused: ") + std::strerror(errno));
        // A new namespace may start with mounts that are still shared with the old one. Without
        // making them private, recursively from "/", a tmpfs mounted by `prepare` could appear on
        // the host.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            say(std::string("skip: making mounts private refused: ") + std::strerror(errno));
        // An exception must not leave this block: it would unwind into the test runner inside the
        // child, and two processes would go on running the suite.
        try {
            // Has to come before runAsNobody, since mounting and chroot need the privileges that
            // are dropped there.
            if (const std::string refused = prepare(); !refused.empty()) say("skip: " + refused);
            const auto run = testsupport::runAsNobody(body);
            if (!run.ran) say((run.privilegesRefused ? "skip: " : "failed: ") + run.reason);
            say(run.output);
        } catch (const std::exception& e) {
            say(std::string("failed: ") + e.what());
        }
    }
    ::close(channel[1]);
    // The parent's write end is closed first; while it stayed open, the read loop below would not
    // see the end of the data.
    std::string report;
    char buffer[512];
    // Reads to the end before waiting for the child. The other way round, a report larger than the
    // pipe's buffer would leave the child blocked in write and the parent blocked in waitpid.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A crash yields text that starts with "failed:", which the callers compare with the expected
    // listing and so report, instead of skipping.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: the child ended abnormally\n" + report;
    return report;
}

// Returns an empty string on success and otherwise the reason, the form `prepare` passes on as a
// skip. Mode 0755 lets nobody list the mounted root, so what cannot be read there is the test's
// own choice.
std::string mountTmpfs(const fs::path& where) {
    fs::create_directories(where);
    if (::mount("tallyport-test", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") != 0)
        return std::string("mounting a tmpfs refused: ") + std::strerror(errno);
    return "";
}

// A folder only root can enter, as the filesystem makes its "lost+found".
void makeRootsOnlyFolder(const fs::path& path) {
    // The caller is root at this point, so owner_all shuts nobody out. The file inside would show
    // up as an "F" line if the folder were read after all.
    fs::create_directories(path);
    writeFile(path / "#1234", "fragment");
    fs::permissions(path, fs::perms::owner_all);
}

void setModified(const fs::path& path, time_t seconds, long nanos) {
    // The first entry is the access time and the second the modification time. AT_SYMLINK_NOFOLLOW
    // makes the call change a link itself, not its target.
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
        // A mix of names to drop and near misses to keep: "clip.xml.bak" does not end in ".xml",
        // and "xml" lacks the dot.
        for (const char* name : {"CLIP.xml", "a.XmL", "thumbs.db", "THUMBS.DB", "clip.xml.bak", "xml"})
            writeFile(dir_ / "card/DCIM" / name, "n");
        writeFile(dir_ / "card/DCIM/BAD\xff.MOV", "ff");
        writeFile(dir_ / "card/DCIM/BAD\xfe.MOV", "fe");
        writeFile(dir_ / "outside/target.bin", "target!");
        writeFile(dir_ / "outside/dir/inner.bin", "inner");
        // Link targets are relative to the link's own folder, card/DCIM, so "../../outside" is the
        // folder beside the card.
        fs::create_symlink("../../outside/target.bin", dir_ / "card/DCIM/linkfile");
        fs::create_directory_symlink("../../outside/dir", dir_ / "card/DCIM/linkdir");
        fs::create_symlink("../../outside/nothing", dir_ / "card/DCIM/broken");
        ::mkfifo((dir_ / "card/DCIM/pipe").c_str(), 0644);
        setModified(dir_ / "outside/target.bin", 1, 250'000'000);
    }

    TempDir dir_;
    std::string root_;
    // The padding and the capitals must not matter, and the empty entry must match nothing; were
    // it taken as a suffix, it would exclude every file.
    const std::vector<std::string> exclusions_{" .XML ", "Thumbs.db", ""};
};

TEST_F(ListingFixture, ListsEveryKeptFileInPreOrder) {
    auto listing = listSourceFiles(root_, exclusions_);
    EXPECT_TRUE(listing.unreadableFolders.empty());
    // Names are in byte order, so BAD\xfe comes before BAD\xff and capitals before small letters.
    // The linked folder, the broken link and the pipe are left out without being reported, and
    // .DS_Store goes although no exclusion names it, while files inside hidden folders stay.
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
    // The 7 bytes of "target!", where the link's own size would be the length of its path. The
    // time set in the fixture, 1 s and 250,000,000 ns, becomes 1,250,000 microseconds.
    EXPECT_EQ(link->size, 7);
    EXPECT_EQ(link->mtimeMicros, 1'250'000);
    auto clip = std::find_if(files.begin(), files.end(), [](const FileEntry& f) { return f.relPath == "DCIM/A001.MOV"; });
    EXPECT_EQ(clip->size, 10);
}

TEST_F(ListingFixture, UndecodableNamesAreListedAndNeverTakenForOneName) {
    auto files = listAllFiles(root_, exclusions_);
    // The two BAD names differ in one invalid byte. Decoding that replaced such bytes with a
    // common substitute character would make them equal and raise a collision here.
    EXPECT_TRUE(Preflight::nameCollisions(files).empty());
    // The same byte names from a second source do collide.
    auto twice = files;
    // Same relative paths under another full path, so each file of the second source collides
    // once.
    for (const auto& f : files) twice.push_back(FileEntry{"/other/" + f.relPath, f.relPath, f.size, f.mtimeMicros});
    EXPECT_EQ(Preflight::nameCollisions(twice).size(), files.size());
}

TEST_F(ListingFixture, ARootWithATrailingSlashJoinsWithOneSlash) {
    auto files = listAllFiles(root_ + "/", {});
    // Stops the test here, because front() on an empty vector is undefined.
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front().fullPath, root_ + "/.hidden_dir/b.jpg");
}

TEST(SourceListing, RootsThatAreNotFoldersGiveNothing) {
    TempDir dir;
    writeFile(dir / "file.bin", "x");
    fs::create_directory(dir / "empty");
    // All three look alike to the caller: no files and no unreadable folder. Telling a missing
    // source from an empty one is left to Preflight, which has an issue for it.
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

    auto run = testsupport::runAsNobody([&] {
        std::ostringstream out;
        for (const auto& r : {root, (dir / "locked-root").string()}) {
            auto listing = listSourceFiles(r, {});
            for (const auto& f : listing.files) out << "F " << f.relPath << "\n";
            for (const auto& u : listing.unreadableFolders)
                out << "U " << u.relPath << " " << (u.error.code() == EACCES) << " " << isPermissionError(u.error) << "\n";
            // listAllFiles returns just the files, so its count must agree with the "F" lines and
            // gives no hint of the locked folders.
            out << "L " << listAllFiles(r, {}).size() << "\n";
        }
        return out.str();
    });
    // Access is given back before the checks that may leave the test early, so a skip or a failure
    // does not leave locked folders behind.
    fs::permissions(dir / "card/DCIM/LOCKED", fs::perms::owner_all);
    fs::permissions(dir / "card/.hidden/LOCKED", fs::perms::owner_all);
    fs::permissions(dir / "locked-root", fs::perms::owner_all);
    if (!run.ran) {
        if (run.privilegesRefused) GTEST_SKIP() << run.reason;
        FAIL() << run.reason;
    }
    // Unreadable folders are reported by their path under the root. When the root itself is locked
    // that path is empty, hence the two spaces in "U  1 1".
    EXPECT_EQ(run.output,
              "F DCIM/A001.MOV\n"
              "U .hidden/LOCKED 1 1\n"
              "U DCIM/LOCKED 1 1\n"
              "L 1\n"
              "U  1 1\n"
              "L 0\n");
}

// Hidden and excluded folders are entered and their other files copied, so one that cannot be
// read hides files just as any other folder would.
TEST(SourceListing, HiddenAndExcludedFoldersThatCannotBeReadAreReported) {
    TempDir dir;
    const std::string root = (dir / "card").string();
    // The name matches a folder too, but exclusions apply to files: THUMBS.DB is entered and
    // A003.MOV is listed.
    const std::vector<std::string> exclusions{"thumbs.db"};
    writeFile(dir / "card/.Trashes/501/A001.MOV", "a");
    writeFile(dir / "card/.Spotlight-V100/A002.MOV", "b");
    writeFile(dir / "card/DCIM/THUMBS.DB/A003.MOV", "c");
    writeFile(dir / "card/DCIM/A004.MOV", "d");
    EXPECT_EQ(describe(listSourceFiles(root, exclusions)),
              "F .Spotlight-V100/A002.MOV\n"
              "F .Trashes/501/A001.MOV\n"
              "F DCIM/A004.MOV\n"
              "F DCIM/THUMBS.DB/A003.MOV\n");

    // Locked after the first listing, which shows what the folders hold and so what would be lost
    // without a report.
    for (const char* folder : {"card/.Trashes", "card/.Spotlight-V100", "card/DCIM/THUMBS.DB"})
        fs::permissions(dir / folder, fs::perms::none);
    auto run = testsupport::runAsNobody([&] { return describe(listSourceFiles(root, exclusions)); });
    for (const char* folder : {"card/.Trashes", "card/.Spotlight-V100", "card/DCIM/THUMBS.DB"})
        fs::permissions(dir / folder, fs::perms::owner_all);
    if (!run.ran) {
        if (run.privilegesRefused) GTEST_SKIP() << run.reason;
        FAIL() << run.reason;
    }
    // A locked folder gives one line for itself. Nothing is said of .Trashes/501, which the walk
    // cannot reach.
    EXPECT_EQ(run.output,
              "F DCIM/A004.MOV\n"
              "U .Spotlight-V100 1\n"
              "U .Trashes 1\n"
              "U DCIM/THUMBS.DB 1\n");
}

// Two filesystems mounted in the listed tree, one with a "lost+found" only root may read and one
// with a readable one, and a "lost+found" deeper down that only root may read; listed as nobody
// from the mount point, from above it and through a link to it.
TEST(SourceListing, AnUnreadableLostAndFoundIsSkippedOnlyAtTheRootOfAFilesystem) {
    TempDir dir;
    const std::string report = runInPrivateMounts(
        [&] {
            // Each mount makes its folder the root of a filesystem of its own, while "tree" above
            // them stays on the temporary folder's filesystem.
            for (const char* mountPoint : {"tree/card", "tree/drive"})
                if (std::string refused = mountTmpfs(dir / mountPoint); !refused.empty()) return refused;
            writeFile(dir / "tree/card/A001.MOV", "a");
            makeRootsOnlyFolder(dir / "tree/card/lost+found");
            makeRootsOnlyFolder(dir / "tree/card/DCIM/lost+found");
            writeFile(dir / "tree/drive/lost+found/#5678", "fragment");
            // Relative to "tree". As a root the link is followed; met inside the tree, it is not,
            // so the card's files appear once under "tree".
            fs::create_directory_symlink("card", dir / "tree/link");
            return std::string();
        },
        [&] {
            std::string out;
            for (const char* root : {"tree/card", "tree", "tree/link"}) {
                out += std::string("root ") + root + "\n";
                out += describe(listSourceFiles((dir / root).string(), {}));
            }
            return out;
        });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6) << " (needs root with CAP_SYS_ADMIN)";
    // The unreadable lost+found at the top of the card is absent from all three listings, however
    // the card is reached. The name alone earns no exception: one deeper down is reported, and the
    // readable one on the drive has its file listed.
    EXPECT_EQ(report,
              "root tree/card\n"
              "F A001.MOV\n"
              "U DCIM/lost+found 1\n"
              "root tree\n"
              "F card/A001.MOV\n"
              "F drive/lost+found/#5678\n"
              "U card/DCIM/lost+found 1\n"
              "root tree/link\n"
              "F A001.MOV\n"
              "U DCIM/lost+found 1\n");
}

// "/" is the root of its filesystem even where its own ".." is itself rather than another device:
// here a chroot into a plain folder.
TEST(SourceListing, AnUnreadableLostAndFoundInSlashIsSkipped) {
    TempDir dir;
    const std::string report = runInPrivateMounts(
        [&] {
            writeFile(dir / "jail/A001.MOV", "a");
            makeRootsOnlyFolder(dir / "jail/lost+found");
            makeRootsOnlyFolder(dir / "jail/DCIM/lost+found");
            // chroot does not move the working directory, so chdir must follow or the process
            // would still stand outside the new root. Both affect the child alone.
            if (::chroot((dir / "jail").c_str()) != 0 || ::chdir("/") != 0)
                return std::string("chroot refused: ") + std::strerror(errno);
            return std::string();
        },
        [] { return describe(listSourceFiles("/", {})); });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6) << " (needs root)";
    EXPECT_EQ(report,
              "F A001.MOV\n"
              "U DCIM/lost+found 1\n");
}

TEST(ExclusionRule, MatchesSuffixesAndWholeNamesLiterally) {
    // Spaces, tabs and no-break spaces around an entry are trimmed but a line break is not, so
    // "notes.txt\n" fails to match "notes.txt". An entry that then starts with a dot is a suffix;
    // the others are whole names, compared without regard to case or composition. "*" has no
    // special meaning: "*.tmp" matches a file of exactly that name.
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
    // A file name that starts with a dot is excluded even when the list is empty.
    EXPECT_TRUE(isExcluded(".a", {}));
}

TEST(ModificationStamp, RoundsToMicrosecondsHalvesAwayFromZero) {
    // Nanoseconds count forward from the second even before 1970: {-1, 999,999,500} is 500 ns
    // before zero and rounds away from it to -1, and {-2, 500,000,000} is -1.5 s. Seconds too
    // large to express in microseconds stop at the limits of int64 instead of wrapping.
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
    // A null stat pointer is accepted and gives 0.
    EXPECT_EQ(mtimeMicros(static_cast<const struct stat*>(nullptr)), 0);
}

TEST(PermissionClassifier, TellsRefusedAccessFromOtherFailures) {
    const auto denied = std::make_shared<const Error>(posixError(EACCES, "open"));
    // An error counts as a permission error by its POSIX code, by that of the error it wraps, or
    // by the words "permission denied" in its text in any letter case. The number alone is not
    // enough: 13 is EACCES on Linux, but here it comes from another domain.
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
    // The cast hides the static type, so the overload for std::exception has to find the Error
    // behind the reference by itself.
    EXPECT_TRUE(isPermissionError(static_cast<const std::exception&>(posixError(EPERM, "rename"))));
    EXPECT_FALSE(isPermissionError(std::runtime_error("disk full")));
}

}  // namespace
