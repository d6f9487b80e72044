/*
 * Checks how copied data is forced onto the disk and how a copy is read back for its hash. The
 * flush tests run physicalFlush and flushDirectory over tables that pair the codes returned by two
 * scripted primitives with the level or error expected, then use the system's own primitives on
 * real files and folders. The read-back tests pass files, a folder and a pipe to readBackHash,
 * some with a scripted answer to the request to bypass the cache. Two of them count resident
 * pages, on a disk filesystem and on tmpfs, and skip when the machine has no suitable folder.
 */
#include "Tallyport/core/Error.h"
#include "Tallyport/engine/copy/Durability.h"
#include "tests/support/FifoFeeder.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <linux/magic.h>

#include <cerrno>
#include <optional>
#include <variant>
#include <vector>

using namespace tallyport;

namespace {

const CancelToken kNeverCancelled;

// Primitives that give scripted codes and record what they were called with.
struct ScriptedPrimitives {
    // Both codes are errno values handed back as the return value; 0 means the flush worked.
    int fullCode = 0;
    int fallbackCode = 0;
    // The descriptors are kept, not just a count, so a test can tell that the fallback was skipped
    // or that it got the same descriptor as the first call.
    std::vector<int> fullCalls, fallbackCalls;

    // The lambdas capture this, so the object must stay in place and outlive the primitives it
    // made. The codes are read at call time.
    FlushPrimitives make() {
        return FlushPrimitives{
            [this](int fd) { fullCalls.push_back(fd); return fullCode; },
            [this](int fd) { fallbackCalls.push_back(fd); return fallbackCode; },
        };
    }
};

// One row's result: either a level, or an error with its code and the start of its text. The last
// two fields are read only when the level is absent.
struct Expected {
    std::optional<FlushLevel> level;  // absent: an error is expected
    int errorCode = 0;
    std::string errorText;
};

Expected level(FlushLevel l) { return Expected{l, 0, ""}; }
Expected error(int code, std::string text) { return Expected{std::nullopt, code, std::move(text)}; }

// Runs the call and accepts either ending, a returned level or a thrown Error, only if the row
// asked for that one. A failed assertion returns from this helper alone, so the remaining rows of
// a table are still tried.
void expectOutcome(const std::function<FlushLevel()>& call, const Expected& expected, const std::string& label) {
    try {
        const FlushLevel level = call();
        ASSERT_TRUE(expected.level.has_value()) << label << ": returned " << rawValue(level);
        EXPECT_EQ(level, *expected.level) << label;
    } catch (const Error& e) {
        ASSERT_FALSE(expected.level.has_value()) << label << ": threw " << e.description();
        EXPECT_EQ(e.domain(), "POSIX") << label;
        EXPECT_EQ(e.code(), expected.errorCode) << label;
        // Only the start is compared, because the description goes on with the system's own words
        // for the code. Searching from the end with a limit of 0 can match at the first character
        // only.
        EXPECT_EQ(e.description().rfind(expected.errorText + ": ", 0), 0u) << label << ": " << e.description();
    }
}

// Only EBADF means the number is closed. Ask before anything else opens a file: a new descriptor
// may take the same number and look like the old one still open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// How many of the file's pages the kernel holds in memory, seen through a mapping of our own.
std::size_t residentPages(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A result of 0 also covers a file that can't be opened or mapped, an empty one included since
    // mmap refuses a length of zero. A test that expects 0 should therefore first see a count
    // above 0.
    if (fd < 0) return 0;
    struct stat st {};
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    // The mapping stays valid after the descriptor is closed, and its bytes are never touched, so
    // measuring brings no page into memory.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return 0;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // mincore fills one entry per page, a partial last page included: with 4096-byte pages, 4 MiB
    // and 123 bytes need 1025 entries.
    std::vector<unsigned char> vec((size + page - 1) / page);
    std::size_t count = 0;
    // Only the lowest bit of an entry tells whether the page is resident; the others are reserved
    // and masked off.
    if (::mincore(map, size, vec.data()) == 0)
        for (unsigned char v : vec) count += v & 1;
    ::munmap(map, size);
    return count;
}

// The fsync leaves the pages clean. The kernel can't discard a page whose bytes are not yet on the
// disk, so a dirty file would spoil a test that counts pages after a drop.
void writeSynced(const std::string& path, const std::string& bytes) {
    testsupport::writeFile(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
}

// The reference hash, taken directly from the bytes in memory with seed 0 and so independent of
// any file read. It is padded to sixteen digits, plus one place for the terminator: a value of
// 0xab would end in "ab" after fourteen zeros.
std::string xxhText(const std::string& bytes) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(XXH64(bytes.data(), bytes.size(), 0)));
    return text;
}

}  // namespace

// Each row gives the first primitive's code, the fallback's code and the result. With ENOTSUP and
// 0, the first call is unsupported, the fallback runs and the level is fsyncFallback. With EIO and
// 0, the fallback would have worked but must not be tried, since a real write error may not be
// hidden by a later success. Descriptor 42 need not be open: the scripted primitives only record
// it.
TEST(Durability, FileFlushLadder) {
    const std::vector<std::tuple<int, int, Expected>> table{
        {0, 0, level(FlushLevel::full)},
        {ENOTSUP, 0, level(FlushLevel::fsyncFallback)},
        {EINVAL, 0, level(FlushLevel::fsyncFallback)},
        {ENOTTY, 0, level(FlushLevel::fsyncFallback)},
        {EIO, 0, error(EIO, "Scrierea fișierului pe disc (fsync) a eșuat")},
        // EBADF is only a folder's way of saying "unsupported".
        {EBADF, 0, error(EBADF, "Scrierea fișierului pe disc (fsync) a eșuat")},
        // A file is never left as unsupported: the fallback's failure is an error whatever its code.
        {ENOTSUP, ENOTSUP, error(ENOTSUP, "Scrierea fișierului pe disc (fdatasync, după fsync nesuportat) a eșuat")},
        {EINVAL, EBADF, error(EBADF, "Scrierea fișierului pe disc (fdatasync, după fsync nesuportat) a eșuat")},
        {ENOTTY, EIO, error(EIO, "Scrierea fișierului pe disc (fdatasync, după fsync nesuportat) a eșuat")},
    };
    for (const auto& [full, fallback, expected] : table) {
        ScriptedPrimitives scripted;
        scripted.fullCode = full;
        scripted.fallbackCode = fallback;
        const FlushPrimitives primitives = scripted.make();
        const std::string label = "full " + std::to_string(full) + " fallback " + std::to_string(fallback);
        expectOutcome([&] { return physicalFlush(42, primitives); }, expected, label);
        EXPECT_EQ(scripted.fullCalls, std::vector<int>{42}) << label;
        // The expectation comes from the same set the library publishes; its exact contents are
        // pinned in SystemPrimitivesFlushRealFilesAndFolders.
        const bool fallbackExpected = FlushPrimitives::unsupportedCodes().contains(full);
        EXPECT_EQ(scripted.fallbackCalls, fallbackExpected ? std::vector<int>{42} : std::vector<int>{}) << label;
    }
}

// Folders are treated more leniently than files: EBADF also counts as unsupported, and when both
// calls are unsupported the result is a level, not an error. EINVAL then ENOTTY gives unsupported,
// while ENOTSUP then EIO still throws. A real folder is needed because flushDirectory opens the
// path itself before calling a primitive.
TEST(Durability, FolderFlushLadder) {
    testsupport::TempDir dir;
    const std::vector<std::tuple<int, int, Expected>> table{
        {0, 0, level(FlushLevel::full)},
        {ENOTSUP, 0, level(FlushLevel::fsyncFallback)},
        {EBADF, 0, level(FlushLevel::fsyncFallback)},
        {EINVAL, ENOTTY, level(FlushLevel::unsupported)},
        {EBADF, EBADF, level(FlushLevel::unsupported)},
        {ENOTSUP, EBADF, level(FlushLevel::unsupported)},
        {EIO, 0, error(EIO, "Scrierea folderului pe disc (fsync al folderului) a eșuat")},
        {ENOTSUP, EIO, error(EIO, "Scrierea folderului pe disc (fdatasync al folderului, după fsync nesuportat) a eșuat")},
    };
    for (const auto& [full, fallback, expected] : table) {
        ScriptedPrimitives scripted;
        scripted.fullCode = full;
        scripted.fallbackCode = fallback;
        const FlushPrimitives primitives = scripted.make();
        const std::string label = "full " + std::to_string(full) + " fallback " + std::to_string(fallback);
        expectOutcome([&] { return flushDirectory(dir.path().string(), primitives); }, expected, label);
        // Must stop the test here, as the first element is read next.
        ASSERT_EQ(scripted.fullCalls.size(), 1u) << label;
        // The folder itself was handed to the primitives, and closed on every way out.
        const int fd = scripted.fullCalls[0];
        EXPECT_FALSE(isOpen(fd)) << label;
        for (int other : scripted.fallbackCalls) EXPECT_EQ(other, fd) << label;
    }
}

TEST(Durability, FolderFlushOpensTheFolderItself) {
    testsupport::TempDir dir;
    struct stat expected {};
    ASSERT_EQ(::stat(dir.path().c_str(), &expected), 0);
    bool sameFolder = false;
    // The descriptor has to be examined inside the primitive: it is closed by the time
    // flushDirectory returns. Matching the inode shows that it is the folder asked for.
    const FlushPrimitives probe{[&](int fd) {
                                    struct stat seen {};
                                    sameFolder = ::fstat(fd, &seen) == 0 && seen.st_ino == expected.st_ino &&
                                                 S_ISDIR(seen.st_mode);
                                    return 0;
                                },
                                [](int) { return 0; }};
    EXPECT_EQ(flushDirectory(dir.path().string(), probe), FlushLevel::full);
    EXPECT_TRUE(sameFolder);
}

TEST(Durability, AMissingFolderCannotBeOpenedForFlush) {
    testsupport::TempDir dir;
    ScriptedPrimitives scripted;
    const FlushPrimitives primitives = scripted.make();
    try {
        flushDirectory((dir / "gone").string(), primitives);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_EQ(e.description(), "Nu pot deschide folderul pentru flush: No such file or directory (errno 2)");
    }
    // The open failed first, so there was no descriptor to flush.
    EXPECT_TRUE(scripted.fullCalls.empty());
}

TEST(Durability, SystemPrimitivesFlushRealFilesAndFolders) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "copy.mov", "bytes");
    const int fd = ::open((dir / "copy.mov").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(physicalFlush(fd), FlushLevel::full);
    EXPECT_TRUE(isOpen(fd));  // the caller keeps the descriptor
    ::close(fd);
    EXPECT_EQ(flushDirectory(dir.path().string()), FlushLevel::full);
    // EBADF is absent on purpose: adding it would turn a file's bad descriptor into a fallback
    // instead of the error FileFlushLadder expects.
    EXPECT_EQ(FlushPrimitives::unsupportedCodes(), (std::set<int>{ENOTSUP, EINVAL, ENOTTY}));
}

TEST(Durability, FlushLevelTextForms) {
    EXPECT_EQ(rawValue(FlushLevel::full), "full");
    EXPECT_EQ(rawValue(FlushLevel::fsyncFallback), "fsyncFallback");
    EXPECT_EQ(rawValue(FlushLevel::unsupported), "unsupported");
}

// A failed open carries only the path in its message. A failed read is reported differently, as an
// Error with the errno code, as the folder case in CancelBeforeTheFirstReadAndBetweenReads shows.
TEST(ReadBack, AFileThatDoesNotOpenIsATransferIssue) {
    testsupport::TempDir dir;
    const std::string path = (dir / "missing.mov").string();
    try {
        (void)readBackHash(path, VerificationModel::xxhash64, 4096, kNeverCancelled);
        ADD_FAILURE() << "no error";
    } catch (const TransferIssueError& e) {
        EXPECT_EQ(e.message(), "Nu pot reciti " + path);
    }
}

TEST(ReadBack, ARefusedNoCacheRequestStillHashesAndSaysSo) {
    testsupport::TempDir dir;
    const std::string bytes = testsupport::patternBytes(70000, 2);
    const std::string path = (dir / "copy.mov").string();
    testsupport::writeFile(path, bytes);
    struct stat expected {};
    ASSERT_EQ(::stat(path.c_str(), &expected), 0);

    bool handedTheFile = false;
    // A refusal must not stop the read-back; it only clears cacheBypassed. Comparing inodes shows
    // the request was made on the copy's own descriptor.
    auto refuse = [&](int fd) {
        struct stat seen {};
        handedTheFile = ::fstat(fd, &seen) == 0 && seen.st_ino == expected.st_ino;
        return EOPNOTSUPP;
    };
    const ReadBackResult refused = readBackHash(path, VerificationModel::xxhash64, 4096, kNeverCancelled, refuse);
    EXPECT_TRUE(handedTheFile);
    EXPECT_EQ(refused.hash, xxhText(bytes));
    EXPECT_FALSE(refused.cacheBypassed);

    // A second buffer size must give the same hash: 70000 bytes are exactly 70 reads of 1000,
    // while with 4096 the last read brings only 368.
    const ReadBackResult accepted =
        readBackHash(path, VerificationModel::xxhash64, 1000, kNeverCancelled, [](int) { return 0; });
    EXPECT_EQ(accepted.hash, xxhText(bytes));
    EXPECT_TRUE(accepted.cacheBypassed);

    EXPECT_EQ(readBackHash(path, VerificationModel::sizeOnly, 4096, kNeverCancelled, refuse).hash, "");
}

TEST(ReadBack, CancelBeforeTheFirstReadAndBetweenReads) {
    testsupport::TempDir dir;
    auto refuse = [](int) { return EOPNOTSUPP; };
    {
        // Reading a folder fails with EISDIR: only a cancel seen before the first read gives
        // OffloadCancelled.
        CancelToken cancel;
        cancel.cancel();
        EXPECT_THROW(readBackHash(dir.path().string(), VerificationModel::md5, 4096, cancel, refuse), OffloadCancelled);
        // The same call with a live token shows that reading the folder does fail, so the
        // exception above came from the cancel check.
        try {
            (void)readBackHash(dir.path().string(), VerificationModel::md5, 4096, kNeverCancelled, refuse);
            ADD_FAILURE() << "no read error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), EISDIR);
            EXPECT_EQ(e.description(), "Nu pot reciti " + dir.path().string() + ": Is a directory (errno 21)");
        }
    }
    {
        CancelToken cancel;
        FifoFeeder feeder(dir / "pipe", 4096, [&] { cancel.cancel(); });
        EXPECT_THROW(readBackHash(feeder.path().string(), VerificationModel::sha1, 4096, cancel, refuse),
                     OffloadCancelled);
        // A cancel noticed before any read throws the same exception, so this check is what ties
        // the case to a cancel between reads.
        EXPECT_TRUE(feeder.firstChunkTaken());
    }
}

namespace {

// A folder on a disk filesystem whose clean pages the kernel can drop, or none.
std::optional<std::filesystem::path> diskFolder(std::string& why) {
    // Tried in order, and the first match wins. Each folder turned down for its type is added to
    // the reason shown when the test skips; one that statfs can't examine is passed over silently.
    const std::vector<std::filesystem::path> candidates{testsupport::testRoot(), "/var/tmp",
                                                        std::filesystem::current_path()};
    for (const auto& candidate : candidates) {
        struct statfs fs {};
        if (::statfs(candidate.c_str(), &fs) != 0) continue;
        const auto type = static_cast<unsigned long>(fs.f_type);
        if (type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC) return candidate;
        why += candidate.string() + " has filesystem type 0x" + ([&] {
                   char hex[32];
                   std::snprintf(hex, sizeof hex, "%lx", type);
                   return std::string(hex);
               })() + "; ";
    }
    return std::nullopt;
}

}  // namespace

TEST(ReadBack, OnADiskThePagesAreReallyDropped) {
    std::string why;
    const auto base = diskFolder(why);
    if (!base) GTEST_SKIP() << "no ext4, xfs or btrfs folder to read back from: " << why;
    char pattern[] = "tp-readback-XXXXXX";
    const std::filesystem::path folder = *base / pattern;
    // mkdtemp replaces the X's in place, so it needs a writable string. From here on templ holds
    // the real path, while folder still holds the pattern.
    std::string templ = folder.string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // Declared once the folder exists, so it is removed on every return, a failed assertion's
    // included.
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{templ};

    const std::string path = templ + "/copy.mov";
    // The extra 123 bytes leave a partial last page, and a short fifth read after four full ones
    // of 1 MiB in the read-back below.
    const std::string bytes = testsupport::patternBytes(4 * 1024 * 1024 + 123, 8);
    writeSynced(path, bytes);
    testsupport::readFile(path);  // brings every page into the cache
    ASSERT_GT(residentPages(path), 0u) << "the file was never cached, so dropping it would prove nothing";

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dropCachedPages(fd), 0);
    ::close(fd);
    EXPECT_EQ(residentPages(path), 0u);

    // The drop above emptied the cache; filling it again gives readBackHash pages of its own to
    // drop.
    testsupport::readFile(path);
    const ReadBackResult result = readBackHash(path, VerificationModel::xxhash64, 1 << 20, kNeverCancelled);
    EXPECT_TRUE(result.cacheBypassed);
    EXPECT_EQ(result.hash, xxhText(bytes));
}

// On tmpfs the page cache is the file's only storage, so its pages can't be dropped even when
// synced. The drop must say so with EOPNOTSUPP, and the read-back must still give the right hash
// while reporting that the cache was not bypassed.
TEST(ReadBack, OnTmpfsTheResidentPagesAreReportedHonestly) {
    const std::filesystem::path shm = "/dev/shm";
    struct statfs fs {};
    if (::statfs(shm.c_str(), &fs) != 0 || static_cast<unsigned long>(fs.f_type) != TMPFS_MAGIC)
        GTEST_SKIP() << "/dev/shm is not a tmpfs here";
    std::string templ = (shm / "tp-readback-XXXXXX").string();
    if (!::mkdtemp(templ.data())) GTEST_SKIP() << "cannot create a folder in /dev/shm";
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{templ};

    const std::string path = templ + "/copy.mov";
    const std::string bytes = testsupport::patternBytes(300000, 6);
    writeSynced(path, bytes);

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dropCachedPages(fd), EOPNOTSUPP);
    ::close(fd);
    EXPECT_GT(residentPages(path), 0u);

    const ReadBackResult result = readBackHash(path, VerificationModel::xxhash64, 4096, kNeverCancelled);
    EXPECT_FALSE(result.cacheBypassed);
    EXPECT_EQ(result.hash, xxhText(bytes));
}

// With no pages, nothing can stay resident, so the drop counts as done. The read-back meets the
// end of the file at once and must still finish its hash, giving the MD5 of zero bytes rather than
// an empty text.
TEST(ReadBack, AnEmptyFileHasNothingCached) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "empty", "");
    const int fd = ::open((dir / "empty").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dropCachedPages(fd), 0);
    ::close(fd);
    const ReadBackResult result = readBackHash((dir / "empty").string(), VerificationModel::md5, 4096, kNeverCancelled);
    EXPECT_EQ(result.hash, "d41d8cd98f00b204e9800998ecf8427e");
}
