// Runs under ThreadSanitizer
// The job's cloud remote in whole jobs: the runner on a headless main loop, rclone a fake program
// that records what it was asked. The remote is checked off the main thread, once per job.
#include "Tallyport/engine/cloud/CloudUpload.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/FifoFeeder.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace jobtest;

// Every line of a file, or none when it is not there.
std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream text(contentsOf(file));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

class CloudRemoteJob : public WithMainLoop {
protected:
    void SetUp() override {
        auto& settings = platform::Settings::shared();
        settings.setInteger("tallyport_chunk_size_mb", 1);
        settings.setInteger("tallyport_ram_limit_mb", 0);
        source = root / "card";
        writeFile(source / "A001.mov", patternBytes(70'000, 1));
        writeFile(source / "CLIP/A002.mov", patternBytes(90'000, 2));
        for (const auto& dest : {destA, destB}) fs::create_directories(dest);
    }

    // A fake rclone. Each listing adds a line to `listings`, then runs `beforeListing` and lists
    // `listed`; each upload gets a folder of its own under `uploads` with its arguments and the
    // names it was given, one a line.
    void makeRclone(const std::string& listed, const std::string& beforeListing = "") {
        fs::create_directories(uploads);
        writeFile(rclone, "#!/bin/sh\n"
                          "if [ \"$1\" = listremotes ]; then\n"
                          "  echo run >> '" + listings.string() + "'\n" +
                          beforeListing +
                          "  printf '" + listed + "\\n'\n"
                          "  exit 0\n"
                          "fi\n"
                          "n=1\nwhile ! mkdir '" + uploads.string() + "'/$n 2>/dev/null; do n=$((n+1)); done\n"
                          "printf '%s\\n' \"$@\" > '" + uploads.string() + "'/$n/args\n"
                          "cat > '" + uploads.string() + "'/$n/names\n");
        fs::permissions(rclone, fs::perms::owner_all);
    }

    std::shared_ptr<OffloadRunner> newRunner() {
        auto runner = OffloadRunner::create(loop);
        runner->setPlaysSoundAndNotifies(false);
        CloudUploadQueue::Tuning tuning;
        tuning.rclone = rclone.string();
        tuning.batchSize = 1000;
        tuning.batchDelay = std::chrono::hours(1);  // each destination sends once, when the job drains it
        runner->setCloudTuning(tuning);
        return runner;
    }

    JobRequest request(const std::string& cloudRemote) const {
        JobRequest r;
        r.sources = {source.string()};
        r.destinations = {destA.string(), destB.string()};
        r.folderTemplate = "{proiect}_{card}";
        r.folderNameOverride = folderName;
        r.cloudRemote = cloudRemote;
        r.cloudRemoteFolder = "proiecte";
        return r;
    }

    bool runToEnd(OffloadRunner& runner) {
        return runUntil([&] { return !runner.state().isRunning && runner.state().phase == TransferPhase::finished; });
    }

    std::size_t uploadCount() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(uploads), fs::directory_iterator()));
    }

    TempDir root;
    fs::path source, destA = root / "dest A", destB = root / "dest B";
    fs::path rclone = root / "rclone", listings = root / "listings", uploads = root / "uploads";
    std::string folderName = "Zi 2";
};

std::size_t linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST_F(CloudRemoteJob, TheStartRunsNoRcloneAndBothDestinationsUploadToTheListedName) {
    const fs::path held = root / "listing-held";
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    // The listing waits until the test reads the FIFO.
    makeRclone("arhiva:", "  echo $$ > '" + held.string() + "'\n");
    auto runner = newRunner();

    runner->start(request(" arhiva: "));
    // A start that listed the remote itself would have waited here until the listing was killed
    // for its time, and refused the remote.
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    EXPECT_FALSE(hasLineContaining(runner->state().activityLines, "remote respins"));
    // The job copies while the listing is held: the first destination's drain, after the last
    // copy, is what runs the listing and waits for it, and nothing else of the job moves meanwhile.
    ASSERT_TRUE(runUntil([&] { return !linesOf(listings).empty(); }));
    EXPECT_TRUE(runner->state().isRunning);
    EXPECT_EQ(copiesIn(destA / folderName), filesBelow(source));
    EXPECT_EQ(copiesIn(destB / folderName), filesBelow(source));
    EXPECT_EQ(uploadCount(), 0u);
    EXPECT_FALSE(hasLineContaining(runner->state().activityLines, "remote respins"));
    ASSERT_FALSE(readFifo(held).empty());
    ASSERT_TRUE(runToEnd(*runner));

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::success) << s.statusText;
    EXPECT_EQ(linesOf(listings).size(), 1u) << "one listing for the job, not one per destination";
    ASSERT_EQ(uploadCount(), 2u);
    std::vector<std::string> jobFolders;
    for (int n = 1; n <= 2; ++n) {
        const auto args = linesOf(uploads / std::to_string(n) / "args");
        ASSERT_GE(args.size(), 3u);
        jobFolders.push_back(args[1]);
        EXPECT_EQ(args[2], "arhiva:proiecte");
        auto names = linesOf(uploads / std::to_string(n) / "names");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"A001.mov", "CLIP/A002.mov"}));
    }
    std::sort(jobFolders.begin(), jobFolders.end());
    EXPECT_EQ(jobFolders, (std::vector<std::string>{(destA / folderName).string(), (destB / folderName).string()}));
    EXPECT_EQ(linesStartingWith(s.activityLines, "Cloud: ✔ lot de 2 fișier(e) urcat cu succes."), 2u);
    EXPECT_EQ(countOf(eventsOf(logRecordsOf(s.jobID)), "cloud.remoteRefused"), 0u);
}

TEST_F(CloudRemoteJob, ACancelWhileTheRemoteIsCheckedEndsTheListingAndTheJob) {
    const fs::path held = root / "listing-held";
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    // The listing says it runs, then never answers until it is terminated.
    makeRclone("arhiva:", "  echo $$ > '" + held.string() + "'\n  exec sleep 600\n");
    auto runner = newRunner();
    runner->start(request("arhiva"));
    const pid_t listing = static_cast<pid_t>(std::atol(readFifo(held).c_str()));
    ASSERT_GT(listing, 0);

    runner->cancel();
    ASSERT_TRUE(runToEnd(*runner));
    EXPECT_EQ(::kill(listing, 0), -1) << "the listing is still running";
    const auto& s = runner->state();
    // Every file was copied before the cancel: the destinations keep what they earned.
    EXPECT_EQ(s.lastOutcome, TransferOutcome::success) << s.statusText;
    for (const auto& dest : {destA, destB}) EXPECT_EQ(copiesIn(dest / folderName), filesBelow(source));
    EXPECT_EQ(linesStartingWith(s.activityLines, "Cloud: urcare anulată — 2 fișier(e) nu au fost urcate."), 2u);
    EXPECT_FALSE(hasLineContaining(s.activityLines, "remote respins"));
    EXPECT_EQ(linesOf(listings).size(), 1u);
    EXPECT_EQ(uploadCount(), 0u);
}

TEST_F(CloudRemoteJob, ARefusedRemoteIsSaidOnceForTheJobAndNothingIsUploaded) {
    struct Case {
        std::string typed;
        std::string line;
        std::size_t listings;
    };
    const Case cases[] = {
        {"arhiva", "Cloud: ✘ remote respins (nu apare în rclone listremotes): arhiva — nu se urcă nimic.", 1},
        {" -arhiva", "Cloud: ✘ remote respins (numele nu poate începe cu „-”): -arhiva — nu se urcă nimic.", 0},
    };
    makeRclone("alta:\\narhiva2:");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        fs::remove(listings);
        for (const auto& dest : {destA, destB}) fs::remove_all(dest / folderName);
        auto runner = newRunner();
        runner->start(request(c.typed));
        ASSERT_TRUE(runToEnd(*runner));

        const auto& s = runner->state();
        EXPECT_EQ(s.lastOutcome, TransferOutcome::success) << s.statusText;
        for (const auto& dest : {destA, destB}) EXPECT_EQ(copiesIn(dest / folderName), filesBelow(source));
        // Said while the job runs, so with the speed after it, as every line of a running job.
        EXPECT_EQ(linesStartingWith(s.activityLines, c.line), 1u);
        EXPECT_EQ(linesStartingWith(s.activityLines, "Cloud: ✘ remote respins"), 1u);
        EXPECT_EQ(linesStartingWith(s.activityLines, "Cloud: urcare"), 0u);
        EXPECT_EQ(linesStartingWith(s.activityLines, "Cloud: ✔"), 0u);
        EXPECT_EQ(linesStartingWith(s.activityLines, "Cloud: ✘ lot"), 0u);
        EXPECT_EQ(linesOf(listings).size(), c.listings);
        EXPECT_EQ(uploadCount(), 0u);

        const auto records = logRecordsOf(s.jobID);
        const auto refused = std::find_if(records.begin(), records.end(), [](const auto& record) {
            return record.value("event", "") == "cloud.remoteRefused";
        });
        ASSERT_NE(refused, records.end());
        EXPECT_EQ(countOf(eventsOf(records), "cloud.remoteRefused"), 1u);
        EXPECT_EQ(refused->value("level", ""), "warning");
        EXPECT_EQ(refused->value("component", ""), "cloud");
        EXPECT_EQ(refused->value("msg", ""), "Remote cloud refuzat");
    }
}

}  // namespace
