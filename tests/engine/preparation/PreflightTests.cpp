/*
 * Runs the checks made before a copy and compares the complete, ordered list of issues they
 * return. The fixture builds real folders, links and a pipe in a temporary folder, and describe
 * flattens the issues into one string, so an issue that is missing, extra or out of order fails
 * the comparison. Volume identity comes from a function passed to Preflight::check: noVolumes
 * keeps volume warnings out of the path cases, a map scripts them, and leaving it out compares
 * real devices. Name collisions, path containment and the issue's text forms are tested on plain
 * values, with no files behind them.
 */
#include "Tallyport/engine/preparation/Preflight.h"

#include "platform/PathRules.h"
#include "platform/Paths.h"
#include "tests/support/AsNobody.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using namespace tallyport;
using Code = PreflightIssue::Code;
using Severity = PreflightIssue::Severity;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// "!" marks a blocking issue and "?" a warning. Each issue ends with a space, so an expected
// string does too, and no issues give an empty string.
std::string describe(const std::vector<PreflightIssue>& issues) {
    std::ostringstream out;
    for (const auto& i : issues)
        out << rawValue(i.code) << (i.severity == Severity::blocking ? "!" : "?") << "[" << i.path << "] ";
    return out.str();
}

// GoogleTest builds a new fixture for each test, so a test may add folders or change permissions
// without affecting the others.
class PreflightFixture : public ::testing::Test {
protected:
    PreflightFixture() {
        for (const char* folder : {"src1/inside", "src2", "dst1/sub", "dst2"}) fs::create_directories(dir_ / folder);
        writeFile(dir_ / "file.bin", "x");
        // The link sits beside src1 but leads into it, which lets a case tell a comparison of
        // resolved locations from one of the paths as written.
        fs::create_directory_symlink(dir_ / "src1/inside", dir_ / "link-to-inside");
        fs::create_directory_symlink(dir_ / "src2", dir_ / "link-src");
        ::mkfifo((dir_ / "pipe").c_str(), 0600);
    }
    // A trailing slash in `rel` is kept. The cases rely on this to name one folder in two ways,
    // "dst1" and "dst1/".
    std::string p(const std::string& rel) const { return (dir_ / rel).string(); }

    TempDir dir_;
};

// Nothing is on a common volume unless a case says so.
const Preflight::VolumeIdentifier noVolumes = [](const std::string&) { return std::optional<std::string>(); };

TEST_F(PreflightFixture, ChecksSourcesAndDestinations) {
    // Issues about sources come before those about destinations, and each carries the path as the
    // caller wrote it, trailing slash or link included. Of two paths that clash within one list,
    // the later is reported. A destination is compared with each source: src1/inside, given with
    // the sources src1 and src1/inside, is both inside the first and the same as the second.
    struct Case {
        std::vector<std::string> sources;
        std::vector<std::string> destinations;
        std::string expected;
    } cases[] = {
        {{}, {}, "noSources![] noDestinations![] "},
        {{p("src1")}, {p("src1") + "/"}, "sameAsSource![" + p("src1") + "/] "},
        {{p("src1")}, {p("link-to-inside")}, "destinationInsideSource![" + p("link-to-inside") + "] "},
        {{p("src1/inside")}, {p("src1")}, "sourceInsideDestination![" + p("src1") + "] "},
        {{p("src1"), p("src1/inside")},
         {p("src1/inside")},
         "nestedSources![" + p("src1/inside") + "] destinationInsideSource![" + p("src1/inside") +
             "] sameAsSource![" + p("src1/inside") + "] "},
        // The same files listed twice would be copied and counted twice.
        {{p("src2"), p("link-src")}, {p("dst1")},
         "symlinkSource?[" + p("link-src") + "] duplicateSource![" + p("link-src") + "] "},
        {{p("src1/inside"), p("src1")}, {p("dst1")}, "nestedSources![" + p("src1") + "] "},
        {{p("src2"), p("src2/")}, {p("dst1")}, "duplicateSource![" + p("src2/") + "] "},
        // Nothing that is neither a folder nor a regular file is ever read.
        {{p("pipe")}, {p("dst1")}, "sourceNotFileOrFolder![" + p("pipe") + "] "},
        {{"/dev/zero"}, {p("dst1")}, "sourceNotFileOrFolder![/dev/zero] "},
        {{p("src1")}, {p("dst1"), p("dst1/")}, "duplicateDestination![" + p("dst1/") + "] "},
        {{p("src1")}, {p("dst1"), p("dst2"), p("dst1")}, "duplicateDestination![" + p("dst1") + "] "},
        {{p("src1")}, {p("dst1"), p("dst1/sub")}, "nestedDestinations![" + p("dst1/sub") + "] "},
        {{p("src1")}, {p("dst1/sub"), p("dst1")}, "nestedDestinations![" + p("dst1") + "] "},
        {{p("src1")}, {p("missing")}, "destinationMissing![" + p("missing") + "] "},
        {{p("src1")}, {p("file.bin")}, "destinationNotDirectory![" + p("file.bin") + "] "},
        {{p("link-src")}, {p("dst1")}, "symlinkSource?[" + p("link-src") + "] "},
        {{p("link-src")}, {p("src2")}, "symlinkSource?[" + p("link-src") + "] sameAsSource![" + p("src2") + "] "},
        {{p("file.bin")}, {p("dst1")}, ""},
        {{"~/src1"}, {p("dst1")}, "sourceMissing![~/src1] "},
        {{p("gone")}, {p("dst1")}, "sourceMissing![" + p("gone") + "] "},
    };
    for (const auto& c : cases) {
        auto issues = Preflight::check(c.sources, c.destinations, noVolumes);
        EXPECT_EQ(describe(issues), c.expected) << "sources " << c.sources.size() << ", destinations "
                                                << c.destinations.size();
    }
}

TEST_F(PreflightFixture, ASourceGivenWithATildeIsTakenLiterally) {
    // Even when the home folder holds it, "~/…" does not exist as written.
    fs::create_directories(platform::paths::home() / "card");
    auto issues = Preflight::check({"~/card"}, {p("dst1")}, noVolumes);
    EXPECT_EQ(describe(issues), "sourceMissing![~/card] ");
    // canonical does expand the tilde, and the folder it leads to exists. A check that looked just
    // at the canonical form would accept this source, so existence has to be tested on the path as
    // given.
    EXPECT_EQ(platform::paths::canonical("~/card"), (platform::paths::home() / "card").string());
}

TEST_F(PreflightFixture, WarnsOfADestinationOnTheSourcesVolume) {
    // The fixture's folders share one filesystem: the real device numbers agree.
    auto issues = Preflight::check({p("src1"), p("src2")}, {p("dst1"), p("src2")});
    EXPECT_EQ(describe(issues), "sameVolumeAsSource?[" + p("dst1") + "] sameAsSource![" + p("src2") + "] ");
    // The first issue is the volume warning, which by itself must not stop a copy; the list as a
    // whole does, through sameAsSource.
    EXPECT_FALSE(Preflight::hasBlocking({issues.front()}));
    EXPECT_TRUE(Preflight::hasBlocking(issues));

    // Other volumes; a source whose volume cannot be read is passed over; a missing source's
    // volume is still asked for.
    std::map<std::string, std::string> volumes{{p("src1"), "card"}, {p("dst1"), "disk"}, {p("dst2"), "card"},
                                               {p("gone"), "disk"}};
    // Captures the map by reference, so entries changed further down are seen by later calls.
    auto lookup = [&](const std::string& path) -> std::optional<std::string> {
        auto it = volumes.find(path);
        if (it == volumes.end()) return std::nullopt;
        return it->second;
    };
    // src2 has no entry, so its volume is unknown and matches nothing. The search must go on to
    // src1, whose "card" is also dst2's volume.
    EXPECT_EQ(describe(Preflight::check({p("src2"), p("src1")}, {p("dst1"), p("dst2")}, lookup)),
              "sameVolumeAsSource?[" + p("dst2") + "] ");
    // "gone" and dst1 are both on "disk", so the warning appears even though that source is also
    // reported missing.
    EXPECT_EQ(describe(Preflight::check({p("gone"), p("src1")}, {p("dst1")}, lookup)),
              "sourceMissing![" + p("gone") + "] sameVolumeAsSource?[" + p("dst1") + "] ");

    // Two destinations of one disk are one copy: the later one is told, once.
    volumes[p("dst2")] = "disk";
    volumes[p("dst3")] = "disk";
    // The folder must really exist, or dst3 would be reported as missing instead of sharing a
    // disk.
    fs::create_directories(dir_ / "dst3");
    // dst3 shares its disk with both dst1 and dst2 but gets one warning, not one for each.
    EXPECT_EQ(describe(Preflight::check({p("src1")}, {p("dst1"), p("dst2"), p("dst3")}, lookup)),
              "sameVolumeAsDestination?[" + p("dst2") + "] sameVolumeAsDestination?[" + p("dst3") + "] ");
}

TEST_F(PreflightFixture, AReadOnlyDestinationIsNotWritableAndGetsNoVolumeWarning) {
    // The folders belong to the test's own user and let others in but not write, whatever the
    // umask the suite runs under.
    const fs::perms readOnlyForOthers = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec;
    fs::create_directories(dir_ / "readonly");
    // The empty name stands for the temporary folder itself, which nobody must be able to pass
    // through to reach the others.
    for (const char* folder : {"", "src1", "readonly", "dst1"}) fs::permissions(dir_ / folder, readOnlyForOthers);
    // Run as nobody because root may write whatever the permission bits say. The default volume
    // lookup is in use and the folders share a filesystem, so a volume warning would show up here
    // if an unwritable destination still got one.
    auto run = testsupport::runAsNobody(
        [&] { return describe(Preflight::check({p("src1")}, {p("readonly"), p("dst1")})); });
    if (!run.ran) {
        // Being refused the change of user is a limit of the machine and skips the test; another
        // reason for not running is a failure.
        if (run.privilegesRefused) GTEST_SKIP() << run.reason;
        FAIL() << run.reason;
    }
    // dst1 is not writable for nobody either: it is no different from readonly but for its name.
    EXPECT_EQ(run.output, "destinationNotWritable![" + p("readonly") + "] destinationNotWritable![" + p("dst1") + "] ");
}

TEST(PreflightNames, FindsCollisionsByCaseAndComposition) {
    auto file = [](std::string source, std::string rel) { return FileEntry{source + "/" + rel, rel, 1, 0}; };
    // The first file to use a name keeps it and each later one is reported, so X from three
    // sources gives two issues. The same full path listed twice is one file and no collision.
    // Names that are not valid UTF-8 still fold their ASCII letters, so "BAD\xff" meets "bad\xff",
    // while \xff and \xfe stay different.
    struct Case {
        std::vector<FileEntry> files;
        std::vector<std::string> collidingPaths;
    } cases[] = {
        {{file("/a", "DCIM/A001.MOV"), file("/b", "dcim/a001.mov")}, {"dcim/a001.mov"}},
        {{file("/a", "Caf\u00e9.mov"), file("/b", "Cafe\u0301.mov")}, {"Cafe\u0301.mov"}},
        {{file("/a", "CAF\u00c9.MOV"), file("/b", "cafe\u0301.mov")}, {"cafe\u0301.mov"}},
        {{file("/a", "X"), file("/a", "X")}, {}},
        {{file("/a", "X"), file("/b", "X"), file("/c", "X")}, {"X", "X"}},
        {{file("/a", "A001.MOV"), file("/b", "A002.MOV")}, {}},
        {{file("/a", "BAD\xff"), file("/b", "BAD\xfe")}, {}},
        {{file("/a", "BAD\xff"), file("/b", "bad\xff")}, {"bad\xff"}},
        // A file beside a folder of its name, either first, at any depth; two folders of one name merge.
        {{file("/a", "X"), file("/a", "x/A001.MOV")}, {"x/A001.MOV"}},
        {{file("/a", "DCIM/100/a.mov"), file("/b", "dcim")}, {"dcim"}},
        {{file("/a", "A/B/c"), file("/b", "a/b"), file("/b", "a/b/d")}, {"a/b", "a/b/d"}},
        {{file("/a", "DCIM/a"), file("/b", "dcim/b"), file("/b", "dcim/b2")}, {}},
        // Case folding, not lower-casing: σ and ς are one name where Σ is their upper case (exFAT).
        {{file("/a", "\u03c3.mov"), file("/a", "\u03c2.mov")}, {"\u03c2.mov"}},
        {{file("/a", "\u03c3/a.mov"), file("/a", "\u03c2/a.mov")}, {"\u03c2/a.mov"}},
        {{file("/a", "\u03a3"), file("/a", "\u03c2/a.mov")}, {"\u03c2/a.mov"}},
        {{file("/a", "\u212a.MOV"), file("/a", "k.mov")}, {"k.mov"}},
        {{file("/a", "stra\u00dfe.mov"), file("/a", "STRASSE.MOV")}, {"STRASSE.MOV"}},
        {{file("/a", "\u03c3.mov"), file("/a", "\u03c4.mov")}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> paths;
        for (const auto& issue : Preflight::nameCollisions(c.files)) {
            EXPECT_EQ(issue.code, Code::sourceNameCollision);
            EXPECT_EQ(issue.severity, Severity::blocking);
            paths.push_back(issue.path);
        }
        EXPECT_EQ(paths, c.collidingPaths) << c.files.front().relPath;
    }
}

TEST(PreflightPaths, ContainmentByCanonicalEquivalence) {
    // Purely textual: none of these paths has to exist. Containment goes by whole components, so
    // "/Volumes/AB" is not inside "/Volumes/A". Composed and decomposed accents are equal, but
    // letter case counts here, unlike in the collision check.
    struct Case {
        std::string a, b;
        bool inside;
    } cases[] = {
        {"/Volumes/A/B", "/Volumes/A", true},  {"/Volumes/A", "/Volumes/A", true},
        {"/Volumes/AB", "/Volumes/A", false},  {"/Volumes/A", "/Volumes/A/B", false},
        {"/x/Caf\u00e9/y", "/x/Cafe\u0301", true}, {"/x/cafe", "/x/CAFE", false},
        {"/anything", "/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(Preflight::isSameOrInside(c.a, c.b), c.inside) << c.a << " in " << c.b;
}

TEST(PreflightIssueValue, TextFormsAndIdentity) {
    // A new code changes this count, and the loop below then requires its text form to convert
    // back to the same code.
    EXPECT_EQ(allPreflightCodes().size(), 18u);
    for (auto code : allPreflightCodes()) EXPECT_EQ(preflightCodeFromRaw(rawValue(code)), code);
    // Reading a code from text is case-sensitive.
    EXPECT_FALSE(preflightCodeFromRaw("NoSources"));
    EXPECT_EQ(rawValue(Code::sourceNameCollision), "sourceNameCollision");
    PreflightIssue issue{Code::sameAsSource, Severity::blocking, "/media/x"};
    EXPECT_EQ(issue.id(), "sameAsSource|/media/x");
    EXPECT_EQ((PreflightIssue{Code::noSources, Severity::blocking, ""}).id(), "noSources|");
    EXPECT_LT(Severity::warning, Severity::blocking);
    // Severity takes part in equality but not in the id, which is made of the code and the path.
    EXPECT_NE(issue, (PreflightIssue{Code::sameAsSource, Severity::warning, "/media/x"}));
}

}  // namespace
