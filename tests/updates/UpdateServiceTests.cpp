// Runs under ThreadSanitizer
// Checks and updates leave the main thread and their results come back to it.

#include "Tallyport/updates/UpdateService.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"
#include "tests/updates/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using tallyport::UpdateCheckResult;
using tallyport::UpdateService;

namespace {

// Records, for every alert, whether it came on the main thread.
class MainThreadPrompts : public testsupport::RecordingPrompts {
public:
    // Keeps a reference, so the executor must outlive the prompts; the fixture declares its loop
    // first for that reason.
    explicit MainThreadPrompts(platform::MainExecutor& executor) : executor_(executor) {}
    // Notes the thread before handing over to the recording base, which still chooses the answer:
    // the first button when none is queued.
    int runAlert(const tallyport::UpdateAlert& alert) override {
        onMain.push_back(executor_.isMainThread());
        return RecordingPrompts::runAlert(alert);
    }
    std::vector<bool> onMain;

private:
    platform::MainExecutor& executor_;
};

class Service : public ::testing::Test {
protected:
    // Builds a service whose check returns a canned result and whose update just reports its
    // version, so no network or installer is involved. Calling it twice gives two services that
    // share the fixture's launch flag and counters.
    std::shared_ptr<UpdateService> make(UpdateCheckResult result) {
        UpdateService::Setup setup;
        setup.executor = &loop;
        setup.presentation.prompts = &prompts;
        setup.presentation.settings = &settings;
        setup.presentation.log = &log.log;
        setup.presentation.installedVersion = [] { return std::string("1.0.0"); };
        // The test's own launch, whatever ran before it in this process.
        setup.launchCheckDone = &launchCheckDone;
        // The result is captured by value because the check runs after make() has returned; the
        // fixture is captured by pointer and must still exist then.
        setup.check = [this, result] {
            checkedOffMain.push_back(!loop.isMainThread());
            ++checks;
            return result;
        };
        setup.update = [this](const kivo::ReleaseManifest& manifest, std::stop_token) {
            // Stored before the promise is fulfilled, so a test that has received the version also
            // sees this flag. A promise can be set once, which limits a test to one update.
            updatedOffMain = !loop.isMainThread();
            updated.set_value(manifest.version);
            return tallyport::UpdateRoadEnd::restarting;
        };
        return UpdateService::create(setup);
    }

    platform::HeadlessMainLoop loop;
    testsupport::TempDir folder;
    platform::Settings settings{folder / "settings.json"};
    testsupport::TestLog log;
    MainThreadPrompts prompts{loop};
    std::vector<bool> checkedOffMain;  // written by the check's worker, read after the loop ran its result
    std::atomic<int> checks{0};
    std::atomic<bool> updatedOffMain{false};
    std::promise<std::string> updated;
    std::atomic<bool> launchCheckDone{false};
};

TEST_F(Service, AManualCheckRunsOffTheMainThreadAndAnswersOnIt) {
    const auto service = make(UpdateCheckResult::upToDate());
    service->checkAndShowAlert();
    // The test thread has to run the loop itself, since the answer is delivered there. The 60
    // seconds are a ceiling for slow runs; the wait ends as soon as the alert is recorded.
    ASSERT_TRUE(loop.runUntil([&] { return !prompts.onMain.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(checkedOffMain, std::vector<bool>{true});
    EXPECT_EQ(prompts.onMain, std::vector<bool>{true});
}

TEST_F(Service, TheLaunchCheckRunsOnceWhicheverServiceAsks) {
    const auto first = make(UpdateCheckResult::error("unreachable"));
    first->checkSilentlyAtLaunch();
    first->checkSilentlyAtLaunch();
    const auto second = make(UpdateCheckResult::error("unreachable"));
    second->checkSilentlyAtLaunch();
    // An unreachable launch check shows no alert, so its log record is the sign that the result
    // came back. The counter then shows that three requests across two services led to one check.
    ASSERT_TRUE(loop.runUntil([&] { return log.records().size() == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(prompts.alerts.empty());
}

TEST_F(Service, AnAcceptedOfferStartsTheUpdateOnAWorker) {
    const auto service = make(UpdateCheckResult::newVersion(testsupport::releaseManifest("1.1.0", 1)));
    service->checkAndShowAlert();  // the recording prompts accept
    // Taking the future after the check has started loses nothing: a value set earlier is kept in
    // the promise's shared state.
    auto version = updated.get_future();
    // Polls with a zero wait instead of blocking, because the offer must first be answered on this
    // thread's loop before the update can start.
    ASSERT_TRUE(loop.runUntil([&] { return version.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                              std::chrono::seconds(60)));
    EXPECT_EQ(version.get(), "1.1.0");
    EXPECT_TRUE(updatedOffMain);
}

}  // namespace
