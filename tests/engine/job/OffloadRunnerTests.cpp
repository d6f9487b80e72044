// Runs under ThreadSanitizer
#include "Tallyport/engine/job/OffloadRunner.h"

#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/records/HistoryStore.h"
#include "platform/Settings.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace tallyport {
namespace {

// Checks OffloadRunner's bookkeeping by calling it directly from the test thread: beginJob puts
// the runner's state in mid-job without a copying worker, the tests then call advance,
// logActivity, togglePause, cancel or finish by hand, and read the result back through state().
// Work that the runner posts or ejects in the background needs the headless loop to be drained or
// run before its effect can be checked. The remaining tests feed tables of values to endNotice,
// countJobFiles and DestinationResult::outcome. The history and the language belong to the whole
// process, so the tests that touch them use a folder name of their own or put the old value back.
class OffloadRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop_ = std::make_shared<platform::HeadlessMainLoop>();
        runner_ = OffloadRunner::create(*loop_);
        runner_->setPlaysSoundAndNotifies(false);
    }

    // A runner in the middle of a job of `destinations`, as the job start leaves it.
    void beginJob(const std::vector<std::string>& destinations, int files) {
        // state() hands out a const reference to the runner's own state; the cast writes through
        // it, so later calls such as advance work on these values.
        auto& s = const_cast<RunnerState&>(runner_->state());
        s.isRunning = true;
        // A unit is one file at one destination, so 3 files for 2 destinations make 6 units.
        // totalBytes is not set here; a test that wants progress measured by bytes sets it itself.
        s.totalUnits = files * static_cast<int>(destinations.size());
        s.destinationCount = static_cast<int>(destinations.size());
        for (const auto& d : destinations) {
            DestinationLiveState live;
            live.destRoot = d;
            // Entries are appended and not cleared, in the order given, so call this once per
            // runner; the tests index destinationStates by that order.
            s.destinationStates.push_back(live);
        }
    }

    std::shared_ptr<platform::HeadlessMainLoop> loop_;
    // Declared after loop_, so it is destroyed first: the runner was created with a reference to
    // that loop.
    std::shared_ptr<OffloadRunner> runner_;
};

TEST_F(OffloadRunnerTest, AdvanceCountsUnitsBytesAndDestinations) {
    beginJob({"/a", "/b"}, 3);
    for (int i = 0; i < 3; ++i) runner_->advance(100, "f" + std::to_string(i), std::string("/a"), true);
    runner_->advance(100, "f0", std::string("/b"), false);
    // A destination the job does not know still counts toward the job's totals, but changes no
    // destination's entry.
    runner_->advance(100, "f1", std::string("/nowhere"), true);
    const auto& s = runner_->state();
    EXPECT_EQ(s.filesDone, 5);
    // No byte total is set, so progress goes by units: 5 of 6 is 83%.
    EXPECT_EQ(s.progressPercent, 83);
    EXPECT_EQ(s.statusText, "83% (5/6 " + L::t("footer.filesWord") + ")");
    EXPECT_EQ(s.bytesDone, 500) << "a failed unit still counts its bytes";
    EXPECT_EQ(s.destinationStates[0].bytesWritten, 300);
    EXPECT_EQ(s.destinationStates[0].filesConfirmed, 3);
    // The failed unit's 100 bytes are in the job's bytesDone, yet not in what /b is said to hold.
    EXPECT_EQ(s.destinationStates[1].bytesWritten, 0);
    EXPECT_EQ(s.destinationStates[1].filesFailed, 1);
    EXPECT_EQ(s.currentFile, "f1");
    EXPECT_FALSE(s.memoryUsedText.empty()) << "the resident memory is read with every progress step";
}

TEST_F(OffloadRunnerTest, TheRetryPassAddsToTheCopiesNotToTheProgressOrTheBytesReadOnce) {
    // This reference stays bound to the runner's live state, so the checks below see the effect of
    // each advance without fetching it again.
    auto& s = const_cast<RunnerState&>(runner_->state());
    beginJob({"/a", "/b"}, 2);
    // Two files of 100 bytes at two destinations: 4 units of 100 bytes.
    s.totalBytes = 400;
    // First pass: one file fails at /b.
    runner_->advance(100, "f0", std::string("/a"), true);
    runner_->advance(100, "f0", std::string("/b"), false);
    runner_->advance(100, "f1", std::string("/a"), true);
    runner_->advance(100, "f1", std::string("/b"), true);
    EXPECT_EQ(s.bytesDone, 400);
    EXPECT_EQ(s.progressPercent, 100) << "by bytes";
    // The retry pass reads f0 again for /b and confirms it.
    runner_->advance(100, "f0", std::string("/b"), true, true);
    EXPECT_EQ(s.bytesDone, 400) << "the retry pass is no second reading of the card";
    EXPECT_EQ(s.retryBytesDone, 100);
    EXPECT_EQ(s.filesDone, 4);
    EXPECT_EQ(s.progressPercent, 100);
    // f1's 100 bytes from the first pass plus f0's 100 from the retry; the failed first try of f0
    // added nothing here.
    EXPECT_EQ(s.destinationStates[1].bytesWritten, 200);
    EXPECT_EQ(s.destinationStates[1].filesConfirmed, 2);
    EXPECT_EQ(s.destinationStates[1].filesFailed, 1) << "the first pass's failure stays counted";
    EXPECT_EQ(s.status.kind, RunnerStatus::Kind::progress);
    EXPECT_EQ(s.statusText, statusLineText(s.status));
}

TEST_F(OffloadRunnerTest, ActivityLogKeepsTheNewestTwoHundredWithTheSpeed) {
    for (int i = 0; i < 201; ++i) runner_->logActivity("line " + std::to_string(i));
    ASSERT_EQ(runner_->state().activityLines.size(), 200u);
    EXPECT_EQ(runner_->state().activityLines.front(), "line 1");
    const_cast<RunnerState&>(runner_->state()).speedText = "12 MB/s";
    runner_->logActivity("x");
    EXPECT_EQ(runner_->state().activityLines.back(), "x — 12 MB/s");
}

TEST_F(OffloadRunnerTest, PauseAndCancelActOnlyWhileRunning) {
    // No job has begun, so both calls must leave the flags and the tokens untouched.
    runner_->togglePause();
    runner_->cancel();
    EXPECT_FALSE(runner_->state().isPaused);
    EXPECT_FALSE(runner_->cancelToken()->isCancelled());

    beginJob({"/a"}, 1);
    runner_->togglePause();
    EXPECT_TRUE(runner_->pauseToken()->isPaused());
    EXPECT_EQ(runner_->state().statusText, L::t("footer.paused"));
    runner_->togglePause();
    EXPECT_FALSE(runner_->state().isPaused);
    EXPECT_EQ(runner_->state().statusText, L::t("footer.copying"));
    // Cancelling only raises the token and changes the status text. With no worker here to end the
    // job, isRunning stays true.
    runner_->cancel();
    EXPECT_TRUE(runner_->cancelToken()->isCancelled());
    EXPECT_TRUE(runner_->state().isRunning) << "the job runs until its worker finishes";
    EXPECT_EQ(runner_->state().statusText, L::t("status.cancelling"));
}

TEST_F(OffloadRunnerTest, FinishPublishesOutcomesStatusAndHistory) {
    // finish writes each outcome into the destination entries made here, which are checked below.
    beginJob({"/mnt/a", "/mnt/b"}, 3);
    DestinationResult a;
    a.destRoot = "/mnt/a";
    a.okCount = 3;
    // Recovered copies at one destination are enough to turn the whole job from success into
    // success with warnings.
    a.recoveredCount = 2;
    // The status line counts files from these name sets, while the history entry adds up okCount,
    // so both have to be filled in.
    a.confirmedFiles = {"A001.MOV", "A002.MOV", "A003.MOV"};
    a.recoveredFiles = {"A001.MOV", "A002.MOV"};
    a.csvPath = "/mnt/a/Job/offload_report.csv";
    a.htmlPath = "/mnt/a/Job/r.html";
    a.mhlPath = "/mnt/a/Job/j.mhl";
    DestinationResult b;
    b.destRoot = "/mnt/b";
    b.okCount = 3;
    b.confirmedFiles = a.confirmedFiles;
    // The history is the process's, and the jobs of the tests before this one may still reach it:
    // this job is told by a name of its own.
    static int finishes = 0;
    // The static counter keeps the name unique even when this test is repeated within one process.
    const std::string folder = "Job_" + std::to_string(++finishes);
    runner_->finish({a, b}, folder, {"/media/card/A001"}, {"/mnt/a", "/mnt/b"}, true);
    // The eject is settled through the loop after finish returns, and its answer becomes part of
    // the status line, so the text is read only once no eject is outstanding.
    ASSERT_TRUE(loop_->runUntil([this] { return runner_->ejectsOutstanding() == 0; }, std::chrono::seconds(60)));

    const auto& s = runner_->state();
    EXPECT_FALSE(s.isRunning);
    EXPECT_EQ(s.phase, TransferPhase::finished);
    EXPECT_EQ(s.lastOutcome, TransferOutcome::successWithWarnings);
    EXPECT_EQ(s.destinationStates[0].outcome, DestinationOutcome::verifiedWithWarnings);
    EXPECT_EQ(s.destinationStates[1].outcome, DestinationOutcome::verified);
    // The card asked to be ejected is on no removable volume here, and the status line says so.
    // Its counts are files, however many copies each has: three files, two recovered on a copy.
    EXPECT_EQ(s.statusText, L::t("outcome.successWithWarnings") + " — " + L::t("footer.finished") + " — 3 OK, 2 " +
                                L::t("footer.recovered") + ". " +
                                formatText(L::t("eject.notEjectedStatus"),
                                           {formatText(L::t("eject.notEjectable"), {"A001"})}));
    std::vector<HistoryEntry> entries;
    for (const auto& e : HistoryStore::shared().entries())
        if (e.folderName == folder) entries.push_back(e);
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry = entries.front();
    EXPECT_EQ(entry.sourcesSummary, "A001");
    EXPECT_EQ(entry.destSummary, "a, b");
    // The history counts copies, 3 + 3 = 6, where the status line counts 3 files.
    EXPECT_EQ(entry.okCount, 6);
    // Destination b has no report paths, and its empty ones are left out of the list.
    EXPECT_EQ(entry.reportPaths,
              (std::vector<std::string>{"/mnt/a/Job/offload_report.csv", "/mnt/a/Job/r.html", "/mnt/a/Job/j.mhl"}));
    EXPECT_EQ(entry.destinationTargetPaths, (std::vector<std::string>{"/mnt/a/" + folder, "/mnt/b/" + folder}));
}

// The desktop notice is read away from the window: whatever the counts, it never tells a job that
// failed anywhere as finished alone, in any language.
TEST(OffloadRunnerNotice, TheBodyLeadsWithTheVerdictButOfACancel) {
    const std::string summary = "Finished — 4 OK";  // a destination given up after all its copies
    // The language is the process's (and saved for the drivers other tests start): given back.
    const AppLanguage before = LanguageStore::shared().lang();
    for (const AppLanguage language : {AppLanguage::ro, AppLanguage::en, AppLanguage::es}) {
        LanguageStore::shared().setLang(language);
        for (const TransferOutcome outcome :
             {TransferOutcome::success, TransferOutcome::successWithWarnings, TransferOutcome::partialFailure,
              TransferOutcome::failure, TransferOutcome::cancelled}) {
            SCOPED_TRACE(std::string(rawValue(outcome)) + " " + std::string(rawValue(language)));
            const auto notice = OffloadRunner::endNotice(outcome, "Zi1_A001", summary);
            const bool cancelled = outcome == TransferOutcome::cancelled;
            EXPECT_EQ(notice.title, L::t(cancelled ? "notify.cancelledTitle" : "notify.doneTitle"));
            // Only the cancelled title tells its verdict, so the other outcomes need their label
            // in the body, ahead of counts that may look good by themselves.
            EXPECT_EQ(notice.body, cancelled ? "Zi1_A001 — " + summary
                                             : "Zi1_A001 — " + L::t(labelKey(outcome)) + " — " + summary);
        }
    }
    // The checks in the loop are EXPECTs, which do not leave the test, so the language is restored
    // even after a mismatch.
    LanguageStore::shared().setLang(before);
}

TEST_F(OffloadRunnerTest, CancelledJobIsNeverEjected) {
    beginJob({"/mnt/a"}, 1);
    DestinationResult a;
    a.destRoot = "/mnt/a";
    a.cancelled = true;
    // An eject is asked for, but the refusal is already in the state when finish returns, so the
    // loop need not run.
    runner_->finish({a}, "Job", {"/media/card"}, {"/mnt/a"}, true);
    EXPECT_EQ(runner_->state().lastOutcome, TransferOutcome::cancelled);
    EXPECT_EQ(runner_->state().statusText,
              L::t("footer.cancelled") + " " + formatText(L::t("eject.notEjectedStatus"), {L::t("outcome.cancelled")}));
    EXPECT_EQ(runner_->state().activityLines.back(), "Cardul NU a fost ejectat: " + L::t("outcome.cancelled") + ".");
}

// A job's end counts files across its copies: a file is OK when every copy of it is confirmed
// (copied and proven, or verified in place), a problem when any is not, recovered when a copy of an
// OK file needed the retry.
TEST(JobFileCounts, AFileCountsOnceAcrossItsCopies) {
    // Only the name sets are filled in, not the numeric counts: countJobFiles has to work from the
    // names.
    const auto result = [](std::set<std::string> confirmed, std::set<std::string> recovered = {},
                           std::set<std::string> failed = {}) {
        DestinationResult r;
        r.confirmedFiles = std::move(confirmed);
        r.recoveredFiles = std::move(recovered);
        r.failedFiles = std::move(failed);
        return r;
    };
    const struct {
        const char* name;
        std::vector<DestinationResult> results;
        // The job's total reveals files that no result lists as failed. With 3 files, where "c" is
        // confirmed on one of two copies, 2 are OK and the third is a problem.
        long long files;
        // After a cancel, only files listed as failed are problems: of 10 files, "a" is OK, "b"
        // failed and the other 8 are not counted.
        bool cancelled;
        // Recovered files are part of ok, not an addition to it; one recovered on a copy but
        // failed on another counts as failed alone.
        long long ok, failed, recovered;
    } cases[] = {
        {"two files on two copies are 2 OK", {result({"a", "b"}), result({"a", "b"})}, 2, false, 2, 0, 0},
        {"a file failed on one copy only", {result({"a", "b"}), result({"a"}, {}, {"b"})}, 2, false, 1, 1, 0},
        {"each copy fails another file", {result({"a"}, {}, {"b"}), result({"b"}, {}, {"a"})}, 2, false, 0, 2, 0},
        {"a copy given up before the last file", {result({"a", "b", "c"}), result({"a", "b"})}, 3, false, 2, 1, 0},
        {"recovered on one copy", {result({"a", "b"}, {"a"}), result({"a", "b"})}, 2, false, 2, 0, 1},
        {"recovered where another copy failed", {result({"a"}, {"a"}), result({}, {}, {"a"})}, 1, false, 0, 1, 0},
        {"cancelled: files never reached are no problem", {result({"a"}, {}, {"b"}), result({"a"})}, 10, true, 1, 1, 0},
        {"no destination", {}, 3, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const JobFileCounts counted = countJobFiles(c.results, c.files, c.cancelled);
        EXPECT_EQ(counted.ok, c.ok) << c.name;
        EXPECT_EQ(counted.failed, c.failed) << c.name;
        EXPECT_EQ(counted.recovered, c.recovered) << c.name;
    }
}

TEST_F(OffloadRunnerTest, PostedChangesReachOnlyALiveRunner) {
    int calls = 0;
    runner_->post([&](OffloadRunner&) { ++calls; });
    loop_->drain();
    EXPECT_EQ(calls, 1);
    runner_->post([&](OffloadRunner&) { ++calls; });
    // The second change is still queued when the last reference to the runner goes. The loop is
    // held separately, so it can still be drained, and must then skip the change.
    runner_.reset();
    loop_->drain();
    EXPECT_EQ(calls, 1);
}

TEST(DestinationResultOutcome, FirstRuleThatHoldsDecides) {
    struct Case {
        bool cancelled;
        int failed;
        int recovered;
        DestinationOutcome expected;
    };
    // The first two rows meet several conditions at once and so fix the order: cancelled beats
    // failed, and failed beats recovered.
    for (const Case& c : {Case{true, 2, 1, DestinationOutcome::cancelled}, Case{false, 1, 1, DestinationOutcome::failed},
                          Case{false, 0, 2, DestinationOutcome::verifiedWithWarnings},
                          Case{false, 0, 0, DestinationOutcome::verified}}) {
        DestinationResult r;
        r.cancelled = c.cancelled;
        r.failCount = c.failed;
        r.recoveredCount = c.recovered;
        EXPECT_EQ(r.outcome(), c.expected);
    }
}

}  // namespace
}  // namespace tallyport
