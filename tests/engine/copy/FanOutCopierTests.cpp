// Runs under ThreadSanitizer
#include "Tallyport/core/Error.h"
#include "Tallyport/disk/BoundedChunkQueue.h"
#include "Tallyport/disk/Disk.h"
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "Tallyport/engine/copy/FileHashing.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadStates.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using testsupport::patternBytes;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Sizes in the tests are a multiple of this plus a small remainder, so that the last chunk is a
// short one. For example kChunk * 5 + 123 is 327803 bytes: five full chunks of 65536 and a sixth
// of 123.
constexpr std::size_t kChunk = 64 * 1024;

// The hash as the engine reports it: seed 0, sixteen lowercase hexadecimal digits. The zero
// padding matters because hashes are compared as text, and a value with leading zero digits would
// otherwise come out shorter. The buffer's seventeenth byte is for the terminator that snprintf
// writes.
std::string xxh64Text(const std::string& bytes) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(XXH64(bytes.data(), bytes.size(), 0)));
    return text;
}

// Every hidden temporary left anywhere below `root`.
std::vector<fs::path> temporariesUnder(const fs::path& root) {
    std::vector<fs::path> found;
    // The walk descends into subfolders but does not follow links to folders. It throws if `root`
    // does not exist, so a test cannot pass by looking in the wrong place.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().ends_with(".tppart")) found.push_back(entry.path());
    return found;
}

// The system operations, with every source read counted.
struct CountingIO {
    // The counters sit behind shared pointers because the functions built by io() carry their own
    // copies of the pointers into the copier. The test can then read the totals through this
    // object after the FanOutIO has been moved away. They are atomic because several destinations
    // may be written at once.
    std::shared_ptr<std::atomic<std::int64_t>> bytesRead = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
    // The largest write any destination was given.
    std::shared_ptr<std::atomic<std::size_t>> largestWrite = std::make_shared<std::atomic<std::size_t>>(0);

    FanOutIO io() const {
        FanOutIO io = FanOutIO::system();
        // The system function is taken out first and captured by value, so the wrapper calls the
        // real operation and not the replacement being assigned to the same field.
        auto system = FanOutIO::system().read;
        io.read = [system, bytes = bytesRead, count = reads](int fd, std::span<std::uint8_t> buffer,
                                                            const std::string& path) {
            // The real read comes before both counters, so a read that throws adds nothing. A read
            // that returns zero bytes at the end of the file still counts as a call in `reads`,
            // but leaves `bytesRead` as it was.
            const std::size_t got = system(fd, buffer, path);
            *bytes += static_cast<std::int64_t>(got);
            ++*count;
            return got;
        };
        auto systemWrite = FanOutIO::system().write;
        io.write = [systemWrite, largest = largestWrite](int fd, std::span<const std::uint8_t> chunk,
                                                         const std::string& path) {
            std::size_t seen = largest->load();
            // Raises a shared maximum without a lock. When the exchange fails, `seen` is reloaded
            // with the current value, so the loop ends once this size is stored or a size at least
            // as large is already there. If `seen` is 0, this chunk is 65536 and another writer
            // stores 100000 in between, the exchange fails, `seen` becomes 100000 and nothing is
            // stored.
            while (chunk.size() > seen && !largest->compare_exchange_weak(seen, chunk.size())) {
            }
            // The size is recorded before the write is tried, so a write that throws is counted in
            // the maximum too.
            systemWrite(fd, chunk, path);
        };
        return io;
    }
};

// Both tokens are shared with the copier, so a test that keeps this object can cancel or pause a
// copy while it runs on another thread. Each test makes its own, since a cancelled token would end
// the next copy as well.
struct Tokens {
    std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
    std::shared_ptr<PauseToken> pause = std::make_shared<PauseToken>();
};

// Builds a copier with the settings the tests share, above all a queue depth of 3. Tests that
// compute a bound from the depth repeat that number, so the two must change together. Leaving
// `expectedSize` out does not mean an unlisted size: it is looked up here. A test that needs a
// copier told no size has to construct FanOutCopier itself.
FanOutCopier makeCopier(const fs::path& source, const std::vector<fs::path>& destinations, const Tokens& tokens,
                        FanOutIO io = FanOutIO::system(), bool readBack = false,
                        VerificationModel model = VerificationModel::xxhash64,
                        std::optional<std::int64_t> expectedSize = std::nullopt, std::size_t chunk = kChunk) {
    std::vector<std::string> paths;
    for (const auto& d : destinations) paths.push_back(d.string());
    // The size is taken when the copier is built, before the run, as a scan ahead of the copy
    // would. A change made to the source during the run therefore shows up as a difference from
    // it. The error code overload keeps a source that cannot be measured from throwing here; the
    // size then stays unset.
    if (!expectedSize) {
        std::error_code ec;
        const auto size = fs::file_size(source, ec);
        if (!ec) expectedSize = static_cast<std::int64_t>(size);
    }
    return FanOutCopier(source.string(), paths, chunk, 3, model, tokens.cancel, tokens.pause, expectedSize, readBack,
                        std::move(io));
}

// Returns the paths in the order a, b, c, and tests pick one out by index. Folders that already
// exist are no error, so a test may call this twice in one directory under different names.
std::vector<fs::path> threeDestinations(const TempDir& dir, const std::string& name) {
    std::vector<fs::path> out;
    for (const char* d : {"a", "b", "c"}) {
        fs::create_directories(dir / d);
        out.push_back(dir / d / name);
    }
    return out;
}

// ---- the normal path -----------------------------------------------------------------------

TEST(PartialFile, HiddenTemporaryBesideTheFinalName) {
    EXPECT_EQ(PartialFile::path("/media/dst/Job/A001/clip.mov"), "/media/dst/Job/A001/.clip.mov.tppart");
    // A file directly under the root keeps its single slash, and the bare name below gets no
    // folder in front. A result with a folder added or lost would put the temporary somewhere
    // other than beside the final name, where a rename might have to cross filesystems.
    EXPECT_EQ(PartialFile::path("/clip.mov"), "/.clip.mov.tppart");
    EXPECT_EQ(PartialFile::path("clip.mov"), ".clip.mov.tppart");
}

// A long but legal name of `size` bytes, different for every size.
std::string longName(std::size_t size) {
    // The filler stops four bytes short of `size` to leave room for ".mov". For 250 the prefix
    // "A001C250_" is 9 bytes, the filler brings it to 246 and the extension to 250. The size
    // written into the prefix is what makes two names differ from the start. `size` must be at
    // least the prefix plus four, or the result is longer than asked.
    std::string name = "A001C" + std::to_string(size) + "_";
    while (name.size() + 4 < size) name += static_cast<char>('a' + name.size() % 26);
    return name + ".mov";
}

TEST(PartialFile, ANameTooLongToDecorateGetsAHashedTemporaryOfItsOwn) {
    // A name of up to 247 bytes still fits "." + name + ".tppart" in the 255 bytes of a file name.
    for (const std::size_t size : {240u, 247u, 248u, 255u}) {
        SCOPED_TRACE(size);
        const std::string name = longName(size);
        ASSERT_EQ(name.size(), size);
        const std::string temporary = PartialFile::path("/media/dst/Job/" + name);
        // The decoration adds 8 bytes, one for the dot and seven for ".tppart": 247 becomes
        // exactly 255, while 248 would become 256. The hashed form is 24 bytes whatever the name.
        // The hash covers the name without its folder, which is why the same expected text serves
        // for the full path and for the bare name.
        const std::string expected = size <= 247 ? "." + name + ".tppart" : "." + xxh64Text(name) + ".tppart";
        EXPECT_EQ(temporary, "/media/dst/Job/" + expected);
        EXPECT_EQ(PartialFile::path(name), expected);
    }
    // Both sizes are past the limit, so both names are hashed. Two long names in one folder must
    // not share a temporary, or one copy would replace the other's while it was being written.
    EXPECT_NE(PartialFile::path("/d/" + longName(250)), PartialFile::path("/d/" + longName(251)));
}

TEST(FanOutCopier, ACopyUnderTheLongestLegalNameIsVerifiedAndMovedIntoPlace) {
    TempDir dir;
    const std::string bytes = patternBytes(kChunk * 2 + 19, 20);
    writeFile(dir / "src", bytes);
    // 255 bytes is the longest name, so each destination here goes through a hashed temporary from
    // the open, through the read-back, to the final rename.
    const auto destinations = threeDestinations(dir, longName(255));
    Tokens tokens;
    FanOutResult result = makeCopier(dir / "src", destinations, tokens, FanOutIO::system(), true).run();
    for (const auto& destination : destinations) {
        const FanOutDestOutcome& outcome = result.outcomes.at(destination.string());
        ASSERT_TRUE(outcome.isSuccess()) << (outcome.isFailure() ? outcome.error().description() : outcome.reason());
        EXPECT_EQ(readFile(destination), bytes);
        // The value is set when a read-back took place, so this shows that the temporary was found
        // again under its hashed name and read. Which kind of cache bypass was reached is left
        // open, as it depends on the filesystem.
        EXPECT_TRUE(result.durability.at(destination.string()).readBackCacheBypass.has_value());
    }
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

struct CopyCase {
    const char* name;
    std::size_t size;
    VerificationModel model;
    bool readBack;
    // A default, so that the rows that do not care about the chunk size can end after `readBack`.
    std::size_t chunk = kChunk;
};

// What a writer hands the disk at once, however large the chunk.
constexpr std::size_t kWriteStep = std::size_t{8} << 20;

class ThreeDestinationCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(ThreeDestinationCopy, EveryCopyIsIdenticalAndTheSourceIsReadOnce) {
    const CopyCase& c = GetParam();
    TempDir dir;
    const fs::path source = dir / "clip.mov";
    const std::string bytes = patternBytes(c.size, 7);
    writeFile(source, bytes);
    const auto destinations = threeDestinations(dir, "clip.mov");
    CountingIO counting;
    Tokens tokens;
    // The callback gets the bytes added since the last call, not a running total, so the sum has
    // to come to the size of the file. The sum is a plain integer, so calls to the callback from
    // two threads at once would be a data race.
    std::int64_t reported = 0;

    FanOutResult result =
        makeCopier(source, destinations, tokens, counting.io(), c.readBack, c.model, std::nullopt, c.chunk)
            .run([&](std::int64_t n) { reported += n; });

    EXPECT_EQ(result.bytesRead, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(reported, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(counting.bytesRead->load(), static_cast<std::int64_t>(c.size)) << "the source is read exactly once";
    // For the small chunks the bound is the chunk itself. In the large case a chunk is 20 MiB and
    // the bound is 8 MiB: a full chunk goes out as 8, 8 and 4 MiB, and the last one, of 8 MiB and
    // 77 bytes, as 8 MiB and then 77 bytes.
    EXPECT_LE(counting.largestWrite->load(), std::min(c.chunk, kWriteStep));
    // For SHA-1 the expected value comes from a separate pass over the finished source file with
    // the engine's own file hashing, so the hash built during the copy is held against one
    // computed from disk. For xxHash the test hashes its own bytes directly. The size only model
    // computes no hash.
    const std::string expectedHash = c.model == VerificationModel::xxhash64 ? xxh64Text(bytes)
                                     : c.model == VerificationModel::sha1
                                         ? genericHash(source.string(), DigestAlgorithm::sha1, CancelToken(), kChunk)
                                         : "";
    EXPECT_EQ(result.sourceHash, expectedHash);

    ASSERT_EQ(result.outcomes.size(), 3u);
    for (const auto& destination : destinations) {
        const FanOutDestOutcome& outcome = result.outcomes.at(destination.string());
        ASSERT_TRUE(outcome.isSuccess()) << destination;
        // Each destination reports a hash of its own, made from the bytes it was given. Comparing
        // it with the source's shows that the same chunks reached each writer in the same order.
        EXPECT_EQ(outcome.hash(), result.sourceHash);
        EXPECT_EQ(outcome.bytesWritten(), static_cast<std::int64_t>(c.size));
        EXPECT_EQ(readFile(destination), bytes);
        const DestinationDurability& durability = result.durability.at(destination.string());
        // The file itself must reach the full level, while for the folder it is enough that some
        // level was recorded, since what a folder flush can reach differs between filesystems.
        EXPECT_EQ(durability.fileFlush, FlushLevel::full);
        EXPECT_TRUE(durability.directoryFlush.has_value());
        // Size only never reads back, even when asked.
        EXPECT_EQ(durability.readBackCacheBypass.has_value(), c.readBack && c.model != VerificationModel::sizeOnly);
    }
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

// The rows sit on the edges of the chunking: no chunk at all, one chunk with nothing left over,
// and a remainder of a single byte after three chunks. An empty source must still give a file, a
// hash and a flush for each destination. The names become part of the test names, where GoogleTest
// wants letters and digits without spaces, and each one unique.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ThreeDestinationCopy,
    ::testing::Values(CopyCase{"SeveralChunks", kChunk * 5 + 123, VerificationModel::xxhash64, false},
                      CopyCase{"Empty", 0, VerificationModel::xxhash64, false},
                      CopyCase{"ExactlyOneChunk", kChunk, VerificationModel::xxhash64, false},
                      CopyCase{"Sha1WithReadBack", kChunk * 3 + 1, VerificationModel::sha1, true},
                      CopyCase{"SizeOnlyIgnoresReadBack", kChunk * 2 + 5, VerificationModel::sizeOnly, true},
                      // Chunks of two and a half write steps, the last one short: each copy is
                      // written and hashed a step at a time.
                      CopyCase{"ChunksLargerThanAWriteStep", 2 * (kWriteStep * 5 / 2) + kWriteStep + 77,
                               VerificationModel::sha1, true, kWriteStep * 5 / 2}),
    [](const auto& test) { return std::string(test.param.name); });

// An empty list of destinations differs from a list whose writers have all failed. Here the source
// is read to its end and hashed, whereas a run that has lost every writer stops reading early and
// reports no hash.
TEST(FanOutCopier, NoDestinationStillReadsAndHashesTheSource) {
    TempDir dir;
    const std::string bytes = patternBytes(kChunk * 2 + 9, 3);
    writeFile(dir / "src", bytes);
    Tokens tokens;
    FanOutResult result = makeCopier(dir / "src", {}, tokens).run();
    EXPECT_EQ(result.bytesRead, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(result.sourceHash, xxh64Text(bytes));
    EXPECT_TRUE(result.outcomes.empty());
    EXPECT_TRUE(result.durability.empty());
}

TEST(FanOutCopier, ALeftoverTemporaryOrPlantedLinkIsReplacedNotWrittenThrough) {
    TempDir dir;
    const std::string bytes = patternBytes(kChunk + 10, 4);
    writeFile(dir / "src", bytes);
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    writeFile(dir / "victim", "untouched");
    // This is the name that PartialFile::path gives for "clip", so the copier finds its own
    // temporary name already taken.
    writeFile(dir / "a" / ".clip.tppart", "junk from an interrupted run");
    // The same name, taken by a link this time. Opening and writing through it would overwrite
    // `victim`, so the copier has to get rid of the link and create a fresh file.
    fs::create_symlink(dir / "victim", dir / "b" / ".clip.tppart");
    Tokens tokens;

    FanOutResult result = makeCopier(dir / "src", {dir / "a" / "clip", dir / "b" / "clip"}, tokens).run();

    for (const char* d : {"a", "b"}) {
        EXPECT_TRUE(result.outcomes.at((dir / d / "clip").string()).isSuccess());
        EXPECT_EQ(readFile(dir / d / "clip"), bytes);
        // Renaming a link moves the link and not the file it points at, so a link used as the
        // temporary would turn up here at the final name, and reading through it would still give
        // the right bytes.
        EXPECT_FALSE(fs::is_symlink(dir / d / "clip"));
    }
    EXPECT_EQ(readFile(dir / "victim"), "untouched");
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

TEST(FanOutCopier, ASourceThatDoesNotOpenCreatesNothing) {
    TempDir dir;
    fs::create_directories(dir / "a");
    Tokens tokens;
    // The size is given as 10 although nothing is there: a listed size alone must not be taken as
    // a sign that the source exists.
    FanOutCopier copier((dir / "missing").string(), {(dir / "a" / "clip").string()}, kChunk, 3,
                        VerificationModel::xxhash64, tokens.cancel, tokens.pause, 10, false);
    try {
        (void)copier.run();
        FAIL() << "expected cannotOpenSource";
    } catch (const FanOutError& e) {
        EXPECT_EQ(e.errorCase(), FanOutError::Case::cannotOpenSource);
        EXPECT_EQ(e.path(), (dir / "missing").string());
        EXPECT_TRUE(FanOutError::is(e, FanOutError::Case::cannotOpenSource));
        // The failed open is kept as the underlying error, and the outer error repeats its
        // sentence in full. Comparing both with one text makes sure the reason from the system
        // reaches the reader and is not replaced by a general one.
        const std::string why = posixError(ENOENT, "Nu pot citi " + (dir / "missing").string()).description();
        ASSERT_TRUE(e.underlying());
        EXPECT_EQ(e.underlying()->description(), why);
        EXPECT_EQ(e.description(), why);
    }
    // The source has to be opened before any temporary is created; in the other order this folder
    // would hold one, at least for a moment, and cleaning it up could fail.
    EXPECT_TRUE(fs::is_empty(dir / "a"));
}

// People read the description: it never carries the type's or the case's name.
TEST(FanOutError, WithoutAnUnderlyingErrorTheDescriptionIsTheEnginesSentenceAndThePath) {
    EXPECT_EQ(FanOutError::cannotOpenDestination("/media/dst/clip").description(), "Nu pot scrie /media/dst/clip");
    EXPECT_EQ(FanOutError::cannotOpenSource("/media/card/clip").description(), "Nu pot citi /media/card/clip");
}

// A pipe, a device and a folder have no fixed contents to copy and verify. A pipe with no writer
// must not hold the open either: a writer that pairs with any reader and closes at once keeps a
// blocking open from waiting for ever, and is released afterwards if nobody paired with it.
class NotARegularFile : public ::testing::TestWithParam<const char*> {};

TEST_P(NotARegularFile, IsRefusedAtOnceAndNeverRead) {
    const std::string kind = GetParam();
    TempDir dir;
    fs::path source;
    std::thread pipeWriter;
    if (kind == "pipe") {
        source = dir / "clip.pipe";
        ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
        pipeWriter = std::thread([source] {
            // Opening a pipe for writing blocks until some reader opens it, which is why this runs
            // on a thread of its own. The path is captured by value, so the thread does not depend
            // on the variable in the test.
            const int fd = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        });
    } else if (kind == "device") {
        source = "/dev/zero";
    } else {
        source = dir / "clip.folder";
        fs::create_directories(source / "inside");
    }
    const auto destinations = threeDestinations(dir, "clip");
    // A read fails at once, so that a copier that did read could never fill the disk from a
    // source without end.
    auto reads = std::make_shared<std::atomic<int>>(0);
    FanOutIO io = FanOutIO::system();
    // The descriptor and buffer are ignored: reaching this function at all is what the test looks
    // for, and the counter must still be zero at the end.
    io.read = [reads](int, std::span<std::uint8_t>, const std::string& path) -> std::size_t {
        ++*reads;
        throw posixError(EIO, "Nu pot citi " + path);
    };
    Tokens tokens;
    FanOutCopier copier(source.string(),
                        {destinations[0].string(), destinations[1].string(), destinations[2].string()}, kChunk, 3,
                        VerificationModel::xxhash64, tokens.cancel, tokens.pause, 1000, false, io);
    // The result is kept and checked later, after the thread has been joined. An ASSERT returns
    // from the test at once, and destroying a std::thread that is still joinable ends the whole
    // process.
    std::optional<FanOutError> refused;
    try {
        (void)copier.run();
    } catch (const FanOutError& e) {
        refused = e;
    } catch (const std::exception& e) {
        // Any other exception is recorded as a failure without leaving the function, for the same
        // reason: the join below still has to happen.
        ADD_FAILURE() << "threw " << e.what();
    }
    if (pipeWriter.joinable()) {
        // A nonblocking open for reading succeeds whether or not there is a writer, and it lets a
        // writer still waiting in its own open go on. It is closed after the join and not before,
        // because the writer thread may not have reached its open yet and would then wait for a
        // reader that had already gone.
        const int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        pipeWriter.join();
        if (fd >= 0) ::close(fd);
    }

    ASSERT_TRUE(refused) << "the copy was not refused";
    EXPECT_EQ(refused->errorCase(), FanOutError::Case::cannotOpenSource);
    EXPECT_EQ(refused->path(), source.string());
    // There is no errno behind this refusal, so the sentence states the reason in words, and the
    // same words must appear in the underlying error and in the outer one.
    const std::string why = "Nu pot citi " + source.string() + ": nu este un fișier obișnuit";
    ASSERT_TRUE(refused->underlying());
    EXPECT_EQ(refused->underlying()->description(), why);
    EXPECT_EQ(refused->description(), why);
    EXPECT_EQ(reads->load(), 0);
    // The folders were made by the test itself, so an empty one shows that no temporary was left
    // or created beside the final name.
    for (const auto& d : destinations) EXPECT_TRUE(fs::is_empty(d.parent_path())) << d;
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotARegularFile, ::testing::Values("pipe", "device", "folder"),
                         [](const auto& test) { return std::string(test.param); });

// File after file to two destinations, each file's writers and committers pieces of the
// destinations' disks: once warm, a disk starts no thread for the next file, and a read-back adds
// none either.
TEST(FanOutCopier, AWarmDestinationStartsNoThreadForTheNextFile) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    // The two disks outlive each copier in the loop. That is what allows threads started for one
    // file to serve the next; a copier working on disks of its own could not show this.
    auto watchA = std::make_shared<Disk>();
    auto watchB = std::make_shared<Disk>();
    Tokens tokens;
    std::size_t warmA = 0, warmB = 0;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "clip" + std::to_string(i);
        // The sizes run from exactly one chunk at i = 0 to one chunk and 161 bytes at i = 23, so
        // nearly every file needs a second, very short chunk.
        const std::string bytes = patternBytes(kChunk + 7 * i, static_cast<unsigned>(i));
        writeFile(dir / "src" / name, bytes);
        FanOutCopier copier((dir / "src" / name).string(), {(dir / "a" / name).string(), (dir / "b" / name).string()},
                            kChunk, 3, VerificationModel::xxhash64, tokens.cancel, tokens.pause, std::nullopt,
                            /*readBack=*/i % 2 == 1, FanOutIO::system(), {watchA, watchB});
        // prepare() writes the temporaries and commit() moves them to their final names. Both are
        // inside the loop, so threads started for either would be counted. commit() is also given
        // the two destination folders, in the same order as the disks.
        FanOutPrepared prepared = copier.prepare();
        FanOutCopier::commit({&prepared}, FanOutIO::system(), {(dir / "a").string(), (dir / "b").string()});
        for (const auto& [path, outcome] : prepared.result.outcomes) EXPECT_TRUE(outcome.isSuccess()) << path;
        EXPECT_EQ(readFile(dir / "b" / name), bytes);
        // The count is taken after four files, two with read-back and two without, so that each
        // kind of work has been seen before the number is fixed. The remaining twenty files must
        // not add to it.
        if (i == 3) {
            warmA = watchA->threadsStarted();
            warmB = watchB->threadsStarted();
        }
    }
    // Without this the equality below would also hold if the copier never used the disks it was
    // given, as both counts would stay at zero.
    EXPECT_GE(warmA, 1u);
    EXPECT_EQ(watchA->threadsStarted(), warmA);
    EXPECT_EQ(watchB->threadsStarted(), warmB);
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

// ---- failures of one destination -----------------------------------------------------------

TEST(FanOutCopier, OneFailingDestinationLeavesTheOthersAndNeverHoldsTheReader) {
    TempDir dir;
    // Far longer than the queues, so a writer that gave up would hold the reader if it could.
    const std::string bytes = patternBytes(kChunk * 20 + 77, 5);
    writeFile(dir / "src", bytes);
    auto destinations = threeDestinations(dir, "clip.mov");
    // A fourth destination that fails in a different way: its folder does not exist, so its
    // temporary cannot be opened, while the second one fails in the middle of its writes.
    destinations.push_back(dir / "no-such-folder" / "clip.mov");
    writeFile(destinations[1], "an older copy");
    const std::string failing = destinations[1].string();

    FanOutIO io = FanOutIO::system();
    auto written = std::make_shared<std::atomic<int>>(0);
    io.write = [failing, written](int fd, std::span<const std::uint8_t> chunk, const std::string& path) {
        // The write is told the final path and not the temporary's, so it can be compared with the
        // destination. The path is tested first, so the counter moves for this destination alone:
        // its first two writes succeed and the third throws, which leaves a partly written
        // temporary to be removed.
        if (path == failing && ++*written > 2) throw posixError(ENOSPC, "Nu pot scrie " + path);
        FanOutIO::system().write(fd, chunk, path);
    };
    Tokens tokens;
    FanOutResult result = makeCopier(dir / "src", destinations, tokens, io).run();

    const FanOutDestOutcome& full = result.outcomes.at(failing);
    ASSERT_TRUE(full.isFailure());
    // The write's own error comes through unchanged, with its domain, code and text, so a caller
    // can tell a full disk from other failures by the code.
    EXPECT_EQ(full.error().domain(), Error::posixDomain);
    EXPECT_EQ(full.error().code(), ENOSPC);
    EXPECT_EQ(full.error().description(), posixError(ENOSPC, "Nu pot scrie " + failing).description());
    EXPECT_EQ(readFile(destinations[1]), "an older copy");
    // Nothing was flushed for this destination, so it has no durability entry at all, rather than
    // an entry with empty fields.
    EXPECT_FALSE(result.durability.contains(failing));

    const FanOutDestOutcome& missing = result.outcomes.at(destinations[3].string());
    ASSERT_TRUE(missing.isFailure());
    EXPECT_TRUE(FanOutError::is(missing.error(), FanOutError::Case::cannotOpenDestination));
    ASSERT_TRUE(missing.error().underlying());
    EXPECT_EQ(missing.error().underlying()->code(), ENOENT);
    EXPECT_EQ(missing.error().description(), missing.error().underlying()->description());
    // The text names the temporary because that is the file whose open failed. The outcome itself
    // is stored under the final path, which is the key the caller knows.
    EXPECT_EQ(missing.error().underlying()->description(),
              posixError(ENOENT, "Nu pot scrie " + PartialFile::path(destinations[3].string())).description());

    for (std::size_t i : {0u, 2u}) {
        EXPECT_TRUE(result.outcomes.at(destinations[i].string()).isSuccess());
        EXPECT_EQ(readFile(destinations[i]), bytes);
    }
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

TEST(FanOutCopier, OnceEveryWriterHasFailedTheSourceIsReadNoFurther) {
    TempDir dir;
    constexpr std::size_t small = 4096;
    constexpr std::size_t chunks = 4096;
    // Sparse: a long source that costs nothing to make.
    writeFile(dir / "src", "");
    // Extending the empty file gives 4096 chunks of 4096 bytes, 16 MiB that read as zeros and take
    // next to no disk space.
    fs::resize_file(dir / "src", small * chunks);
    const auto destinations = threeDestinations(dir, "clip");
    for (const auto& d : destinations) writeFile(d, "an older copy");

    CountingIO counting;
    FanOutIO io = counting.io();
    // This replaces the counting write that io() installed, while the counting read stays in
    // place.
    io.write = [](int, std::span<const std::uint8_t>, const std::string& path) {
        throw posixError(ENOSPC, "Nu pot scrie " + path);
    };
    Tokens tokens;
    // Repeats the depth that makeCopier passes on; the bound on the reads below is computed from
    // it. At most six reads are allowed out of the 4096 that the whole file would need.
    const std::size_t ringDepth = 3;
    FanOutResult result = makeCopier(dir / "src", destinations, tokens, io, false, VerificationModel::xxhash64,
                                     std::nullopt, small)
                              .run();

    // Each writer fails on the first chunk it takes; until then it holds the reader to a full
    // queue, one chunk being pushed and one read ahead.
    EXPECT_LE(counting.reads->load(), static_cast<int>(ringDepth) + 3);
    EXPECT_LT(result.bytesRead, static_cast<std::int64_t>(small * chunks));
    EXPECT_EQ(result.sourceHash, "") << "a hash of part of the source is not the source's";
    for (const auto& d : destinations) {
        const FanOutDestOutcome& outcome = result.outcomes.at(d.string());
        ASSERT_TRUE(outcome.isFailure()) << d;
        EXPECT_EQ(outcome.error().description(), posixError(ENOSPC, "Nu pot scrie " + d.string()).description());
        // A writer that fails touches its temporary and not the final name, so what was there
        // before is still whole.
        EXPECT_EQ(readFile(d), "an older copy");
    }
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

// A tmpfs of a few hundred KiB in a private mount namespace of a child process, so nothing
// stays mounted whatever happens to the test.
TEST(FanOutCopier, ARealFullDiskFailsOnlyThatDestination) {
    TempDir dir;
    // Four times and a bit what the small filesystem below can hold, so the copy there must run
    // out of space part of the way through.
    const std::string bytes = patternBytes(1024 * 1024 + 333, 6);
    writeFile(dir / "src", bytes);
    fs::create_directories(dir / "small");
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");

    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    // The child inherits `dir` and the test framework's state. It has to leave through _exit, so
    // that neither the destructor that removes the directory nor the remaining tests run a second
    // time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        // Sends one message and ends the child, so it does not return to its caller. That is why
        // the checks below need no else: a refused step reports itself and nothing after it runs.
        auto say = [&](const std::string& text) {
            (void)!::write(channel[1], text.data(), text.size());
            ::_exit(0);
        };
        // Each refusal is sent with the prefix "skip: ", which the parent looks for. Where the
        // privilege is lacking the test is then reported as skipped, and not as failed.
        if (::unshare(CLONE_NEWNS) != 0) say(std::string("skip: unshare(CLONE_NEWNS) refused: ") + std::strerror(errno));
        // A new namespace starts with the mounts' old propagation settings. Where those are
        // shared, the tmpfs mounted next would also appear in the parent's namespace, so the whole
        // tree is made private first.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            say(std::string("skip: making mounts private refused: ") + std::strerror(errno));
        if (::mount("tallyport-test", (dir / "small").c_str(), "tmpfs", 0, "size=256k") != 0)
            say(std::string("skip: mounting a tmpfs refused: ") + std::strerror(errno));
        Tokens tokens;
        const std::vector<fs::path> destinations{dir / "a" / "clip", dir / "small" / "clip", dir / "b" / "clip"};
        std::string report;
        try {
            FanOutResult result = makeCopier(dir / "src", destinations, tokens).run();
            for (const auto& d : destinations) {
                const FanOutDestOutcome& o = result.outcomes.at(d.string());
                report += o.isSuccess() ? "success" : o.isFailure() ? "failure:" + std::to_string(o.error().code())
                                                                    : "mismatch";
                // "identical" needs both a file at the final name and equal bytes. A destination
                // that ran out of space must have nothing there, so it gets the other word.
                report += fs::exists(d) && readFile(d) == bytes ? " identical" : " absent";
                report += "\n";
            }
            // Counted in the child, because the tmpfs is mounted in the child's namespace and the
            // parent sees the plain folder beneath it.
            report += "temporaries " + std::to_string(temporariesUnder(dir.path()).size()) + "\n";
        } catch (const std::exception& e) {
            report = std::string("threw ") + e.what();
        }
        say(report);
    }
    ::close(channel[1]);
    std::string report;
    char buffer[512];
    // The parent has closed its own copy of the write end, so the read returns 0 once the child
    // exits and the loop ends. With that copy still open it would wait for ever.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6) << " (needs root with CAP_SYS_ADMIN)";
    // The lines come in the order of the destinations, with the full one between two good ones, so
    // a failure that spilled over to a neighbour on either side would show. The code has to be the
    // one for a full disk.
    EXPECT_EQ(report, "success identical\nfailure:" + std::to_string(ENOSPC) +
                          " absent\nsuccess identical\ntemporaries 0\n");
}

struct FlushCase {
    const char* name;
    // The error code each flush is to return, separately for files and for folders. 0 means that
    // the real flush is called instead.
    int fileFullSync, fileFsync, folderFullSync, folderFsync;
    const char* expected;  // "success", or the failure's description
    bool copyAtFinalName;
    // The levels expected in the durability record; an empty one stands for a flush that reached
    // no level.
    std::optional<FlushLevel> fileLevel, folderLevel;
};

class FlushOutcome : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FlushOutcome, ReachedLevelsAreReportedAndFailuresRefuseTheCopy) {
    const FlushCase& c = GetParam();
    TempDir dir;
    const std::string bytes = patternBytes(kChunk + 1, 8);
    writeFile(dir / "src", bytes);
    fs::create_directories(dir / "a");
    const fs::path destination = dir / "a" / "clip";
    // The flush functions get only a descriptor, and the same ones serve files and folders, so the
    // kind has to be asked of the descriptor itself.
    auto isFolder = [](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    };
    FanOutIO io = FanOutIO::system();
    // Errors are returned as numbers and not thrown, and a replacement has to do the same.
    // Capturing `c` copies the case into the function, although `c` is a reference here.
    io.flush.fullFsync = [c, isFolder](int fd) {
        const int code = isFolder(fd) ? c.folderFullSync : c.fileFullSync;
        return code != 0 ? code : FlushPrimitives::system().fullFsync(fd);
    };
    io.flush.fsync = [c, isFolder](int fd) {
        const int code = isFolder(fd) ? c.folderFsync : c.fileFsync;
        return code != 0 ? code : FlushPrimitives::system().fsync(fd);
    };
    Tokens tokens;
    FanOutResult result = makeCopier(dir / "src", {destination}, tokens, io).run();
    const FanOutDestOutcome& outcome = result.outcomes.at(destination.string());
    // Turned into a string so that the text is compared; two pointers to equal literals need not
    // be equal.
    if (std::string(c.expected) == "success") {
        ASSERT_TRUE(outcome.isSuccess());
    } else {
        ASSERT_TRUE(outcome.isFailure());
        EXPECT_EQ(outcome.error().description(), c.expected);
    }
    EXPECT_EQ(fs::exists(destination), c.copyAtFinalName);
    const auto found = result.durability.find(destination.string());
    // A missing entry and an entry without a level are treated alike, since a failure before any
    // flush succeeded may leave no entry at all.
    EXPECT_EQ(found != result.durability.end() ? found->second.fileFlush : std::nullopt, c.fileLevel);
    EXPECT_EQ(found != result.durability.end() ? found->second.directoryFlush : std::nullopt, c.folderLevel);
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

// EINVAL and ENOTSUP from the full flush mean it is not available there, so plain fsync is tried
// and its level reported. EBADF from both on a folder counts as unsupported, and the copy stands.
// EIO is a real failure: it is not papered over by the fallback, although fsync would have
// returned 0. A failed file flush comes before the rename, so nothing is at the final name; a
// failed folder flush comes after it, so the copy is there but its outcome is still a failure.
INSTANTIATE_TEST_SUITE_P(
    Levels, FlushOutcome,
    ::testing::Values(
        FlushCase{"FallbackOnBoth", EINVAL, 0, ENOTSUP, 0, "success", true, FlushLevel::fsyncFallback,
                  FlushLevel::fsyncFallback},
        FlushCase{"FolderUnsupported", 0, 0, EBADF, EBADF, "success", true, FlushLevel::full, FlushLevel::unsupported},
        FlushCase{"FileFlushFails", EIO, 0, 0, 0, "Scrierea fișierului pe disc (fsync) a eșuat: Input/output error (errno 5)",
                  false, std::nullopt, std::nullopt},
        FlushCase{"FolderFlushFails", 0, 0, EIO, 0,
                  "Fișier scris, dar persistența pe disc neconfirmată: Scrierea folderului pe disc (fsync al folderului) a eșuat: "
                  "Input/output error (errno 5)",
                  true, FlushLevel::full, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(FanOutCopier, AFailedRenameLeavesNoTemporary) {
    TempDir dir;
    writeFile(dir / "src", patternBytes(100, 9));
    fs::create_directories(dir / "a" / "clip" / "inside");  // a folder where the copy should go
    fs::create_directories(dir / "b");
    Tokens tokens;
    FanOutIO io = FanOutIO::system();
    const std::string refused = (dir / "b").string();
    // The rename is given names relative to an open folder, so the names alone do not tell the
    // destinations apart. The link under /proc/self/fd gives the folder's path. It is the resolved
    // path, so the comparison needs a temporary directory whose own path has no links in it.
    io.renameAt = [refused](int folder, const std::string& from, const std::string& to) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", folder);
        // The code is returned, not thrown, and the copier turns it into the error checked below.
        // For any other folder the real rename runs.
        if (fs::read_symlink(path).string() == refused) return EXDEV;
        return FanOutIO::system().renameAt(folder, from, to);
    };
    FanOutResult result = makeCopier(dir / "src", {dir / "a" / "clip", dir / "b" / "clip"}, tokens, io).run();
    const FanOutDestOutcome& occupied = result.outcomes.at((dir / "a" / "clip").string());
    ASSERT_TRUE(occupied.isFailure());
    // The folder at this final name is found by the check for what is already there, before a
    // rename is tried, so the sentence is that of an occupied name and not an error from the
    // system.
    EXPECT_EQ(occupied.error().description(),
              "Numele final ține deja alt fișier, nu o copie anterioară a acestuia; nu se înlocuiește: " +
                  (dir / "a" / "clip").string());
    EXPECT_TRUE(fs::is_directory(dir / "a" / "clip" / "inside"));
    const FanOutDestOutcome& failed = result.outcomes.at((dir / "b" / "clip").string());
    ASSERT_TRUE(failed.isFailure());
    EXPECT_EQ(failed.error().description(), posixError(EXDEV, "Finalizarea (redenumirea) a eșuat").description());
    EXPECT_FALSE(fs::exists(dir / "b" / "clip"));
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

// A copy is moved to its final name only where that name is free, or holds the file's own earlier
// copy as the caller recorded it; any other file there (another file's verified copy, reached by
// a name a disk takes as one) keeps its place and bytes, and the copy fails without a temporary. A
// link at the name is no copy: it is replaced, and what it points at stays.
TEST(FanOutCopier, AMoveIntoPlaceReplacesOnlyTheFilesOwnEarlierCopy) {
    const std::string bytes = patternBytes(kChunk + 3, 21);
    const auto identityOf = [](const fs::path& path) {
        // lstat looks at the name itself, so a link would give its own identity and not its
        // target's. Device and inode together are needed, since inode numbers repeat from one
        // filesystem to another.
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return CopyIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    };
    const struct {
        const char* name;
        const char* there;     // what is at the final name before the move: "", "file" or "link"
        const char* recorded;  // what the caller recorded as the earlier copy: "", "it" or "other"
        bool moved;
    } rows[] = {
        {"a free name", "", "", true},
        {"a free name, an earlier copy recorded", "", "other", true},
        {"another file, nothing recorded", "file", "", false},
        {"the recorded earlier copy", "file", "it", true},
        {"another file than the one recorded", "file", "other", false},
        {"a link, never a copy", "link", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        writeFile(dir / "src", bytes);
        writeFile(dir / "elsewhere", "another file's verified copy");
        // Exists so that the "other" rows have an identity that belongs to a live file. As long as
        // this file stays, its inode number cannot be given to the copy or to the file at the
        // final name, and the two can never match by accident.
        writeFile(dir / "other", "x");
        fs::create_directories(dir / "a");
        const fs::path clip = dir / "a" / "clip";
        // A copy gives the final name its own inode with the same bytes as `elsewhere`. Whether it
        // was replaced can then be told from its contents, while `elsewhere` itself stays out of
        // the way.
        if (std::string(row.there) == "file") fs::copy_file(dir / "elsewhere", clip);
        if (std::string(row.there) == "link") fs::create_symlink(dir / "elsewhere", clip);
        std::optional<CopyIdentity> recorded;
        if (std::string(row.recorded) == "it") recorded = identityOf(clip);
        if (std::string(row.recorded) == "other") recorded = identityOf(dir / "other");

        Tokens tokens;
        FanOutCopier copier = makeCopier(dir / "src", {clip}, tokens);
        FanOutPrepared prepared = copier.prepare();
        ASSERT_EQ(prepared.pending.size(), 1u);
        // The record has to be set between the two steps: prepare() creates the pending entry and
        // commit() uses it to decide about the file at the final name. In the rows with nothing
        // recorded this stores an empty value.
        prepared.pending.front().replaces = recorded;
        FanOutCopier::commit({&prepared}, FanOutIO::system());

        const FanOutDestOutcome& outcome = prepared.result.outcomes.at(clip.string());
        if (row.moved) {
            EXPECT_TRUE(outcome.isSuccess());
            EXPECT_EQ(readFile(clip), bytes);
            ASSERT_TRUE(prepared.result.movedIntoPlace.contains(clip.string()));
            // The identity reported for a moved copy is that of the file now at the final name. It
            // has the type that `replaces` takes, so a caller can keep it and hand it back as the
            // earlier copy on a later run.
            EXPECT_EQ(prepared.result.movedIntoPlace.at(clip.string()), identityOf(clip));
            // Matters most in the row with the link: replacing the link must leave the file it
            // pointed at with its old bytes.
            EXPECT_EQ(readFile(dir / "elsewhere"), "another file's verified copy");
        } else {
            ASSERT_TRUE(outcome.isFailure());
            EXPECT_EQ(outcome.error().description(),
                      "Numele final ține deja alt fișier, nu o copie anterioară a acestuia; nu se înlocuiește: " +
                          clip.string());
            EXPECT_EQ(readFile(clip), "another file's verified copy");
            EXPECT_FALSE(prepared.result.movedIntoPlace.contains(clip.string()));
        }
        EXPECT_TRUE(temporariesUnder(dir.path()).empty());
    }
}

// A group of prepared files moved into place by one committer per destination: every copy is at
// its final name when its folder is flushed, and a destination whose folder flush fails fails
// alone.
TEST(FanOutCopier, ACommitFlushesEachFolderAfterItsCopiesAreInPlaceAndADestinationFailsAlone) {
    TempDir dir;
    // Two files go into each destination's top folder and two into CLIP, so each of the four
    // folders takes more than one copy. That makes a flush per folder different from a flush per
    // copy.
    const std::vector<std::string> rels{"A001.MOV", "CLIP/A002.MOV", "CLIP/A003.MOV", "Z.XML"};
    for (const char* d : {"a", "b"}) fs::create_directories(dir / d / "CLIP");
    // What one folder held at the moment it was flushed. The names are collected then, because by
    // the end of the commit each copy is in place and the order could no longer be seen.
    struct Flushed {
        std::string destination;
        std::set<std::string> names;
    };
    std::mutex mutex;
    std::vector<Flushed> flushes;
    // Finds which of the four folders a descriptor stands for by comparing inode numbers, which is
    // enough while they all lie in one temporary directory on one filesystem. Files, and folders
    // other than these four, give an empty result and are flushed as usual.
    const auto folderOf = [&](int fd) -> std::optional<fs::path> {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
        for (const char* d : {"a", "b"}) {
            for (const fs::path& folder : {dir / d, dir / d / "CLIP"}) {
                struct stat f {};
                if (::stat(folder.c_str(), &f) == 0 && f.st_ino == st.st_ino) return folder;
            }
        }
        return std::nullopt;
    };
    FanOutIO io = FanOutIO::system();
    // Each copy flushed on its own: a group flushed together makes its renames durable with one
    // flush of the filesystem, not of each folder.
    io.flushesTogether = [](int) { return false; };
    io.flush.fullFsync = [&](int fd) {
        if (const auto folder = folderOf(fd)) {
            Flushed seen{folder->string(), {}};
            for (const auto& entry : fs::directory_iterator(*folder)) {
                seen.names.insert(entry.path().filename().string());
            }
            // The two destinations have a committer each, so their folder flushes may come at the
            // same time. Listing the folder needs no lock; adding to the shared vector does.
            std::lock_guard lock(mutex);
            flushes.push_back(seen);
            // Comes after the flush has been recorded, so the failing flushes are counted below as
            // well. The prefix also matches b/CLIP, so both folders of that destination fail.
            if (folder->string().starts_with((dir / "b").string())) return EIO;
        }
        return FlushPrimitives::system().fullFsync(fd);
    };
    Tokens tokens;
    std::vector<FanOutPrepared> prepared;
    for (std::size_t i = 0; i < rels.size(); ++i) {
        writeFile(dir / "src" / rels[i], patternBytes(1000 + i, static_cast<unsigned>(i)));
        FanOutCopier copier = makeCopier(dir / "src" / rels[i], {dir / "a" / rels[i], dir / "b" / rels[i]}, tokens, io);
        // The copier is gone at the end of each round, while what it prepared lives on in the
        // vector. A prepared file must therefore hold what commit() needs without its copier.
        prepared.push_back(copier.prepare());
        ASSERT_EQ(prepared.back().pending.size(), 2u);
    }
    // The pointers are taken after the vector has reached its final size. Taken in the loop above,
    // they would be left dangling when the vector grew and moved its elements.
    std::vector<FanOutPrepared*> group;
    for (auto& p : prepared) group.push_back(&p);
    FanOutCopier::commit(group, io, {(dir / "a").string(), (dir / "b").string()});

    for (std::size_t i = 0; i < rels.size(); ++i) {
        const fs::path a = dir / "a" / rels[i], b = dir / "b" / rels[i];
        EXPECT_TRUE(prepared[i].result.outcomes.at(a.string()).isSuccess()) << a;
        const FanOutDestOutcome& failed = prepared[i].result.outcomes.at(b.string());
        ASSERT_TRUE(failed.isFailure()) << b;
        // All four copies in "b" fail, since each lies in a folder whose flush failed. The
        // sentence says that the file was written but not confirmed as being on disk, because the
        // rename had already happened.
        EXPECT_TRUE(failed.error().description().starts_with("Fișier scris, dar persistența pe disc neconfirmată"));
        // commit() takes each copy off the pending list, whether it succeeded or failed, so a
        // second commit would find nothing to do for it.
        EXPECT_TRUE(prepared[i].pending.empty());
        // Each copy's folder was flushed once with the copy at its final name.
        for (const fs::path& copy : {a, b}) {
            // Each folder takes two copies, so a count of one shows that it was flushed once for
            // both. Finding this copy's name among those seen shows that the flush came after its
            // rename. The vector is read without the lock, as the commit has returned.
            int seen = 0;
            for (const Flushed& f : flushes) {
                if (f.destination != copy.parent_path().string()) continue;
                ++seen;
                EXPECT_TRUE(f.names.contains(copy.filename().string())) << copy;
            }
            EXPECT_EQ(seen, 1) << copy;
        }
    }
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

// Someone else renames a file over a copy's temporary, or removes it, while the copy is flushed.
struct StrangerCase {
    const char* name;
    const char* act;  // "replace", "remove"
    bool readBack;
    const char* reason;  // followed by the temporary's path
};

class TemporaryNotOurs : public ::testing::TestWithParam<StrangerCase> {};

TEST_P(TemporaryNotOurs, IsNeitherMovedIntoPlaceNorDeleted) {
    const StrangerCase& c = GetParam();
    TempDir dir;
    const std::string bytes = patternBytes(kChunk * 2 + 5, 21);
    writeFile(dir / "src", bytes);
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    const fs::path victim = dir / "a" / "clip", other = dir / "b" / "clip";
    writeFile(victim, "an older copy");
    const std::string temporary = PartialFile::path(victim.string());
    const std::string stranger = "someone else's file";

    const std::string act = c.act;
    const fs::path strangerPath = dir / "stranger";
    // Shared because the function below may be copied and the flush called from several threads;
    // all of them have to see the same flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    FanOutIO io = FanOutIO::system();
    io.flush.fullFsync = [=](int fd) {
        struct stat flushed {}, named {};
        // The victim's own copy being flushed: its temporary names the file open at `fd`.
        if (::fstat(fd, &flushed) == 0 && S_ISREG(flushed.st_mode) && ::lstat(temporary.c_str(), &named) == 0 &&
            flushed.st_ino == named.st_ino && flushed.st_dev == named.st_dev && !done->exchange(true)) {
            // The flag is exchanged last in the condition, so it is set only when the descriptor
            // really is the victim's temporary, and a second flush of the same file changes
            // nothing. This all happens before the real flush, while the copier still holds its
            // file open and has no reason to look at the name again.
            if (act == "replace") {
                writeFile(strangerPath, stranger);
                // The rename puts a file with another inode under the temporary's name in one
                // step. The copier's descriptor still leads to its own file, which no longer has a
                // name, so only a comparison of the two can tell.
                EXPECT_EQ(::rename(strangerPath.c_str(), temporary.c_str()), 0);
            } else {
                EXPECT_EQ(::unlink(temporary.c_str()), 0);
            }
        }
        return FlushPrimitives::system().fullFsync(fd);
    };
    Tokens tokens;
    FanOutResult result = makeCopier(dir / "src", {victim, other}, tokens, io, c.readBack).run();
    // Shows that the stranger did act. Without it a flush the condition never matched would
    // surface as a puzzling success below.
    ASSERT_TRUE(done->load());

    const FanOutDestOutcome& outcome = result.outcomes.at(victim.string());
    ASSERT_TRUE(outcome.isFailure()) << (outcome.isMismatch() ? outcome.reason() : "success");
    // The expected sentence names the temporary and not the final path, since it is the temporary
    // that was lost.
    EXPECT_EQ(outcome.error().description(), c.reason + temporary);
    EXPECT_EQ(readFile(victim), "an older copy");
    if (act == "replace") {
        EXPECT_EQ(readFile(temporary), stranger);
        // The stranger's file is the one temporary allowed to stay. Cleaning up by name alone
        // would delete a file that the copier did not create.
        EXPECT_EQ(temporariesUnder(dir.path()), std::vector<fs::path>{temporary});
    } else {
        EXPECT_TRUE(temporariesUnder(dir.path()).empty());
    }
    EXPECT_TRUE(result.outcomes.at(other.string()).isSuccess());
    EXPECT_EQ(readFile(other), bytes);
}

// Each act is tried with and without a read-back, and the same sentence is expected. A read-back
// that opened the stranger's file by name would otherwise report a checksum difference, which is
// the wrong reason.
INSTANTIATE_TEST_SUITE_P(
    Strangers, TemporaryNotOurs,
    ::testing::Values(
        StrangerCase{"Replaced", "replace", false, "Fișierul temporar a fost înlocuit de altcineva: "},
        StrangerCase{"ReplacedBeforeTheReadBack", "replace", true, "Fișierul temporar a fost înlocuit de altcineva: "},
        StrangerCase{"Removed", "remove", false, "Fișierul temporar a dispărut: "},
        StrangerCase{"RemovedBeforeTheReadBack", "remove", true, "Fișierul temporar a dispărut: "}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- the source changing under the copy ------------------------------------------------------

struct ChangeCase {
    const char* name;
    // "grow", "shrink", "touch"; "rewrite": bytes already read change in place, then the size and
    // modification time are put back; "replace": another file of the same size and modification
    // time is renamed over the source.
    const char* change;
    bool listedSize;  // whether the copier is told the size as listed
    // The word "size" stands for the sentence that gives both byte counts, which the test has to
    // build from the result. Anything else is the expected sentence itself.
    const char* reason;
    int atRead = 1;   // the source read during which the change happens
};

class SourceChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(SourceChange, EveryCopyIsRefusedAndAnOlderCopyStays) {
    const ChangeCase& c = GetParam();
    TempDir dir;
    const std::size_t size = kChunk * 4;
    writeFile(dir / "src", patternBytes(size, 10));
    const auto destinations = threeDestinations(dir, "clip");
    // One destination has an older copy and two have nothing, so the test sees both that a refused
    // copy replaces nothing and that it creates nothing.
    writeFile(destinations[0], "the copy of an earlier job");

    const std::string change = c.change;
    const std::string source = (dir / "src").string();
    const std::string sibling = (dir / "src.new").string();
    struct stat original {};
    ASSERT_EQ(::stat(source.c_str(), &original), 0);
    const int atRead = c.atRead;
    FanOutIO io = FanOutIO::system();
    auto reads = std::make_shared<std::atomic<int>>(0);
    io.read = [=](int fd, std::span<std::uint8_t> buffer, const std::string& path) {
        // The change is made just before the real read of that number. At the first read no byte
        // has been taken yet; at the second the first chunk has been read, which the rewrite
        // needs.
        if (++*reads == atRead) {
            // The first entry leaves the access time alone, the second puts the original
            // modification time back to the nanosecond.
            const struct timespec originalTimes[2] = {{0, UTIME_OMIT}, original.st_mtim};
            if (change == "rewrite") {
                const int out = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
                // These 100 bytes lie at the start of the first chunk, which has already been
                // read, so the copies hold the old bytes and their hash agrees with the source
                // hash. With size and modification time restored as well, the change time is what
                // gives the rewrite away.
                const std::string other = patternBytes(100, 99);
                EXPECT_EQ(::pwrite(out, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
                ::close(out);
                // The change time follows a coarse clock: put the modification time back until the
                // change time has moved on from the original's, as it does in real life.
                struct stat now {};
                do {
                    EXPECT_EQ(::utimensat(AT_FDCWD, source.c_str(), originalTimes, 0), 0);
                    ::stat(source.c_str(), &now);
                } while (now.st_ctim.tv_sec == original.st_ctim.tv_sec &&
                         now.st_ctim.tv_nsec == original.st_ctim.tv_nsec);
            } else if (change == "replace") {
                // After the rename the copier's descriptor still reads the old file to its end, so
                // the bytes and the count are as expected. The path, however, now leads to a
                // different inode.
                writeFile(sibling, patternBytes(static_cast<std::size_t>(original.st_size), 98));
                EXPECT_EQ(::utimensat(AT_FDCWD, sibling.c_str(), originalTimes, 0), 0);
                EXPECT_EQ(::rename(sibling.c_str(), source.c_str()), 0);
            }
            if (change == "rewrite" || change == "replace") {
                // What a look at size and modification time alone would take for the file read.
                struct stat now {};
                ::stat(source.c_str(), &now);
                EXPECT_EQ(now.st_size, original.st_size);
                EXPECT_EQ(now.st_mtim.tv_sec, original.st_mtim.tv_sec);
                EXPECT_EQ(now.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
            } else if (change == "grow") {
                // The 26 added bytes make the count 262170 against the 262144 listed. The append
                // is done before the read, so the copier does meet them.
                std::FILE* f = std::fopen(source.c_str(), "ab");
                std::fputs("more bytes from the camera", f);
                std::fclose(f);
            } else if (change == "shrink") {
                // Half of the four chunks are cut off before the first read, so 131072 bytes are
                // read where 262144 were listed.
                EXPECT_EQ(::truncate(source.c_str(), kChunk * 2), 0);
            } else {
                // A fixed time in the past, certain to differ from the one the file was given when
                // the test wrote it. Size and contents stay as they were.
                const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
                EXPECT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
            }
        }
        return FanOutIO::system().read(fd, buffer, path);
    };
    Tokens tokens;
    // The copier is constructed directly because makeCopier would look up a size that was left
    // out, and the unlisted case needs one that is told none.
    std::optional<std::int64_t> expected = c.listedSize ? std::optional<std::int64_t>(size) : std::nullopt;
    FanOutCopier copier(source, {destinations[0].string(), destinations[1].string(), destinations[2].string()},
                        kChunk, 3, VerificationModel::xxhash64, tokens.cancel, tokens.pause, expected, false, io);
    FanOutResult result = copier.run();

    for (const auto& destination : destinations) {
        const FanOutDestOutcome& outcome = result.outcomes.at(destination.string());
        ASSERT_TRUE(outcome.isMismatch()) << destination;
        // When a size was listed and the count differs, the sentence with both numbers is
        // expected, even though the modification time has changed as well. The size is thus the
        // reason given first, and the general sentence is for changes the count does not show.
        EXPECT_EQ(outcome.reason(), std::string(c.reason) == "size"
                                        ? "Sursa are " + std::to_string(result.bytesRead) + " octeți citiți, dar " +
                                              std::to_string(size) + " la scanare — s-a modificat în timpul copierii."
                                        : std::string(c.reason));
        // The copies were written whole and agree with what was read. They are refused because of
        // the source, so the outcome is a mismatch and carries the real count and hash.
        EXPECT_EQ(outcome.bytesWritten(), result.bytesRead);
        EXPECT_EQ(outcome.hash(), result.sourceHash);
    }
    EXPECT_EQ(readFile(destinations[0]), "the copy of an earlier job");
    EXPECT_FALSE(fs::exists(destinations[1]));
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

// GrowsUnlisted makes the same change as Grows, but with no listed size to compare the count with,
// so the general sentence is expected. The last two rows act at the second read, once there are
// bytes that have already been copied.
INSTANTIATE_TEST_SUITE_P(
    Changes, SourceChange,
    ::testing::Values(ChangeCase{"Grows", "grow", true, "size"}, ChangeCase{"Shrinks", "shrink", true, "size"},
                      ChangeCase{"GrowsUnlisted", "grow", false, "Sursa s-a modificat în timpul copierii."},
                      ChangeCase{"NewModificationTime", "touch", true, "Sursa s-a modificat în timpul copierii."},
                      ChangeCase{"RewrittenWithSizeAndTimePutBack", "rewrite", true,
                                 "Sursa s-a modificat în timpul copierii.", 2},
                      ChangeCase{"ReplacedByAnotherOfTheSameSizeAndTime", "replace", true,
                                 "Sursa s-a modificat în timpul copierii.", 2}),
    [](const auto& test) { return std::string(test.param.name); });

// A file much shorter than a chunk is read into a buffer of about its own size: one that grows
// past that buffer while it is read is still read whole, and refused.
TEST(FanOutCopier, ASmallFileThatGrowsPastItsBufferIsReadWholeAndRefused) {
    TempDir dir;
    // The chunk is 4 MiB while the listed size is 1000 bytes. With the 307200 bytes added the file
    // comes to 308200, far more than its listed size and still far less than a chunk.
    constexpr std::size_t chunk = 4 * 1024 * 1024, listed = 1000, grown = 300 * 1024;
    writeFile(dir / "src", patternBytes(listed, 21));
    const auto destinations = threeDestinations(dir, "clip");
    const std::string source = (dir / "src").string();
    FanOutIO io = FanOutIO::system();
    auto reads = std::make_shared<std::atomic<int>>(0);
    io.read = [=](int fd, std::span<std::uint8_t> buffer, const std::string& path) {
        // The file grows before its first read is served, after the copier has been told the old
        // size.
        if (++*reads == 1) {
            std::FILE* f = std::fopen(source.c_str(), "ab");
            const std::string more = patternBytes(grown, 22);
            std::fwrite(more.data(), 1, more.size(), f);
            std::fclose(f);
        }
        return FanOutIO::system().read(fd, buffer, path);
    };
    Tokens tokens;
    FanOutCopier copier(source, {destinations[0].string(), destinations[1].string(), destinations[2].string()}, chunk,
                        3, VerificationModel::xxhash64, tokens.cancel, tokens.pause, std::int64_t{listed}, false, io);
    const FanOutResult result = copier.run();
    EXPECT_EQ(result.bytesRead, static_cast<std::int64_t>(listed + grown));
    // With a buffer of a full chunk the first read could take all 308200 bytes and the second find
    // the end. More than three reads means that the buffer was smaller and was filled again until
    // the end was reached.
    EXPECT_GT(reads->load(), 3) << "the grown file was not read in pieces of its small buffer";
    for (const auto& destination : destinations) {
        EXPECT_TRUE(result.outcomes.at(destination.string()).isMismatch()) << destination;
        EXPECT_FALSE(fs::exists(destination));
    }
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

// ---- verification -------------------------------------------------------------------------

TEST(FanOutCopier, ReadBackCatchesBytesCorruptedOnTheWayToDisk) {
    TempDir dir;
    const std::string bytes = patternBytes(kChunk * 3 + 11, 12);
    writeFile(dir / "src", bytes);
    for (const bool readBack : {false, true}) {
        SCOPED_TRACE(readBack ? "with read-back" : "without read-back");
        // Each round has a name of its own, so the corrupted copy that the first round let through
        // is not in the way of the second.
        const auto destinations = threeDestinations(dir, readBack ? "clip2" : "clip1");
        // A copy that does not hold up never takes the place of what is there.
        if (readBack) writeFile(destinations[2], "the copy of an earlier job");
        const std::string corrupt = destinations[2].string();
        FanOutIO io = FanOutIO::system();
        io.write = [corrupt](int fd, std::span<const std::uint8_t> chunk, const std::string& path) {
            if (path != corrupt) return FanOutIO::system().write(fd, chunk, path);
            // The same chunk goes to all destinations, so the damage is done to a private copy.
            // One bit is flipped in the middle of each write: byte 32768 of a full chunk, and byte
            // 5 of the last one, which is 11 bytes long.
            std::vector<std::uint8_t> flipped(chunk.begin(), chunk.end());
            flipped[flipped.size() / 2] ^= 0x40;
            FanOutIO::system().write(fd, flipped, path);
        };
        Tokens tokens;
        FanOutResult result = makeCopier(dir / "src", destinations, tokens, io, readBack).run();

        const FanOutDestOutcome& outcome = result.outcomes.at(corrupt);
        if (!readBack) {
            // The stream hash is of the bytes handed to the disk: it cannot see this.
            EXPECT_TRUE(outcome.isSuccess());
            continue;
        }
        ASSERT_TRUE(outcome.isMismatch());
        EXPECT_EQ(outcome.reason(), "Checksum diferit la recitire.");
        EXPECT_EQ(outcome.hash(), result.sourceHash) << "the stream hashes agree";
        EXPECT_EQ(outcome.bytesWritten(), static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(readFile(destinations[2]), "the copy of an earlier job");
        // The read-back was carried out and is on record although it ended in a mismatch, so the
        // entry exists for a copy that was refused too.
        EXPECT_TRUE(result.durability.at(corrupt).readBackCacheBypass.has_value());
        EXPECT_TRUE(result.outcomes.at(destinations[0].string()).isSuccess());
        EXPECT_EQ(readFile(destinations[0]), bytes);
        // Looks through the whole directory, so it covers what the first round left as well.
        EXPECT_TRUE(temporariesUnder(dir.path()).empty());
    }
}

TEST(FanOutCopier, ASourceReadErrorEndsTheRunWithThatErrorAndNoCopies) {
    TempDir dir;
    writeFile(dir / "src", patternBytes(kChunk * 8, 13));
    const auto destinations = threeDestinations(dir, "clip");
    FanOutIO io = FanOutIO::system();
    // A plain integer is enough as long as the source is read by one thread at a time.
    auto reads = std::make_shared<int>(0);
    io.read = [reads](int fd, std::span<std::uint8_t> buffer, const std::string& path) -> std::size_t {
        // Three of the eight chunks have been read by now, so the writers have temporaries under
        // way that must be removed. Unlike a failed write, which becomes the outcome of one
        // destination, a failed read is thrown from run(): without the rest of the source no copy
        // can be completed.
        if (++*reads == 4) throw posixError(EIO, "Nu pot citi " + path);
        return FanOutIO::system().read(fd, buffer, path);
    };
    Tokens tokens;
    try {
        (void)makeCopier(dir / "src", destinations, tokens, io).run();
        FAIL() << "expected the read error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), EIO);
        EXPECT_EQ(e.description(), posixError(EIO, "Nu pot citi " + (dir / "src").string()).description());
    }
    for (const auto& d : destinations) EXPECT_FALSE(fs::exists(d));
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

// ---- pause and cancel ---------------------------------------------------------------------

TEST(FanOutCopier, CancelWhilePausedEndsPromptlyAndLeavesNoTemporary) {
    TempDir dir;
    writeFile(dir / "src", patternBytes(kChunk * 10, 14));
    const auto destinations = threeDestinations(dir, "clip");
    Tokens tokens;
    std::mutex mutex;
    std::condition_variable cond;
    bool pausedMidFile = false;
    auto copier = makeCopier(dir / "src", destinations, tokens);

    std::exception_ptr thrown;
    std::thread reader([&] {
        try {
            (void)copier.run([&](std::int64_t) {
                // Reports may still arrive after the pause has been set, for a chunk that was
                // already on its way. They return here, so the pause is set and announced once.
                if (tokens.pause->isPaused()) return;
                // Set before the flag is raised, so when the main thread wakes the copy is already
                // paused and the cancel meets a reader that is waiting, or about to.
                tokens.pause->setPaused(true);
                std::lock_guard lock(mutex);
                pausedMidFile = true;
                cond.notify_one();
            });
        } catch (...) {
            // An exception that left the thread's function would end the process, so it is kept
            // and thrown again by the test. It needs no lock, because it is looked at after the
            // join.
            thrown = std::current_exception();
        }
    });
    {
        std::unique_lock lock(mutex);
        // The condition is checked under the lock before waiting, so a notification sent before
        // this point is not missed. The limit keeps a copy that never reports from hanging the
        // test.
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(30), [&] { return pausedMidFile; }));
    }
    const auto cancelledAt = std::chrono::steady_clock::now();
    tokens.cancel->cancel();
    reader.join();
    // One pause step is 0.2 s; anything near a second would mean the wait ignores the cancel.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(3));
    ASSERT_TRUE(thrown);
    EXPECT_THROW(std::rethrow_exception(thrown), OffloadCancelled);
    for (const auto& d : destinations) EXPECT_FALSE(fs::exists(d));
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

TEST(FanOutCopier, CancelDuringReadBackKeepsEarlierCopiesAndRemovesEveryTemporary) {
    TempDir dir;
    const std::string bytes = patternBytes(kChunk * 2 + 3, 15);
    writeFile(dir / "src", bytes);
    const auto destinations = threeDestinations(dir, "clip");
    Tokens tokens;
    // Every copy is written whole; the first is read back whole, and the others' read-backs wait for
    // it and then find the job cancelled.
    FanOutIO io = FanOutIO::system();
    // Taken before the field is replaced, so that the function below can still call the real
    // read-back.
    const auto base = io.readBack;
    struct ReadBacks {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
        bool firstDone = false;
    };
    auto seen = std::make_shared<ReadBacks>();
    std::shared_ptr<CancelToken> cancel = tokens.cancel;
    const std::string firstTemporary = PartialFile::path(destinations[0].string());
    // The path given here is the temporary's, since a copy is read back before it is moved to its
    // final name. The replacement counts each arrival, lets the first destination through and
    // holds the other two.
    io.readBack = [=](int folder, const std::string& name, const std::string& path, VerificationModel model,
                      std::span<std::uint8_t> chunk, const CancelToken& token) {
        {
            std::lock_guard lock(seen->mutex);
            ++seen->arrived;
            seen->changed.notify_all();
        }
        if (path == firstTemporary) {
            auto result = base(folder, name, path, model, chunk, token);
            std::lock_guard lock(seen->mutex);
            seen->firstDone = true;
            seen->changed.notify_all();
            return result;
        }
        {
            std::unique_lock lock(seen->mutex);
            // Waits for both conditions: the first copy has been read in full, and all three
            // read-backs have begun. Without the second, a cancel could come before one of them
            // started, and the case would not be tried for it. It requires the three to run side
            // by side; one after another, this would wait for ever.
            seen->changed.wait(lock, [&] { return seen->firstDone && seen->arrived == 3; });
        }
        // Called without the lock held. Both waiting read-backs come through here, so the token is
        // cancelled twice, and each then calls the real read-back with a token that is already
        // cancelled.
        cancel->cancel();
        return base(folder, name, path, model, chunk, token);
    };
    EXPECT_THROW(makeCopier(dir / "src", destinations, tokens, io, true).run(), OffloadCancelled);
    // The run as a whole throws, yet the copy that was verified before the cancel is moved to its
    // final name and kept. The other two leave nothing behind.
    EXPECT_EQ(readFile(destinations[0]), bytes);
    EXPECT_FALSE(fs::exists(destinations[1]));
    EXPECT_FALSE(fs::exists(destinations[2]));
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

TEST(FanOutCopier, CancelBeforeTheFirstChunkReadsNothing) {
    TempDir dir;
    writeFile(dir / "src", patternBytes(kChunk * 2, 16));
    const auto destinations = threeDestinations(dir, "clip");
    Tokens tokens;
    tokens.cancel->cancel();
    CountingIO counting;
    EXPECT_THROW(makeCopier(dir / "src", destinations, tokens, counting.io()).run(), OffloadCancelled);
    // The token was cancelled before the copier was even built, so it has to be looked at ahead of
    // the first read and not just between chunks.
    EXPECT_EQ(counting.bytesRead->load(), 0);
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

// ---- memory bound -------------------------------------------------------------------------

TEST(FanOutCopier, ASlowDestinationHoldsTheReaderToTheRingDepth) {
    TempDir dir;
    constexpr std::size_t small = 4096;
    constexpr int chunks = 64;
    const std::string bytes = patternBytes(small * chunks, 17);
    writeFile(dir / "src", bytes);
    const auto destinations = threeDestinations(dir, "clip");
    const std::string slow = destinations[1].string();

    // Shared by the reader and the writers, with all its counters under one mutex. The difference
    // between reads and slow writes is then taken from values that belong together.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cond;
        bool open = false;
        int reads = 0;
        int slowWrites = 0;
        int widestGap = 0;  // most chunks read but not yet written by the slow destination
    };
    auto gate = std::make_shared<Gate>();
    FanOutIO io = FanOutIO::system();
    io.read = [gate](int fd, std::span<std::uint8_t> buffer, const std::string& path) {
        const std::size_t got = FanOutIO::system().read(fd, buffer, path);
        std::lock_guard lock(gate->mutex);
        // The read that finds the end of the file brings no chunk and is not counted, otherwise
        // the gap would be one too wide at the end.
        if (got > 0) ++gate->reads;
        gate->widestGap = std::max(gate->widestGap, gate->reads - gate->slowWrites);
        gate->cond.notify_all();
        return got;
    };
    io.write = [gate, slow](int fd, std::span<const std::uint8_t> chunk, const std::string& path) {
        if (path == slow) {
            std::unique_lock lock(gate->mutex);
            // The slow destination is held inside its first write, so one chunk is in its hands
            // and its queue fills up behind it. The other destinations pass straight through.
            gate->cond.wait(lock, [&] { return gate->open; });
        }
        FanOutIO::system().write(fd, chunk, path);
        if (path == slow) {
            std::lock_guard lock(gate->mutex);
            // Counted after the write is done. Until then the writer still holds the chunk, so it
            // belongs to the gap.
            ++gate->slowWrites;
        }
    };
    Tokens tokens;
    const std::size_t ringDepth = 3;
    // Chunks alive while the slow writer is stuck: the one it holds, a full queue, the one the
    // reader is trying to push, and the one read ahead of it.
    const int bound = static_cast<int>(ringDepth) + 3;
    auto copier = makeCopier(dir / "src", destinations, tokens, io, false, VerificationModel::xxhash64,
                             std::nullopt, small);
    std::optional<FanOutResult> result;
    // The threads that exist before the copy starts, so that those belonging to the copy can be
    // told from the test's own. It must be taken before the reader thread is started.
    const std::set<pid_t> before = testsupport::threadIds();
    std::thread reader([&] { result = copier.run(); });
    {
        std::unique_lock lock(gate->mutex);
        // Waits until the reader has got as far as the bound allows. Fewer reads would mean it
        // stopped early, and the check further down that it is exactly this number would say
        // little without the wait.
        ASSERT_TRUE(gate->cond.wait_for(lock, std::chrono::seconds(30), [&] { return gate->reads >= bound; }));
    }
    // The reader must now be stuck: every thread of the copy (the reader's, the writers', their
    // side work) asleep at once, so nothing more can be read until the slow writer goes on.
    const bool stuck = testsupport::waitUntilAsleep([&before] {
        // Collected afresh at each call, since the copy may still be starting threads while they
        // are being watched.
        std::set<pid_t> copying;
        for (pid_t thread : testsupport::threadIds())
            if (!before.count(thread)) copying.insert(thread);
        return copying;
    });
    EXPECT_TRUE(stuck);
    {
        std::lock_guard lock(gate->mutex);
        // With every thread asleep the number can no longer move, so it is compared for equality:
        // the reader went up to the bound and not one chunk past it.
        EXPECT_EQ(gate->reads, bound);
        // Changed under the mutex that the slow writer waits with, so the writer cannot check the
        // flag, miss the change and then go to sleep.
        gate->open = true;
        gate->cond.notify_all();
    }
    reader.join();
    ASSERT_TRUE(result);
    // The widest gap is kept for the whole run, so this also covers the time after the gate was
    // opened, when the reader and the slow writer moved together.
    EXPECT_LE(gate->widestGap, bound);
    for (const auto& d : destinations) {
        EXPECT_TRUE(result->outcomes.at(d.string()).isSuccess());
        EXPECT_EQ(readFile(d), bytes);
    }
}

TEST(BoundedChunkQueue, AFailedConsumerNeverHoldsTheProducer) {
    BoundedChunkQueue queue(2);
    auto chunk = std::make_shared<const ChunkBytes>(std::make_unique<std::uint8_t[]>(1), 1);
    // Two chunks fill the queue to its capacity before the consumer exists, so the next push has
    // to wait for a pop or for the failure flag.
    queue.push(chunk);
    queue.push(chunk);
    std::thread consumer([&] {
        // The pop makes room for a single further chunk. The other pushes can get through only
        // because of the flag raised next.
        EXPECT_EQ(queue.pop(), chunk);
        queue.markConsumerFailed();
    });
    for (int i = 0; i < 10; ++i) queue.push(chunk);  // would block for ever without the flag
    consumer.join();
    // Finishing comes after the consumer has gone, and must return as well although nobody is left
    // to empty the queue.
    queue.finish();
}

}  // namespace
