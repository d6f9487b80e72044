#include "platform/AtomicFile.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using platform::AtomicFile;
using platform::AtomicWriteIO;
using platform::AtomicWriteOptions;
using platform::AtomicWriteResult;
using platform::AtomicWriteStep;
using platform::FlushLevel;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool isFolder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The system's calls, with the file's flush (not the folder's) answering `fileFull` and
// `fileFallback` where they are not 0.
AtomicWriteIO fileFlushGives(int fileFull, int fileFallback) {
    AtomicWriteIO io = AtomicWriteIO::system();
    io.flush.fullFsync = [fileFull](int fd) {
        if (!isFolder(fd) && fileFull != 0) return fileFull;
        return platform::FlushPrimitives::system().fullFsync(fd);
    };
    io.flush.fsync = [fileFallback](int fd) {
        if (!isFolder(fd) && fileFallback != 0) return fileFallback;
        return platform::FlushPrimitives::system().fsync(fd);
    };
    return io;
}

}  // namespace

// Whatever step fails, a reader still finds the old file whole and nothing else beside it.
TEST(AtomicWrite, AFailedStepLeavesTheOldFileAndNoTemporary) {
    struct Case {
        const char* name;
        AtomicWriteIO io;
        AtomicWriteStep step;
        int error;
    };
    AtomicWriteIO diskFull = AtomicWriteIO::system();
    diskFull.write = [](int, const void*, std::size_t) { return platform::IoResult{4096, ENOSPC}; };
    AtomicWriteIO shortWrite = AtomicWriteIO::system();
    shortWrite.write = [](int, const void*, std::size_t size) { return platform::IoResult{size - 1, 0}; };
    AtomicWriteIO renameRefused = AtomicWriteIO::system();
    renameRefused.rename = [](const fs::path&, const fs::path&) { return EXDEV; };
    const Case cases[] = {
        {"disk full", diskFull, AtomicWriteStep::write, ENOSPC},
        {"short write without an error", shortWrite, AtomicWriteStep::write, EIO},
        {"flush fails", fileFlushGives(EIO, 0), AtomicWriteStep::flush, EIO},
        {"fallback flush fails", fileFlushGives(EINVAL, EIO), AtomicWriteStep::flush, EIO},
        {"rename refused", renameRefused, AtomicWriteStep::rename, EXDEV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "settings.json";
        writeFile(file, "the old file");
        AtomicWriteOptions options;
        options.io = c.io;
        const AtomicWriteResult result = platform::writeFileAtomically(file, std::string(10000, 'n'), options);
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.failedStep, c.step);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(readFile(file), "the old file");
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"});
    }
}

// A write in an open folder stays in that folder when its path comes to lead to another one while
// the file is written (the folder moved away, an empty one made at its path): the file, its
// temporary and the folder flushed are the opened folder's, and a refused rename leaves the old file
// there whole with nothing beside it.
TEST(AtomicWrite, AWriteInAnOpenFolderStaysThereWhateverItsPathComesToLeadTo) {
    for (const bool renameRefused : {false, true}) {
        SCOPED_TRACE(renameRefused ? "rename refused" : "written");
        TempDir dir;
        const fs::path job = dir / "JOB";
        const fs::path moved = dir / "moved";
        fs::create_directory(job);
        writeFile(job / "report.html", "the old file");
        platform::UniqueFd folder(::open(job.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        AtomicWriteOptions options;
        // The folder is put elsewhere once the temporary is made, before a byte of it is written.
        options.io.write = [&](int fd, const void* data, std::size_t size) {
            if (!fs::exists(moved)) {
                fs::rename(job, moved);
                fs::create_directory(job);
            }
            return platform::writeFull(fd, data, size);
        };
        if (renameRefused) options.io.renameAt = [](int, const std::string&, const std::string&) { return EXDEV; };
        const AtomicWriteResult result = platform::writeFileAtomicallyAt(folder.get(), "report.html", "new", options);

        EXPECT_TRUE(fs::is_empty(job));
        EXPECT_EQ(namesIn(moved), std::vector<std::string>{"report.html"});
        if (renameRefused) {
            EXPECT_EQ(result.failedStep, AtomicWriteStep::rename);
            EXPECT_EQ(readFile(moved / "report.html"), "the old file");
        } else {
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(readFile(moved / "report.html"), "new");
            ASSERT_TRUE(result.folderFlush);
            EXPECT_TRUE(result.folderFlush->ok());
        }
    }
}

TEST(AtomicWrite, AFileFlushedOnlyByTheFallbackIsWrittenAndSaysSo) {
    TempDir dir;
    const fs::path file = dir / "history.json";
    AtomicWriteOptions options;
    options.io = fileFlushGives(ENOTSUP, 0);
    const AtomicWriteResult result = platform::writeFileAtomically(file, "new", options);
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result.fileFlush && result.fileFlush->level);
    EXPECT_EQ(*result.fileFlush->level, FlushLevel::fsyncFallback);
    EXPECT_EQ(readFile(file), "new");
}

// Once renamed the new file stands: a folder that cannot be flushed is reported, not undone.
TEST(AtomicWrite, AFolderThatCannotBeFlushedKeepsTheNewFileAndReportsIt) {
    TempDir dir;
    const fs::path file = dir / "offload_report.html";
    writeFile(file, "old");
    int folderFlushes = 0;
    AtomicWriteOptions options;
    options.io.flush.fullFsync = [&folderFlushes](int fd) {
        if (!isFolder(fd)) return 0;
        ++folderFlushes;
        return EIO;
    };
    const AtomicWriteResult result = platform::writeFileAtomically(file, "new", options);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(folderFlushes, 1);
    ASSERT_TRUE(result.folderFlush);
    EXPECT_FALSE(result.folderFlush->ok());
    EXPECT_EQ(result.folderFlush->error, EIO);
    EXPECT_EQ(readFile(file), "new");
    EXPECT_EQ(platform::writeFileAtomically(file, "newer"), 0) << "the plain form counts it written too";
}

TEST(AtomicWrite, AFileNeverCommittedLeavesNothingAndAFixedTemporaryIsUsed) {
    TempDir dir;
    const fs::path file = dir / "a.mhl";
    writeFile(file, "old list");
    AtomicWriteOptions options;
    options.temporary = dir / "a.mhl.tmp";
    {
        AtomicFile pending(file, options);
        ASSERT_TRUE(pending.opened());
        EXPECT_EQ(pending.temporary(), dir / "a.mhl.tmp");
        EXPECT_TRUE(pending.write("half a "));
        EXPECT_TRUE(fs::exists(dir / "a.mhl.tmp"));
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.mhl"});
    EXPECT_EQ(readFile(file), "old list");

    AtomicFile whole(file, options);
    EXPECT_TRUE(whole.write("new "));
    EXPECT_TRUE(whole.write("list"));
    EXPECT_TRUE(whole.commit().ok());
    EXPECT_EQ(readFile(file), "new list");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.mhl"});
}

TEST(AtomicWrite, AFolderThatIsGoneFailsAtCreationAndWritesNothing) {
    TempDir dir;
    AtomicFile file(dir / "gone/settings.json");
    EXPECT_FALSE(file.opened());
    EXPECT_FALSE(file.write("x"));
    const AtomicWriteResult result = file.commit();
    EXPECT_EQ(result.failedStep, AtomicWriteStep::create);
    EXPECT_EQ(result.error, ENOENT);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

namespace {

// The watcher of a disk that is given up from a chosen moment on: its calls then return late, to
// a thread nobody waits for any more.
struct GivenUpFrom final : platform::DiskCallObserver {
    bool givenUp = false;
    void callBegins() override {}
    void callEnds() override {}
    bool stopped() const override { return givenUp; }
};

}  // namespace

// A write whose disk is given up while one of its calls waits goes no further once that call
// returns: what the call made is undone, nothing is put in place, and an old file stays whole.
TEST(AtomicWrite, AWriteWhoseDiskIsGivenUpMeanwhileLeavesNothingOfItself) {
    struct Case {
        const char* name;
        bool leftover;                 // an earlier run's temporary is at the fixed name
        bool givenUpDuringTheCreate;   // else: during the write
        AtomicWriteStep step;
    };
    for (const Case& c : {Case{"in the create", false, true, AtomicWriteStep::create},
                          Case{"in the create, with a leftover", true, true, AtomicWriteStep::create},
                          Case{"in a write", false, false, AtomicWriteStep::rename}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "offload_checkpoint.json";
        writeFile(file, "old");
        if (c.leftover) writeFile(dir / ".leftover.tmp", "earlier");
        GivenUpFrom watcher;
        watcher.givenUp = c.givenUpDuringTheCreate;
        const auto previous = platform::observeDiskCalls(&watcher);
        AtomicWriteOptions options;
        if (c.leftover) options.temporary = dir / ".leftover.tmp";
        options.io.write = [&watcher](int fd, const void* data, std::size_t size) {
            watcher.givenUp = true;
            return platform::writeFull(fd, data, size);
        };
        const AtomicWriteResult result = platform::writeFileAtomically(file, "new", options);
        platform::observeDiskCalls(previous);
        EXPECT_EQ(result.failedStep, c.step);
        EXPECT_EQ(result.error, ECANCELED);
        EXPECT_EQ(readFile(file), "old");
        // A leftover found is not the late call's to remove: it stays for the next run's sweep.
        const std::vector<std::string> left =
            c.leftover ? std::vector<std::string>{".leftover.tmp", "offload_checkpoint.json"}
                       : std::vector<std::string>{"offload_checkpoint.json"};
        EXPECT_EQ(namesIn(dir.path()), left);
    }
}
