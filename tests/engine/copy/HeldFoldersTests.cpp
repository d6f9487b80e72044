// Runs under ThreadSanitizer
// The folders a pass copies into, held open: made once level by level from the job folder without
// following a link, bounded in number, and a copy moved into place only through a folder still
// where it was reached.
#include "Tallyport/core/Tokens.h"
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "Tallyport/engine/copy/HeldFolders.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using testsupport::patternBytes;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// A job folder held as the job holds it: opened without following a link, with its identity.
struct JobFolder {
    fs::path path;
    platform::UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;

    explicit JobFolder(fs::path at) : path(std::move(at)) {
        fs::create_directories(path);
        fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        EXPECT_EQ(::fstat(fd.get(), &st), 0);
        device = st.st_dev;
        inode = st.st_ino;
    }
    HeldFolders folders(std::size_t limit = HeldFolders::defaultLimit()) const {
        return HeldFolders(path.string(), device, inode, limit);
    }
};

int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

bool sameFolder(const HeldFolder& held, const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == held.device &&
           st.st_ino == held.inode;
}

TEST(HeldFolders, AFolderIsMadeOnceAndReachedOnlyThroughFoldersNeverThroughALink) {
    struct Case {
        const char* name;
        // Puts something in place below the job folder; `outside` is a folder beside it.
        std::function<void(const fs::path& job, const fs::path& outside)> setUp;
        std::string relFolder;
        bool opens;
        bool link;
    };
    const std::vector<Case> cases = {
        {"a tree made level by level", [](const fs::path&, const fs::path&) {}, "DCIM/100CANON/SUB", true, false},
        {"folders already there", [](const fs::path& job, const fs::path&) { fs::create_directories(job / "A/B"); },
         "A/B", true, false},
        {"a link leading out", [](const fs::path& job, const fs::path& out) { fs::create_directory_symlink(out, job / "A"); },
         "A/B", false, true},
        {"a link leading to a folder inside",
         [](const fs::path& job, const fs::path&) {
             fs::create_directories(job / "real");
             fs::create_directory_symlink(job / "real", job / "A");
         },
         "A", false, true},
        {"a link as the last level",
         [](const fs::path& job, const fs::path& out) {
             fs::create_directories(job / "A");
             fs::create_directory_symlink(out, job / "A/B");
         },
         "A/B", false, true},
        {"a file where a folder goes", [](const fs::path& job, const fs::path&) { writeFile(job / "A", "a file"); },
         "A/B", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path outside = dir.path() / "outside";
        fs::create_directories(outside);
        JobFolder job(dir.path() / "job");
        c.setUp(job.path, outside);
        HeldFolders folders = job.folders();

        const HeldFolders::Opened opened = folders.open(job.fd.get(), c.relFolder, nullptr);
        EXPECT_EQ(opened.folder != nullptr, c.opens);
        EXPECT_EQ(opened.link, c.link);
        EXPECT_TRUE(fs::is_empty(outside));
        if (!c.opens) {
            ASSERT_TRUE(opened.error);
            EXPECT_TRUE(opened.error->description().starts_with("Nu pot crea folderul " + job.path.string() + "/"))
                << opened.error->description();
            EXPECT_EQ(folders.cached(c.relFolder), nullptr);
            continue;
        }
        EXPECT_FALSE(opened.error);
        EXPECT_TRUE(sameFolder(*opened.folder, job.path / c.relFolder));
        EXPECT_EQ(opened.folder->path, (job.path / c.relFolder).string());
        EXPECT_TRUE(opened.folder->stillReachable());
        // Held: the next file of the folder finds it without a call of the disk.
        EXPECT_EQ(folders.cached(c.relFolder), opened.folder);
        EXPECT_TRUE(sameFolder(*folders.cached(""), job.path));
    }
}

// Looked for without making it, a folder is held where all its levels are there, as when made,
// and nothing is made where one is missing; a link is still never followed.
TEST(HeldFolders, AFolderLookedForIsHeldWhereItIsThereAndNeverMade) {
    TempDir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "B");
    JobFolder job(dir.path() / "job");
    fs::create_directories(job.path / "A/B");
    fs::create_directory_symlink(outside, job.path / "L");
    HeldFolders folders = job.folders();

    const auto there = folders.open(job.fd.get(), "A/B", nullptr, false);
    ASSERT_TRUE(there.folder);
    EXPECT_TRUE(sameFolder(*there.folder, job.path / "A/B"));
    EXPECT_EQ(folders.cached("A/B"), there.folder);

    for (const std::string missing : {"A/C", "D/E"}) {
        SCOPED_TRACE(missing);
        const auto notThere = folders.open(job.fd.get(), missing, nullptr, false);
        EXPECT_FALSE(notThere.folder);
        EXPECT_FALSE(notThere.link);
        EXPECT_FALSE(fs::exists(job.path / missing));
        EXPECT_EQ(folders.cached(missing), nullptr);
    }
    EXPECT_FALSE(fs::exists(job.path / "D"));
    const auto linked = folders.open(job.fd.get(), "L/B", nullptr, false);
    EXPECT_FALSE(linked.folder);
    EXPECT_TRUE(linked.link);
    // The copy that then needs it makes it.
    EXPECT_TRUE(folders.open(job.fd.get(), "A/C", nullptr).folder);
    EXPECT_TRUE(fs::is_directory(job.path / "A/C"));
}

TEST(HeldFolders, NoMoreThanTheLimitStayOpenAndAFolderHandedOutStaysUsableWhenLetGo) {
    TempDir dir;
    JobFolder job(dir.path() / "job");
    constexpr std::size_t limit = 3;
    HeldFolders folders = job.folders(limit);
    const int before = openDescriptors();
    const auto first = folders.open(job.fd.get(), "F00", nullptr).folder;
    ASSERT_TRUE(first);
    for (int i = 1; i < 40; ++i) {
        const std::string name = (i < 10 ? "F0" : "F") + std::to_string(i);
        ASSERT_TRUE(folders.open(job.fd.get(), name, nullptr).folder) << name;
        EXPECT_LE(folders.heldCount(), limit + 1);  // and the job folder itself
    }
    // The folders kept, the job folder's own descriptor, the one its copies' flushes go through,
    // and the one handed out.
    EXPECT_LE(openDescriptors() - before, static_cast<int>(limit) + 3);
    EXPECT_EQ(folders.cached("F00"), nullptr);
    // Let go by the set, it still serves the copy that holds it.
    platform::UniqueFd file(::openat(first->fd.get(), "late.bin", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    EXPECT_TRUE(file);
    EXPECT_TRUE(fs::exists(job.path / "F00/late.bin"));
    // Needed again, it is opened again: the same folder.
    const auto again = folders.open(job.fd.get(), "F00", nullptr).folder;
    ASSERT_TRUE(again);
    EXPECT_EQ(again->device, first->device);
    EXPECT_EQ(again->inode, first->inode);
}

TEST(HeldFolders, AFolderMovedOrRemovedIsNoLongerReachedAndIsMadeAgainOnceFoundGone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& job)> act;
        bool jobFolderGone;
        bool linkLeft = false;  // what is at its path then is a link
    };
    const std::vector<Case> cases = {
        {"its folder renamed", [](const fs::path& job) { fs::rename(job / "A/B", job / "A/B moved"); }, false},
        {"a folder above it renamed", [](const fs::path& job) { fs::rename(job / "A", job / "A moved"); }, false},
        {"its folder removed", [](const fs::path& job) { fs::remove_all(job / "A/B"); }, false},
        {"replaced by a link to itself",
         [](const fs::path& job) {
             fs::rename(job / "A/B", job / "B kept");
             fs::create_directory_symlink(job / "B kept", job / "A/B");
         },
         false, true},
        {"the job folder moved away", [](const fs::path& job) { fs::rename(job, job.string() + " moved"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        JobFolder job(dir.path() / "job");
        HeldFolders folders = job.folders();
        const auto held = folders.open(job.fd.get(), "A/B", nullptr).folder;
        ASSERT_TRUE(held);
        ASSERT_TRUE(held->stillReachable());
        c.act(job.path);
        EXPECT_FALSE(held->stillReachable());
        if (c.jobFolderGone) continue;  // the job takes hold of a job folder made again first
        // Found gone, it is made again at its path, never reached through a link.
        EXPECT_EQ(folders.cached("A/B"), nullptr);
        const HeldFolders::Opened again = folders.open(job.fd.get(), "A/B", nullptr);
        if (c.linkLeft) {
            EXPECT_TRUE(again.link);
            EXPECT_FALSE(again.folder);
            continue;
        }
        ASSERT_TRUE(again.folder) << (again.error ? again.error->description() : "");
        EXPECT_NE(again.folder, held);
        EXPECT_TRUE(again.folder->stillReachable());
        EXPECT_TRUE(sameFolder(*again.folder, job.path / "A/B"));
    }
}

// Counts the disk calls this thread makes, as a disk's watch sees them.
class CallCount final : public platform::DiskCallObserver {
public:
    CallCount() : previous_(platform::observeDiskCalls(this)) {}
    ~CallCount() { platform::observeDiskCalls(previous_); }
    CallCount(const CallCount&) = delete;
    CallCount& operator=(const CallCount&) = delete;
    void callBegins() override { ++calls; }
    void callEnds() override {}
    bool stopped() const override { return false; }
    int calls = 0;

private:
    platform::DiskCallObserver* previous_;
};

// The relative path of level `depth` of a chain of folders, one inside the other.
std::string chainTo(int depth) {
    std::string rel;
    for (int level = 1; level <= depth; ++level) rel += (rel.empty() ? "" : "/") + std::to_string(level);
    return rel;
}

// A chain deeper than the folders kept, reached folder after folder as a card's deep tree is:
// each folder is reached from the nearest level held, and made only where its open finds it
// missing, so that it costs the same few calls at any depth.
TEST(HeldFolders, ADeepChainCostsTheSameFewCallsAFolderAtAnyDepth) {
    constexpr int depth = 300;
    struct Case {
        const char* name;
        bool madeBefore;
        int mostCalls;  // a folder missing: its open, its mkdir, the open again and its look
    };
    for (const Case& c : {Case{"made as it goes", false, 4}, Case{"already there", true, 2}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        JobFolder job(dir.path() / "job");
        if (c.madeBefore) fs::create_directories(job.path / chainTo(depth));
        HeldFolders folders = job.folders(8);
        ASSERT_TRUE(folders.open(job.fd.get(), "", nullptr).folder);  // the job folder itself
        int most = 0;
        std::shared_ptr<const HeldFolder> deepest;
        for (int level = 1; level <= depth; ++level) {
            CallCount count;
            const HeldFolders::Opened opened = folders.open(job.fd.get(), chainTo(level), nullptr);
            ASSERT_TRUE(opened.folder) << level << ": " << (opened.error ? opened.error->description() : "");
            most = std::max(most, count.calls);
            deepest = opened.folder;
        }
        EXPECT_LE(most, c.mostCalls);
        EXPECT_LE(folders.heldCount(), 9u);
        EXPECT_TRUE(sameFolder(*deepest, job.path / chainTo(depth)));
        EXPECT_EQ(deepest->relPath(), chainTo(depth));
        // Each level is in the chain once: nothing was made beside it.
        for (int level = 1; level <= depth; ++level)
            ASSERT_EQ(std::distance(fs::directory_iterator(job.path / chainTo(level)), fs::directory_iterator()),
                      level == depth ? 0 : 1)
                << level;
    }
}

// A folder in the middle of a deep chain is moved away: one look at the folders held finds it,
// for every folder below it, and names only it; the copy that needs it again makes it afresh.
TEST(HeldFolders, AFolderMovedInTheMiddleOfADeepChainIsFoundGoneForAllBelowIt) {
    constexpr int depth = 120;
    TempDir dir;
    JobFolder job(dir.path() / "job");
    HeldFolders folders = job.folders(16);
    std::vector<std::shared_ptr<const HeldFolder>> held;
    for (int level = 1; level <= depth; ++level) {
        held.push_back(folders.open(job.fd.get(), chainTo(level), nullptr).folder);
        ASSERT_TRUE(held.back());
    }
    folders.lookAgain();
    EXPECT_TRUE(folders.takeFoundGone().empty());
    fs::rename(job.path / chainTo(60), job.path / (chainTo(60) + " moved"));
    folders.lookAgain();
    EXPECT_EQ(folders.takeFoundGone(), std::set<std::string>{chainTo(60)});
    EXPECT_EQ(folders.cached(chainTo(depth)), nullptr);
    EXPECT_TRUE(held[58]->stillReachable());
    const auto above = folders.open(job.fd.get(), chainTo(59), nullptr).folder;
    ASSERT_TRUE(above);
    EXPECT_EQ(above->inode, held[58]->inode);
    for (int level = 60; level <= depth; ++level) EXPECT_FALSE(held[level - 1]->stillReachable()) << level;
    const auto again = folders.open(job.fd.get(), chainTo(depth), nullptr).folder;
    ASSERT_TRUE(again);
    EXPECT_TRUE(sameFolder(*again, job.path / chainTo(depth)));
    EXPECT_NE(again->inode, held.back()->inode);
}

// A copy written through a held folder that is moved away before its turn to be moved into place
// fails there, its temporary goes, and nothing lands in the folder moved; the other destination's
// copy counts.
TEST(HeldFolders, ACopyWhoseFolderWasMovedAwayIsNotMovedIntoPlaceThere) {
    for (const bool readBack : {false, true}) {
        SCOPED_TRACE(readBack ? "re-read" : "no re-read");
        TempDir dir;
        writeFile(dir / "card/CLIP/A001.MOV", patternBytes(300'000, 7));
        JobFolder jobA(dir.path() / "A/job"), jobB(dir.path() / "B/job");
        HeldFolders foldersA = jobA.folders(), foldersB = jobB.folders();
        const auto clipA = foldersA.open(jobA.fd.get(), "CLIP", nullptr).folder;
        const auto clipB = foldersB.open(jobB.fd.get(), "CLIP", nullptr).folder;
        ASSERT_TRUE(clipA && clipB);
        const fs::path a = jobA.path / "CLIP/A001.MOV", b = jobB.path / "CLIP/A001.MOV";
        auto cancel = std::make_shared<CancelToken>();
        FanOutCopier copier((dir / "card/CLIP/A001.MOV").string(), {a.string(), b.string()}, 64 * 1024, 3,
                            VerificationModel::xxhash64, cancel, std::make_shared<PauseToken>(), std::nullopt, readBack,
                            FanOutIO::system(), {}, nullptr, {}, {clipA, clipB});
        FanOutPrepared prepared = copier.prepare();
        ASSERT_EQ(prepared.pending.size(), 2u);
        fs::rename(jobA.path / "CLIP", jobA.path / "CLIP moved");

        FanOutCopier::commit({&prepared}, FanOutIO::system(), {jobA.path.string(), jobB.path.string()});

        const FanOutDestOutcome& failed = prepared.result.outcomes.at(a.string());
        ASSERT_TRUE(failed.isFailure());
        EXPECT_EQ(failed.error().description(), "Folderul copiei a fost mutat sau șters între timp: " + clipA->path);
        EXPECT_FALSE(prepared.result.movedIntoPlace.contains(a.string()));
        EXPECT_TRUE(fs::is_empty(jobA.path / "CLIP moved"));
        EXPECT_FALSE(fs::exists(jobA.path / "CLIP"));
        EXPECT_TRUE(clipA->gone.load());
        EXPECT_TRUE(prepared.result.outcomes.at(b.string()).isSuccess());
        EXPECT_EQ(readFile(b), readFile(dir / "card/CLIP/A001.MOV"));
    }
}

}  // namespace
