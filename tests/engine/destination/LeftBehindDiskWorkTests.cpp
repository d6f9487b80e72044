// Runs under ThreadSanitizer
// A destination given up while a call of its disk is stuck: the job goes on without waiting, and the
// call, once it returns, reaches nothing of a later job, because until then it keeps the job folder
// held and no later job can take it.
#include "Tallyport/engine/destination/DestinationContext.h"
#include "Tallyport/engine/destination/JobFolder.h"
#include "tests/support/Gate.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

using namespace tallyport;
namespace fs = std::filesystem;

namespace {

// Whether a later job could take `jobFolder` now (and lets it go again at once).
bool laterJobTakes(const fs::path& jobFolder) { return !JobFolderLock::acquire(jobFolder.string()).failure; }

TEST(LeftBehindDiskWork, AStuckCheckpointSaveKeepsTheJobFolderUntilItsLateReturn) {
    testsupport::TempDir tmp;
    const fs::path dest = tmp / "dest";
    const fs::path job = dest / "Job";
    fs::create_directories(dest);
    auto gate = std::make_shared<testsupport::Gate>();
    auto context = std::make_shared<DestinationContext>(
        dest.string(), "Job", VerificationModel::xxhash64, true, ProductionMeta{}, std::nullopt,
        SourceIdentity{{"/media/CARD"}, {"?"}, std::string(64, 'a'), 0}, nullptr, std::chrono::system_clock::now(),
        [](const std::string&) {}, [](const std::string&) {});
    // The save's move into place is the call that does not return until the gate opens.
    CheckpointStore::SaveIO io = CheckpointStore::SaveIO::system();
    io.rename = [gate](const std::string& from, const std::string& to) {
        gate->pass();
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    context->setCheckpointIO(io);
    context->beginJob("0badcafe", 1, DestinationContext::verificationText(VerificationModel::xxhash64));
    context->prepare(false);
    ASSERT_TRUE(context->isPrepared());

    // The watchdog gives the disk up while the save waits; the forced save returns then.
    const std::shared_ptr<DestinationWatch> watch = context->watch();
    std::thread watchdog([gate, watch] {
        gate->waitUntilEntered();
        watch->giveUp("Destinația nu a răspuns: " + std::string("test"));
    });
    context->maybeCheckpoint(true);
    watchdog.join();
    EXPECT_FALSE(context->answering());
    EXPECT_FALSE(fs::exists(job / "offload_checkpoint.json"));
    const DestinationResult result = context->notAnsweringResult();
    EXPECT_TRUE(result.notAnswering);

    // The job lets the destination go; the stuck save still holds the folder.
    context.reset();
    EXPECT_FALSE(laterJobTakes(job));

    // Its late return renames into the folder this job still holds, and then lets it go.
    gate->open();
    bool taken = false;
    for (int i = 0; i < 500 && !taken; ++i) {
        taken = laterJobTakes(job);
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(taken);
    EXPECT_TRUE(fs::exists(job / "offload_checkpoint.json"));
}

}  // namespace
