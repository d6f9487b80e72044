/*
 * Runs, on real temporary folders, the steps by which a job settles on its folder: finding the
 * destinations where a name already holds content, choosing or claiming a numbered name, emptying
 * a folder for an overwrite, and finding an earlier job's folder. The search for content and the
 * choice of a free name share one rule, that a folder holding only the job's own leftover files is
 * not taken. Clearing a folder must never reach outside it, through a link or through a name with
 * a path in it.
 */
#include "Tallyport/engine/preparation/ExistingJobFolders.h"

#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"
#include "platform/Fd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;
using namespace tallyport;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The order matters: is_empty throws on a missing path, and it is also true for a file of zero
// bytes.
bool isEmptyFolder(const fs::path& path) { return fs::is_directory(path) && fs::is_empty(path); }

// A checkpoint, a report and offload_checkpoint.tmp do not count as content. The match is exact:
// the hidden .offload_checkpoint.json.tmp and a report spelled with a capital O both count.
TEST(ExistingJobFolders, OnlyRealContentCounts) {
    TempDir dir;
    struct Case {
        std::vector<std::string> entries;  // files inside the job folder; "" for an empty folder
        bool counts;
    } cases[] = {
        {{"offload_checkpoint.json", "offload_report_2025-03-05_10-00-00.csv", ".offload_checkpoint.json.tmp"}, true},
        {{"offload_checkpoint.json", "offload_report_2025-03-05_10-00-00.csv", "offload_checkpoint.tmp"}, false},
        {{".hidden"}, true},
        {{"Offload_report_x.csv"}, true},
        {{"DCIM/A001.MOV"}, true},
        {{""}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dest = dir / ("d" + std::to_string(n++));
        // Made even when the case lists no file, so that the last case tests an empty job folder
        // and not a missing one.
        fs::create_directories(dest / "Job");
        for (const auto& e : c.entries)
            if (!e.empty()) writeFile(dest / "Job" / e, "x");
        auto found = existingNonEmptyDestinations({dest.string()}, "Job");
        EXPECT_EQ(found.size(), c.counts ? 1u : 0u) << c.entries.front();
    }
    // Missing job folder, a file in its place, a missing destination.
    writeFile(dir / "e/Job", "not a folder");
    EXPECT_TRUE(existingNonEmptyDestinations({(dir / "d0").string() + "x", (dir / "e").string(), "/nonexistent"}, "Job")
                    .empty());
}

TEST(ExistingJobFolders, FreeNameSkipsEveryNameHeldNonEmpty) {
    TempDir dir;
    const std::string a = (dir / "a").string(), b = (dir / "b").string();
    writeFile(dir / "a/Job/x", "1");
    writeFile(dir / "b/Job (2)/y", "2");
    fs::create_directories(dir / "a/Job (3)");  // exists but empty: free
    // Job is held on a and Job (2) on b, and one destination is enough to rule a name out for
    // both.
    EXPECT_EQ(freeFolderName("Job", {a, b}), "Job (3)");
    EXPECT_EQ(freeFolderName("Job", {b}), "Job");
    writeFile(dir / "a/Job (3)/offload_checkpoint.json", "{}");
    // A checkpoint alone does not take the name; the file z written next does.
    EXPECT_EQ(freeFolderName("Job", {a, b}), "Job (3)");
    writeFile(dir / "a/Job (3)/z", "3");
    EXPECT_EQ(freeFolderName("Job", {a, b}), "Job (4)");
    // Only the destination that holds the name is returned, not every one asked about.
    EXPECT_EQ(existingNonEmptyDestinations({a, b}, "Job (2)"), (std::vector<std::string>{b}));
}

// A claim takes the first name free on every destination; one folder reached by two paths finds
// each name it makes taken through the other path, which ends the claim instead of looping.
TEST(ExistingJobFolders, AClaimEndsOnOneFolderByTwoPathsAndWhenAskedToStop) {
    TempDir dir;
    const fs::path a = dir / "a", b = dir / "b", link = dir / "link";
    fs::create_directories(a / "Job");
    fs::create_directories(b / "Job (2)");
    fs::create_directory_symlink(a, link);

    // A claim is stricter than freeFolderName: a folder that exists is taken even when empty. Job
    // on a and Job (2) on b are both empty, yet the claim passes over them and makes Job (3) on
    // both.
    FolderClaim claim = claimFreeFolderName("Job", {a.string(), b.string()});
    EXPECT_EQ(claim.failure, FolderClaim::Failure::none);
    EXPECT_EQ(claim.name, "Job (3)");
    EXPECT_TRUE(isEmptyFolder(a / "Job (3)") && isEmptyFolder(b / "Job (3)"));
    EXPECT_FALSE(fs::exists(a / "Job (2)"));  // made, then let go when b had it

    // Other is made through a and then found to exist through link. The claim names the later path
    // as the destination and the earlier one as sameAs, and removes the folder it had made.
    claim = claimFreeFolderName("Other", {a.string(), link.string()});
    EXPECT_EQ(claim.failure, FolderClaim::Failure::sameFolder);
    EXPECT_EQ(claim.destination, link.string());
    EXPECT_EQ(claim.sameAs, a.string());
    EXPECT_FALSE(fs::exists(a / "Other"));

    fs::create_directories(a / "Job (2)");
    int asked = 0;
    // With Job, Job (2) and Job (3) all present on a, Job (4) would be next. The callback says no
    // twice and yes the third time, so the claim stops before that folder is left behind, and does
    // not ask again.
    claim = claimFreeFolderName("Job", {a.string()}, [&asked] { return ++asked > 2; });
    EXPECT_EQ(claim.failure, FolderClaim::Failure::stopped);
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(fs::exists(a / "Job (4)"));
}

TEST(ExistingJobFolders, OverwriteEmptiesTheFolderWithoutFollowingLinks) {
    TempDir dir;
    const std::string dest = (dir / "dest").string();
    writeFile(dir / "dest/Job/DCIM/100/A.MOV", "a");
    writeFile(dir / "dest/Job/offload_checkpoint.json", "{}");
    writeFile(dir / "dest/Job/.hidden", "h");
    writeFile(dir / "outside/keep/K.MOV", "k");
    writeFile(dir / "outside/file.bin", "f");
    // One link sits directly in the job folder and leads to a folder, the other lies deeper and
    // leads to a file. The links must go, as the job folder ends up empty, while their targets
    // outside stay.
    fs::create_directory_symlink(dir / "outside/keep", dir / "dest/Job/linkdir");
    fs::create_symlink(dir / "outside/file.bin", dir / "dest/Job/DCIM/linkfile");
    writeFile(dir / "dest/sibling.txt", "s");

    EXPECT_EQ(clearExistingFolders({dest, (dir / "missing").string()}, "Job"), std::vector<UnremovedPath>{})
        << "a missing destination has nothing to empty";
    // The job folder itself is kept and only its content removed.
    EXPECT_TRUE(isEmptyFolder(dir / "dest/Job"));
    EXPECT_TRUE(existingNonEmptyDestinations({dest}, "Job").empty());
    EXPECT_TRUE(fs::exists(dir / "outside/keep/K.MOV"));
    EXPECT_TRUE(fs::exists(dir / "outside/file.bin"));
    EXPECT_TRUE(fs::exists(dir / "dest/sibling.txt"));
}

TEST(ExistingJobFolders, AJobFolderThatIsALinkIsLeftAlone) {
    TempDir dir;
    writeFile(dir / "elsewhere/precious.MOV", "p");
    fs::create_directories(dir / "dest");
    fs::create_directory_symlink(dir / "elsewhere", dir / "dest/Job");
    const auto unremoved = clearExistingFolders({(dir / "dest").string()}, "Job");
    EXPECT_TRUE(fs::exists(dir / "elsewhere/precious.MOV"));
    EXPECT_TRUE(fs::is_symlink(dir / "dest/Job"));
    // Left alone, so not emptied: the overwrite says so rather than start over the link.
    EXPECT_EQ(unremoved, (std::vector<UnremovedPath>{{(dir / "dest/Job").string(), platform::errnoText(ENOTDIR)}}));
}

// What cannot be removed, even by root: a file under a read-only mount inside the job folder.
// Everything else goes; the file is named with the system's reason, its folder is not named again.
TEST(ExistingJobFolders, AnOverwriteNamesEveryPathItCouldNotRemove) {
    TempDir dir;
    writeFile(dir / "frozen/keep.MOV", "k");
    writeFile(dir / "frozen/sub/deeper.MOV", "d");
    writeFile(dir / "dest/Job/A.MOV", "a");
    writeFile(dir / "dest/Job/DCIM/B.MOV", "b");
    // Mounted after A.MOV and B.MOV are written, so these can still be removed while the files
    // under locked cannot.
    testsupport::ReadOnlyBindMount frozen(dir / "frozen", dir / "dest/Job/DCIM/locked");
    SKIP_UNLESS_MOUNTED(frozen);

    auto unremoved = clearExistingFolders({(dir / "dest").string()}, "Job");
    // Sorted because the order in which a folder's entries are read is not fixed.
    std::sort(unremoved.begin(), unremoved.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    const std::string locked = (dir / "dest/Job/DCIM/locked").string();
    // The folders locked, sub and DCIM have to stay as well, but only the two files that caused it
    // are listed.
    EXPECT_EQ(unremoved, (std::vector<UnremovedPath>{{locked + "/keep.MOV", platform::errnoText(EROFS)},
                                                     {locked + "/sub/deeper.MOV", platform::errnoText(EROFS)}}));
    EXPECT_FALSE(fs::exists(dir / "dest/Job/A.MOV"));
    EXPECT_FALSE(fs::exists(dir / "dest/Job/DCIM/B.MOV"));
    EXPECT_TRUE(fs::exists(dir / "frozen/keep.MOV"));
}

TEST(ExistingJobFolders, RefusesNamesThatAreNotOneComponent) {
    TempDir dir;
    const std::string dest = (dir / "drive/dest").string();
    writeFile(dir / "drive/dest/Job/A.MOV", "a");
    writeFile(dir / "drive/other/B.MOV", "b");
    // Joined to the destination, "" and "." would mean the destination itself, ".." its parent and
    // "../other" a neighbour. The length of 5 keeps the NUL inside the last name; without it the
    // string would end at "Job", which is a valid name.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "../other", "Job/..", std::string("Job\0x", 5)}) {
        EXPECT_FALSE(isSafeFolderName(name)) << name;
        EXPECT_TRUE(existingNonEmptyDestinations({dest}, name).empty()) << name;
        // Each function meets a bad name in its own way: the search finds nothing, this one
        // returns the name unchanged without a number, and the clearing below removes nothing.
        EXPECT_EQ(freeFolderName(name, {dest}), name);
        clearExistingFolders({dest}, name);
    }
    EXPECT_TRUE(fs::exists(dir / "drive/dest/Job/A.MOV"));
    EXPECT_TRUE(fs::exists(dir / "drive/other/B.MOV"));
    // Dots are refused only when they are the whole name "." or ".."; three dots, or two before
    // other letters, make an ordinary name.
    for (const std::string name : {"Job", "..Job", "Job (2)", "a.b", "..."}) EXPECT_TRUE(isSafeFolderName(name)) << name;
}

TEST(EarlierJobFolder, OnlyFoldersAreFoundAndTheGreatestNameWins) {
    TempDir dir;
    const fs::path a = dir / "a", b = dir / "b";
    fs::create_directories(a / "2024-01-01_Film_A");
    fs::create_directories(b / "2024-03-01_Film_A");
    // This file, the link and the Film_B folder below all have names greater than the expected
    // answer, so accepting any of them would change the result.
    writeFile(a / "2025-01-01_Film_A.txt", "a file whose name holds the text");
    fs::create_directory_symlink(a / "2024-01-01_Film_A", a / "2026-01-01_Film_A");
    fs::create_directories(a / "2027-01-01_Film_B");
    // The context carries today's date, yet folders of other dates must be found, so the date
    // cannot be part of what is compared.
    const NamingTemplate::Context context{"Film", "A", "", "", std::chrono::system_clock::now()};
    const std::string folderTemplate = "{data}_{proiect}_{card}";
    // The names begin with year, month and day, so the greatest name is also the latest date, here
    // taken across both destinations.
    EXPECT_EQ(findEarlierJobFolder(folderTemplate, context, {a.string(), b.string()}), "2024-03-01_Film_A");
    EXPECT_EQ(findEarlierJobFolder(folderTemplate, context, {a.string()}), "2024-01-01_Film_A");
    EXPECT_EQ(findEarlierJobFolder(folderTemplate, context, {(dir / "missing").string()}), std::nullopt);
}

}  // namespace
