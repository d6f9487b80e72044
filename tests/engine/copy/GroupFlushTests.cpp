// A commit group's copies made durable together: one flush of each destination's filesystem before
// the renames where the filesystem allows it, each copy flushed on its own elsewhere or when that
// flush fails, and no copy counted on a flush that failed.
#include "Tallyport/core/Error.h"
#include "Tallyport/engine/copy/Durability.h"
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "Tallyport/engine/copy/HeldFolders.h"
#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using testsupport::patternBytes;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

const std::vector<std::string> groupFileNames{"A001.MOV", "CLIP/A002.MOV", "CLIP/A003.MOV"};

std::string namedByDescriptor(int fd) {
    std::error_code error;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

bool isFolderDescriptor(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// What a group's commit did, in order: "sync <destination>", "flush <temporary path>",
// "rename <final path>", "folder <folder flushed>".
struct CommitCalls {
    std::mutex mutex;
    std::vector<std::string> seen;

    void add(std::string call) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(call));
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// The system's calls, each one noted. `together` answers for every folder when set, else the
// system decides; `syncFails` fails the filesystem flush of the destinations named; `fileFlushFails`
// fails the flush of the temporaries whose path ends so, and `fullSyncRefused` has the full sync of
// those refused as unsupported (the fallback then flushes them). `laterSyncFails` fails every
// filesystem flush of the destinations named but their first (the one after the renames).
FanOutIO notingCommitIO(const std::shared_ptr<CommitCalls>& calls, std::optional<bool> together,
                        const std::map<std::string, int>& syncFails = {}, const std::string& fileFlushFails = "",
                        const std::string& fullSyncRefused = "",
                        const std::map<std::string, int>& laterSyncFails = {}) {
    FanOutIO io = FanOutIO::system();
    const FanOutIO base = io;
    if (together) io.flushesTogether = [answer = *together](int) { return answer; };
    io.syncFilesystem = [calls, base, syncFails, laterSyncFails](int fd) {
        const std::string folder = namedByDescriptor(fd);
        calls->add("sync " + folder);
        for (const auto& [destination, code] : syncFails)
            if (folder.starts_with(destination)) return code;
        for (const auto& [destination, code] : laterSyncFails) {
            if (!folder.starts_with(destination)) continue;
            std::size_t before = 0;
            for (const std::string& call : calls->taken()) before += call.starts_with("sync " + destination) ? 1 : 0;
            if (before > 1) return code;
        }
        return base.syncFilesystem(fd);
    };
    io.flush.fullFsync = [calls, base, fileFlushFails, fullSyncRefused](int fd) {
        if (isFolderDescriptor(fd)) {
            calls->add("folder " + namedByDescriptor(fd));
            return base.flush.fullFsync(fd);
        }
        const std::string file = namedByDescriptor(fd);
        calls->add("flush " + file);
        if (!fileFlushFails.empty() && file.ends_with(fileFlushFails)) return EIO;
        if (!fullSyncRefused.empty() && file.ends_with(fullSyncRefused)) return EINVAL;
        return base.flush.fullFsync(fd);
    };
    io.renameAt = [calls, base](int folder, const std::string& from, const std::string& to) {
        calls->add("rename " + namedByDescriptor(folder) + "/" + to);
        return base.renameAt(folder, from, to);
    };
    return io;
}

struct CommittedGroup {
    std::vector<fs::path> roots;
    std::vector<FanOutPrepared> prepared;
};

// Each root held as a job folder is: its folders opened through it and shared by the copies.
struct HeldRoots {
    std::vector<platform::UniqueFd> fds;
    std::vector<std::shared_ptr<HeldFolders>> folders;

    explicit HeldRoots(const std::vector<fs::path>& roots) {
        for (const fs::path& root : roots) {
            fs::create_directories(root);
            fds.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat st {};
            ::fstat(fds.back().get(), &st);
            folders.push_back(std::make_shared<HeldFolders>(root.string(), st.st_dev, st.st_ino));
        }
    }
    // The folder each of `roots` holds for `rel`'s copy.
    std::vector<std::shared_ptr<const HeldFolder>> foldersOf(const std::string& rel) {
        const fs::path parent = fs::path(rel).parent_path();
        std::vector<std::shared_ptr<const HeldFolder>> found;
        for (std::size_t r = 0; r < folders.size(); ++r)
            found.push_back(folders[r]->open(fds[r].get(), parent.string(), nullptr).folder);
        return found;
    }
};

// The files of `groupFileNames` written under `base`/src, prepared to each root and committed as one
// group.
CommittedGroup copyGroup(const fs::path& base, const std::vector<fs::path>& roots, const FanOutIO& io, bool readBack) {
    CommittedGroup group{roots, {}};
    auto cancel = std::make_shared<CancelToken>();
    auto pause = std::make_shared<PauseToken>();
    std::vector<std::string> rootTexts;
    for (const fs::path& root : roots) {
        fs::create_directories(root / "CLIP");
        rootTexts.push_back(root.string());
    }
    HeldRoots held(roots);
    for (std::size_t i = 0; i < groupFileNames.size(); ++i) {
        const fs::path source = base / "src" / groupFileNames[i];
        writeFile(source, patternBytes(70'000 + i, static_cast<unsigned>(i + 3)));
        std::vector<std::string> destinations;
        for (const fs::path& root : roots) destinations.push_back((root / groupFileNames[i]).string());
        FanOutCopier copier(source.string(), destinations, 64 * 1024, 3, VerificationModel::xxhash64, cancel, pause,
                            static_cast<std::int64_t>(fs::file_size(source)), readBack, io, {}, nullptr, {},
                            held.foldersOf(groupFileNames[i]));
        group.prepared.push_back(copier.prepare());
    }
    std::vector<FanOutPrepared*> files;
    for (auto& p : group.prepared) files.push_back(&p);
    FanOutCopier::commit(files, io, rootTexts);
    return group;
}

std::size_t callsStarting(const std::vector<std::string>& calls, const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& call : calls) n += call.starts_with(prefix) ? 1 : 0;
    return n;
}

std::vector<std::string> temporariesLeftUnder(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().ends_with(".tppart")) found.push_back(entry.path().string());
    return found;
}

TEST(GroupFlush, CopiesAreFlushedTogetherOnlyWhereTheFilesystemAllowsAndNeverWhenReRead) {
    struct Case {
        const char* name;
        bool together;
        bool readBack;
        bool flushedTogether;  // one filesystem flush per destination, no flush of any copy
    };
    for (const Case c : {Case{"together", true, false, true}, Case{"file by file", false, false, false},
                         Case{"re-read", true, true, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto calls = std::make_shared<CommitCalls>();
        const CommittedGroup group =
            copyGroup(dir.path(), {dir / "a", dir / "b"}, notingCommitIO(calls, c.together), c.readBack);
        const std::vector<std::string> seen = calls->taken();

        for (std::size_t i = 0; i < groupFileNames.size(); ++i) {
            for (const fs::path& root : group.roots) {
                const fs::path copy = root / groupFileNames[i];
                const FanOutResult& result = group.prepared[i].result;
                ASSERT_TRUE(result.outcomes.at(copy.string()).isSuccess()) << copy;
                EXPECT_EQ(readFile(copy), readFile(dir / "src" / groupFileNames[i])) << copy;
                // The level a copy reports is the one its bytes reached, together or alone.
                const DestinationDurability& durability = result.durability.at(copy.string());
                EXPECT_EQ(durability.fileFlush, FlushLevel::full) << copy;
                EXPECT_EQ(durability.directoryFlush, FlushLevel::full) << copy;
            }
        }
        for (const fs::path& root : group.roots) {
            const std::string sync = "sync " + root.string();
            // Together: one flush of the filesystem before the renames, and one after them for
            // the renames into its two folders (instead of a flush of each folder).
            EXPECT_EQ(callsStarting(seen, sync), c.flushedTogether ? 2u : 0u) << root;
            EXPECT_EQ(callsStarting(seen, "flush " + root.string() + "/"),
                      c.flushedTogether ? 0u : groupFileNames.size())
                << root;
            EXPECT_EQ(callsStarting(seen, "folder " + root.string()), c.flushedTogether ? 0u : 2u) << root;
            if (!c.flushedTogether) continue;
            const auto synced =
                std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.starts_with(sync); });
            const auto syncedAgain =
                std::find_if(seen.rbegin(), seen.rend(), [&](const auto& s) { return s.starts_with(sync); });
            const auto firstRename = std::find_if(seen.begin(), seen.end(), [&](const auto& s) {
                return s.starts_with("rename " + root.string() + "/");
            });
            const auto lastRename = std::find_if(seen.rbegin(), seen.rend(), [&](const auto& s) {
                return s.starts_with("rename " + root.string() + "/");
            });
            EXPECT_LT(synced - seen.begin(), firstRename - seen.begin()) << root;
            EXPECT_LT(syncedAgain - seen.rbegin(), lastRename - seen.rbegin()) << root;
        }
        EXPECT_TRUE(temporariesLeftUnder(dir.path()).empty());
    }
}

TEST(GroupFlush, AFailedFilesystemFlushFallsBackToEachCopyAndAFailingCopyFailsAlone) {
    TempDir dir;
    auto calls = std::make_shared<CommitCalls>();
    const fs::path a = dir / "a", b = dir / "b";
    // B's filesystem flush fails; of B's copies, one's own flush fails then too, and another's volume
    // refuses the full sync (its fallback is reported as such).
    const FanOutIO io = notingCommitIO(calls, true, {{b.string(), EIO}}, "/b/CLIP/.A002.MOV.tppart",
                                       "/b/CLIP/.A003.MOV.tppart");
    const CommittedGroup group = copyGroup(dir.path(), {a, b}, io, false);
    const std::vector<std::string> seen = calls->taken();

    EXPECT_EQ(callsStarting(seen, "sync " + a.string()), 2u);
    EXPECT_EQ(callsStarting(seen, "flush " + a.string() + "/"), 0u);
    EXPECT_EQ(callsStarting(seen, "sync " + b.string()), 1u);
    EXPECT_EQ(callsStarting(seen, "folder " + b.string()), 2u);
    EXPECT_EQ(callsStarting(seen, "flush " + b.string() + "/"), groupFileNames.size());
    for (std::size_t i = 0; i < groupFileNames.size(); ++i) {
        const FanOutResult& result = group.prepared[i].result;
        for (const fs::path& root : {a, b}) {
            const fs::path copy = root / groupFileNames[i];
            const FanOutDestOutcome& outcome = result.outcomes.at(copy.string());
            if (copy == b / "CLIP/A002.MOV") {
                ASSERT_TRUE(outcome.isFailure());
                EXPECT_EQ(outcome.error().description(),
                          "Scrierea fișierului pe disc (fsync) a eșuat: Input/output error (errno 5)");
                EXPECT_FALSE(fs::exists(copy));
                EXPECT_FALSE(result.movedIntoPlace.contains(copy.string()));
                const auto found = result.durability.find(copy.string());
                EXPECT_TRUE(found == result.durability.end() || !found->second.fileFlush);
                continue;
            }
            ASSERT_TRUE(outcome.isSuccess()) << copy;
            EXPECT_EQ(readFile(copy), readFile(dir / "src" / groupFileNames[i])) << copy;
            EXPECT_EQ(result.durability.at(copy.string()).fileFlush,
                      copy == b / "CLIP/A003.MOV" ? FlushLevel::fsyncFallback : FlushLevel::full)
                << copy;
        }
    }
    // The copy that failed is gone with its temporary; no other copy was left behind.
    EXPECT_TRUE(temporariesLeftUnder(dir.path()).empty());
}

// The kernel tells a write-back error once, to whichever flush comes first: here the first group's
// flush of B takes it, though the error may be that of a copy of the next group, written while the
// first group waited to be flushed. That copy is flushed on its own when its group comes, whatever
// its group's flush says; a copy written after the error was told counts on its group's flush.
TEST(GroupFlush, AnErrorToldToAnEarlierGroupsFlushMakesEveryCopyWrittenBeforeItFlushOnItsOwn) {
    TempDir dir;
    auto calls = std::make_shared<CommitCalls>();
    const fs::path a = dir / "a", b = dir / "b";
    FanOutIO io = notingCommitIO(calls, true);
    const auto syncs = std::make_shared<std::atomic<int>>(0);
    io.syncFilesystem = [calls, syncs, b](int fd) {
        const std::string folder = namedByDescriptor(fd);
        calls->add("sync " + folder);
        if (folder.starts_with(b.string()) && syncs->fetch_add(1) == 0) return EIO;
        return FanOutIO::system().syncFilesystem(fd);
    };
    HeldRoots held({a, b});
    auto cancel = std::make_shared<CancelToken>();
    auto pause = std::make_shared<PauseToken>();
    const auto prepare = [&](const std::string& name, unsigned seed) {
        writeFile(dir / "src" / name, patternBytes(40'000, seed));
        FanOutCopier copier((dir / "src" / name).string(), {(a / name).string(), (b / name).string()}, 64 * 1024, 3,
                            VerificationModel::xxhash64, cancel, pause, 40'000, false, io, {}, nullptr, {},
                            held.foldersOf(name));
        return copier.prepare();
    };
    FanOutPrepared first = prepare("A001.MOV", 1);
    FanOutPrepared written = prepare("A002.MOV", 2);  // before the first group's flush
    FanOutCopier::commit({&first}, io, {a.string(), b.string()});
    FanOutPrepared after = prepare("A003.MOV", 3);  // after the error was told
    FanOutCopier::commit({&written, &after}, io, {a.string(), b.string()});

    const std::vector<std::string> seen = calls->taken();
    EXPECT_EQ(callsStarting(seen, "flush " + (b / ".A001.MOV.tppart").string()), 1u);
    EXPECT_EQ(callsStarting(seen, "flush " + (b / ".A002.MOV.tppart").string()), 1u);
    EXPECT_EQ(callsStarting(seen, "flush " + (b / ".A003.MOV.tppart").string()), 0u);
    EXPECT_EQ(callsStarting(seen, "flush " + a.string() + "/"), 0u);
    for (const FanOutPrepared* file : {&first, &written, &after})
        for (const auto& [path, outcome] : file->result.outcomes) EXPECT_TRUE(outcome.isSuccess()) << path;
}

// The flush of the filesystem after the renames fails: each folder is flushed on its own, and the
// copies count on those flushes.
TEST(GroupFlush, AFailedFlushAfterTheRenamesFallsBackToEachFolder) {
    TempDir dir;
    auto calls = std::make_shared<CommitCalls>();
    const fs::path a = dir / "a", b = dir / "b";
    const FanOutIO io = notingCommitIO(calls, true, {}, "", "", {{b.string(), EIO}});
    const CommittedGroup group = copyGroup(dir.path(), {a, b}, io, false);
    const std::vector<std::string> seen = calls->taken();
    EXPECT_EQ(callsStarting(seen, "sync " + a.string()), 2u);
    EXPECT_EQ(callsStarting(seen, "folder " + a.string()), 0u);
    EXPECT_EQ(callsStarting(seen, "sync " + b.string()), 2u);
    EXPECT_EQ(callsStarting(seen, "folder " + b.string()), 2u);
    for (std::size_t i = 0; i < groupFileNames.size(); ++i) {
        for (const fs::path& root : {a, b}) {
            const fs::path copy = root / groupFileNames[i];
            const FanOutResult& result = group.prepared[i].result;
            ASSERT_TRUE(result.outcomes.at(copy.string()).isSuccess()) << copy;
            EXPECT_EQ(result.durability.at(copy.string()).directoryFlush, FlushLevel::full) << copy;
            EXPECT_EQ(readFile(copy), readFile(dir / "src" / groupFileNames[i])) << copy;
        }
    }
    EXPECT_TRUE(temporariesLeftUnder(dir.path()).empty());
}

// The filesystem's type, as fstatfs gives it, decides; never a name.
TEST(GroupFlush, OnlyALocalFilesystemFlushesItsCopiesTogether) {
    TempDir dir;
    struct Place {
        const char* name;
        fs::path where;
        bool together;
        std::function<std::string()> mount;  // makes the place; "" or why it cannot be had
    };
    std::unique_ptr<testsupport::Ext4Disk> ext4;
    std::unique_ptr<testsupport::TmpfsMount> tmpfs;
    std::unique_ptr<testsupport::FuseDisk> fuseFat;
    const std::vector<Place> places{
        {"ext4", dir / "ext4", true,
         [&] {
             ext4 = std::make_unique<testsupport::Ext4Disk>(dir / "ext4");
             return ext4->mounted() ? std::string() : ext4->reason();
         }},
        {"tmpfs", dir / "tmpfs", false,
         [&] {
             tmpfs = std::make_unique<testsupport::TmpfsMount>(dir / "tmpfs", 4 << 20);
             return tmpfs->mounted() ? std::string() : tmpfs->error();
         }},
        {"fat32 through FUSE", dir / "fuse", false,
         [&] {
             fuseFat = std::make_unique<testsupport::FuseDisk>(dir / "fuse", testsupport::FuseDisk::Kind::fat32);
             return fuseFat->mounted() ? std::string() : fuseFat->reason();
         }},
    };
    std::vector<std::string> skipped;
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        if (const std::string why = place.mount(); !why.empty()) {
            skipped.push_back(std::string(place.name) + ": " + why);
            continue;
        }
        const fs::path& where = place.where;
        const platform::UniqueFd folder(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        EXPECT_EQ(flushesTogether(folder.get()), place.together);

        // A whole group there: flushed together exactly where the type allows, and every copy counts.
        auto calls = std::make_shared<CommitCalls>();
        const CommittedGroup group = copyGroup(dir / (std::string("work-") + where.filename().string()),
                                               {where / "a", where / "b"}, notingCommitIO(calls, std::nullopt), false);
        const std::vector<std::string> seen = calls->taken();
        EXPECT_EQ(callsStarting(seen, "sync "), place.together ? 4u : 0u);
        EXPECT_EQ(callsStarting(seen, "flush "), place.together ? 0u : 2 * groupFileNames.size());
        for (std::size_t i = 0; i < groupFileNames.size(); ++i)
            for (const fs::path& root : group.roots)
                EXPECT_TRUE(group.prepared[i].result.outcomes.at((root / groupFileNames[i]).string()).isSuccess());
    }
    if (skipped.size() == places.size()) GTEST_SKIP() << "no place could be mounted: " << skipped.front();
    for (const std::string& why : skipped) std::printf("[ note     ] not tried: %s\n", why.c_str());
}

}  // namespace

// A disk flushed together that fills up mid-group: the copy that does not fit fails with the
// disk's own error and leaves nothing, the copies before and after it count.
TEST(GroupFlush, AFullLocalDiskFailsTheCopiesThatDoNotFitAndTheOthersCount) {
    TempDir dir;
    testsupport::Ext4Disk small(dir / "small");
    if (!small.mounted()) GTEST_SKIP() << "an ext4 disk cannot be mounted here: " << small.reason();
    fs::create_directories(dir / "small" / "b");
    {
        // Leaves about 1.5 MiB free, for root too: the disk filled up to its last block, then
        // that much given back.
        const platform::UniqueFd filler(
            ::open((dir / "small" / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(filler);
        off_t size = 0;
        for (const off_t piece : {off_t{1} << 20, off_t{64} << 10, off_t{4} << 10})
            while (::posix_fallocate(filler.get(), size, piece) == 0) size += piece;
        ASSERT_GT(size, off_t{3} << 19);
        ASSERT_EQ(::ftruncate(filler.get(), size - (off_t{3} << 19)), 0);
    }
    const std::vector<std::pair<std::string, std::size_t>> files{
        {"A001.MOV", 512 * 1024}, {"A002.MOV", 4 * 1024 * 1024}, {"A003.XML", 4096}};
    auto calls = std::make_shared<CommitCalls>();
    const FanOutIO io = notingCommitIO(calls, std::nullopt);
    auto cancel = std::make_shared<CancelToken>();
    auto pause = std::make_shared<PauseToken>();
    const fs::path a = dir / "a", b = dir / "small" / "b";
    fs::create_directories(a);
    std::vector<FanOutPrepared> prepared;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [name, size] = files[i];
        writeFile(dir / "src" / name, patternBytes(size, static_cast<unsigned>(i + 11)));
        FanOutCopier copier((dir / "src" / name).string(), {(a / name).string(), (b / name).string()}, 64 * 1024, 3,
                            VerificationModel::xxhash64, cancel, pause, static_cast<std::int64_t>(size), false, io);
        prepared.push_back(copier.prepare());
    }
    std::vector<FanOutPrepared*> group;
    for (auto& p : prepared) group.push_back(&p);
    FanOutCopier::commit(group, io, {a.string(), b.string()});

    EXPECT_EQ(callsStarting(calls->taken(), "sync " + b.string()), 1u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& name = files[i].first;
        EXPECT_TRUE(prepared[i].result.outcomes.at((a / name).string()).isSuccess()) << name;
        const FanOutDestOutcome& onSmall = prepared[i].result.outcomes.at((b / name).string());
        if (name == "A002.MOV") {
            ASSERT_TRUE(onSmall.isFailure());
            EXPECT_EQ(onSmall.error().code(), ENOSPC);
            EXPECT_FALSE(fs::exists(b / name));
        } else {
            ASSERT_TRUE(onSmall.isSuccess()) << name;
            EXPECT_EQ(readFile(b / name), readFile(dir / "src" / name)) << name;
        }
    }
    EXPECT_TRUE(temporariesLeftUnder(dir / "small").empty());
}
