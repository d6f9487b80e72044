#include "platform/Fd.h"
#include "platform/TranslatedErrno.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using platform::UniqueFd;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDestructionMoveAndReset) {
    int raw = -1;
    {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = fd.get();
        ASSERT_TRUE(fd.valid());
        UniqueFd moved(std::move(fd));
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(moved.get(), raw);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));

    UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int first = a.get();
    const int second = b.get();
    a = std::move(b);  // the old descriptor of `a` is closed
    EXPECT_FALSE(isOpen(first));
    EXPECT_EQ(a.get(), second);

    a.reset();
    EXPECT_FALSE(isOpen(second));
    EXPECT_FALSE(a.valid());
}

TEST(UniqueFd, ReleaseGivesUpOwnershipAndCloseReportsErrors) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = fd.release();
    EXPECT_FALSE(fd.valid());
    EXPECT_TRUE(isOpen(raw));
    ::close(raw);

    UniqueFd closed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(closed.close(), 0);
    EXPECT_EQ(closed.close(), 0);  // nothing left to close

    UniqueFd bogus(987654);  // never opened
    EXPECT_EQ(bogus.close(), EBADF);
}

TEST(FdIo, FullReadsAndWritesMoveEveryByteThroughAPipe) {
    // Larger than a pipe's buffer, so the writer is forced into several short writes.
    const std::string payload = testsupport::patternBytes(1 << 20, 7);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd readEnd(p[0]), writeEnd(p[1]);
    std::string received(payload.size(), '\0');
    platform::IoResult readResult;
    std::thread reader([&] { readResult = platform::readFull(readEnd.get(), received.data(), received.size()); });
    const auto written = platform::writeFull(writeEnd.get(), payload.data(), payload.size());
    reader.join();
    EXPECT_EQ(written.error, 0);
    EXPECT_EQ(written.bytes, payload.size());
    EXPECT_EQ(readResult.bytes, payload.size());
    EXPECT_EQ(received, payload);

    // At end of file a read stops short without an error.
    writeEnd.reset();
    char more[16];
    const auto atEnd = platform::readFull(readEnd.get(), more, sizeof more);
    EXPECT_EQ(atEnd.bytes, 0u);
    EXPECT_EQ(atEnd.error, 0);
}

TEST(FdIo, WriteToAClosedPipeStopsWithEpipe) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[0]);
    UniqueFd writeEnd(p[1]);
    // SIGPIPE ignored for this check only; the error must come back as a value.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    const char byte = 'x';
    const auto result = platform::writeFull(writeEnd.get(), &byte, 1);
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(result.error, EPIPE);
    EXPECT_EQ(result.bytes, 0u);

    char buffer[4];
    EXPECT_EQ(platform::readFull(-1, buffer, sizeof buffer).error, EBADF);
}

TEST(FdIo, PositionedReadAndWrite) {
    testsupport::TempDir dir;
    const auto file = dir / "data.bin";
    UniqueFd fd(platform::openRetrying(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(platform::pwriteFull(fd.get(), "hello world", 11, 100).error, 0);
    char buffer[32] = {};
    const auto r = platform::preadFull(fd.get(), buffer, sizeof buffer, 106);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.bytes, 5u);  // stops at end of file
    EXPECT_EQ(std::string(buffer, r.bytes), "world");

    EXPECT_EQ(platform::openRetrying((dir / "missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A path longer than one call takes (PATH_MAX) is opened, made and replaced all the same: a card's
// tree may be that deep, and its copy is.
TEST(FdPaths, PathsLongerThanPathMaxAreOpenedInParts) {
    testsupport::TempDir dir;
    std::string path = dir.path().string();
    {
        UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int level = 0; level < 300; ++level) {
            const std::string name = "level-" + std::to_string(100000000 + level);
            ASSERT_EQ(::mkdirat(folder.get(), name.c_str(), 0755), 0);
            folder = UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(folder.valid());
            path += "/" + name;
        }
    }
    ASSERT_GT(path.size(), static_cast<std::size_t>(PATH_MAX));
    const std::string file = path + "/deep.bin";
    auto made = platform::createFresh(file);
    ASSERT_TRUE(made.fd.valid()) << made.error;
    ASSERT_EQ(::write(made.fd.get(), "abc", 3), 3);
    made.fd.reset();
    // A leftover at the name is replaced.
    made = platform::createFresh(file);
    ASSERT_TRUE(made.fd.valid()) << made.error;
    ASSERT_EQ(::write(made.fd.get(), "de", 2), 2);
    made.fd.reset();
    UniqueFd read(platform::openRetrying(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(read.valid()) << errno;
    char bytes[8] = {};
    EXPECT_EQ(::read(read.get(), bytes, sizeof bytes), 2);
    EXPECT_EQ(std::string(bytes), "de");
    // What is not there is still reported as missing.
    EXPECT_FALSE(UniqueFd(platform::openRetrying((path + "/missing").c_str(), O_RDONLY | O_CLOEXEC)).valid());
    EXPECT_EQ(errno, ENOENT);
}

TEST(ErrnoText, IsTheCLocaleText) {
    EXPECT_EQ(platform::errnoText(ENOENT), "No such file or directory");
    EXPECT_EQ(platform::errnoText(ENOSPC), "No space left on device");
    EXPECT_FALSE(platform::errnoText(99999).empty());
}

// What a window shows: the C library's own translation where the system has one (Spanish, with
// es_ES.UTF-8 generated by scripts/setup), English where it has none (glibc has no Romanian
// messages) or for an unknown language. Logs keep English.
TEST(ErrnoText, InTheInterfaceLanguageWhereTheSystemHasIt) {
    EXPECT_EQ(platform::errnoTextIn(ENOENT, "en"), "No such file or directory");
    EXPECT_EQ(platform::errnoTextIn(ENOENT, "xx"), "No such file or directory");
    EXPECT_EQ(platform::errnoText(ENOENT), "No such file or directory") << "logs stay in English";
    const locale_t spanish = ::newlocale(LC_MESSAGES_MASK, "es_ES.UTF-8", static_cast<locale_t>(nullptr));
    if (spanish == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "es_ES.UTF-8 is not generated here";
    ::freelocale(spanish);
    EXPECT_EQ(platform::errnoTextIn(ENOENT, "es"), "No existe el fichero o el directorio");
    EXPECT_EQ(platform::errnoTextIn(EACCES, "es"), "Permiso denegado");
}

}  // namespace
