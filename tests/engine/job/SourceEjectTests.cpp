// Runs under ThreadSanitizer
// Ejecting the sources' volumes at the end of a job, through a fake udisksctl: off the main
// thread, the outcome reported back on it.
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/localisation/L.h"

#include "tests/support/FakeVolumeTree.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace tallyport {
namespace {

using testsupport::readFile;
using testsupport::TempDir;

class SourceEjectTest : public ::testing::Test {
protected:
    SourceEjectTest() : fake_(dir_ / "sys") {
        fake_.setMountInfo(testsupport::kMountInfo);
        fake_.addDisk(testsupport::kVirtioPath, "vda", false, {{"vda1", "254:1"}});
        fake_.addDisk(testsupport::kUsbPath, "sdb", true, {{"sdb1", "8:17"}, {"sdb2", "8:18"}});
        fake_.addDisk(testsupport::kSataPath, "sdc", false, {{"sdc1", "8:33"}});
        loop_ = std::make_shared<platform::HeadlessMainLoop>();
        runner_ = OffloadRunner::create(*loop_);
        runner_->setVolumes(platform::Volumes(fake_.roots()));
    }

    // A stand-in for udisksctl that records its arguments and exits with `status`.
    std::string fakeClient(int status, const std::string& error = "") {
        const auto path = dir_ / "udisksctl";
        testsupport::writeFile(path, "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "calls").string() + "'\n" +
                                         (error.empty() ? "" : "echo '" + error + "' >&2\n") + "exit " +
                                         std::to_string(status) + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }

    // The main loop runs until every eject asked for has reported back.
    void ejected() {
        ASSERT_TRUE(loop_->runUntil([this] { return runner_->ejectsOutstanding() == 0; }, std::chrono::seconds(60)));
    }

    std::string calls() const {
        return std::filesystem::exists(dir_ / "calls") ? readFile(dir_ / "calls") : std::string();
    }

    TempDir dir_;
    testsupport::FakeSystem fake_;
    std::shared_ptr<platform::HeadlessMainLoop> loop_;
    std::shared_ptr<OffloadRunner> runner_;
};

TEST_F(SourceEjectTest, EachRemovableVolumeIsEjectedOnceAndInternalDisksNever) {
    runner_->setEjectProgram(fakeClient(0));
    runner_->ejectSourceVolumes({"/media/op/CARD/DCIM", "/media/op/CARD/CLIPS/A001", "/media/op/Big Disk/footage",
                                 "/home/op/folder"});
    // Nothing is tried on the main thread: the runner hears of it once every volume was tried.
    EXPECT_TRUE(runner_->state().activityLines.empty());
    ejected();
    const std::string dev = fake_.roots().dev.string();
    EXPECT_EQ(calls(), "unmount --block-device " + dev + "/sdb1 --no-user-interaction\n" +
                           "power-off --block-device " + dev + "/sdb --no-user-interaction\n");
    // A disk that cannot be ejected is left alone, and the user who asked is told why.
    const auto& lines = runner_->state().activityLines;
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Card ejectat automat: CARD");
    EXPECT_EQ(lines[1], "Cardul Big Disk nu a fost ejectat: nu este un volum care se poate scoate.");
    EXPECT_EQ(lines[2], "Cardul folder nu a fost ejectat: nu este un volum care se poate scoate.");
    EXPECT_NE(runner_->state().statusText.find(formatText(L::t("eject.notEjectable"), {"Big Disk"})), std::string::npos);
    // Only the card that went out is said to have gone out.
    EXPECT_EQ(runner_->state().ejectedCards, std::vector<std::string>{"CARD"});
}

TEST_F(SourceEjectTest, AFailedOrMissingClientIsReported) {
    runner_->setEjectProgram(fakeClient(1, "Error unmounting: target is busy"));
    runner_->ejectSourceVolumes({"/media/op/CARD/DCIM"});
    ejected();
    runner_->setEjectProgram((dir_ / "no-such-udisksctl").string());
    runner_->ejectSourceVolumes({"/media/op/CARD/DCIM"});
    ejected();
    const auto& lines = runner_->state().activityLines;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Cardul CARD nu a putut fi ejectat: Error unmounting: target is busy");
    EXPECT_TRUE(lines[1].starts_with("Cardul CARD nu a putut fi ejectat: ")) << lines[1];
    EXPECT_EQ(calls().find("power-off"), std::string::npos) << "a volume still mounted is never powered off";
    // Said where the crew looks, beside the outcome: the status line keeps what it said.
    const std::string& status = runner_->state().statusText;
    EXPECT_NE(status.find(formatText(L::t("eject.notEjectedStatus"), {"CARD: Error unmounting: target is busy"})),
              std::string::npos)
        << status;
}

}  // namespace
}  // namespace tallyport
