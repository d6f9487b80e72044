#include "platform/Fd.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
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

TEST(ErrnoText, IsTheCLocaleText) {
    EXPECT_EQ(platform::errnoText(ENOENT), "No such file or directory");
    EXPECT_EQ(platform::errnoText(ENOSPC), "No space left on device");
    EXPECT_FALSE(platform::errnoText(99999).empty());
}

}  // namespace
