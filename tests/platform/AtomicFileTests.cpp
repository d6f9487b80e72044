// Runs under ThreadSanitizer
#include "platform/AtomicFile.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Exercises atomic writing and moveAside on files in a temporary folder: several threads writing
// one file while another reads it, links already standing at possible temporary names, and bad
// files moved away one after the other. Besides the file's content, the tests look at what else is
// there afterwards, through the folder's names, the links' target or the paths moveAside returns.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

TEST(AtomicFile, ConcurrentWritersOfOneFileNeverShareATemporary) {
    // Two writers with one temporary name would rename each other's half-written file into
    // place, and the one whose temporary was taken would fail or lose its bytes.
    testsupport::TempDir dir;
    const fs::path file = dir / "history.json";
    constexpr int writers = 6;
    std::vector<std::string> contents;
    for (int w = 0; w < writers; ++w) contents.push_back(testsupport::patternBytes(96 * 1024, static_cast<unsigned>(w + 1)));
    // Puts a whole version in place before the reader starts, so its first read already has one to
    // find.
    ASSERT_EQ(platform::writeFileAtomically(file, contents[0]), 0);

    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::atomic<int> tornReads{0};
    std::thread reader([&] {
        const std::set<std::string> whole(contents.begin(), contents.end());
        while (!done) {
            // Any of the six contents counts as whole, whichever writer came last; a mixture or a
            // shortened file matches none.
            if (!whole.count(testsupport::readFile(file))) ++tornReads;
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 25; ++i)
                if (platform::writeFileAtomically(file, contents[static_cast<std::size_t>(w)]) != 0) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    // Set only after the writers have ended, so the reader does not stop before the last of their
    // 150 writes (6 times 25).
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(tornReads, 0);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"history.json"}) << "no temporary is left behind";
}

TEST(AtomicFile, APlantedLinkAtATemporaryNameIsNotWrittenThrough) {
    testsupport::TempDir dir;
    const fs::path file = dir / "profiles.json";
    const fs::path victim = dir / "victim";
    testsupport::writeFile(victim, "keep me");
    const std::string base = platform::atomicTemporaryPath(file).string();
    fs::create_symlink(victim, base);
    // Occupies the base name followed by this process's id and each number from 0 to 4095; the
    // write below must still succeed.
    for (int i = 0; i < 4096; ++i)
        fs::create_symlink(victim, base + "-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    ASSERT_EQ(platform::writeFileAtomically(file, "new"), 0);
    EXPECT_EQ(testsupport::readFile(file), "new");
    EXPECT_EQ(testsupport::readFile(victim), "keep me");
    // symlink_status does not follow links, so a link renamed into place would show up here as a
    // link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
}

TEST(AtomicFile, MoveAsideKeepsEveryBadFile) {
    testsupport::TempDir dir;
    const fs::path file = dir / "history.json";
    std::set<std::string> asideNames;
    for (const std::string bad : {"first", "second", "third"}) {
        testsupport::writeFile(file, bad);
        const fs::path aside = platform::moveAside(file);
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(testsupport::readFile(aside), bad);
        EXPECT_TRUE(aside.filename().string().starts_with("history.json.bad-"));
        asideNames.insert(aside.filename().string());
    }
    // A set drops duplicates, so three entries mean no bad file took the name of an earlier one.
    EXPECT_EQ(asideNames.size(), 3u);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(platform::moveAside(dir / "missing").empty());
}
