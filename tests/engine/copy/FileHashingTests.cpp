/*
 * Checks fileHash and the named hash functions beside it against the hashes that command-line
 * tools print for the same files, then against the errors and cancels they must report. A tool
 * table pairs each hashing model with its command; the comparison test spawns those commands and
 * keeps the first word of their output, while the error and cancel tests reuse the table just to
 * go through the models. Tests that expect an exception rely on a path or token prepared so that a
 * wrong order of steps would give a different result.
 */
#include "Tallyport/core/Error.h"
#include "Tallyport/engine/copy/FileHashing.h"
#include "tests/support/FifoFeeder.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

// POSIX leaves this declaration to the program; it hands the child the test's own environment.
extern char** environ;

using namespace tallyport;

namespace {

// Runs a program with an argument vector and gives its standard output; "" when it cannot run.
std::string runAndCapture(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which therefore has to outlive the spawn call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end has to be closed before reading starts, or read would never see end
    // of file and the loop would hang.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    // A failed spawn leaves no child to wait for, so rc is tested first. Output already collected
    // is dropped when the program exits with a nonzero status.
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    return out;
}

bool programExists(const std::string& name) {
    // The name travels as the shell's $0, so it is expanded as one quoted word and not parsed as
    // shell text.
    return !runAndCapture({"sh", "-c", "command -v \"$0\"", name}).empty();
}

struct ToolCase {
    VerificationModel model;
    std::vector<std::string> tool;
};

// The size-only model is absent because it has no hash to compare. The first word of each command
// is the program looked up, the rest are its options.
const std::vector<ToolCase> kTools{
    {VerificationModel::xxhash64, {"xxhsum", "-H64"}}, {VerificationModel::md5, {"md5sum"}},
    {VerificationModel::sha1, {"sha1sum"}},            {VerificationModel::sha256, {"sha256sum"}},
    {VerificationModel::sha512, {"sha512sum"}},
};

std::string toolHash(const ToolCase& tc, const std::string& path) {
    auto argv = tc.tool;
    argv.push_back(path);
    const std::string out = runAndCapture(argv);
    // With no space in the output, find gives npos and the whole text is kept, so a failed tool
    // yields "".
    return out.substr(0, out.find(' '));
}

const CancelToken kUncancelled;

}  // namespace

TEST(FileHashing, MatchesTheCommandLineToolsForEveryModel) {
    testsupport::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> files{
        {"empty", ""},
        {"few", "abc"},
        {"large", testsupport::patternBytes(3 * 1024 * 1024 + 5, 9)},
    };
    for (const auto& [name, bytes] : files) testsupport::writeFile(dir / name, bytes);

    for (const ToolCase& tc : kTools) {
        if (!programExists(tc.tool[0])) {
            // A missing tool fails the test instead of skipping it, and the remaining tools are
            // still compared.
            ADD_FAILURE() << tc.tool[0] << " is not installed (scripts/setup installs it)";
            continue;
        }
        for (const auto& [name, bytes] : files) {
            const std::string path = (dir / name).string();
            const std::string expected = toolHash(tc, path);
            // Stops on a tool that failed or printed something else, before its text is taken as
            // the expected hash.
            ASSERT_EQ(expected.size(), hashTextLength(tc.model)) << tc.tool[0];
            // The large file is 3145733 bytes: chunks of 7 leave a last read of 3 bytes, while
            // 65536 and 1 MiB both leave 5. The hash must not depend on that split.
            for (std::size_t chunk : {std::size_t{7}, std::size_t{65536}, std::size_t{1} << 20}) {
                EXPECT_EQ(fileHash(path, tc.model, kUncancelled, chunk), expected)
                    << tc.tool[0] << " " << name << " chunk " << chunk;
            }
        }
    }
}

TEST(FileHashing, TheNamedEntryPointsAgreeWithFileHash) {
    testsupport::TempDir dir;
    const std::string path = (dir / "f").string();
    testsupport::writeFile(path, testsupport::patternBytes(100000, 4));
    // The two sides read in different steps on purpose: 100000 bytes are 24 chunks of 4096 plus
    // 1696, but exactly 100 chunks of 1000.
    EXPECT_EQ(xxhash64OfFile(path, kUncancelled, 4096), fileHash(path, VerificationModel::xxhash64, kUncancelled, 1000));
    const std::vector<std::pair<DigestAlgorithm, VerificationModel>> pairs{
        {DigestAlgorithm::md5, VerificationModel::md5}, {DigestAlgorithm::sha1, VerificationModel::sha1},
        {DigestAlgorithm::sha256, VerificationModel::sha256}, {DigestAlgorithm::sha512, VerificationModel::sha512}};
    for (const auto& [algorithm, model] : pairs)
        EXPECT_EQ(genericHash(path, algorithm, kUncancelled, 4096), fileHash(path, model, kUncancelled, 333));
}

TEST(FileHashing, SizeOnlyNeverOpensTheFile) {
    CancelToken cancelled;
    cancelled.cancel();
    // The path does not exist, so an attempt to open it would surface as an error instead of "".
    EXPECT_EQ(fileHash("/nonexistent/clip.mov", VerificationModel::sizeOnly, kUncancelled, 4096), "");
    EXPECT_EQ(fileHash("/nonexistent/clip.mov", VerificationModel::sizeOnly, cancelled, 4096), "");
}

TEST(FileHashing, AFileThatDoesNotOpenIsTheCannotReadError) {
    testsupport::TempDir dir;
    const std::string path = (dir / "missing.mov").string();
    for (const ToolCase& tc : kTools) {
        try {
            fileHash(path, tc.model, kUncancelled, 4096);
            // Reached only when the call returns normally, which would otherwise let the test pass
            // without checking anything.
            ADD_FAILURE() << "no error for " << rawValue(tc.model);
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), "Tallyport");
            EXPECT_EQ(e.code(), 2);
            EXPECT_EQ(e.description(), "Nu pot citi " + path);
        }
    }
}

TEST(FileHashing, AReadErrorIsThePosixError) {
    // A folder opens for reading but every read fails with EISDIR.
    testsupport::TempDir dir;
    const std::string path = dir.path().string();
    try {
        fileHash(path, VerificationModel::sha256, kUncancelled, 4096);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "POSIX");
        // Unlike a failed open, a failed read keeps the system's errno as its code.
        EXPECT_EQ(e.code(), EISDIR);
        EXPECT_EQ(e.description(), "Nu pot citi " + path + ": Is a directory (errno 21)");
    }
}

TEST(FileHashing, ACancelBeforeTheCallStopsBeforeTheFirstRead) {
    // Reading the folder would fail with EISDIR, so only a cancel seen before the first read
    // can give OffloadCancelled here.
    testsupport::TempDir dir;
    CancelToken cancel;
    cancel.cancel();
    for (const ToolCase& tc : kTools)
        EXPECT_THROW(fileHash(dir.path().string(), tc.model, cancel, 4096), OffloadCancelled) << rawValue(tc.model);
}

TEST(FileHashing, ACancelBetweenReadsStopsBeforeTheNextRead) {
    for (const ToolCase& tc : kTools) {
        testsupport::TempDir dir;
        // Each model needs a fresh token: one cancelled in an earlier round would stop the next
        // call before its first read.
        CancelToken cancel;
        FifoFeeder feeder(dir / "pipe", 4096, [&] { cancel.cancel(); });
        EXPECT_THROW(fileHash(feeder.path().string(), tc.model, cancel, 4096), OffloadCancelled) << rawValue(tc.model);
        // Tells this case apart from a cancel noticed before any data was read, which would throw
        // the same exception.
        EXPECT_TRUE(feeder.firstChunkTaken());
    }
}

TEST(FileHashing, AZeroChunkSizeIsRefused) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "f", "abc");
    // The file exists and is readable, so the chunk size is the one thing left to refuse.
    EXPECT_THROW(fileHash((dir / "f").string(), VerificationModel::md5, kUncancelled, 0), std::invalid_argument);
}
