// The driver's end as its caller sees it, with a FUSE disk that holds calls for ever: the exit
// status reaches the caller once the result is said, and no child of the driver ever waits on a
// file of a disk, however the driver was started (a standard stream closed, its output or a
// descriptor it inherited on the held disk).
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/HoldingPassthrough.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#if defined(TP_OFFLOAD_DRIVER) && defined(TP_HOLDING_PASSTHROUGH)

namespace {

using namespace jobtest;

std::map<std::string, std::string> noLeakCheck(std::map<std::string, std::string> environment) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A thread left in a held FUSE call cannot be stopped for a leak check.
    environment["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
    return environment;
}

TEST(DriverEnd, AStopWhileAWriteIsHeldForEverReachesTheCallerCancelled) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    // Ctrl-C, and signals whose default would end the driver on the spot.
    for (const int signal : {SIGINT, SIGQUIT, SIGUSR1}) {
        SCOPED_TRACE(signal);
        TempDir root;
        const fs::path backing = root / "backing", mnt = root / "fuse", flag = root / "hold", card = root / "card";
        const fs::path destA = root / "A";
        fs::create_directories(destA);
        writeFile(card / "A001.MOV", patternBytes(1'500'000, 1));
        writeFile(card / "A002.MOV", patternBytes(200'000, 2));
        writeFile(flag, "");
        // A copy's writes wait while the flag is there, which it is until the driver has ended.
        testsupport::HoldingPassthrough fuse(backing, mnt, flag);
        if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();

        DriverChild driver({"--source", card.string(), "--dest", destA.string(), "--dest", mnt.string(), "--no-resume",
                            "--folder-name", "Job"},
                           noLeakCheck({{"TALLYPORT_TEST_SILENCE_MS", "60000,3000"}}));
        ASSERT_TRUE(fuse.waitUntilHeld("write", ".tppart"));
        ASSERT_EQ(::kill(driver.pid(), signal), 0);
        // The bound only turns a fault into a failure: the write is never let go before the exit.
        const bool exited = driver.exitsWithin(120s);
        EXPECT_TRUE(fs::exists(flag));
        fs::remove(flag);
        ASSERT_TRUE(exited) << "the caller waited for the held write:\n"
                            << driver.standardOutput() << driver.standardError();
        const auto result = driver.finish();
        EXPECT_EQ(result.exitStatus, 4) << driver.standardOutput() << driver.standardError();
        EXPECT_NE(
            driver.standardOutput().find(driverResultLine((destA / "Job").string(), DestinationOutcome::cancelled)),
            std::string::npos)
            << driver.standardOutput();
    }
}

// Starts `argv` with standard input closed, its output on `output` and `inherited` open on
// descriptor 5, none of them close-on-exec, as a shell or a service manager may start a program.
// Nothing closes a file of `output`'s or `inherited`'s disk on the way (a shell's redirection
// would): the descriptors they were opened on stay open too. The child's pid, or -1.
pid_t startClosed(const fs::path& inherited, const fs::path& output, const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& environment) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    std::vector<std::string> words = arguments;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls from here on.
    const int in = ::open(inherited.c_str(), O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 5) < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(120);
    ::close(STDIN_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(121);
}

// An extractor that reads its copy and writes the copy's sidecar, so that each of its runs is seen.
fs::path writeExtractor(const fs::path& root) {
    const fs::path path = root / "kivo";
    writeFile(path,
              "#!/bin/sh\n"
              "[ \"$1\" = resolve-csv ] && exit 0\n"
              "copy=$2\n"
              "cat \"$copy\" > /dev/null || exit 3\n"
              "echo sidecar > \"$copy.kivo-metadata.json\" || exit 4\n"
              "printf '{\"event\":\"clip\",\"verdict\":\"found\",\"readers\":[\"exiftool\"]}\\n'\n"
              "printf '{\"event\":\"sidecar\",\"clip\":\"%s\",\"result\":\"written\"}\\n' \"$copy\"\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(DriverEnd, NoChildWaitsOnAFileOfADiskTheDriverWasStartedWith) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    TempDir root;
    const fs::path backing = root / "backing", mnt = root / "fuse", flag = root / "hold", card = root / "card";
    const fs::path destA = root / "A", destB = root / "B";
    fs::create_directories(destA);
    fs::create_directories(destB);
    writeFile(card / "A001.MOV", patternBytes(300'000, 1));
    writeFile(card / "A002.MOV", patternBytes(200'000, 2));
    writeFile(backing / "held-inherited", "x");
    writeFile(flag, "");
    // Every close of the driver's output and of the file it inherited waits, for ever: a child
    // that held either would close it.
    testsupport::HoldingPassthrough fuse(backing, mnt, flag, {"--hold", "flush", "--match", "held-"});
    if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();

    std::map<std::string, std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto equals = entry.find('=');
        if (equals != std::string::npos) environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    environment["TP_METADATA_CORE"] = writeExtractor(root.path()).string();
    const pid_t driver =
        startClosed(mnt / "held-inherited", mnt / "held-output",
                    {TP_OFFLOAD_DRIVER, "--source", card.string(), "--dest", destA.string(), "--dest", destB.string(),
                     "--no-resume", "--folder-name", "Job", "--metadata", "--metadata-csv"},
                    noLeakCheck(environment));
    ASSERT_GT(driver, 0);
    auto run = std::async(std::launch::async, [driver] {
        int status = 0;
        while (::waitpid(driver, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    });
    // The bound only turns a fault into a failure.
    const bool ended = run.wait_for(300s) == std::future_status::ready;
    const bool closeHeld = fuse.waitUntilHeld("flush", "held-", 0s);
    const std::string output = readFile(backing / "held-output");
    fs::remove(flag);
    if (!ended) ::kill(driver, SIGKILL);
    const int status = run.get();
    ASSERT_TRUE(ended) << "the driver did not end:\n" << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
    // The held disk did hold a close of one of them: the driver let go of its copies.
    EXPECT_TRUE(closeHeld);
    for (const fs::path& job : {destA / "Job", destB / "Job"}) {
        EXPECT_TRUE(fs::exists(job / "A001.MOV.kivo-metadata.json")) << job;
        EXPECT_TRUE(fs::exists(job / "A002.MOV.kivo-metadata.json")) << job;
        EXPECT_EQ(namesIn(job, "offload_report_", ".pdf").size(), 1u) << job;
    }
    EXPECT_NE(output.find(driverResultLine((destB / "Job").string(), DestinationOutcome::verified)), std::string::npos)
        << output;
}

}  // namespace

#endif  // TP_OFFLOAD_DRIVER && TP_HOLDING_PASSTHROUGH
