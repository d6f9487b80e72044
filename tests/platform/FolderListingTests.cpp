/*
 * Checks that a listing belongs to the folder and not to its name: a held descriptor gives the
 * same entries after a rename, while a path gives whatever has that name now. Listings are
 * flattened into one sorted line of text before they are compared, because a directory promises no
 * order of its entries. The permission test lists as another user inside testsupport::runAsNobody,
 * gets plain text back and makes its assertions on that text.
 */
#include "platform/FolderListing.h"

#include "platform/Fd.h"
#include "tests/support/AsNobody.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// "name:f" for a file, "name:d" for a folder, sorted.
std::string described(const platform::FolderListing& listing) {
    std::vector<std::string> names;
    // Whatever is not DT_DIR is shown as ":f", a symlink or an entry of unknown type included.
    for (const auto& e : listing.entries) names.push_back(e.name + (e.type == DT_DIR ? ":d" : ":f"));
    // The sort goes by bytes, so '.' comes before capitals and capitals before small letters:
    // ".b.mov.tppart", "DCIM", "a.mov".
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& n : names) text += n + " ";
    return text;
}

}  // namespace

// The folder held is the one listed, as often as asked, whatever has its name meanwhile.
TEST(FolderListing, AHeldFolderIsListedWholeEachTimeEvenWhenItsNameMoves) {
    TempDir dir;
    writeFile(dir / "job/a.mov", "a");
    writeFile(dir / "job/.b.mov.tppart", "b");
    fs::create_directories(dir / "job/DCIM");
    platform::UniqueFd held(::open((dir / "job").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);

    const auto first = platform::listFolder(held.get());
    EXPECT_TRUE(first.complete());
    EXPECT_EQ(described(first), ".b.mov.tppart:f DCIM:d a.mov:f ");
    const auto again = platform::listFolder(held.get());
    EXPECT_EQ(described(again), described(first)) << "a second listing starts from the beginning";

    // The descriptor follows the folder to its new name. The write after this makes a second "job"
    // holding only other.txt, so descriptor and path must now give different answers.
    fs::rename(dir / "job", dir / "moved");
    writeFile(dir / "job/other.txt", "x");
    EXPECT_EQ(described(platform::listFolder(held.get())), described(first));
    EXPECT_EQ(described(platform::listFolder(dir / "job")), "other.txt:f ");
    EXPECT_TRUE(held) << "the caller's descriptor stays open";

    const auto gone = platform::listFolder(dir / "nothing");
    EXPECT_EQ(gone.error, ENOENT);
    EXPECT_TRUE(gone.entries.empty());
}

// A folder that may be read but not searched still gives its names; one that may not be read
// gives its error and no names.
TEST(FolderListing, ReadPermissionAloneDecides) {
    TempDir dir;
    writeFile(dir / "readable/a.mov", "a");
    writeFile(dir / "closed/b.mov", "b");
    // Mode 0744 lets others read the names but not search the folder; "closed" gets 0711, the
    // reverse.
    fs::permissions(dir / "readable", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir / "closed", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto run = testsupport::runAsNobody([&] {
        std::string out;
        for (const char* name : {"readable", "closed"}) {
            platform::UniqueFd fd(::open((dir / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // A folder that cannot be opened is listed by path instead, so that the error of the
            // refused open still reaches the output.
            const auto listing = fd ? platform::listFolder(fd.get()) : platform::listFolder(dir / name);
            out += std::string(name) + "=" + std::to_string(listing.error) + "/" +
                   std::to_string(listing.entries.size()) + ";";
        }
        return out;
    });
    if (run.privilegesRefused) GTEST_SKIP() << run.reason;
    ASSERT_TRUE(run.ran) << run.reason;
    EXPECT_EQ(run.output, "readable=0/1;closed=" + std::to_string(EACCES) + "/0;");
}
