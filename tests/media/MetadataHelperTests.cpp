#include "Tallyport/media/MetadataHelper.h"

#include "Tallyport/core/Error.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

std::string errorOf(const MetadataHelper& helper, std::chrono::duration<double> timeout = 30s) {
    try {
        helper.run({"extract"}, timeout);
    } catch (const TransferIssueError& e) {
        return e.message();
    }
    return "<no error>";
}

TEST(MetadataHelper, OutputLinesBecomeObjectsWhateverTheStatus) {
    TempDir dir;
    MetadataHelper helper{fakeExtractor(dir, "x",
                                        "echo '{\"event\":\"a\",\"args\":\"'\"$1\"'\"}'\n"
                                        "echo '[1,2]'\necho 'plain words'\necho ''\n"
                                        "printf '{\"event\":\"b\",\"bad\":\"\\377\"}\\n'\nexit 1")};
    const auto objects = helper.run({"extract", "--out", "a b"}, 30s);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["event"], "a");
    EXPECT_EQ(objects[0]["args"], "extract");
    EXPECT_EQ(objects[1]["bad"], "\xEF\xBF\xBD");
}

TEST(MetadataHelper, FailuresWithoutOutputAreDescribed) {
    TempDir dir;
    EXPECT_EQ(errorOf(MetadataHelper{fakeExtractor(dir, "a", "printf '  disk gone\\n' >&2; exit 3")}), "disk gone");
    EXPECT_EQ(errorOf(MetadataHelper{fakeExtractor(dir, "b", "exit 2")}), "helper exit 2");
    EXPECT_TRUE(MetadataHelper{fakeExtractor(dir, "c", "echo nothing useful")}.run({"extract"}, 30s).empty());
}

TEST(MetadataHelper, ChattyStandardErrorDoesNotStallTheChild) {
    TempDir dir;
    // 1 MiB on standard error would fill a pipe that nobody reads until the end.
    MetadataHelper helper{fakeExtractor(dir, "chatty", "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                                                       "echo '{\"done\":true}'")};
    const auto objects = helper.run({"extract"}, 30s);
    ASSERT_EQ(objects.size(), 1u);
}

TEST(MetadataHelper, TimeOutEndsAChildThatIgnoresTheRequest) {
    TempDir dir;
    MetadataHelper polite{fakeExtractor(dir, "polite", "echo '{\"n\":1}'; exec sleep 60")};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(polite.run({"extract"}, 0.3s).size(), 1u) << "objects printed before the time-out are kept";
    EXPECT_EQ(errorOf(MetadataHelper{fakeExtractor(dir, "silent", "exec sleep 60")}, 0.3s), "helper exit 15");
    EXPECT_EQ(errorOf(MetadataHelper{fakeExtractor(dir, "stubborn", "trap '' TERM; while :; do sleep 0.1; done")}, 0.3s),
              "helper exit 9");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(MetadataHelper, CancelTerminatesTheRunningChild) {
    TempDir dir;
    MetadataHelper helper{fakeExtractor(dir, "long", "exec sleep 60")};
    std::thread canceller([] {
        std::this_thread::sleep_for(300ms);
        MetadataHelper::terminateRunning();
    });
    EXPECT_EQ(errorOf(helper, 120s), "helper exit 15");
    canceller.join();
}

TEST(MetadataHelper, LocateHonoursOnlyAnExecutableOverride) {
    TempDir dir;
    const auto exe = fakeExtractor(dir, "kivo", "exit 0");
    testsupport::writeFile(dir / "plain", "not a program");
    setenv("TP_METADATA_CORE", exe.c_str(), 1);
    ASSERT_TRUE(MetadataHelper::locate().has_value());
    EXPECT_EQ(MetadataHelper::locate()->url, exe);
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
    unsetenv("TP_METADATA_CORE");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(located.has_value());
    EXPECT_EQ(located->url, (dir / "kivo-relative").string());
    const auto objects = located->run({"extract"}, 30s);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["ran"], "checked");
}

TEST(MetadataHelper, StartFailureIsThrown) {
    MetadataHelper helper{"/nonexistent/kivo-metadata-core"};
    EXPECT_THROW(helper.run({"extract"}, 5s), Error);
}

}  // namespace
}  // namespace tallyport
