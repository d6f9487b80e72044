// A child started while this process holds a file of a disk that does not answer: each close of
// such a file asks the disk to flush and waits for it, so a child that inherited the file, or an
// exec that closes it, would wait on that disk, and so would whoever waits for the child's start.
#include "platform/Process.h"

#include "tests/support/HoldingPassthrough.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifdef TP_HOLDING_PASSTHROUGH

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What came of each start made while the file was held.
struct Starts {
    platform::ProcessResult echo;
    platform::ProcessResult notAProgram;
    platform::ProcessResult noSuchFolder;
    platform::DetachedLaunch detached;
};

TEST(ChildStart, ReturnsWhileTheParentHoldsAFileWhoseCloseWaitsOnItsDiskAndStillSaysWhyAnExecFailed) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir root;
    const fs::path backing = root / "backing", mnt = root / "fuse", flag = root / "hold";
    testsupport::writeFile(backing / "held.bin", "x");
    testsupport::writeFile(flag, "");
    testsupport::HoldingPassthrough fuse(backing, mnt, flag, {"--hold", "flush", "--match", "held.bin"});
    if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();

    // One descriptor opened as the program opens them, one as a library might.
    const int closeOnExec = ::open((mnt / "held.bin").c_str(), O_RDONLY | O_CLOEXEC);
    const int inheritable = ::open((mnt / "held.bin").c_str(), O_RDONLY);
    ASSERT_GE(closeOnExec, 0);
    ASSERT_GE(inheritable, 0);
    // A close of the file waits now: shown by one that does.
    const int spare = ::dup(closeOnExec);
    std::thread closing([spare] { ::close(spare); });
    const bool held = fuse.waitUntilHeld("flush", "held.bin", 60s);
    EXPECT_TRUE(held) << "the passthrough held no close";

    // A file the system will not execute, and a working folder that is not there: only the
    // exec in the child finds either.
    const fs::path notAProgram = root / "not-a-program";
    testsupport::writeFile(notAProgram, "neither a script nor a binary\n");
    fs::permissions(notAProgram, fs::perms::owner_all);
    auto starts = std::async(std::launch::async, [&] {
        Starts s;
        platform::ProcessOptions echo;
        echo.program = "/bin/echo";
        echo.arguments = {"started"};
        s.echo = platform::Process::run(echo);
        platform::ProcessOptions bad;
        bad.program = notAProgram.string();
        s.notAProgram = platform::Process::run(bad);
        platform::ProcessOptions elsewhere = echo;
        elsewhere.workingDirectory = (root / "no such folder").string();
        s.noSuchFolder = platform::Process::run(elsewhere);
        platform::ProcessOptions detached;
        detached.program = "/bin/true";
        s.detached = platform::spawnDetached(detached);
        return s;
    });
    // A bound only so that a fault fails the test instead of hanging it: the starts wait on nothing.
    const bool returned = starts.wait_for(120s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "a child's start waited on the held file";

    fs::remove(flag);
    closing.join();
    ::close(closeOnExec);
    ::close(inheritable);
    if (!returned) return;
    const Starts s = starts.get();
    EXPECT_TRUE(s.echo.succeeded()) << s.echo.launchError << " " << s.echo.standardError;
    EXPECT_EQ(s.echo.standardOutput, "started\n");
    EXPECT_FALSE(s.notAProgram.launched);
    EXPECT_EQ(s.notAProgram.launchError, ENOEXEC);
    EXPECT_FALSE(s.noSuchFolder.launched);
    EXPECT_EQ(s.noSuchFolder.launchError, ENOENT);
    EXPECT_TRUE(s.detached.launched) << s.detached.launchError;
}

// A child in a call its disk has taken and does not answer cannot end, even killed: the wait for
// it ends a kill grace after the kill, and the child is reaped whenever it ends.
TEST(ChildStart, AWaitEndsAKillGraceAfterTheKillOfAChildHeldInACallOfItsDisk) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir root;
    const fs::path backing = root / "backing", mnt = root / "fuse", flag = root / "hold";
    testsupport::writeFile(backing / "held.bin", "x");
    testsupport::writeFile(flag, "");
    testsupport::HoldingPassthrough fuse(backing, mnt, flag, {"--hold", "read", "--match", "held.bin"});
    if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();

    platform::ProcessOptions reading;
    reading.program = "/bin/cat";
    reading.arguments = {(mnt / "held.bin").string()};
    reading.killGrace = 200ms;
    platform::Process child(reading);
    ASSERT_TRUE(child.start());
    auto waited = std::async(std::launch::async, [&child] { return child.wait(); });
    const bool held = fuse.waitUntilHeld("read", "held.bin");
    EXPECT_TRUE(held);
    child.terminate();
    // The bound only turns a fault into a failure: the read is let go only after the wait.
    const bool returned = waited.wait_for(120s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the wait outlasted its kill grace";
    fs::remove(flag);
    const platform::ProcessResult result = waited.get();
    EXPECT_TRUE(result.terminated);
    EXPECT_FALSE(result.succeeded());
}

}  // namespace

#endif  // TP_HOLDING_PASSTHROUGH
