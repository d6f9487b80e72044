// Runs under ThreadSanitizer
// The history read again while another program's store (here on a thread of its own, as the job
// driver's is in its process) records jobs into the same file: the read runs off the main thread
// and is taken in on it, with this store's own unsaved changes kept over it.
#include "Tallyport/records/HistoryStore.h"

#include "platform/MainExecutor.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace tallyport {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

HistoryEntry job(const std::string& folder) {
    HistoryEntry e;
    e.dateText = "01.03.2026 10:00";
    e.folderName = folder;
    e.sourcesSummary = "A001";
    e.destSummary = "RAID";
    e.okCount = 3;
    return e;
}

std::set<std::string> folders(const HistoryStore& store) {
    std::set<std::string> names;
    for (const auto& e : store.entries()) names.insert(e.folderName);
    return names;
}

class HistoryRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        loop_ = dynamic_cast<platform::HeadlessMainLoop*>(&platform::MainExecutor::shared());
        if (!loop_) GTEST_SKIP() << "needs the headless main loop";
    }
    // Refreshes and waits until the read is taken in.
    void refreshAndWait(HistoryStore& store) {
        store.refresh();
        ASSERT_TRUE(loop_->runUntil([&] { return !store.isRefreshing(); }, 20s));
    }

    TempDir dir_;
    std::filesystem::path file_ = dir_ / "Tallyport/history.json";
    platform::HeadlessMainLoop* loop_ = nullptr;
};

TEST_F(HistoryRefresh, JobsAnotherProgramRecordsAppearWhileItWrites) {
    HistoryStore window(file_);
    window.add(job("Window_1"));
    int told = 0;
    window.addObserver([&] { ++told; });

    // The driver's store records its jobs one by one while the window reads again and again.
    std::thread driver([file = file_] {
        HistoryStore store(file);
        for (int i = 0; i < 20; ++i) store.add(job("Driver_" + std::to_string(i)));
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (folders(window).size() < 21 && std::chrono::steady_clock::now() < deadline) {
        window.refresh();
        window.refresh();  // asked again while the first runs: one more read once it ends
        ASSERT_TRUE(loop_->runUntil([&] { return !window.isRefreshing(); }, 20s));
        if (folders(window).size() < 21) std::this_thread::sleep_for(5ms);
    }
    driver.join();
    refreshAndWait(window);
    EXPECT_EQ(folders(window).size(), 21u);
    EXPECT_TRUE(folders(window).contains("Window_1"));
    EXPECT_GE(told, 1);

    // A read with nothing new tells no one.
    const int before = told;
    refreshAndWait(window);
    EXPECT_EQ(told, before);
}

TEST_F(HistoryRefresh, ASaveOvertakingAReadAndAnUnreadableFileKeepWhatIsShown) {
    HistoryStore window(file_);
    window.add(job("Window_1"));
    HistoryStore(file_).add(job("Driver_1"));

    // The read started before this save: the save took the file in, the read is dropped.
    window.refresh();
    window.add(job("Window_2"));
    ASSERT_TRUE(loop_->runUntil([&] { return !window.isRefreshing(); }, 20s));
    EXPECT_EQ(folders(window), (std::set<std::string>{"Window_1", "Window_2", "Driver_1"}));

    // A file another program left damaged: nothing shown goes.
    testsupport::writeFile(file_, "[{\"dateText\":");
    refreshAndWait(window);
    EXPECT_EQ(folders(window), (std::set<std::string>{"Window_1", "Window_2", "Driver_1"}));

    // Gone altogether: no jobs.
    std::filesystem::remove(file_);
    refreshAndWait(window);
    EXPECT_TRUE(window.entries().empty());
}

}  // namespace
}  // namespace tallyport
