// A diagnostic bundle exported without paths after a real job, read back with unzip: nothing of
// the destination's path is left in it, wherever the destination is mounted.
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/records/DiagnosticExporter.h"
#include "Tallyport/records/HistoryStore.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Process.h"
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/FakeVolumeTree.h"
#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace jobtest;

class BundleAfterJob : public WithMainLoop {
protected:
    void SetUp() override {
        auto& settings = platform::Settings::shared();
        settings.setInteger("tallyport_chunk_size_mb", 1);
        settings.setInteger("tallyport_ram_limit_mb", 0);
        runner = OffloadRunner::create(loop);
        runner->setPlaysSoundAndNotifies(false);
    }

    void TearDown() override {
        if (runner && runner->state().isRunning) {
            runner->cancel();
            runUntil([this] { return !runner->state().isRunning; });
        }
    }

    TempDir root;
    std::shared_ptr<OffloadRunner> runner;
};

// Every file of the zip, decompressed, one after the other.
platform::ProcessResult unzipped(const fs::path& zip) {
    platform::ProcessOptions options;
    options.program = "/usr/bin/unzip";
    options.arguments = {"-p", zip.string()};
    return platform::Process::run(std::move(options));
}

TEST_F(BundleAfterJob, ABundleWithoutPathsHoldsNoTextOfADestinationUnderSrv) {
    if (::access("/usr/bin/unzip", X_OK) != 0) GTEST_SKIP() << "unzip is not installed (scripts/setup installs it)";
    // /srv is the machine's: it is covered only inside this test's own mount namespace.
    if (!testsupport::privateMountNamespace) GTEST_SKIP() << "no private mount namespace here to cover /srv in";
    // Small enough that the job fills it: a real write failure names the destination's path.
    TmpfsMount srv("/srv", 2 * 1'048'576);
    SKIP_UNLESS_MOUNTED(srv);
    // No run of 24 letters and digits in it, so no masking of secrets hides it: only the paths rule can.
    const fs::path raid = "/srv/raid/Fabrică-Film";
    const fs::path other = root / "destA";
    const fs::path source = root / "card";
    fs::create_directories(raid);
    fs::create_directories(other);
    for (int i = 0; i < 4; ++i) writeFile(source / "CLIP" / ("B00" + std::to_string(i) + ".MOV"), patternBytes(900'000, 60 + i));

    JobRequest request;
    request.sources = {source.string()};
    request.destinations = {other.string(), raid.string()};
    request.folderTemplate = "{proiect}";
    request.folderNameOverride = "J";
    request.ignoreSpaceWarning = true;  // the space check would refuse the job before it could fill /srv
    runner->start(request);
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    ASSERT_TRUE(runUntil([this] { return !runner->state().isRunning && runner->state().phase == TransferPhase::finished; }));
    ASSERT_EQ(runner->state().lastOutcome, TransferOutcome::partialFailure) << runner->state().statusText;

    // The live log names the destination in plain text: the bundle has something to hide.
    StructuredLog::shared().flush();
    const std::string live = readFile(StructuredLog::shared().currentFile());
    ASSERT_NE(live.find("Nu pot scrie " + raid.string() + "/J/CLIP/"), std::string::npos);

    const auto history = HistoryStore::shared().entries();
    ASSERT_FALSE(history.empty());
    const DiagnosticExporter exporter(StructuredLog::shared(), platform::Settings::shared(), history.back());
    const fs::path zip = exporter.exportTo(root / "Exports", {.includePaths = false});
    const auto bundle = unzipped(zip);
    ASSERT_EQ(bundle.exitStatus, 0) << bundle.standardError;
    ASSERT_NE(bundle.standardOutput.find("file.failed"), std::string::npos) << "the failures are in the bundle";
    ASSERT_NE(bundle.standardOutput.find("<path#"), std::string::npos);
    for (const std::string& text : {std::string("/srv"), std::string("raid/"), std::string("Fabric"), std::string("Film"),
                                    root.path().string(), std::string("destA")}) {
        EXPECT_EQ(bundle.standardOutput.find(text), std::string::npos) << text;
    }
}

// A card the system does not mark as removable, with eject asked for: the record of the eject
// that did not happen names the card, and a bundle without paths says it as a token only.
TEST_F(BundleAfterJob, AnEjectThatDidNotHappenLeavesNoLabelInABundleWithoutPaths) {
    if (::access("/usr/bin/unzip", X_OK) != 0) GTEST_SKIP() << "unzip is not installed (scripts/setup installs it)";
    testsupport::FakeSystem fake(root / "sys");
    fake.setMountInfo(testsupport::kMountInfo);
    fake.addDisk(testsupport::kSataPath, "sdc", false, {{"sdc1", "8:33"}});
    runner->setVolumes(platform::Volumes(fake.roots()));
    runner->ejectSourceVolumes({"/media/op/Big Disk/footage"});
    ASSERT_TRUE(runUntil([this] { return runner->ejectsOutstanding() == 0; }));
    // One true line: not ejected, and never said to have gone out.
    EXPECT_TRUE(runner->state().ejectedCards.empty());

    StructuredLog::shared().flush();
    const std::string live = readFile(StructuredLog::shared().currentFile());
    ASSERT_NE(live.find("job.eject.failed"), std::string::npos);
    ASSERT_NE(live.find("Big Disk nu este un volum"), std::string::npos) << live;

    const DiagnosticExporter exporter(StructuredLog::shared(), platform::Settings::shared(), std::nullopt);
    const fs::path zip = exporter.exportTo(root / "Exports", {.includePaths = false});
    const auto bundle = unzipped(zip);
    ASSERT_EQ(bundle.exitStatus, 0) << bundle.standardError;
    ASSERT_NE(bundle.standardOutput.find("job.eject.failed"), std::string::npos);
    for (const char* text : {"Big Disk", "Big"})
        EXPECT_EQ(bundle.standardOutput.find(text), std::string::npos) << text << " in " << bundle.standardOutput;
}

}  // namespace
