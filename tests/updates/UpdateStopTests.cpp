// Runs under ThreadSanitizer
// Stopping the update road from another thread, as the progress window's Cancel, Quit and the
// application's end do, against a loopback server that holds or trickles the package; the
// download's overall deadline; and the install step, which no stop interrupts.

#include "Tallyport/updates/SelfUpdater.h"
#include "Tallyport/localisation/L.h"
#include "tests/KIVOCommercialPlatform/DebFixture.h"
#include "tests/support/HttpsTestServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/updates/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

using tallyport::L;
using tallyport::SelfUpdater;
using tallyport::UpdateRoadEnd;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class UpdateStop : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        served = new testsupport::TempDir;
        server = new testsupport::HttpsTestServer(served->path());
    }
    static void TearDownTestSuite() {
        delete server;
        delete served;
    }

    SelfUpdater::Setup setup() {
        SelfUpdater::Setup s;
        s.prompts = &prompts;
        s.log = &log.log;
        s.pins = {"", "tallyport", "./usr/bin/tallyport"};
        s.downloadFolder = work / "cache/updates";
        s.userAgentVersion = "1.0.0";
        s.caFile = server->caFile();
        s.makeInstall = [](const std::string& path, const std::string& sha256) {
            kivo::PrivilegedPackageInstall install;
            install.packagePath = path;
            install.sha256 = sha256;
            install.elevator = "/nonexistent/elevator";
            return install;
        };
        s.relaunch = [] {};
        s.quit = [] {};
        return s;
    }

    std::vector<std::string> leftInDownloads() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(work / "cache/updates", ec)) names.push_back(entry.path().filename().string());
        return names;
    }

    // Waits (bounded) until the download has begun writing its partial file.
    bool partialFileExists() const {
        const fs::path part = work / "cache/updates/Tallyport-1.2.0.deb.part";
        for (int i = 0; i < 2000; ++i) {
            if (fs::exists(part)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    static testsupport::TempDir* served;
    static testsupport::HttpsTestServer* server;

    testsupport::ScopedEnv noProxy{"no_proxy", "127.0.0.1"};
    testsupport::ScopedEnv noProxyUpper{"NO_PROXY", "127.0.0.1"};
    testsupport::TempDir work;
    testsupport::RecordingPrompts prompts;
    testsupport::TestLog log;
    kivo::ReleaseManifest manifest = testsupport::releaseManifest("1.2.0", 1);
};

testsupport::TempDir* UpdateStop::served = nullptr;
testsupport::HttpsTestServer* UpdateStop::server = nullptr;

// The server announces the package and then sends nothing: without a stop the road would wait for
// the stall limit. Cancel (the window's stop) and the worker's stop token (the application ending)
// both end it at once: no alert, no log, no partial file.
TEST_F(UpdateStop, AStopDuringAHeldDownloadEndsItAtOnceAndLeavesNothing) {
    manifest.artifact.url = server->url("/stall");
    for (const bool byToken : {false, true}) {
        SCOPED_TRACE(byToken ? "the worker's stop token" : "the window's Cancel");
        prompts.calls.clear();
        SelfUpdater updater(setup());
        std::promise<UpdateRoadEnd> ended;
        auto end = ended.get_future();
        std::jthread road([&](std::stop_token stop) { ended.set_value(updater.downloadAndInstall(manifest, stop)); });
        ASSERT_TRUE(partialFileExists());
        EXPECT_EQ(end.wait_for(0s), std::future_status::timeout);
        if (byToken) {
            road.request_stop();
        } else {
            EXPECT_TRUE(prompts.pressCancel());
        }
        // Far below the server's hold (60 s) and the stall limit (60 s): only the stop ends it.
        ASSERT_EQ(end.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(end.get(), UpdateRoadEnd::stopped);
        EXPECT_TRUE(leftInDownloads().empty());
        EXPECT_TRUE(prompts.alerts.empty());
        EXPECT_EQ(prompts.calls.back(), "close");
        EXPECT_TRUE(log.records().empty());
        // With no road under way nothing holds the window.
        EXPECT_TRUE(updater.stop());
    }
}

// A server that keeps sending a byte now and then never trips the stall limit; the deadline from
// the announced size ends the download with its own words, and its partial file goes.
TEST_F(UpdateStop, ATricklingDownloadFailsAtItsDeadline) {
    manifest.artifact.url = server->url("/trickle/1000?every=50");
    auto s = setup();
    s.deadlineBytesPerSecond = 1'000'000;  // 1000 bytes: 1 ms, plus the allowance
    s.deadlineAllowance = 400ms;
    SelfUpdater updater(s);
    EXPECT_EQ(updater.downloadAndInstall(manifest), UpdateRoadEnd::failed);
    ASSERT_EQ(prompts.alerts.size(), 1u);
    const std::string shown =
        L::t("update.err.download") + " (" + tallyport::formatText(L::t("update.err.deadline"), {"1 s"}) + ")";
    EXPECT_EQ(prompts.alerts[0].title, L::t("update.err.download"));
    EXPECT_EQ(prompts.alerts[0].text, tallyport::formatText(L::t("update.installFailed.body"), {shown + "."}));
    EXPECT_TRUE(leftInDownloads().empty());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("update.failed"), std::string::npos);
}

TEST(UpdateDeadline, IsTheAnnouncedSizeAt64KiBPerSecondPlusAMinute) {
    struct Case {
        std::int64_t size;
        std::chrono::milliseconds expected;
    };
    for (const Case& c : {Case{0, 60s}, Case{65'536, 61s}, Case{32'768, 60'500ms}, Case{500'000'000, 7'689'394ms}}) {
        EXPECT_EQ(SelfUpdater::downloadDeadline(c.size, 64 * 1024, 1min), c.expected) << c.size;
    }
    // The alert names the time allowed: seconds up to two minutes, whole minutes past that.
    tallyport::UpdateError late = tallyport::UpdateError::downloadFailed("Timeout was reached", platform::TransportFailure::deadline);
    late.allowed = 7'689'394ms;
    L::setCurrent(tallyport::AppLanguage::en);
    EXPECT_EQ(late.description(), "Download failed (the download did not finish within the 129 min allowed for the package's size)");
    L::setCurrent(tallyport::AppLanguage::ro);
    EXPECT_EQ(late.debugText(), "downloadFailed(\"Timeout was reached\")");
}

// Once the administrator step has begun, Cancel and the application's end no longer stop the
// road: the window stays until the install has ended.
TEST_F(UpdateStop, TheInstallStepIsNotStopped) {
    testsupport::DebRecipe recipe;
    const auto built = testsupport::buildDeb(work.path(), recipe, "built.deb");
    fs::copy_file(built, served->path() / "stop-install.deb");
    manifest = testsupport::manifestFor(built);
    manifest.artifact.url = server->url("/files/stop-install.deb");
    auto s = setup();
    std::optional<bool> cancelDuringInstall;
    bool stoppableDuringInstall = true;
    const auto make = s.makeInstall;
    s.makeInstall = [&](const std::string& path, const std::string& sha256) {
        stoppableDuringInstall = prompts.stoppable;
        cancelDuringInstall = prompts.stop();
        return make(path, sha256);
    };
    std::stop_source ending;
    s.makeInstall = [&, first = s.makeInstall](const std::string& path, const std::string& sha256) {
        ending.request_stop();  // the application ending, as the install starts
        return first(path, sha256);
    };
    SelfUpdater updater(s);
    // The elevator does not exist: the install fails, and only that ends the road.
    EXPECT_EQ(updater.downloadAndInstall(manifest, ending.get_token()), UpdateRoadEnd::failed);
    EXPECT_EQ(cancelDuringInstall, false);
    EXPECT_FALSE(stoppableDuringInstall);
    EXPECT_EQ(prompts.alerts.size(), 1u);
    EXPECT_TRUE(leftInDownloads().empty());
}

}  // namespace
