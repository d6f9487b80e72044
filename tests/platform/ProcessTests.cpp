// Runs under ThreadSanitizer
#include "platform/Process.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Process;
using platform::ProcessOptions;
using platform::ProcessResult;

namespace {

class ProcessTest : public ::testing::Test {
protected:
    // Writes an executable /bin/sh script and returns its path.
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path path = dir_ / name;
        testsupport::writeFile(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    ProcessOptions optionsFor(const fs::path& program, std::vector<std::string> args = {}) {
        ProcessOptions o;
        o.program = program.string();
        o.arguments = std::move(args);
        return o;
    }

    testsupport::TempDir dir_;
};

TEST_F(ProcessTest, ExitCodesAndSignalsAreReported) {
    const auto exitWith = script("exit.sh", "exit \"$1\"\n");
    for (const int code : {0, 1, 3, 255}) {
        SCOPED_TRACE(code);
        const ProcessResult r = Process::run(optionsFor(exitWith, {std::to_string(code)}));
        EXPECT_TRUE(r.launched);
        EXPECT_EQ(r.exitStatus, code);
        EXPECT_EQ(r.termSignal, 0);
        EXPECT_EQ(r.succeeded(), code == 0);
        EXPECT_FALSE(r.timedOut);
        EXPECT_FALSE(r.terminated);
    }
    const auto killed = script("self-kill.sh", "kill -USR1 $$\nsleep 5\n");
    const ProcessResult r = Process::run(optionsFor(killed));
    EXPECT_EQ(r.termSignal, SIGUSR1);
    EXPECT_FALSE(r.succeeded());
}

TEST_F(ProcessTest, ArgumentsArePassedVerbatimNeverThroughAShell) {
    const auto echo = script("args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    const std::vector<std::string> args = {"a b", "$(touch pwned)", "; rm -rf /", "", "*", "line\nbreak"};
    ProcessOptions o = optionsFor(echo, args);
    o.workingDirectory = dir_.path().string();
    const ProcessResult r = Process::run(o);
    EXPECT_EQ(r.standardOutput, "[a b][$(touch pwned)][; rm -rf /][][*][line\nbreak]");
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(ProcessTest, LargeStdoutAndStderrAreBothDrained) {
    // Several megabytes on each stream, interleaved: a reader that drains one pipe at a time
    // stalls the child once the other pipe's buffer fills.
    const auto chatty = script("chatty.sh",
                               "i=0\nwhile [ $i -lt 40 ]; do\n"
                               "  head -c 100000 /dev/zero | tr '\\0' o\n"
                               "  head -c 100000 /dev/zero | tr '\\0' e >&2\n"
                               "  i=$((i+1))\ndone\n");
    std::size_t streamedOut = 0;
    ProcessOptions o = optionsFor(chatty);
    o.onStandardOutput = [&](std::string_view chunk) { streamedOut += chunk.size(); };
    o.timeout = 120s;
    const ProcessResult r = Process::run(o);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput.size(), 4'000'000u);
    EXPECT_EQ(r.standardError.size(), 4'000'000u);
    EXPECT_EQ(r.standardOutput.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(r.standardError.find_first_not_of('e'), std::string::npos);
    EXPECT_EQ(streamedOut, 4'000'000u);

    o.keepOutput = false;
    streamedOut = 0;
    const ProcessResult quiet = Process::run(o);
    EXPECT_TRUE(quiet.standardOutput.empty());
    EXPECT_EQ(streamedOut, 4'000'000u);
}

TEST_F(ProcessTest, StandardInputIsFedOrIsDevNull) {
    const auto cat = script("cat.sh", "exec cat\n");
    const std::string big = testsupport::patternBytes(3 << 20, 11);  // beyond any pipe buffer
    ProcessOptions o = optionsFor(cat);
    o.standardInput = big;
    EXPECT_EQ(Process::run(o).standardOutput, big);

    o.standardInput = std::string();
    EXPECT_EQ(Process::run(o).standardOutput, "");
    o.standardInput.reset();
    const ProcessResult devNull = Process::run(o);  // would hang if stdin were inherited
    EXPECT_TRUE(devNull.succeeded());
    EXPECT_EQ(devNull.standardOutput, "");

    // A child that stops reading early: we neither hang nor die of SIGPIPE.
    const auto firstLine = script("head.sh", "head -c 10\n");
    ProcessOptions partial = optionsFor(firstLine);
    partial.standardInput = big;
    const ProcessResult r = Process::run(partial);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput, big.substr(0, 10));
}

TEST_F(ProcessTest, EnvironmentAndWorkingDirectory) {
    const auto show = script("env.sh", "printf '%s|%s|%s' \"$ONLY\" \"${HOME-unset}\" \"$(pwd)\"\n");
    ProcessOptions o = optionsFor(show);
    o.environment = std::map<std::string, std::string>{{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}};
    o.workingDirectory = dir_.path().string();
    EXPECT_EQ(Process::run(o).standardOutput,
              "this|unset|" + fs::canonical(dir_.path()).string());
}

TEST_F(ProcessTest, ATimeoutEndsTheChildWithSigterm) {
    const auto sleeper = script("sleep.sh", "echo started\nexec sleep 600\n");
    ProcessOptions o = optionsFor(sleeper);
    o.timeout = 300ms;
    const ProcessResult r = Process::run(o);
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.terminated);
    EXPECT_EQ(r.termSignal, SIGTERM);
    EXPECT_EQ(r.standardOutput, "started\n");
    EXPECT_FALSE(r.succeeded());
}

TEST_F(ProcessTest, AChildIgnoringSigtermIsKilledAfterTheGrace) {
    // The shell's own child (sleep) holds the pipes too; it must not keep us waiting.
    const auto stubborn = script("stubborn.sh", "trap '' TERM\necho ready\nsleep 600\necho never\n");
    ProcessOptions o = optionsFor(stubborn);
    o.timeout = 200ms;
    o.killGrace = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = Process::run(o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.terminated);
    EXPECT_EQ(r.termSignal, SIGKILL);
    EXPECT_EQ(r.standardOutput, "ready\n");
}

TEST_F(ProcessTest, AChildThatExitsWhileWhatItStartedHoldsItsOutputsIsDoneWithItsStatus) {
    // An opener that starts a viewer and exits: the viewer inherits the pipes and may run for
    // hours; the wait ends with the child's own output and status, with no time-out set.
    for (const int code : {0, 3}) {
        SCOPED_TRACE(code);
        const auto opener = script("opener-" + std::to_string(code) + ".sh",
                                   "echo opened\necho said >&2\nsleep 600 &\nexit " + std::to_string(code) + "\n");
        Process child(optionsFor(opener));
        ASSERT_TRUE(child.start());
        const ProcessResult r = child.wait();
        EXPECT_EQ(r.exitStatus, code);
        EXPECT_EQ(r.termSignal, 0);
        EXPECT_FALSE(r.timedOut);
        EXPECT_FALSE(r.terminated);
        EXPECT_EQ(r.standardOutput, "opened\n");
        EXPECT_EQ(r.standardError, "said\n");
        // The viewer is not ours to end; this test's own is.
        ::kill(-child.pid(), SIGKILL);
    }
}

TEST_F(ProcessTest, TerminateFromAnotherThreadWhileWaiting) {
    const auto sleeper = script("wait.sh", "echo up\nsleep 600\n");
    const auto marker = dir_ / "up";
    ProcessOptions o = optionsFor(sleeper);
    std::atomic<bool> sawOutput{false};
    o.onStandardOutput = [&](std::string_view) { sawOutput = true; };
    Process process(o);
    ASSERT_TRUE(process.start());
    EXPECT_GT(process.pid(), 0);
    std::thread stopper([&] {
        while (!sawOutput) std::this_thread::sleep_for(5ms);
        process.terminate();
        process.terminate();  // a second call changes nothing
    });
    const ProcessResult r = process.wait();
    stopper.join();
    EXPECT_TRUE(r.terminated);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.termSignal, SIGTERM);
    process.terminate();  // after the child is reaped: a no-op, never a stray signal
}

TEST_F(ProcessTest, TerminateBeforeWaitStillEndsTheChild) {
    const auto sleeper = script("early.sh", "exec sleep 600\n");
    Process process(optionsFor(sleeper));
    ASSERT_TRUE(process.start());
    process.terminate();
    const ProcessResult r = process.wait();
    EXPECT_TRUE(r.terminated);
    EXPECT_EQ(r.termSignal, SIGTERM);
}

TEST_F(ProcessTest, AChildLeadsAGroupOfItsOwnUnlessToldToStayInOurs) {
    // The child's process group and its pid, from its own stat line (the name "sh" has no space).
    const auto groupOf = script("group.sh", "set -- $(cat /proc/$$/stat); echo \"$5 $1\"\n");
    const std::string ours = std::to_string(::getpgrp());

    ProcessResult r = Process::run(optionsFor(groupOf));
    ASSERT_TRUE(r.succeeded());
    std::istringstream own(r.standardOutput);
    std::string group, pid;
    own >> group >> pid;
    EXPECT_EQ(group, pid) << "a leader of its own group";

    ProcessOptions staying = optionsFor(groupOf);
    staying.ownProcessGroup = false;
    r = Process::run(staying);
    ASSERT_TRUE(r.succeeded());
    std::istringstream inOurs(r.standardOutput);
    inOurs >> group >> pid;
    EXPECT_EQ(group, ours);
}

TEST_F(ProcessTest, TerminateReachesAChildLeftInOurGroup) {
    // terminate() must not signal our own group (it would end the test) nor a group that does
    // not exist; the child alone ends.
    const auto sleeper = script("stay.sh", "exec sleep 600\n");
    ProcessOptions o = optionsFor(sleeper);
    o.ownProcessGroup = false;
    Process process(o);
    ASSERT_TRUE(process.start());
    process.terminate();
    const ProcessResult r = process.wait();
    EXPECT_TRUE(r.terminated);
    EXPECT_EQ(r.termSignal, SIGTERM);
}

TEST_F(ProcessTest, DestroyingARunningProcessKillsAndReapsIt) {
    const auto sleeper = script("orphan.sh", "exec sleep 600\n");
    pid_t pid = -1;
    {
        Process process(optionsFor(sleeper));
        ASSERT_TRUE(process.start());
        pid = process.pid();
    }
    // Reaped: the pid no longer belongs to a child of ours.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, ProgramNotFoundOrNotExecutable) {
    ProcessOptions missing;
    missing.program = "tallyport-no-such-program";
    ProcessResult r = Process::run(missing);
    EXPECT_FALSE(r.launched);
    EXPECT_EQ(r.launchError, ENOENT);
    EXPECT_FALSE(r.succeeded());

    missing.program = (dir_ / "absent").string();
    r = Process::run(missing);
    EXPECT_FALSE(r.launched);
    EXPECT_EQ(r.launchError, ENOENT);

    const auto plain = dir_ / "not-executable";
    testsupport::writeFile(plain, "#!/bin/sh\nexit 0\n");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    ProcessOptions notExec;
    notExec.program = plain.string();
    r = Process::run(notExec);
    EXPECT_FALSE(r.launched);
    EXPECT_EQ(r.launchError, EACCES);
}

TEST_F(ProcessTest, ProgramsAreFoundInThePathOfTheChildEnvironment) {
    const auto bin = dir_ / "bin";
    fs::create_directories(bin);
    testsupport::writeFile(bin / "tp-hello", "#!/bin/sh\necho hello\n");
    fs::permissions(bin / "tp-hello", fs::perms::owner_all);
    testsupport::writeFile(bin / "tp-plain", "#!/bin/sh\necho plain\n");

    EXPECT_EQ(platform::findExecutable("tp-hello", "/nonexistent::" + bin.string()), (bin / "tp-hello").string());
    EXPECT_EQ(platform::findExecutable("tp-plain", bin.string()), "");  // not executable
    EXPECT_EQ(platform::findExecutable("bin", dir_.path().string()), "");  // a folder
    EXPECT_EQ(platform::findExecutable("tp-hello", ""), "");
    EXPECT_EQ(platform::findExecutable("sh", "/usr/bin:/bin").empty(), false);

    ProcessOptions o;
    o.program = "tp-hello";
    o.environment = std::map<std::string, std::string>{{"PATH", bin.string() + ":/usr/bin:/bin"}};
    const ProcessResult r = Process::run(o);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput, "hello\n");
}

TEST_F(ProcessTest, DescriptorsOfTheParentAreNotInherited) {
    // Every descriptor of the child with what it points to. Checked by target, not by number:
    // the shell's own pipe descriptors come and go while ls reads the list.
    const auto fds = script("fds.sh", "ls -l /proc/$$/fd/\n");
    const auto marker = dir_.path() / "opened-without-cloexec";
    testsupport::writeFile(marker, "x");
    const int leaky = ::open(marker.c_str(), O_RDONLY);
    ASSERT_GE(leaky, 0);
    const ProcessResult r = Process::run(optionsFor(fds));
    ::close(leaky);
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    EXPECT_EQ(r.standardOutput.find("opened-without-cloexec"), std::string::npos) << r.standardOutput;
}

// Everything written into the FIFO at `path` by its first writer, up to the writer's close; ""
// when no writer came within the deadline.
std::string readFifo(const fs::path& path, std::chrono::seconds deadline = 30s) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A FIFO whose writer has not come yet is neither readable nor hung up.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// No child of this process is left, running or unreaped, but the spawner of our children.
void expectNoChildLeft() {
    std::vector<std::string> children;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (std::string pid; list >> pid;)
            if (pid != std::to_string(platform::childSpawnerPid())) children.push_back(pid);
    }
    EXPECT_TRUE(children.empty()) << children.front();
}

TEST_F(ProcessTest, ADetachedChildRunsInASessionOfItsOwnAndIsNotOurs) {
    const auto report = dir_.path() / "report";
    ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    const auto work = dir_.path() / "work";
    fs::create_directories(work);
    // Its pid, parent and session from the kernel's view, where it runs, what it was given, and
    // every descriptor it holds.
    const auto detached = script("detached.sh",
                                 "set -- $(cat /proc/$$/stat)\n"
                                 "{ echo \"$$ $4 $6 $(pwd) $TP_MARK\"; ls -l /proc/$$/fd/; } > \"$TP_REPORT\"\n");
    const auto marker = dir_.path() / "opened-without-cloexec";
    testsupport::writeFile(marker, "x");
    const int leaky = ::open(marker.c_str(), O_RDONLY);
    ASSERT_GE(leaky, 0);
    ProcessOptions o = optionsFor(detached);
    o.environment = std::map<std::string, std::string>{
        {"PATH", "/usr/bin:/bin"}, {"TP_REPORT", report.string()}, {"TP_MARK", "given"}};
    o.workingDirectory = work.string();

    const platform::DetachedLaunch launch = platform::spawnDetached(o);
    ::close(leaky);
    ASSERT_TRUE(launch.launched) << launch.launchError;
    // The intermediate child is reaped already, and the detached one is not ours to reap.
    expectNoChildLeft();

    std::istringstream text(readFifo(report));
    pid_t pid = 0, parent = 0, session = 0;
    std::string folder, mark;
    ASSERT_TRUE(text >> pid >> parent >> session >> folder >> mark) << text.str();
    EXPECT_EQ(pid, launch.pid);
    EXPECT_NE(parent, ::getpid());
    EXPECT_NE(session, ::getsid(0));
    EXPECT_NE(session, pid) << "the child leads no session, so it can never take a terminal";
    EXPECT_EQ(folder, work.string());
    EXPECT_EQ(mark, "given");
    const std::string descriptors = text.str();
    EXPECT_EQ(descriptors.find("opened-without-cloexec"), std::string::npos) << descriptors;
    EXPECT_NE(descriptors.find("0 -> /dev/null"), std::string::npos) << descriptors;
    EXPECT_NE(descriptors.find("2 -> /dev/null"), std::string::npos) << descriptors;
}

TEST_F(ProcessTest, ADetachedChildThatCannotStartSaysWhy) {
    const auto plain = dir_ / "not-executable";
    testsupport::writeFile(plain, "#!/bin/sh\nexit 0\n");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    const auto fine = script("fine.sh", "exit 0\n");
    struct Case {
        std::string program, workingDirectory;
        int error;
    } cases[] = {
        {"tallyport-no-such-program", "", ENOENT},
        {(dir_ / "absent").string(), "", ENOENT},
        {plain.string(), "", EACCES},
        {fine.string(), (dir_ / "no such folder").string(), ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " in \"" + c.workingDirectory + "\"");
        ProcessOptions o;
        o.program = c.program;
        o.workingDirectory = c.workingDirectory;
        const platform::DetachedLaunch launch = platform::spawnDetached(o);
        EXPECT_FALSE(launch.launched);
        EXPECT_EQ(launch.launchError, c.error);
        expectNoChildLeft();
    }
}

}  // namespace
