/*
 * Fills one temporary folder with regular files, a directory, a FIFO and symbolic links, then
 * reads each path of a table with platform::readWholeFile and that case's options. The answer's
 * status, errno value and bytes are checked together, so a refusal must also come back without
 * bytes. Statuses are compared as words, which makes a failure readable.
 */
#include "platform/WholeFile.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;
using platform::WholeFile;
using platform::WholeFileOptions;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// a status is added.
const char* statusName(WholeFile::Status status) {
    switch (status) {
        case WholeFile::Status::read: return "read";
        case WholeFile::Status::absent: return "absent";
        case WholeFile::Status::unreadable: return "unreadable";
    }
    return "?";
}

}  // namespace

// What sits at the path decides; nothing that is not a regular file is read, and nothing waits.
TEST(WholeFile, OnlyARegularFileWithinTheBoundIsRead) {
    TempDir dir;
    writeFile(dir / "settings.json", "{\"a\": 1}");
    // Larger than one read of the reader's buffer.
    const std::string big = testsupport::patternBytes(300'000, 7);
    writeFile(dir / "big.json", big);
    fs::create_directories(dir / "folder");
    // Nothing ever opens the FIFO for writing, so a reader that opened it in blocking mode would
    // hang here instead of failing.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "settings.json", dir / "link");
    // Reading this target would never reach an end of file. The link is followed by default, so
    // the refusal has to come from the target's type.
    fs::create_symlink("/dev/zero", dir / "zero");

    WholeFileOptions bounded;
    // One byte under the file's size is the largest bound that still has to refuse it.
    bounded.maxBytes = big.size() - 1;
    WholeFileOptions noLinks;
    noLinks.followLinks = false;
    struct Case {
        const char* name;
        WholeFileOptions options;
        WholeFile::Status status;
        int error;
        std::string bytes;
    };
    const Case cases[] = {
        {"settings.json", {}, WholeFile::Status::read, 0, "{\"a\": 1}"},
        {"missing", {}, WholeFile::Status::absent, 0, ""},
        {"folder", {}, WholeFile::Status::unreadable, EISDIR, ""},
        {"fifo", {}, WholeFile::Status::unreadable, EINVAL, ""},
        {"zero", {}, WholeFile::Status::unreadable, EINVAL, ""},
        {"link", {}, WholeFile::Status::read, 0, "{\"a\": 1}"},
        {"link", noLinks, WholeFile::Status::unreadable, ELOOP, ""},
        {"big.json", bounded, WholeFile::Status::unreadable, EFBIG, ""},
        {"big.json", {}, WholeFile::Status::read, 0, big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WholeFile got = platform::readWholeFile(dir / c.name, c.options);
        EXPECT_STREQ(statusName(got.status), statusName(c.status));
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.bytes, c.bytes);
    }
}
