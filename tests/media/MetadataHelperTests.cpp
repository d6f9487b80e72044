/*
 * Checks how MetadataHelper finds and starts an extractor, collects the JSON objects it prints,
 * describes its failures and ends it on a time-out or through a slot. The extractors are shell
 * scripts in a temporary folder of each test, run as real child processes. A run that printed an
 * object returns what it collected even if the child then failed; a failed run without objects
 * throws, with text from standard error or the exit number.
 */
#include "Tallyport/media/MetadataHelper.h"

#include "Tallyport/core/Error.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace tallyport {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// A fake extractor: a shell script written by the test.
std::string fakeExtractor(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    testsupport::writeFile(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

// Reduces a run to one comparable string. A run that returns gives "<no error>", which none of the
// expected messages equals, so a missing exception shows as a mismatch; an exception of an
// unrelated type passes through and fails the test.
std::string errorOf(const MetadataHelper& helper, std::chrono::duration<double> timeout = 30s) {
    MetadataHelper::Slot slot;
    try {
        helper.run({"extract"}, timeout, slot);
    } catch (const TransferIssueError& e) {
        return e.message();
    }
    return "<no error>";
}

TEST(MetadataHelper, OutputLinesBecomeObjectsWhateverTheStatus) {
    TempDir dir;
    MetadataHelper::Slot slot;
    MetadataHelper helper{fakeExtractor(dir, "x",
                                        "echo '{\"event\":\"a\",\"args\":\"'\"$1\"'\"}'\n"
                                        "echo '[1,2]'\necho 'plain words'\necho ''\n"
                                        "printf '{\"event\":\"b\",\"bad\":\"\\377\"}\\n'\nexit 1")};
    // Five lines come out and the exit status is 1, yet two objects remain: the array is valid
    // JSON but no object, and the plain and empty lines are dropped. Only $1 is echoed, so "args"
    // shows the first argument.
    const auto objects = helper.run({"extract", "--out", "a b"}, 30s, slot);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["event"], "a");
    EXPECT_EQ(objects[0]["args"], "extract");
    // The script's octal \377 is the byte FF, which cannot occur in UTF-8; it comes back as
    // U+FFFD, the bytes EF BF BD, and the line is kept.
    EXPECT_EQ(objects[1]["bad"], "\xEF\xBF\xBD");
}

TEST(MetadataHelper, FailuresWithoutOutputAreDescribed) {
    TempDir dir;
    // Text on standard error is preferred to the exit status and loses its surrounding white
    // space.
    EXPECT_EQ(errorOf(MetadataHelper{fakeExtractor(dir, "a", "printf '  disk gone\\n' >&2; exit 3")}), "disk gone");
    EXPECT_EQ(errorOf(MetadataHelper{fakeExtractor(dir, "b", "exit 2")}), "helper exit 2");
    MetadataHelper::Slot slot;
    EXPECT_TRUE(MetadataHelper{fakeExtractor(dir, "c", "echo nothing useful")}.run({"extract"}, 30s, slot).empty());
}

TEST(MetadataHelper, ChattyStandardErrorDoesNotStallTheChild) {
    TempDir dir;
    // 1 MiB on standard error would fill a pipe that nobody reads until the end.
    MetadataHelper helper{fakeExtractor(dir, "chatty", "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                                                       "echo '{\"done\":true}'")};
    MetadataHelper::Slot slot;
    // A Linux pipe holds 64 KiB by default, so the script writes sixteen times that before its
    // JSON line.
    const auto objects = helper.run({"extract"}, 30s, slot);
    ASSERT_EQ(objects.size(), 1u);
}

TEST(MetadataHelper, TimeOutEndsAChildThatIgnoresTheRequest) {
    TempDir dir;
    // With exec the shell itself becomes sleep, so a signal sent to the child reaches the sleeper.
    MetadataHelper polite{fakeExtractor(dir, "polite", "echo '{\"n\":1}'; exec sleep 60")};
    const auto start = std::chrono::steady_clock::now();
    MetadataHelper::Slot slot;
    EXPECT_EQ(polite.run({"extract"}, 0.3s, slot).size(), 1u) << "objects printed before the time-out are kept";
    // A child ended by a signal is reported with the signal's number: 15 is SIGTERM. The next
    // script ignores SIGTERM, so it takes 9, SIGKILL, to end it.
    EXPECT_EQ(errorOf(MetadataHelper{fakeExtractor(dir, "silent", "exec sleep 60")}, 0.3s), "helper exit 15");
    EXPECT_EQ(errorOf(MetadataHelper{fakeExtractor(dir, "stubborn", "trap '' TERM; while :; do sleep 0.1; done")}, 0.3s),
              "helper exit 9");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(MetadataHelper, CancelTerminatesTheChildInItsOwnSlotOnly) {
    TempDir dir;
    // Each child says it has started through a FIFO of its own, then waits to be ended.
    const auto started = [&](const std::string& name) {
        const auto fifo = dir / (name + ".fifo");
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        return fifo;
    };
    const auto fifoA = started("a");
    const auto fifoB = started("b");
    MetadataHelper helperA{fakeExtractor(dir, "long-a", "echo up > '" + fifoA.string() + "'; exec sleep 60")};
    MetadataHelper helperB{fakeExtractor(dir, "long-b", "echo up > '" + fifoB.string() + "'; exec sleep 60")};
    MetadataHelper::Slot slotA, slotB;
    std::string errorA, errorB;
    // Set by the worker threads and polled by the test thread, hence atomic; the plain error
    // strings are read only after join().
    std::atomic<bool> endedA{false}, endedB{false};
    const auto runIn = [](const MetadataHelper& helper, MetadataHelper::Slot& slot, std::string& error,
                          std::atomic<bool>& ended) {
        try {
            helper.run({"extract"}, 120s, slot);
            error = "<no error>";
        } catch (const TransferIssueError& e) {
            error = e.message();
        }
        ended = true;
    };
    // The child may say it started before its run has put it in the slot, and a slot still empty
    // has nothing to end: asked again until the run ends.
    const auto terminateUntilEnded = [](MetadataHelper::Slot& slot, const std::atomic<bool>& ended) {
        // 600 rounds of 50 ms give up after 30 s, before the child's 60 s sleep or the run's 120 s
        // limit could end the run instead.
        for (int i = 0; i < 600 && !ended; ++i) {
            slot.terminate();
            std::this_thread::sleep_for(50ms);
        }
    };
    std::thread a([&] { runIn(helperA, slotA, errorA, endedA); });
    std::thread b([&] { runIn(helperB, slotB, errorB, endedB); });
    // Reading a FIFO waits until the child opens it for writing and ends when echo closes it, so
    // past these two reads both children have started.
    EXPECT_EQ(testsupport::readFile(fifoA), "up\n");
    EXPECT_EQ(testsupport::readFile(fifoB), "up\n");
    terminateUntilEnded(slotA, endedA);
    a.join();
    EXPECT_EQ(errorA, "helper exit 15");
    EXPECT_FALSE(endedB) << "the other slot's child still runs";
    terminateUntilEnded(slotB, endedB);
    b.join();
    EXPECT_EQ(errorB, "helper exit 15");
    slotA.terminate();  // an empty slot: nothing to end
}

TEST(MetadataHelper, LocateHonoursOnlyAnExecutableOverride) {
    TempDir dir;
    const auto exe = fakeExtractor(dir, "kivo", "exit 0");
    testsupport::writeFile(dir / "plain", "not a program");
    setenv("TP_METADATA_CORE", exe.c_str(), 1);
    ASSERT_TRUE(MetadataHelper::locate().has_value());
    EXPECT_EQ(MetadataHelper::locate()->url, exe);
    // This file exists but was never made executable, so existence alone must not be enough for
    // locate().
    setenv("TP_METADATA_CORE", (dir / "plain").c_str(), 1);
    EXPECT_FALSE(MetadataHelper::locate().has_value()) << "no extractor is installed beside the test program";
    unsetenv("TP_METADATA_CORE");
}

TEST(MetadataHelper, ARelativeOverrideRunsTheProgramThatWasChecked) {
    // A bare name checked in the working folder must not be started by a PATH lookup.
    TempDir dir;
    fakeExtractor(dir, "kivo-relative", "echo '{\"ran\":\"checked\"}'");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    setenv("TP_METADATA_CORE", "kivo-relative", 1);
    const auto located = MetadataHelper::locate();
    // Both process-wide changes are undone before the first assertion, because a failing ASSERT
    // returns at once and would leave them to later tests.
    unsetenv("TP_METADATA_CORE");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(located.has_value());
    EXPECT_EQ(located->url, (dir / "kivo-relative").string());
    MetadataHelper::Slot slot;
    // The working folder is the old one again, so the script is found only because locate() stored
    // its full path.
    const auto objects = located->run({"extract"}, 30s, slot);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["ran"], "checked");
}

TEST(MetadataHelper, StartFailureIsThrown) {
    MetadataHelper helper{"/nonexistent/kivo-metadata-core"};
    MetadataHelper::Slot slot;
    EXPECT_THROW(helper.run({"extract"}, 5s, slot), Error);
}

}  // namespace
}  // namespace tallyport
