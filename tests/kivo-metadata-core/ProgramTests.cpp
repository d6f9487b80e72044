// The built extractor run as a child process: its exit statuses, what it prints where, and the
// exiftool processes it starts.
#include "tests/kivo-metadata-core/ExtractorTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using kivo::testing::environmentWith;
using kivo::testing::FakeExiftool;
using kivo::testing::runExtractor;
using testsupport::TempDir;

// Compared whole with standard error, so the spacing where the literals join and the final newline
// both count.
const std::string usage =
    "usage: kivo-metadata-core version | scan <path>... | export <path>... [--out-dir D] [--share] | extract <copy> "
    "[--also <copy>]... [--keep <copy>]... [--share] | resolve-csv <path>... --out F [--unique-only] | resolve-plan "
    "<path>... ; export, extract, resolve-csv and resolve-plan also take [--confirm FILE]\n";

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A newline at the end adds no empty line: "a\nb\n" gives two lines, and so does "a\nb".
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Everything readable from `fd` until its writers are gone; closes it.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    // read gives 0 only when every copy of the writing end is closed, so a caller must close its
    // own copy first or this loop never ends. A call interrupted by a signal is repeated; another
    // error ends the loop with the text read so far.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& env) {
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    // The pointers lead into the caller's strings, so that vector must outlive them and stay
    // unchanged until the program has started.
    for (auto& s : strings) pointers.push_back(s.data());
    // The exec and spawn calls find the end of the list by this null pointer.
    pointers.push_back(nullptr);
    return pointers;
}

TEST(Program, ItIsBuiltWhereTheProgramsBesideItLookForIt) {
    // The application and the job driver look in "../libexec/tallyport/" from their own folder.
    const fs::path driver = KIVO_JOB_DRIVER;
    // Two steps up from the driver lead out of its own folder: from "/b/bin/driver" to "/b", and
    // from there down into libexec.
    EXPECT_EQ(fs::path(KIVO_EXTRACTOR), driver.parent_path().parent_path() / "libexec/tallyport/kivo-metadata-core");
}

TEST(Program, ItDoesNotLoadTheDesktopLibrariesOfPlatform) {
    platform::ProcessOptions ldd;
    // ldd also lists the libraries that other libraries pull in, so an indirect dependency is
    // caught as well.
    ldd.program = "ldd";
    ldd.arguments = {KIVO_EXTRACTOR};
    const auto r = platform::Process::run(ldd);
    if (!r.launched) GTEST_SKIP() << "ldd is not installed";
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    EXPECT_EQ(r.standardOutput.find("libnotify"), std::string::npos) << r.standardOutput;
    EXPECT_EQ(r.standardOutput.find("libudev"), std::string::npos) << r.standardOutput;
}

TEST(Program, ExitStatusesUsageAndNothingElsePrinted) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out, err;
    };
    // The exiftool part is what the fake answers to "-ver" when a test sets nothing else.
    const std::string version = "{\"core\":\"0.1.0\",\"exiftool\":\"12.57\"}\n";
    const std::vector<Case> cases{
        {{}, 2, "", usage},
        {{"nonsense", "a.mov"}, 2, "", usage},
        {{"VERSION"}, 2, "", usage},
        {{"scan"}, 2, "", usage},
        {{"extract"}, 2, "", usage},
        {{"scan", "--out", "a.mov", "--verbose"}, 2, "", usage},
        {{"version"}, 0, version, ""},
        {{"version", "a.mov", "--out"}, 0, version, ""},
        {{"export", "a"}, 0, "", ""},
        {{"extract", "a"},
         0,
         "{\"error\":\"not a supported media file\",\"event\":\"clip\",\"path\":\"a\",\"verdict\":\"no_metadata\"}\n",
         ""},
        {{"resolve-csv", "a"}, 101, "", "kivo-metadata-core: --out required\n"},
        {{"resolve-plan", "a"}, 0, "[]\n", ""},
    };
    for (const auto& c : cases) {
        std::string words;
        for (const auto& a : c.arguments) words += "[" + a + "]";
        SCOPED_TRACE(words);
        // A new fake for each case starts with an empty call log, so the single "[-ver]" expected
        // below belongs to this run alone.
        FakeExiftool fake;
        const auto r = runExtractor(c.arguments, fake.program());
        ASSERT_TRUE(r.launched);
        EXPECT_EQ(r.exitStatus, c.status);
        EXPECT_EQ(r.standardOutput, c.out);
        EXPECT_EQ(r.standardError, c.err);
        EXPECT_EQ(fake.calls(), std::vector<std::string>{"[-ver]"})
            << "the version is asked for once, before the command is looked at";
    }
}

TEST(Program, TheExiftoolTextIsWhatItPrintedOrUnavailable) {
    FakeExiftool silent;
    // Empty output from a program that did run is reported as an empty text; "unavailable" is kept
    // for one that could not be run.
    silent.set("ver", "");
    EXPECT_EQ(runExtractor({"version"}, silent.program()).standardOutput,
              "{\"core\":\"0.1.0\",\"exiftool\":\"\"}\n");
    TempDir folder;  // found, but it cannot be started
    EXPECT_EQ(runExtractor({"version"}, folder.path().string()).standardOutput,
              "{\"core\":\"0.1.0\",\"exiftool\":\"unavailable\"}\n");
}

TEST(Program, SeventeenFilesMakeOneVersionQueryAndTwoRunsPerBatch) {
    FakeExiftool fake;
    fake.set("numeric", "[]");
    fake.set("printed", "[]");
    TempDir card;
    std::string first16, last;
    for (int i = 0; i < 17; ++i) {
        char name[16];
        // Two digits make the order of the names the order of the numbers, c02 before c10, so the
        // first sixteen files made are also the first batch.
        std::snprintf(name, sizeof name, "c%02d.mov", i);
        testsupport::writeFile(card / name, "x");
        (i < 16 ? first16 : last) += "[" + (card / name).string() + "]";
    }
    const auto r = runExtractor({"scan", card.path().string()}, fake.program());
    EXPECT_EQ(r.exitStatus, 0);
    const std::string options = "[-json][-G1][-a][-u][-q][-q][-api][largefilesupport=1]";
    // Seventeen files split into batches of 16 and 1. Each batch is run with "-n" and then without
    // it, so there are 1 + 2 * 2 = 5 calls, and their order is checked too.
    const std::vector<std::string> expected{"[-ver]",
                                            options + "[-n][--]" + first16,
                                            options + "[--]" + first16,
                                            options + "[-n][--]" + last,
                                            options + "[--]" + last};
    EXPECT_EQ(fake.calls(), expected);

    const auto lines = linesOf(r.standardOutput);
    // One "found" line, 17 clip lines and one "done" line make 19.
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(lines.front(), "{\"count\":17,\"event\":\"found\"}");
    // The fake answers "[]", which has no entry for any file, so each clip counts as an error
    // while the scan itself still exits with 0.
    EXPECT_NE(lines[1].find("\"error\":\"no result for file\""), std::string::npos) << lines[1];
    EXPECT_TRUE(lines.back().starts_with("{\"clips\":17,\"errors\":17,\"event\":\"done\",\"ms\":")) << lines.back();
}

TEST(Program, EachScanEventReachesTheReaderAsItHappens) {
    // exiftool waits at a FIFO that the test opens only once it has read the "found" line, so the
    // scan can end only if that line was delivered before the scan went on.
    TempDir dir;
    const auto gate = dir / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const auto program = dir / "exiftool";
    // Only the run given "-n" waits at the gate. The version query and the run without "-n" must
    // pass freely, because the test opens the gate just once. Opening the FIFO blocks `cat` until
    // a writer comes, and the writer's close then ends it.
    testsupport::writeFile(program, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -n ] && cat \"" + gate.string() +
                                        "\" >/dev/null; done\necho '[]'\n");
    // The script has to be executable, or the extractor could not start it.
    fs::permissions(program, fs::perms::owner_all);
    TempDir card;
    testsupport::writeFile(card / "a.mov", "x");

    platform::ProcessOptions options;
    options.program = KIVO_EXTRACTOR;
    options.arguments = {"scan", card.path().string()};
    options.environment = environmentWith({{"KIVO_EXIFTOOL", program.string()}});
    options.timeout = std::chrono::seconds(120);  // a stuck scan fails the test instead of hanging it
    std::string seen;
    bool released = false;
    options.onStandardOutput = [&](std::string_view chunk) {
        // A chunk may end in the middle of a line, so the search runs over everything received so
        // far.
        seen.append(chunk);
        if (!released && seen.find("\"event\":\"found\"}\n") != std::string::npos) {
            // Set before the open so that later chunks do not open the gate again: with no reader
            // left, a second open would block.
            released = true;
            // This open waits until `cat` has the FIFO open for reading, so it does not matter
            // which side gets there first.
            const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    };
    const auto r = platform::Process::run(std::move(options));
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(released);
    EXPECT_EQ(r.exitStatus, 0);
    // The "found" line, one clip and the "done" line.
    EXPECT_EQ(linesOf(r.standardOutput).size(), 3u);
}

// The extractor started with its standard output a pipe whose reading end is already closed, and
// SIGPIPE at its default action; gives its exit status and standard error.
std::pair<int, std::string> runIntoClosedPipe(const std::vector<std::string>& arguments, const std::string& exiftool) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies made
    // by the dup2 actions below. The reading end of `out` is closed before the child starts, so
    // its very first write finds no reader.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {-1, "pipe"};
    ::close(out[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // An ignored signal stays ignored across exec. Without this reset, a test process that ignores
    // SIGPIPE would hide how the extractor itself deals with the signal.
    posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
    // The signal set has no effect unless this flag is set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv{KIVO_EXTRACTOR};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // `argv` must be complete by now: adding to it later could move the strings these pointers
    // lead to.
    auto argvPointers = pointersTo(argv);
    auto env = environmentEntries(environmentWith({{"KIVO_EXIFTOOL", exiftool}}));
    auto envPointers = pointersTo(env);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, not -1 with errno, so anything but 0 is a
    // failure.
    const int spawned = ::posix_spawn(&pid, KIVO_EXTRACTOR, &actions, &attributes, argvPointers.data(),
                                      envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(err[0]);
        return {-1, "spawn"};
    }
    // Read to the end before waiting: a child that fills the pipe would block on its write while
    // the parent waits for it to exit.
    const std::string errors = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is given as 128 plus its number, so a child killed by SIGPIPE (13) would
    // show as 141 and could not pass for the expected 101.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), errors};
}

TEST(Program, AReaderThatIsGoneStopsVersionButNotScan) {
    FakeExiftool fake;
    // `version` has nothing to deliver but its one line, so a failed write is an error with the
    // system's text.
    auto [status, errors] = runIntoClosedPipe({"version"}, fake.program());
    EXPECT_EQ(status, 101);
    EXPECT_EQ(errors, "kivo-metadata-core: write standard output: Broken pipe\n");

    TempDir card;
    testsupport::writeFile(card / "a.mov", "x");
    // The same fake serves both runs, so its log still holds the call made by `version`.
    std::tie(status, errors) = runIntoClosedPipe({"scan", card.path().string()}, fake.program());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    // One query from `version`, one from `scan`, and the two runs for the single batch make four
    // calls.
    EXPECT_EQ(fake.calls().size(), 1u + 1u + 2u) << "the scan went on to the end";
}

// Runs the extractor in a child that has hidden every place exiftool is looked for under an empty
// tmpfs, in a mount namespace of its own made private first, so nothing reaches the machine's
// mounts. Gives its standard output, or nothing with `skipReason` set.
std::string runWithoutExiftool(const std::vector<std::string>& arguments, std::string& skipReason) {
    // Arguments, environment and folder list are all built before the fork. The child then
    // allocates nothing, which matters because another thread may have held the heap's lock at the
    // moment of the fork.
    std::vector<std::string> argv{KIVO_EXTRACTOR};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto argvPointers = pointersTo(argv);
    auto env = environmentEntries(environmentWith({{"KIVO_EXIFTOOL", std::nullopt}}));
    auto envPointers = pointersTo(env);
    std::vector<std::string> hidden;
    // A folder that does not exist cannot be mounted over, and trying would end the child with 12,
    // so only existing ones are kept.
    for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"})
        if (fs::is_directory(folder)) hidden.push_back(folder);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        skipReason = "pipe failed";
        return "";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Each step that fails has its own status from 10 to 13, which the parent turns into a
        // reason to skip. _exit is used so that the child does not flush output buffers or run
        // exit handlers copied from the test process.
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
        // This must come before the tmpfs mounts: the new namespace starts with the sharing of the
        // old one, and a mount made under a shared point would spread back to the machine.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
        for (const auto& folder : hidden)
            if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) ::_exit(12);
        ::dup2(out[1], STDOUT_FILENO);
        ::execve(KIVO_EXTRACTOR, argvPointers.data(), envPointers.data());
        ::_exit(13);
    }
    ::close(out[1]);
    // Ends when the child exits, since the parent's copy of the writing end is closed just above.
    const std::string text = drain(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which sets no reason, so the caller goes on to check
    // the output and fails instead of skipping.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 10) skipReason = "a mount namespace of our own is refused here";
    if (code == 11) skipReason = "the mounts cannot be made private here";
    if (code == 12) skipReason = "a tmpfs cannot be mounted here";
    if (code == 13) skipReason = "the extractor could not be started";
    return text;
}

TEST(Program, WithoutAnyExiftoolVersionSaysUnavailableAndClipsSayNotFound) {
    std::string skipReason;
    const std::string version = runWithoutExiftool({"version"}, skipReason);
    // The first run shows whether the mounts can be made here at all; without them a real exiftool
    // might answer, and the checks below would mean nothing.
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    EXPECT_EQ(version, "{\"core\":\"0.1.0\",\"exiftool\":\"unavailable\"}\n");

    TempDir card;
    testsupport::writeFile(card / "a.mov", "x");
    const auto lines = linesOf(runWithoutExiftool({"scan", card.path().string()}, skipReason));
    // A missing exiftool does not end the scan: "found", the clip and "done" are still printed,
    // and the clip carries the error.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("\"error\":\"exiftool not found\""), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("{\"clips\":1,\"errors\":1,")) << lines[2];
}

}  // namespace
}  // namespace kivo
