// Runs under ThreadSanitizer
#include "platform/Desktop.h"

#include "tests/support/ScopedEnv.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadStates.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <set>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The pid a fake player writes into the FIFO at `path`; 0 when none came within 30 s.
pid_t pidFromFifo(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string text;
    pollfd p{fd, POLLIN, 0};
    // A FIFO whose writer has not come yet is neither readable nor hung up.
    while (::poll(&p, 1, 30'000) > 0) {
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return static_cast<pid_t>(std::atol(text.c_str()));
}

TEST(CompletionSound, APlayerStillPlayingWhenItsOwnerGoesIsEndedAndReaped) {
    testsupport::TempDir dir;
    const fs::path started = dir / "started";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    // A player that never ends by itself.
    testsupport::writeFile(dir / "canberra-gtk-play",
                           "#!/bin/sh\necho $$ > '" + started.string() + "'\nexec /bin/sleep 600\n");
    fs::permissions(dir / "canberra-gtk-play", fs::perms::owner_all);

    pid_t player = 0;
    {
        platform::CompletionSound sound(dir.path().string());
        sound.play();
        player = pidFromFifo(started);
        ASSERT_GT(player, 0);
        ASSERT_EQ(::kill(player, 0), 0) << "the player is playing";
    }
    // Gone without a trace: a child ended but not reaped would still take signal 0.
    EXPECT_EQ(::kill(player, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(DesktopNotifier, NoticesOfAnUnreachableServiceAreDroppedAndItsThreadJoined) {
    testsupport::TempDir dir;
    // A session bus that nobody serves: every notice fails, silently.
    testsupport::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()};
    // ThreadSanitizer's runtime starts a thread of its own, named like its maker, with the first
    // thread a program makes: made here, it is counted among those before.
    std::thread([] {}).join();
    const std::set<pid_t> before = testsupport::threadIds();
    const std::string ourName = testsupport::threadName(testsupport::currentThreadId());
    std::set<pid_t> senders;
    {
        platform::DesktopNotifier notifier;
        for (int i = 0; i < 5; ++i) notifier.post("Transfer", "Zi " + std::to_string(i) + " <ok> & \"gata\"");
        // The sender is made with the first notice, by this thread, and carries its name; threads
        // the system's libraries start while a notice fails carry it too until they name
        // themselves, a moment after they start: the test waits until they have.
        for (int look = 0; look < 6000; ++look) {
            senders.clear();
            for (pid_t thread : testsupport::threadIds())
                if (!before.count(thread) && testsupport::threadName(thread) == ourName) senders.insert(thread);
            if (senders.size() == 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(senders.size(), 1u) << "one sender for all the notices";
    }
    EXPECT_TRUE(testsupport::threadEnded(*senders.begin())) << "the notifier went without joining its sender";
}

}  // namespace
