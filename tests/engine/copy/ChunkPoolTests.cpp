// Runs under ThreadSanitizer
// The job's chunk buffers: taken again read after read and file after file, held within the
// memory limit by clips copied side by side, their re-reads and whole-file hashes included, and
// given back on every way a copy ends.
#include "Tallyport/core/Error.h"
#include "Tallyport/disk/BoundedChunkQueue.h"
#include "Tallyport/disk/Disk.h"
#include "Tallyport/engine/copy/ChunkedHashing.h"
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "tests/support/Gate.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using namespace std::chrono_literals;
using testsupport::patternBytes;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

constexpr std::size_t kPoolChunk = 64 * 1024;
constexpr std::size_t kPoolRing = 3;

// The hidden temporaries left in a folder.
std::vector<fs::path> temporariesIn(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(folder))
        if (item.path().filename().string().ends_with(".tppart")) found.push_back(item.path());
    return found;
}

struct PoolJob {
    TempDir root;
    fs::path card = root.path() / "card";
    fs::path a = root.path() / "A";
    fs::path b = root.path() / "B";
    std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
    std::shared_ptr<PauseToken> pause = std::make_shared<PauseToken>();

    PoolJob() {
        fs::create_directories(a);
        fs::create_directories(b);
    }

    // A clip of ten and a half chunks, its bytes its own.
    std::string clip(const std::string& name, unsigned seed) {
        writeFile(card / name, patternBytes(10 * kPoolChunk + 1000, seed));
        return name;
    }

    FanOutCopier copier(const std::string& name, const std::shared_ptr<ChunkPool>& pool,
                        FanOutIO io = FanOutIO::system(), std::vector<std::shared_ptr<Disk>> watches = {},
                        bool readBack = false, std::vector<std::string> destinations = {}) const {
        if (destinations.empty()) destinations = {(a / name).string(), (b / name).string()};
        return FanOutCopier((card / name).string(), std::move(destinations), kPoolChunk, kPoolRing,
                            VerificationModel::xxhash64, cancel, pause,
                            static_cast<std::int64_t>(fs::file_size(card / name)), readBack, std::move(io),
                            std::move(watches), nullptr, {}, {}, pool);
    }

    void expectCopied(const std::string& name, const FanOutResult& result) const {
        const std::string source = readFile(card / name);
        for (const fs::path& folder : {a, b}) {
            const auto outcome = result.outcomes.find((folder / name).string());
            ASSERT_NE(outcome, result.outcomes.end()) << name;
            EXPECT_TRUE(outcome->second.isSuccess()) << (folder / name);
            EXPECT_EQ(readFile(folder / name), source) << (folder / name);
        }
    }
};

// Clips copied side by side share one pool. However small its limit, even below one chunk for each
// of the two destinations, every clip reaches its end (a read that finds no buffer waits for one to
// come back, never for ever), and the buffers held never pass the limit (one buffer always may be).
TEST(ChunkPool, ClipsSideBySideAreCopiedWholeWithinTheLimitHoweverSmall) {
    struct Case {
        const char* name;
        std::size_t limit;
        bool readBack;  // each copy is read back, into a buffer of the same pool
    };
    for (const Case c :
         {Case{"below one chunk", kPoolChunk / 2, false}, Case{"one chunk per destination", 2 * kPoolChunk, false},
          Case{"one clip's share", (kPoolRing + 3) * kPoolChunk, false},
          Case{"below one chunk, read back", kPoolChunk / 2, true},
          Case{"one chunk per destination, read back", 2 * kPoolChunk, true}}) {
        SCOPED_TRACE(c.name);
        PoolJob job;
        auto pool = std::make_shared<ChunkPool>(kPoolChunk, c.limit);
        std::vector<std::string> clips;
        for (unsigned i = 0; i < 3; ++i) clips.push_back(job.clip("C" + std::to_string(i) + ".MOV", i + 1));
        std::vector<std::optional<FanOutResult>> results(clips.size());
        std::vector<std::thread> readers;
        for (std::size_t i = 0; i < clips.size(); ++i)
            readers.emplace_back(
                [&, i] { results[i] = job.copier(clips[i], pool, FanOutIO::system(), {}, c.readBack).run(); });
        for (auto& reader : readers) reader.join();

        for (std::size_t i = 0; i < clips.size(); ++i) {
            ASSERT_TRUE(results[i]) << clips[i];
            job.expectCopied(clips[i], *results[i]);
            for (const fs::path& folder : {job.a, job.b}) {
                EXPECT_EQ(results[i]->durability.at((folder / clips[i]).string()).readBackCacheBypass.has_value(),
                          c.readBack)
                    << clips[i];
            }
        }
        EXPECT_LE(pool->peakBytes(), std::max(c.limit, kPoolChunk));
        EXPECT_EQ(pool->inUse(), 0u);
    }
}

// A copy's re-read and a whole source hashed again read into a buffer the pool lends, counted
// against its limit as long as they read: once a copy is written every chunk has come back, so the
// only buffer out during its re-read is the re-read's own; and none is out once they end.
TEST(ChunkPool, TheReReadAndTheWholeSourceHashReadIntoBuffersOfThePool) {
    PoolJob job;
    auto pool = std::make_shared<ChunkPool>(kPoolChunk, kPoolChunk);
    const std::string name = job.clip("B.MOV", 31);
    FanOutIO io = FanOutIO::system();
    const auto systemReadBack = io.readBack;
    const auto systemRead = io.read;
    struct Seen {
        std::mutex mutex;
        std::vector<std::size_t> inUse;  // buffers out of the pool at each call
        std::vector<std::size_t> sizes;  // the buffer each was given
    };
    auto seen = std::make_shared<Seen>();
    io.readBack = [=](int folder, const std::string& file, const std::string& path, VerificationModel model,
                      std::span<std::uint8_t> buffer, const CancelToken& cancel) {
        {
            std::lock_guard lock(seen->mutex);
            seen->inUse.push_back(pool->inUse());
            seen->sizes.push_back(buffer.size());
        }
        return systemReadBack(folder, file, path, model, buffer, cancel);
    };
    const FanOutResult result = job.copier(name, pool, io, {}, true, {(job.a / name).string()}).run();
    EXPECT_TRUE(result.outcomes.at((job.a / name).string()).isSuccess());
    ASSERT_EQ(seen->inUse.size(), 1u);
    EXPECT_EQ(seen->inUse[0], 1u);
    EXPECT_EQ(seen->sizes[0], kPoolChunk);
    EXPECT_EQ(pool->inUse(), 0u);

    seen->inUse.clear();
    seen->sizes.clear();
    io.read = [=](int fd, std::span<std::uint8_t> buffer, const std::string& path) -> std::size_t {
        {
            std::lock_guard lock(seen->mutex);
            seen->inUse.push_back(pool->inUse());
            seen->sizes.push_back(buffer.size());
        }
        return systemRead(fd, buffer, path);
    };
    const std::string hash = FanOutCopier::hashSource((job.card / name).string(), VerificationModel::xxhash64,
                                                      job.cancel, kPoolChunk, io, nullptr, pool);
    EXPECT_EQ(hash, result.sourceHash);
    ASSERT_FALSE(seen->inUse.empty());
    for (const std::size_t out : seen->inUse) EXPECT_EQ(out, 1u);
    EXPECT_EQ(pool->inUse(), 0u);
    EXPECT_LE(pool->peakBytes(), kPoolChunk);

    // A copy hashed again as a resume hashes it: its one buffer is made by a pool that had none,
    // and kept there once the hash is done.
    auto fresh = std::make_shared<ChunkPool>(kPoolChunk, kPoolChunk);
    const int copy = ::open((job.a / name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(copy, 0);
    EXPECT_EQ(hashDescriptor(copy, VerificationModel::xxhash64, *job.cancel, kPoolChunk, "Nu pot citi", fresh.get()),
              result.sourceHash);
    ::close(copy);
    EXPECT_EQ(fresh->made(), 1u);
    EXPECT_EQ(fresh->inUse(), 0u);
    EXPECT_EQ(fresh->heldBytes(), kPoolChunk);
}

// A buffer is made only when none comes back in time: five clips of eleven reads each, then a small
// file, take no more buffers than one clip has in use at once (its queue, the read, the read ahead
// and the writers'), and the small file takes a buffer kept rather than a new one.
TEST(ChunkPool, BuffersAreTakenAgainRatherThanMadeForEveryRead) {
    PoolJob job;
    auto pool = std::make_shared<ChunkPool>(kPoolChunk);
    for (unsigned i = 0; i < 5; ++i) {
        const std::string name = job.clip("R" + std::to_string(i) + ".MOV", i + 10);
        job.expectCopied(name, job.copier(name, pool).run());
    }
    const std::size_t afterClips = pool->made();
    EXPECT_LE(afterClips, kPoolRing + 5);
    writeFile(job.card / "note.txt", "a few bytes of a note\n");
    job.expectCopied("note.txt", job.copier("note.txt", pool).run());
    EXPECT_EQ(pool->made(), afterClips);
    EXPECT_EQ(pool->inUse(), 0u);
}

// However a copy ends, its buffers come back to the pool: the next clip still finds room under a
// limit of one chunk.
TEST(ChunkPool, EveryBufferComesBackWhenAReadFailsOrAWriterGivesUpMidClip) {
    struct Case {
        const char* name;
        bool readFails;
        bool oneWriteFails;
        bool everyWriteFails;
        // B is read back: its copy's bytes change on the disk before the re-read, or the re-read fails.
        bool changedBeforeReadBack = false;
        bool readBackFails = false;
    };
    for (const Case c : {Case{"the source's read fails", true, false, false},
                         Case{"one destination's write fails", false, true, false},
                         Case{"every destination's write fails", false, false, true},
                         Case{"the read-back finds other bytes", false, false, false, true},
                         Case{"the read-back's read fails", false, false, false, false, true}}) {
        SCOPED_TRACE(c.name);
        PoolJob job;
        auto pool = std::make_shared<ChunkPool>(kPoolChunk, kPoolChunk);
        const std::string name = job.clip("F.MOV", 7);
        FanOutIO io = FanOutIO::system();
        auto reads = std::make_shared<std::atomic<int>>(0);
        auto writes = std::make_shared<std::atomic<int>>(0);
        const auto systemRead = io.read;
        const auto systemWrite = io.write;
        io.read = [=](int fd, std::span<std::uint8_t> buffer, const std::string& path) -> std::size_t {
            if (c.readFails && ++*reads == 4) throw posixError(EIO, "Nu pot citi " + path);
            return systemRead(fd, buffer, path);
        };
        const std::string bPath = (job.b / name).string();
        io.write = [=](int fd, std::span<const std::uint8_t> chunk, const std::string& path) {
            if ((c.everyWriteFails || (c.oneWriteFails && path == bPath)) && ++*writes >= 3)
                throw posixError(ENOSPC, "Nu pot scrie " + path);
            systemWrite(fd, chunk, path);
        };
        const bool readBack = c.changedBeforeReadBack || c.readBackFails;
        const auto systemReadBack = io.readBack;
        const std::string bTemporary = PartialFile::path(bPath);
        io.readBack = [=](int folder, const std::string& file, const std::string& path, VerificationModel model,
                          std::span<std::uint8_t> buffer, const CancelToken& cancel) {
            if (path == bTemporary && c.readBackFails) throw posixError(EIO, "Nu pot reciti " + path);
            if (path == bTemporary && c.changedBeforeReadBack) {
                // One byte in the middle of the copy turns on the medium after it was written.
                const int fd = ::openat(folder, file.c_str(), O_RDWR | O_CLOEXEC);
                EXPECT_GE(fd, 0);
                const auto at = static_cast<off_t>(5 * kPoolChunk);
                char byte = 0;
                EXPECT_EQ(::pread(fd, &byte, 1, at), 1);
                byte = static_cast<char>(byte ^ 0x20);
                EXPECT_EQ(::pwrite(fd, &byte, 1, at), 1);
                ::close(fd);
            }
            return systemReadBack(folder, file, path, model, buffer, cancel);
        };
        try {
            const FanOutResult result = job.copier(name, pool, io, {}, readBack).run();
            EXPECT_FALSE(c.readFails) << "the read's error ends the run";
            const FanOutDestOutcome& b = result.outcomes.at(bPath);
            if (readBack) {
                // The copy was written whole with the source's hash; only the re-read tells it apart.
                ASSERT_TRUE(b.isMismatch());
                EXPECT_EQ(
                    b.reason().rfind(c.readBackFails ? "Recitirea a eșuat: " : "Checksum diferit la recitire.", 0), 0u)
                    << b.reason();
                EXPECT_EQ(b.hash(), result.sourceHash);
                EXPECT_FALSE(fs::exists(bPath));
                EXPECT_TRUE(result.outcomes.at((job.a / name).string()).isSuccess());
                EXPECT_TRUE(temporariesIn(job.b).empty());
            } else {
                EXPECT_TRUE(b.isFailure());
            }
        } catch (const Error&) {
            EXPECT_TRUE(c.readFails);
        }
        EXPECT_EQ(pool->inUse(), 0u);
        EXPECT_LE(pool->peakBytes(), kPoolChunk);

        const std::string next = job.clip("G.MOV", 8);
        job.expectCopied(next, job.copier(next, pool).run());
    }
}

// A writer stuck in a call of a disk that stopped answering keeps the buffer it writes; once that
// disk is given up, the buffer no longer counts, so the reads go on under a limit of one chunk
// and the other destination gets every clip. Its late return gives the buffer back.
TEST(ChunkPool, AWriterLeftBehindWithItsBufferDoesNotHoldTheOtherCopiesBack) {
    PoolJob job;
    auto pool = std::make_shared<ChunkPool>(kPoolChunk, kPoolChunk);
    auto watchA = std::make_shared<Disk>();
    auto watchB = std::make_shared<Disk>();
    pool->forgiveOnGiveUpOf(watchA);
    pool->forgiveOnGiveUpOf(watchB);
    auto gate = std::make_shared<testsupport::Gate>();
    FanOutIO io = FanOutIO::system();
    const auto systemWrite = io.write;
    const std::string bFolder = job.b.string() + "/";
    io.write = [=](int fd, std::span<const std::uint8_t> chunk, const std::string& path) {
        if (path.rfind(bFolder, 0) == 0) gate->passFirst();
        systemWrite(fd, chunk, path);
    };
    const std::string first = job.clip("H1.MOV", 21), second = job.clip("H2.MOV", 22);
    std::optional<FanOutResult> firstResult, secondResult;
    std::thread reader([&] {
        firstResult = job.copier(first, pool, io, {watchA, watchB}).run();
        secondResult = job.copier(second, pool, io, {watchA, watchB}).run();
    });
    ASSERT_TRUE(gate->waitUntilEntered());
    watchB->giveUp("B nu răspunde");
    reader.join();

    for (const auto& [name, result] : {std::pair{first, firstResult}, std::pair{second, secondResult}}) {
        ASSERT_TRUE(result) << name;
        EXPECT_TRUE(result->outcomes.at((job.a / name).string()).isSuccess()) << name;
        EXPECT_EQ(readFile(job.a / name), readFile(job.card / name)) << name;
        EXPECT_TRUE(result->outcomes.at((job.b / name).string()).isFailure()) << name;
    }

    // Forgiven, it holds no other file back; let go, the writer's late return gives its chunk
    // back on the disk's thread before that work ends.
    EXPECT_FALSE(pool->holdsAny());
    gate->open();
    ASSERT_TRUE(Disk::waitForWorkLeftBehind(std::chrono::minutes(5)));
    EXPECT_EQ(pool->inUse(), 0u);
}

}  // namespace
