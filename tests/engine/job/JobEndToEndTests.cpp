// Runs under ThreadSanitizer
// Whole jobs on real files: the runner on a headless main loop, and the job driver as a child
// process where a job must be killed or interrupted. A job is held at a known point through the
// copier's IO seam (a flush that waits for the test), never by waiting for time to pass.
#include "Tallyport/core/Error.h"
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "Tallyport/engine/copy/FanOutIO.h"
#include "Tallyport/engine/destination/Checkpoint.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/engine/job/StoredJobOptions.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/media/MediaInspector.h"
#include "Tallyport/records/DeliveryReport.h"
#include "Tallyport/records/HistoryStore.h"
#include "Tallyport/records/Redactor.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Fd.h"
#include "platform/MainExecutor.h"
#include "platform/Process.h"
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tools/OffloadArguments.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace jobtest;


// ---------------------------------------------------------------------------------------------
// The runner in this process

class JobEndToEnd : public WithMainLoop {
protected:
    void SetUp() override {
        auto& settings = platform::Settings::shared();
        // 1 MiB chunks make files of a few MiB cross several chunks; no memory wait between files.
        settings.setInteger("tallyport_chunk_size_mb", 1);
        settings.setInteger("tallyport_ram_limit_mb", 0);
        runner = OffloadRunner::create(loop);
        runner->setPlaysSoundAndNotifies(false);
        source = root.path() / "card";
        destA = root.path() / "dest A";
        destB = root.path() / "dest B";
        fs::create_directories(source);
        fs::create_directories(destA);
        fs::create_directories(destB);
    }

    void TearDown() override {
        if (runner && runner->state().isRunning) {
            runner->cancel();
            runUntil([this] { return !runner->state().isRunning; });
        }
    }

    JobRequest request(std::vector<fs::path> destinations) const {
        JobRequest r;
        r.sources = {source.string()};
        for (const auto& d : destinations) r.destinations.push_back(d.string());
        r.meta.project = "Nuntă";
        r.meta.card = "A001";
        r.folderTemplate = "{proiect}_{card}";
        r.folderNameOverride = folderName;
        return r;
    }

    // A card with files before, at and after the hold point ("M_hold/only.bin").
    void writeCardAroundHold() {
        writeFile(source / "A001/c1.mov", patternBytes(1'500'000, 1));
        writeFile(source / "A001/c2.mov", patternBytes(300'000, 2));
        writeFile(source / "M_hold/only.bin", patternBytes(200'000, 3));
        writeFile(source / "Z_after/z1.bin", patternBytes(1'200'000, 4));
        writeFile(source / "Z_after/z2.bin", "");
        writeFile(source / "Z_after/sub/z3.bin", patternBytes(100'000, 5));
    }

    bool finished() const { return !runner->state().isRunning && runner->state().phase == TransferPhase::finished; }
    bool runToEnd() {
        return runUntil([this] { return finished(); });
    }
    // Holds the job after the hold file, pauses it, and waits until the worker stands paused
    // before the next file.
    void holdAndPause(HoldAfterFile& hold) {
        ASSERT_TRUE(runUntil([&] { return hold.reached(); }));
        runner->togglePause();
        hold.release();
        ASSERT_TRUE(runUntil([&] { return hasLineContaining(runner->state().activityLines, pauseLine); }));
    }

    const DestinationResult& resultFor(const fs::path& dest) const {
        for (const auto& r : runner->state().lastResults) {
            if (r.destRoot == dest.string()) return r;
        }
        static const DestinationResult none;
        ADD_FAILURE() << "no result for " << dest;
        return none;
    }

    TempDir root;
    fs::path source, destA, destB;
    std::string folderName = "Zi 1 — Card A";
    std::shared_ptr<OffloadRunner> runner;
};

TEST_F(JobEndToEnd, TwoDestinationsGetIdenticalTreesEveryDocumentAHistoryEntryAndOrderedLogEvents) {
    writeFile(source / "empty.bin", "");
    writeFile(source / "A001/CLIP/small.mov", patternBytes(100'000, 11));          // less than a chunk
    writeFile(source / "A001/CLIP/big.mxf", patternBytes(3 * 1'048'576 + 17, 12));  // several chunks
    writeFile(source / "A001/CLIP/exact.mxf", patternBytes(2 * 1'048'576, 13));     // chunk boundary
    writeFile(source / "Ședință/ünïcode 名前.wav", patternBytes(65'536, 14));
    writeFile(source / "DCIM/100/deep/er/nested.txt", "deep");
    const auto sourceFiles = filesBelow(source);
    const std::size_t historyBefore = HistoryStore::shared().entries().size();

    runner->start(request({destA, destB}));
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    ASSERT_TRUE(runToEnd());

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::success) << s.statusText;
    EXPECT_EQ(s.filesDone, 12);
    EXPECT_EQ(s.totalUnits, 12);
    for (const auto& dest : {destA, destB}) {
        SCOPED_TRACE(dest.string());
        const fs::path job = dest / folderName;
        EXPECT_EQ(copiesIn(job), sourceFiles);
        EXPECT_FALSE(anyTemporaryBelow(job));
        EXPECT_EQ(namesIn(job, "offload_report_", ".csv").size(), 1u);
        EXPECT_EQ(namesIn(job, "offload_report_", ".html").size(), 1u);
        EXPECT_EQ(namesIn(job, "offload_report_", ".pdf").size(), 1u);
        EXPECT_EQ(namesIn(job, folderName + "_", ".mhl").size(), 1u);
        EXPECT_TRUE(fs::is_regular_file(job / "offload_checkpoint.json"));
        EXPECT_FALSE(fs::exists(job / "offload_report_PDF_EROARE.txt"));
        const auto& r = resultFor(dest);
        EXPECT_EQ(r.okCount, 6);
        EXPECT_EQ(r.failCount, 0);
        ASSERT_TRUE(r.csvPath && r.htmlPath && r.pdfPath && r.mhlPath);
        const std::string csv = readFile(*r.csvPath);
        for (const auto& [rel, print] : sourceFiles) EXPECT_NE(csv.find(rel), std::string::npos) << rel;
    }

    const auto& history = HistoryStore::shared().entries();
    ASSERT_EQ(history.size(), historyBefore + 1);
    EXPECT_EQ(history.back().folderName, folderName);
    EXPECT_EQ(history.back().outcome, "success");
    EXPECT_EQ(history.back().okCount, 12);
    EXPECT_EQ(history.back().reportPaths.size(), 8u);

    const auto records = logRecordsOf(s.jobID);
    const auto events = eventsOf(records);
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events.front(), "preflight.checked");
    EXPECT_EQ(events[1], "job.started");
    EXPECT_EQ(events.back(), "job.finished");
    EXPECT_EQ(records.back().value("msg", ""), "success");
    ASSERT_EQ(countOf(events, "destination.result"), 2u);
    // Both destination results come together just before the end, in destination order.
    EXPECT_EQ(events[events.size() - 3], "destination.result");
    EXPECT_EQ(records[records.size() - 3].value("dest", ""), destinationLogID(destA.string()));
    EXPECT_EQ(records[records.size() - 2].value("dest", ""), destinationLogID(destB.string()));
    const auto& started = records[1]["fields"];
    EXPECT_EQ(started.value("files", ""), "6");
    EXPECT_EQ(started.value("destinations", ""), "2");
}

// Two folders of one disk are one copy: the documents of each name the others on its disk, and a
// destination on a disk of its own says nothing of it.
TEST_F(JobEndToEnd, TheDocumentsOfDestinationsOnOneDiskSaySo) {
    const fs::path own = root.path() / "own disk";
    TmpfsMount disk(own, 256 * 1'048'576);
    SKIP_UNLESS_MOUNTED(disk);
    writeFile(source / "A001/c1.mov", patternBytes(100'000, 1));

    runner->start(request({destA, destB, own}));
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    ASSERT_TRUE(runToEnd());
    const auto notice = [](const fs::path& other) {
        DeliveryReport words;
        words.lang = reportLangOf(L::current());
        words.sameDiskDestinations = {other.string()};
        return HTMLReport::escape(*words.sameDiskNotice());
    };
    for (const auto& [dest, other] : {std::pair{destA, destB}, std::pair{destB, destA}}) {
        const auto& r = resultFor(dest);
        ASSERT_TRUE(r.htmlPath);
        EXPECT_NE(readFile(*r.htmlPath).find(notice(other)), std::string::npos) << dest;
    }
    const auto& alone = resultFor(own);
    ASSERT_TRUE(alone.htmlPath);
    EXPECT_EQ(readFile(*alone.htmlPath).find("role=\"note\""), std::string::npos);
}

// A job's reports speak the language the interface spoke when it started, whatever the interface
// speaks by the time they are written.
TEST_F(JobEndToEnd, AJobsReportsKeepTheLanguageOfItsStartWhenTheInterfaceChangesMidJob) {
    struct InterfaceLanguage {
        ~InterfaceLanguage() { L::setCurrent(AppLanguage::ro); }
    } restored;
    writeCardAroundHold();
    HoldAfterFile hold(destB / folderName / "M_hold");
    runner->setFanOutIO(hold.io());
    runner->setFilesInFlight(1);  // held at a file: one file at a time
    L::setCurrent(AppLanguage::en);

    runner->start(request({destA, destB}));
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    ASSERT_TRUE(runUntil([&] { return hold.reached(); }));
    L::setCurrent(AppLanguage::es);
    hold.release();
    ASSERT_TRUE(runToEnd());

    const std::string verification = HTMLReport::escape(L::t("verif.xxhash64", AppLanguage::en) + " — " +
                                                        L::t("depth.streamChecksum", AppLanguage::en));
    for (const auto& dest : {destA, destB}) {
        const auto& r = resultFor(dest);
        ASSERT_TRUE(r.htmlPath && r.pdfPath) << dest;
        const std::string html = readFile(*r.htmlPath);
        EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos) << dest;
        EXPECT_NE(html.find("Delivery report"), std::string::npos) << dest;
        EXPECT_NE(html.find(verification), std::string::npos) << dest;
        EXPECT_EQ(html.find("Informe de entrega"), std::string::npos) << dest;

        platform::ProcessOptions pdftotext;
        pdftotext.program = "pdftotext";
        pdftotext.arguments = {*r.pdfPath, "-"};
        pdftotext.timeout = std::chrono::seconds(60);
        const auto text = platform::Process::run(pdftotext);
        ASSERT_TRUE(text.succeeded()) << text.standardError;
        EXPECT_NE(text.standardOutput.find("Delivery report"), std::string::npos) << text.standardOutput;
        EXPECT_NE(text.standardOutput.find("VERIFIED"), std::string::npos) << text.standardOutput;
        EXPECT_EQ(text.standardOutput.find("Informe de entrega"), std::string::npos) << text.standardOutput;
    }
}

// The copies of the report's rows are probed while the job runs; every row of both reports shows
// the media line of its own copy, as a probe of that copy after the job gives it.
TEST_F(JobEndToEnd, EachReportShowsTheMediaLinesOfItsOwnCopies) {
    const auto clip = [&](const std::string& rel, const std::string& size) {
        fs::create_directories((source / rel).parent_path());
        platform::ProcessOptions options;
        options.program = "ffmpeg";
        options.arguments = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=" + size + ":rate=25", "-t", "0.2", "-c:v", "mpeg4",
                             (source / rel).string()};
        options.timeout = std::chrono::seconds(120);
        return platform::Process::run(options).succeeded();
    };
    const std::vector<std::string> clips{"CLIP/C0001.MP4", "CLIP/C0002.MP4"};
    if (!clip(clips[0], "64x48") || !clip(clips[1], "96x64")) GTEST_SKIP() << "ffmpeg could not make a test clip";
    for (int i = 0; i < 30; ++i) writeFile(source / "XML" / ("M" + std::to_string(i) + ".XML"), "<clip/>\n");

    runner->start(request({destA, destB}));
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(runner->state().lastOutcome, TransferOutcome::success) << runner->state().statusText;

    for (const auto& dest : {destA, destB}) {
        SCOPED_TRACE(dest.string());
        const auto& r = resultFor(dest);
        ASSERT_TRUE(r.htmlPath);
        const std::string html = readFile(*r.htmlPath);
        for (const std::string& rel : clips) {
            ReportRow row;
            row.destPath = (dest / folderName / rel).string();
            const auto line = reportMediaLine(row);
            ASSERT_TRUE(line) << rel;
            EXPECT_NE(html.find("<bdi>" + rel + "</bdi><div class=\"sub\"><bdi>" + *line + "</bdi></div>"),
                      std::string::npos)
                << *line;
        }
        // Nothing else got a media line.
        std::size_t lines = 0;
        for (std::size_t at = html.find("<div class=\"sub\">"); at != std::string::npos;
             at = html.find("<div class=\"sub\">", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, clips.size());
    }
}

// A card of sidecars, notes and stills: its copies are never opened for a media line, while the
// job runs or when the reports are made, and the reports show none.
TEST_F(JobEndToEnd, ACardWithoutClipsHasNothingProbed) {
    for (int i = 0; i < 20; ++i) writeFile(source / "XML" / ("M" + std::to_string(i) + ".XML"), "<clip/>\n");
    writeFile(source / "notes.txt", "day 3\n");
    writeFile(source / "DCIM/100CANON/IMG_0001.JPG", patternBytes(70'000, 9));
    const std::uint64_t before = MediaInspector::probesStarted();

    runner->start(request({destA, destB}));
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(runner->state().lastOutcome, TransferOutcome::success) << runner->state().statusText;

    EXPECT_EQ(MediaInspector::probesStarted(), before);
    for (const auto& dest : {destA, destB}) {
        const auto& r = resultFor(dest);
        ASSERT_TRUE(r.htmlPath) << dest;
        EXPECT_EQ(readFile(*r.htmlPath).find("<div class=\"sub\">"), std::string::npos) << dest;
    }
}

TEST_F(JobEndToEnd, AWriteErrorThatHappensOnceIsRecoveredByTheRetryPass) {
    writeFile(source / "a.bin", patternBytes(2'500'000, 21));
    writeFile(source / "b.bin", patternBytes(40'000, 22));
    const std::string failingCopy = (destB / folderName / "a.bin").string();
    auto failures = std::make_shared<std::atomic<int>>(0);
    FanOutIO io = FanOutIO::system();
    io.write = [failures, failingCopy, write = io.write](int fd, std::span<const std::uint8_t> chunk,
                                                         const std::string& path) {
        if (path == failingCopy && failures->fetch_add(1) == 0) throw posixError(EIO, "Nu pot scrie " + path);
        write(fd, chunk, path);
    };
    runner->setFanOutIO(io);

    runner->start(request({destA, destB}));
    ASSERT_TRUE(runToEnd());

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::successWithWarnings) << s.statusText;
    EXPECT_EQ(resultFor(destA).recoveredCount, 0);
    EXPECT_EQ(resultFor(destB).recoveredCount, 1);
    EXPECT_EQ(resultFor(destB).failCount, 0);
    EXPECT_TRUE(hasLineContaining(s.activityLines, "Reîncercare automată: 1 fișier(e)"));
    for (const auto& dest : {destA, destB}) EXPECT_EQ(copiesIn(dest / folderName), filesBelow(source));
    const auto events = eventsOf(logRecordsOf(s.jobID));
    EXPECT_EQ(countOf(events, "file.failed"), 1u);
    EXPECT_EQ(countOf(events, "file.recoveredOnRetry"), 1u);
}

// The bytes told as never read from the card are those of files no pass could read: a file whose
// read failed once and that the retry read whole counts as read.
TEST_F(JobEndToEnd, OnlyAFileNoPassCouldReadCountsAsNotRead) {
    for (const int failingReads : {1, 1'000'000}) {
        SCOPED_TRACE(failingReads);
        fs::remove_all(source);
        fs::remove_all(destA);
        fs::remove_all(destB);
        for (const auto& dir : {source, destA, destB}) fs::create_directories(dir);
        writeFile(source / "a.bin", patternBytes(300'000, 41));
        writeFile(source / "b.bin", patternBytes(40'000, 42));
        const std::string failingSource = (source / "a.bin").string();
        auto failures = std::make_shared<std::atomic<int>>(0);
        FanOutIO io = FanOutIO::system();
        io.read = [failures, failingReads, failingSource, read = io.read](int fd, std::span<std::uint8_t> buffer,
                                                                          const std::string& path) {
            if (path == failingSource && failures->fetch_add(1) < failingReads)
                throw posixError(EIO, "Nu pot citi " + path);
            return read(fd, buffer, path);
        };
        runner->setFanOutIO(io);

        runner->start(request({destA, destB}));
        ASSERT_TRUE(runToEnd());

        const auto& s = runner->state();
        if (failingReads == 1) {
            EXPECT_EQ(s.lastOutcome, TransferOutcome::successWithWarnings) << s.statusText;
            EXPECT_EQ(s.bytesNotRead, 0);
            for (const auto& dest : {destA, destB}) EXPECT_EQ(copiesIn(dest / folderName), filesBelow(source));
        } else {
            EXPECT_NE(s.lastOutcome, TransferOutcome::success) << s.statusText;
            EXPECT_EQ(s.bytesNotRead, 2 * 300'000);
        }
    }
}

// The layouts a job's reports kept for one another go with the job: after a job whose second
// destination failed every file (a report of as many failure rows), and after the small jobs that
// follow it, none is kept.
TEST_F(JobEndToEnd, TheReportsLayoutsGoWithTheirJob) {
    for (int i = 0; i < 400; ++i)
        writeFile(source / "A001" / ("C" + std::to_string(1000 + i) + ".MOV"), patternBytes(64, static_cast<unsigned>(i)));
    const std::string failing = (destB / folderName).string() + "/";
    FanOutIO io = FanOutIO::system();
    io.write = [failing, write = io.write](int fd, std::span<const std::uint8_t> chunk, const std::string& path) {
        if (path.starts_with(failing)) throw posixError(EIO, "Nu pot scrie " + path);
        write(fd, chunk, path);
    };
    runner->setFanOutIO(io);
    auto large = request({destA, destB});
    large.retryFailedFiles = false;
    runner->start(large);
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(resultFor(destB).failCount, 400);
    ASSERT_TRUE(resultFor(destB).pdfPath);
    EXPECT_EQ(KeptReportLayouts::count(), 0u);

    runner->setFanOutIO(FanOutIO::system());
    fs::remove_all(source);
    writeFile(source / "A002/C0001.MOV", patternBytes(5'000, 1));
    for (int job = 0; job < 2; ++job) {
        folderName = "Small " + std::to_string(job);
        runner->start(request({destA}));
        ASSERT_TRUE(runToEnd());
        EXPECT_EQ(runner->state().lastOutcome, TransferOutcome::success) << runner->state().statusText;
        EXPECT_EQ(KeptReportLayouts::count(), 0u);
    }
}

TEST_F(JobEndToEnd, AFullDestinationFailsAloneAfterOneRetryWhileTheOtherCompletes) {
    TmpfsMount small(destB, 2 * 1'048'576);
    SKIP_UNLESS_MOUNTED(small);
    for (int i = 0; i < 5; ++i) writeFile(source / ("clip" + std::to_string(i) + ".mov"), patternBytes(900'000, 30 + i));
    auto r = request({destA, destB});
    r.ignoreSpaceWarning = true;  // the space check would refuse the job before it could fill up

    runner->start(r);
    ASSERT_TRUE(runToEnd());

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::partialFailure) << s.statusText;
    EXPECT_EQ(copiesIn(destA / folderName), filesBelow(source));
    EXPECT_EQ(resultFor(destA).failCount, 0);
    EXPECT_GT(resultFor(destB).failCount, 0);
    EXPECT_TRUE(hasLineContaining(s.activityLines, "Reîncercare automată: "));
    // What did land on the full disk is whole: never a short copy under a final name.
    const auto sourceFiles = filesBelow(source);
    for (const auto& [rel, print] : copiesIn(destB / folderName)) {
        ASSERT_TRUE(sourceFiles.count(rel)) << rel;
        EXPECT_EQ(print, sourceFiles.at(rel)) << rel;
    }
    // Every failure is on the full destination, and each file failed there once in each pass.
    const auto records = logRecordsOf(s.jobID);
    int firstPass = 0, retryPass = 0;
    for (const auto& rec : records) {
        if (rec.value("event", "") != "file.failed") continue;
        EXPECT_EQ(rec.value("dest", ""), destinationLogID(destB.string()));
        (rec["fields"].value("retry", "") == "true" ? retryPass : firstPass) += 1;
    }
    EXPECT_GT(firstPass, 0);
    EXPECT_EQ(retryPass, firstPass);
}

TEST_F(JobEndToEnd, ADestinationWhoseTmpfsIsUnmountedMidJobFailsAloneAndNothingLandsUnderItsMountPoint) {
    TmpfsMount card(destB, 256 * 1'048'576);  // roomy: the space check asks 100 MiB more than the job
    SKIP_UNLESS_MOUNTED(card);
    writeCardAroundHold();
    HoldAfterFile hold(destB / folderName / "M_hold");
    runner->setFanOutIO(hold.io());
    runner->setFilesInFlight(1);  // held at a file: one file at a time
    const fs::path ejectMarker = root.path() / "ejected";
    const fs::path fakeEject = root.path() / "udisksctl";
    writeFile(fakeEject, "#!/bin/sh\necho \"$@\" >> '" + ejectMarker.string() + "'\n");
    fs::permissions(fakeEject, fs::perms::owner_all);
    runner->setEjectProgram(fakeEject.string());
    auto r = request({destA, destB});
    r.ejectSourceWhenDone = true;

    runner->start(r);
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    holdAndPause(hold);
    card.detach();
    ASSERT_TRUE(isEmptyFolder(destB));
    runner->togglePause();
    ASSERT_TRUE(runToEnd());

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::partialFailure) << s.statusText;
    EXPECT_EQ(copiesIn(destA / folderName), filesBelow(source));
    EXPECT_EQ(resultFor(destA).failCount, 0);
    // The copies made before the disk went are not at their names any more: none counts.
    EXPECT_EQ(resultFor(destB).okCount, 0);
    EXPECT_EQ(resultFor(destB).failCount, 6);
    EXPECT_TRUE(s.destinationStates.at(0).available);
    EXPECT_FALSE(s.destinationStates.at(1).available);
    EXPECT_TRUE(isEmptyFolder(destB)) << "something was written where the disk used to be";
    EXPECT_FALSE(fs::exists(ejectMarker));
    EXPECT_TRUE(hasLineContaining(s.activityLines, "Cardul NU a fost ejectat: "));
    const auto events = eventsOf(logRecordsOf(s.jobID));
    EXPECT_GE(countOf(events, "destination.unavailable"), 3u);
}

TEST_F(JobEndToEnd, AnInjectedDeviceChangeMakesTheSameDecisionWithoutAMount) {
    writeCardAroundHold();
    HoldAfterFile hold(destB / folderName / "M_hold");
    runner->setFanOutIO(hold.io());
    runner->setFilesInFlight(1);  // held at a file: one file at a time
    auto unplugged = std::make_shared<std::atomic<bool>>(false);
    const std::string rootB = destB.string();
    runner->setDeviceLookup([unplugged, rootB](const std::string& path) -> std::optional<dev_t> {
        auto device = platform::deviceNumber(path);
        if (device && path == rootB && *unplugged) return *device + 1;  // another disk now holds the folder
        return device;
    });

    runner->start(request({destA, destB}));
    holdAndPause(hold);
    *unplugged = true;
    runner->togglePause();
    ASSERT_TRUE(runToEnd());

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::partialFailure) << s.statusText;
    EXPECT_EQ(copiesIn(destA / folderName), filesBelow(source));
    EXPECT_EQ(resultFor(destB).okCount, 0);
    EXPECT_EQ(resultFor(destB).failCount, 6);
    EXPECT_FALSE(s.destinationStates.at(1).available);
    // Nothing after the change is on B: the file launched on the look before it was written only
    // into the job folder held on B, and its copy was refused at its group's look and removed.
    EXPECT_TRUE(filesBelow(destB / folderName / "Z_after").empty());
}

TEST_F(JobEndToEnd, CancelWhilePausedEndsTheJobCancelledWithItsDocuments) {
    writeCardAroundHold();
    HoldAfterFile hold(destB / folderName / "M_hold");
    runner->setFanOutIO(hold.io());
    runner->setFilesInFlight(1);  // held at a file: one file at a time

    runner->start(request({destA, destB}));
    holdAndPause(hold);
    ASSERT_TRUE(runner->state().isPaused);
    runner->cancel();
    ASSERT_TRUE(runToEnd());

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::cancelled);
    EXPECT_EQ(s.statusText, L::t("footer.cancelled"));
    EXPECT_TRUE(s.isPaused);  // stays as it was until the next start
    for (const auto& dest : {destA, destB}) {
        const auto& r = resultFor(dest);
        EXPECT_TRUE(r.cancelled);
        EXPECT_EQ(r.okCount, 3);
        EXPECT_FALSE(fs::exists(dest / folderName / "Z_after"));
        EXPECT_TRUE(r.csvPath && fs::exists(*r.csvPath));
        EXPECT_TRUE(fs::exists(dest / folderName / "offload_checkpoint.json"));
    }
    const auto events = eventsOf(logRecordsOf(s.jobID));
    EXPECT_EQ(countOf(events, "job.paused"), 1u);
    EXPECT_EQ(countOf(events, "job.resumed"), 0u);
    EXPECT_EQ(countOf(events, "job.cancel.requested"), 1u);
    EXPECT_EQ(events.back(), "job.finished");
}

TEST_F(JobEndToEnd, ACancelWhileAnExistingCopyIsHashedAgainEndsThePassAsACancel) {
    writeFile(source / "big.bin", patternBytes(2'500'000, 51));  // three chunks: the cancel is seen between reads
    runner->start(request({destA}));
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(runner->state().lastOutcome, TransferOutcome::success) << runner->state().statusText;
    const fs::path copy = destA / folderName / "big.bin";
    const Stamp copyBefore = stampOf(copy);

    ReadHold hold(source / "big.bin");
    if (!hold.available()) GTEST_SKIP() << "a read cannot be held here: " << hold.reason();
    auto r = request({destA});
    r.resume = true;
    runner->start(r);
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    // The resumed job hashes the source again to verify the copy it finds; it is held in that read.
    ASSERT_TRUE(hold.waitForReader());
    runner->cancel();
    hold.release();
    ASSERT_TRUE(runToEnd());

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::cancelled);
    EXPECT_TRUE(resultFor(destA).cancelled);
    EXPECT_EQ(resultFor(destA).failCount, 0);
    // A cancelled hash is no unreadable source: the copy is neither doubted nor copied again.
    EXPECT_FALSE(hasLineContaining(s.activityLines, "Se recopiază"));
    EXPECT_EQ(countOf(eventsOf(logRecordsOf(s.jobID)), "resume.recopy"), 0u);
    EXPECT_EQ(stampOf(copy), copyBefore);
}

// A resume that finds its small files' copies in place reads several of them at once, as the job
// that wrote them did: while the reader of one source is held, the next file's source is read.
// Once let go, every copy is verified in place and none is written again.
TEST_F(JobEndToEnd, AResumeReadsTheNextSmallFilesWhileOneIsHeld) {
    for (int i = 1; i <= 6; ++i) writeFile(source / ("CLIPS/s" + std::to_string(i) + ".bin"), patternBytes(20'000, i));
    runner->start(request({destA, destB}));
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(runner->state().lastOutcome, TransferOutcome::success) << runner->state().statusText;
    const fs::path copy = destA / folderName / "CLIPS/s2.bin";
    const Stamp copyBefore = stampOf(copy);

    ReadHold first(source / "CLIPS/s1.bin");
    ReadHold second(source / "CLIPS/s2.bin");
    if (!first.available() || !second.available()) GTEST_SKIP() << "a read cannot be held here: " << first.reason();
    auto r = request({destA, destB});
    r.resume = true;
    runner->start(r);
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    ASSERT_TRUE(first.waitForReader());
    ASSERT_TRUE(second.waitForReader()) << "the next file was not read while the first was held";
    first.release();
    second.release();
    ASSERT_TRUE(runToEnd());

    EXPECT_EQ(runner->state().lastOutcome, TransferOutcome::success) << runner->state().statusText;
    for (const auto& dest : {destA, destB}) {
        EXPECT_EQ(resultFor(dest).skipCount, 6) << dest;
        EXPECT_EQ(resultFor(dest).failCount, 0) << dest;
        EXPECT_EQ(copiesIn(dest / folderName), filesBelow(source));
    }
    EXPECT_FALSE(hasLineContaining(runner->state().activityLines, "Se recopiază"));
    EXPECT_EQ(stampOf(copy), copyBefore);
}

TEST_F(JobEndToEnd, AnExistingCopyThatCannotBeReadIsCopiedAgainWithTheCauseInTheLog) {
    writeFile(source / "big.bin", patternBytes(2'500'000, 52));
    runner->start(request({destA}));
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(runner->state().lastOutcome, TransferOutcome::success) << runner->state().statusText;
    const fs::path copy = destA / folderName / "big.bin";

    auto r = request({destA});
    r.resume = true;
    {
        OpenRefusal refusal(copy);
        if (!refusal.available()) GTEST_SKIP() << "an open cannot be refused here: " << refusal.reason();
        runner->start(r);
        ASSERT_TRUE(runToEnd());
    }

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::success) << s.statusText;
    EXPECT_TRUE(hasLineContaining(s.activityLines, "Se recopiază big.bin: destinația diferă de sursă."));
    const auto records = logRecordsOf(s.jobID);
    const auto recopy = std::find_if(records.begin(), records.end(),
                                     [](const auto& rec) { return rec.value("event", "") == "resume.recopy"; });
    ASSERT_NE(recopy, records.end());
    EXPECT_EQ(recopy->value("msg", ""), "destinația diferă de sursă");
    // The record's path is the copy's, whole; the cause is free text, masked as free text is.
    EXPECT_EQ((*recopy)["fields"].value("path", ""), copy.string());
    EXPECT_EQ((*recopy)["fields"].value("error", ""), "Nu pot citi " + Redactor::redactSecrets(copy.string()));
    EXPECT_EQ(copiesIn(destA / folderName), filesBelow(source));
}

TEST_F(JobEndToEnd, CancelEndsAHungCloudUploadAndTheJobFinishes) {
    writeFile(source / "a.mov", patternBytes(50'000, 41));
    writeFile(source / "b.mov", patternBytes(60'000, 42));
    const fs::path started = root.path() / "rclone-started";
    const fs::path fakeRclone = root.path() / "rclone";
    // Lists the job's remote; an upload never answers: it records that it ran, then sleeps
    // until it is terminated.
    writeFile(fakeRclone, "#!/bin/sh\n"
                          "if [ \"$1\" = listremotes ]; then echo 'arhiva:'; exit 0; fi\n"
                          "echo $$ >> '" + started.string() + "'\nexec sleep 600\n");
    fs::permissions(fakeRclone, fs::perms::owner_all);
    CloudUploadQueue::Tuning tuning;
    tuning.rclone = fakeRclone.string();
    tuning.batchSize = 1000;
    tuning.batchDelay = std::chrono::hours(1);  // the upload starts when the job drains its queues
    runner->setCloudTuning(tuning);
    auto r = request({destA, destB});
    r.cloudRemote = "arhiva";
    r.cloudRemoteFolder = "proiecte";

    runner->start(r);
    ASSERT_TRUE(runUntil([&] { return !contentsOf(started).empty(); }));
    runner->cancel();
    ASSERT_TRUE(runToEnd());

    const auto& s = runner->state();
    // Every file was handled before the cancel: the destinations keep what they earned.
    EXPECT_EQ(s.lastOutcome, TransferOutcome::success) << s.statusText;
    EXPECT_TRUE(hasLineContaining(s.activityLines, "Cloud: urcare anulată — "));
    std::istringstream pids(contentsOf(started));
    std::vector<pid_t> launched;
    for (pid_t pid; pids >> pid;) launched.push_back(pid);
    ASSERT_EQ(launched.size(), 1u) << "the second destination's upload must not start after the cancel";
    EXPECT_NE(::kill(launched[0], 0), 0) << "the hung rclone is still running";
    for (const auto& dest : {destA, destB}) EXPECT_EQ(copiesIn(dest / folderName), filesBelow(source));
}

TEST_F(JobEndToEnd, RefusedStartsWriteNothing) {
    writeFile(source / "a.bin", "abc");
    const std::size_t historyBefore = HistoryStore::shared().entries().size();
    auto expectNothingWritten = [&](const std::string& reason) {
        SCOPED_TRACE(reason);
        EXPECT_FALSE(runner->state().isRunning);
        EXPECT_EQ(runner->state().phase, TransferPhase::idle);
        EXPECT_TRUE(isEmptyFolder(destA));
        EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 3)
            << "nothing beside the card and the two destinations";
        EXPECT_EQ(HistoryStore::shared().entries().size(), historyBefore);
        loop.drain();
        EXPECT_FALSE(runner->state().isRunning);
    };

    // A blocking preflight issue: a destination that does not exist.
    {
        auto r = request({destA, root.path() / "missing"});
        runner->start(r);
        EXPECT_EQ(runner->state().statusText, L::t("preflight.blockedStatus"));
        EXPECT_TRUE(hasLineContaining(runner->state().activityLines, (root.path() / "missing").string()));
        expectNothingWritten("preflight");
    }
    // A folder name that is not one safe path component.
    for (const std::string name : {"../evil", "a/b", "..", ".", ""}) {
        auto r = request({destA});
        r.folderNameOverride = name;
        const std::size_t linesBefore = runner->state().activityLines.size();
        runner->start(r);
        EXPECT_EQ(runner->state().statusText, L::t("preflight.blockedStatus")) << name;
        EXPECT_GT(runner->state().activityLines.size(), linesBefore) << name;
        EXPECT_NE(runner->state().activityLines.back().find(name), std::string::npos) << name;
        expectNothingWritten("folder name \"" + name + "\"");
    }
}

TEST_F(JobEndToEnd, ASpaceShortfallRefusesTheStartAndWritesNothing) {
    // A sparse source file larger than the destination's free space.
    const std::int64_t huge = std::int64_t{4} << 40;
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(destA.c_str(), &vfs), 0);
    if (static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize) >= huge) {
        GTEST_SKIP() << "the disk has more than 4 TiB free";
    }
    platform::UniqueFd fd(::open((source / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || ::ftruncate(fd.get(), huge) != 0) GTEST_SKIP() << "a sparse 4 TiB file cannot be made here";
    fd.close();
    const std::size_t historyBefore = HistoryStore::shared().entries().size();

    runner->start(request({destA}));

    const auto& s = runner->state();
    EXPECT_FALSE(s.isRunning);
    EXPECT_EQ(s.statusText, L::t("space.statusBlocked"));
    ASSERT_TRUE(s.spaceShortfall);
    EXPECT_EQ(s.spaceShortfall->destination, destA.string());
    EXPECT_GE(s.spaceShortfall->needed, huge);
    EXPECT_TRUE(isEmptyFolder(destA));
    EXPECT_EQ(HistoryStore::shared().entries().size(), historyBefore);
}

TEST_F(JobEndToEnd, ARunnerReleasedDuringAJobCancelsItAndReturnsOnceItsWorkerHasClosedIt) {
    writeCardAroundHold();
    HoldAfterFile hold(destB / folderName / "M_hold");
    runner->setFanOutIO(hold.io());
    runner->setFilesInFlight(1);  // held at a file: one file at a time
    const std::size_t historyBefore = HistoryStore::shared().entries().size();

    runner->start(request({destA, destB}));
    // Paused after the hold file: the worker stands before the next file until the pause ends or
    // the job is cancelled, so the release meets it there.
    holdAndPause(hold);
    const std::string jobID = runner->state().jobID;
    runner.reset();

    // Nothing is awaited here: the release returned after the worker had closed the job.
    auto before = filesBelow(source);
    std::erase_if(before, [](const auto& file) { return file.first.rfind("Z_after/", 0) == 0; });
    for (const auto& dest : {destA, destB}) {
        SCOPED_TRACE(dest.string());
        const fs::path job = dest / folderName;
        EXPECT_EQ(copiesIn(job), before);
        EXPECT_FALSE(anyTemporaryBelow(job));
        EXPECT_EQ(namesIn(job, "offload_report_", ".csv").size(), 1u);
        EXPECT_EQ(namesIn(job, "offload_report_", ".pdf").size(), 1u);
        EXPECT_TRUE(fs::is_regular_file(job / "offload_checkpoint.json"));
    }
    // The job ended cancelled, and its end was announced to no one.
    EXPECT_EQ(HistoryStore::shared().entries().size(), historyBefore);
    const auto events = eventsOf(logRecordsOf(jobID));
    EXPECT_EQ(countOf(events, "job.finished"), 0u);
    EXPECT_EQ(countOf(events, "destination.result"), 0u);
    for (const auto& dest : {destA, destB}) {
        const auto reports = namesIn(dest / folderName, "offload_report_", ".html");
        ASSERT_EQ(reports.size(), 1u);
        const std::string report = readFile(dest / folderName / reports.front());
        EXPECT_NE(report.find("class=\"verdict v-cancelled\""), std::string::npos);
    }
    // What the worker posted is still queued for the runner that is gone; the loop is destroyed
    // with it after the test.
}

// ---------------------------------------------------------------------------------------------
// The job driver as a child process

#ifdef TP_OFFLOAD_DRIVER

class DriverEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        auto& settings = platform::Settings::shared();
        settings.setInteger("tallyport_chunk_size_mb", 1);
        settings.setInteger("tallyport_ram_limit_mb", 0);
        settings.remove("tp_folderTemplate");
        cardBefore = root.path() / "A001";
        cardAfter = root.path() / "A002";
        held = root.path() / "hold.bin";
        destA = root.path() / "dest A";
        destB = root.path() / "dest B";
        fs::create_directories(destA);
        fs::create_directories(destB);
        writeFile(cardBefore / "CLIP/c1.mov", patternBytes(2'500'000, 51));
        writeFile(cardBefore / "CLIP/c2.mov", patternBytes(700'000, 52));
        writeFile(cardBefore / "c3.xml", patternBytes(3'000, 53));
        writeFile(cardAfter / "CLIP/d1.mov", patternBytes(1'300'000, 54));
        writeFile(cardAfter / "d2.xml", "");
        writeFile(held, patternBytes(1'500'000, 77));
    }

    // The job reads A001, then the held file, then A002: a reader held there stands mid-job.
    std::vector<std::string> jobArguments(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"--source", cardBefore.string(), "--source", held.string(),
                                      "--source", cardAfter.string(), "--dest", destA.string(),
                                      "--dest",   destB.string(),     "--project", "Proiect X", "--card", "Card 7"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // The one job folder in a destination.
    static fs::path jobFolderIn(const fs::path& dest) {
        std::vector<fs::path> folders;
        for (const auto& e : fs::directory_iterator(dest)) folders.push_back(e.path());
        EXPECT_EQ(folders.size(), 1u) << dest;
        return folders.empty() ? dest : folders.front();
    }

    TempDir root;
    fs::path cardBefore, cardAfter, held, destA, destB;
};

TEST_F(DriverEndToEnd, BadArgumentsExitWith64AndRefusedStartsWith5) {
    const std::string src = cardBefore.string(), dst = destA.string();
    // The table goes through the driver's parser; one bad command line goes through the program.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{}, "at least one --source and one --dest are needed"},
        {{"--source", src}, "at least one --source and one --dest are needed"},
        {{"--dest", dst}, "at least one --source and one --dest are needed"},
        {{"--source", src, "--dest", dst, "--bogus"}, "unknown argument \"--bogus\""},
        {{"--source", src, "--dest", dst, "stray"}, "unknown argument \"stray\""},
        {{"--source", src, "--dest", dst, "--model", "crc32"}, "unknown verification model \"crc32\""},
        {{"--source", src, "--dest", dst, "--model", "MD5"}, "unknown verification model \"MD5\""},
        {{"--source", src, "--dest", dst, "--folder-name"}, "--folder-name needs a value"},
        {{"--source", src, "--dest", dst, "--resume", "--no-resume"}, "--resume and --no-resume exclude each other"},
        {{"--source", "", "--dest", dst}, "--source needs a value that is not empty"},
        {{"--source", src, "--dest", dst, "--exclude", ""}, "--exclude needs a value that is not empty"},
        {{"--source", src, "--dest", dst, "--report-language"}, "--report-language needs a value"},
        {{"--source", src, "--dest", dst, "--report-language", "fr"}, "unknown report language \"fr\" (ro, en or es)"},
        {{"--source", src, "--dest", dst, "--report-language", "EN"}, "unknown report language \"EN\" (ro, en or es)"},
        {{"--source", src, "--dest", dst, "--chunk-mib"}, "--chunk-mib needs a value"},
        {{"--source", src, "--dest", dst, "--chunk-mib", "0"}, "--chunk-mib takes a whole number from 1 to 1024, not \"0\""},
        {{"--source", src, "--dest", dst, "--chunk-mib", "1025"},
         "--chunk-mib takes a whole number from 1 to 1024, not \"1025\""},
        {{"--source", src, "--dest", dst, "--chunk-mib", "8M"}, "--chunk-mib takes a whole number from 1 to 1024, not \"8M\""},
        {{"--source", src, "--dest", dst, "--chunk-mib", "+8"}, "--chunk-mib takes a whole number from 1 to 1024, not \"+8\""},
        {{"--source", src, "--dest", dst, "--ram-limit-mib", "-1"},
         "--ram-limit-mib takes a whole number of MiB (0 for no limit), not \"-1\""},
        {{"--source", src, "--dest", dst, "--ram-limit-mib", ""},
         "--ram-limit-mib takes a whole number of MiB (0 for no limit), not \"\""},
        {{"--source", src, "--dest", dst, "--ram-limit-mib", "99999999999999999999"},
         "--ram-limit-mib takes a whole number of MiB (0 for no limit), not \"99999999999999999999\""},
    };
    for (const auto& [arguments, reason] : bad) {
        std::string line;
        for (const auto& a : arguments) line += "[" + a + "] ";
        std::string error;
        EXPECT_FALSE(tallyport::parseOffloadArguments(arguments, error).has_value()) << line;
        EXPECT_EQ(error, reason) << line;
    }
    const auto usage = runDriver({"--source", src, "--dest", dst, "stray"});
    EXPECT_EQ(usage.exitStatus, 64) << usage.standardError;
    EXPECT_EQ(usage.standardError, std::string("tallyport-offload: unknown argument \"stray\"\n") +
                                       tallyport::offloadUsageText);
    EXPECT_TRUE(isEmptyFolder(destA));

    const std::vector<std::vector<std::string>> refused = {
        {"--source", src, "--dest", (root.path() / "missing").string()},
        {"--source", src, "--dest", dst, "--folder-name", "../outside"},
        {"--source", src, "--dest", dst, "--folder-name", "../outside", "--resume"},
    };
    for (const auto& arguments : refused) {
        const auto result = runDriver(arguments);
        EXPECT_EQ(result.exitStatus, 5) << result.standardError;
        EXPECT_NE(result.standardError.find(driverNotStarted()), std::string::npos) << result.standardError;
    }
    EXPECT_TRUE(isEmptyFolder(destA));
    EXPECT_FALSE(fs::exists(root.path() / "outside"));
}

// The chunk size, the memory limit and the report language: the stored settings unless a flag
// says otherwise; and a job run with them writes its reports in the flag's language.
TEST_F(DriverEndToEnd, TheTuningFlagsOverrideTheStoredSettingsInTheRequest) {
    platform::Settings store(root.path() / "settings.json");
    store.setInteger("tallyport_chunk_size_mb", 4);
    store.setInteger("tallyport_ram_limit_mb", 2048);
    store.setString("tallyport_lang", "es");
    const JobSettings job(store);
    const JobRequest stored = jobRequestFromStoredOptions(job, store);
    ASSERT_EQ(stored.chunkSizeMB, 4);
    ASSERT_EQ(stored.ramLimitMB, 2048);
    ASSERT_EQ(stored.reportLanguage, AppLanguage::es);

    struct Case {
        std::vector<std::string> flags;
        std::int64_t chunk;
        std::int64_t ram;
        AppLanguage language;
    };
    const std::vector<Case> cases = {
        {{}, 4, 2048, AppLanguage::es},
        {{"--report-language", "en"}, 4, 2048, AppLanguage::en},
        {{"--report-language", "ro"}, 4, 2048, AppLanguage::ro},
        {{"--chunk-mib", "1"}, 1, 2048, AppLanguage::es},
        {{"--chunk-mib", "1024"}, 1024, 2048, AppLanguage::es},
        {{"--ram-limit-mib", "0"}, 4, 0, AppLanguage::es},
        {{"--ram-limit-mib", "65536", "--chunk-mib", "32", "--report-language", "en"}, 32, 65536, AppLanguage::en},
        // The last of a repeated flag holds, as for --model.
        {{"--chunk-mib", "16", "--chunk-mib", "2"}, 2, 2048, AppLanguage::es},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--source", cardBefore.string(), "--dest", destA.string()};
        arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
        std::string line;
        for (const auto& a : c.flags) line += "[" + a + "] ";
        std::string error;
        const auto options = tallyport::parseOffloadArguments(arguments, error);
        ASSERT_TRUE(options) << line << error;
        JobRequest request = stored;
        tallyport::applyOffloadOptions(*options, request);
        EXPECT_EQ(request.chunkSizeMB, c.chunk) << line;
        EXPECT_EQ(request.ramLimitMB, c.ram) << line;
        EXPECT_EQ(request.reportLanguage, c.language) << line;
    }

    const auto result = runDriver({"--source", cardAfter.string(), "--dest", destA.string(), "--report-language", "es",
                                   "--chunk-mib", "2", "--ram-limit-mib", "0"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const fs::path folder = jobFolderIn(destA);
    std::vector<fs::path> reports;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".html") reports.push_back(e.path());
    ASSERT_EQ(reports.size(), 1u);
    const std::string html = readFile(reports.front());
    EXPECT_NE(html.find("<html lang=\"es\">"), std::string::npos);
    EXPECT_NE(html.find("Informe de entrega"), std::string::npos);
}

TEST_F(DriverEndToEnd, HelpPrintsTheUsageOnStandardOutputAndRunsNothing) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--source", cardBefore.string(), "--dest", destA.string(), "--help"}}) {
        const auto result = runDriver(arguments);
        EXPECT_EQ(result.exitStatus, 0) << arguments.back() << result.standardError;
        EXPECT_EQ(result.standardOutput.rfind("usage: tallyport-offload", 0), 0u) << result.standardOutput;
        EXPECT_NE(result.standardOutput.find("exit status: "), std::string::npos) << result.standardOutput;
        EXPECT_EQ(result.standardError, "");
    }
    EXPECT_TRUE(isEmptyFolder(destA));
}

TEST_F(DriverEndToEnd, EveryActivityLineIsPrintedOnceAlsoPastTheLogsLimit) {
    // Two "Copiere" lines per file, one per destination and naming it, more lines than the log keeps.
    const fs::path many = root.path() / "many";
    for (int i = 0; i < 130; ++i) writeFile(many / ("f" + std::to_string(1000 + i) + ".txt"), std::to_string(i));

    const auto result = runDriver({"--source", many.string(), "--dest", destA.string(), "--dest", destB.string(),
                                   "--folder-name", "many"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;

    std::map<std::string, int> printed;
    std::istringstream lines(result.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        line = line.substr(0, line.find(" — "));  // the speed the log adds once it has one
        const auto size = line.find(" (");
        const auto to = line.find(") → ");
        printed[line.substr(0, size) + (to == std::string::npos ? "" : line.substr(to + 1))] += 1;
    }
    for (int i = 0; i < 130; ++i) {
        const std::string name = "f" + std::to_string(1000 + i) + ".txt";
        for (const fs::path& dest : {destA, destB})
            EXPECT_EQ(printed["Copiere: " + name + " → " + dest.string()], 1) << name;
    }
    // The MHL's line, one per destination, says which one too.
    for (const fs::path& dest : {destA, destB}) {
        EXPECT_NE(result.standardOutput.find(" fișiere certificate) → " + dest.string()), std::string::npos)
            << dest
            << result.standardOutput.substr(result.standardOutput.size() > 2000 ? result.standardOutput.size() - 2000
                                                                                : 0);
    }
    EXPECT_EQ(printed["──────── Transfer nou: many ────────"], 1);
}

TEST_F(DriverEndToEnd, ResumeContinuesTheFolderTheSearchFindsAndOtherwiseAFreeNameIsTaken) {
    // An earlier job of the same project and card, from another day.
    const fs::path earlier = destA / "2001-01-01_Proiect_X_Card_7";
    writeFile(earlier / "kept.bin", "from an earlier job");
    const std::vector<std::string> oneCard = {"--source", cardBefore.string(), "--dest", destA.string(),
                                              "--project", "Proiect X", "--card", "Card 7"};

    auto withFlags = [&](std::vector<std::string> extra) {
        auto a = oneCard;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    auto result = runDriver(withFlags({"--resume"}));
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_EQ(std::distance(fs::directory_iterator(destA), fs::directory_iterator()), 1);
    EXPECT_EQ(readFile(earlier / "kept.bin"), "from an earlier job");
    EXPECT_EQ(copiesIn(earlier).size(), 4u);  // kept.bin and the card's three files
    EXPECT_EQ(readFile(earlier / "CLIP/c1.mov"), readFile(cardBefore / "CLIP/c1.mov"));
    const Stamp proven = stampOf(earlier / "CLIP/c1.mov");

    // Without resume, a folder holding files is never written into.
    result = runDriver(withFlags({"--no-resume", "--folder-name", earlier.filename().string()}));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const fs::path second = destA / (earlier.filename().string() + " (2)");
    EXPECT_EQ(copiesIn(second), filesBelow(cardBefore));
    EXPECT_EQ(stampOf(earlier / "CLIP/c1.mov"), proven);

    // With resume and a name, that folder is continued: its proven copies are left alone.
    result = runDriver(withFlags({"--resume", "--folder-name", earlier.filename().string()}));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(stampOf(earlier / "CLIP/c1.mov"), proven);
    EXPECT_NE(result.standardOutput.find("Verificare fisier existent: CLIP/c1.mov"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(destA), fs::directory_iterator()), 2);
}

// The first card's files that the checkpoint in `job` counts done.
std::vector<std::string> vouchedIn(const fs::path& job) {
    std::vector<std::string> vouched;
    const auto read = CheckpointStore::read(job.string());
    for (const char* rel : {"CLIP/c2.mov", "CLIP/c1.mov", "c3.xml"})
        if (read.data && read.data->files.contains(rel) && read.data->files.at(rel) == "ok") vouched.push_back(rel);
    return vouched;
}

TEST_F(DriverEndToEnd, AJobKilledMidWayResumesWithoutRewritingProvenCopies) {
    {
        ReadHold hold(held);
        if (!hold.available()) GTEST_SKIP() << "no fanotify permission events here: " << hold.reason();
        DriverChild first(jobArguments());
        ASSERT_TRUE(hold.waitForReader()) << "the job never reached the held file";
        // The first card's copies, written before the held file, are moved into place while it is
        // read, and recorded: the kill comes once they are in place and B's checkpoint vouches for
        // one of them at least (a bound, not a timing: they need no more of the job).
        const auto firstCardInPlace = [&] {
            for (const auto& dest : {destA, destB}) {
                std::error_code error;
                for (const auto& e : fs::directory_iterator(dest, error)) {
                    for (const char* rel : {"CLIP/c1.mov", "CLIP/c2.mov", "c3.xml"})
                        if (!fs::exists(e.path() / rel)) return false;
                }
                if (error || fs::is_empty(dest)) return false;
            }
            return !vouchedIn(jobFolderIn(destB)).empty();
        };
        for (int i = 0; i < 3000 && !firstCardInPlace(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(firstCardInPlace()) << "the first card never reached its final names";
        ::kill(first.pid(), SIGKILL);
        const auto killed = first.finish();
        ASSERT_EQ(killed.termSignal, SIGKILL);
    }
    const fs::path jobA = jobFolderIn(destA), jobB = jobFolderIn(destB);
    ASSERT_EQ(jobA.filename(), jobB.filename());
    // The first card is done on both sides; nothing of the second is in place (files after the
    // held one may have been in flight: their temporaries are what the kill leaves of them).
    auto inPlace = filesBelow(jobA / "CLIP");
    std::erase_if(inPlace, [](const auto& file) { return file.first.ends_with(".tppart"); });
    ASSERT_EQ(inPlace.size(), 2u);
    ASSERT_FALSE(fs::exists(jobA / "CLIP/d1.mov"));
    std::map<fs::path, Stamp> proven;
    for (const auto& job : {jobA, jobB}) {
        for (const char* rel : {"CLIP/c1.mov", "CLIP/c2.mov", "c3.xml"}) proven[job / rel] = stampOf(job / rel);
    }
    // A copy the checkpoint vouches for, of the right size, whose bytes no longer match its source.
    const std::string spoiledRel = vouchedIn(jobB).front();
    const fs::path spoiled = jobB / spoiledRel;
    {
        std::fstream f(spoiled, std::ios::in | std::ios::out | std::ios::binary);
        const std::size_t at = fs::file_size(spoiled) / 2;
        f.seekp(static_cast<std::streamoff>(at));
        f.put(static_cast<char>(readFile(cardBefore / spoiledRel)[at] ^ 0x5a));
    }
    proven.erase(spoiled);

    const auto resumed = runDriver(jobArguments({"--resume"}));
    ASSERT_EQ(resumed.exitStatus, 0) << resumed.standardOutput << resumed.standardError;

    EXPECT_EQ(jobFolderIn(destA), jobA);  // continued, not a new folder
    for (const auto& [path, stamp] : proven) EXPECT_EQ(stampOf(path), stamp) << path << " was written again";
    EXPECT_NE(resumed.standardOutput.find("Se recopiază " + spoiledRel + ": destinația diferă de sursă."),
              std::string::npos)
        << resumed.standardOutput;
    for (const auto& job : {jobA, jobB}) {
        SCOPED_TRACE(job.string());
        EXPECT_FALSE(anyTemporaryBelow(job));
        auto expected = filesBelow(cardBefore);
        expected.merge(filesBelow(cardAfter));
        expected["hold.bin"] = fingerprint(readFile(held));
        EXPECT_EQ(copiesIn(job), expected);
    }
}

// A resume of a finished job is killed while it verifies the copies in place (its reader held on
// the held file's source, the first card's files verified and one of them copied again before
// it). A resume after that finds the copies changed since (a byte flipped, a copy cut short),
// copies them again and ends verified, every copy whole and the proven ones never written again.
TEST_F(DriverEndToEnd, AResumeKilledWhileItVerifiesEndsVerifiedWhenResumedAgain) {
    const auto first = runDriver(jobArguments());
    ASSERT_EQ(first.exitStatus, 0) << first.standardOutput << first.standardError;
    const fs::path jobA = jobFolderIn(destA), jobB = jobFolderIn(destB);
    const auto flipByte = [](const fs::path& path, std::streamoff at) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(at);
        const char was = static_cast<char>(f.get());
        f.seekp(at);
        f.put(static_cast<char>(was ^ 0x01));
    };
    flipByte(jobB / "CLIP/c2.mov", 4'321);  // before the held file: the killed resume copies it again
    flipByte(jobB / "CLIP/d1.mov", 654'321);
    fs::resize_file(jobA / "CLIP/d1.mov", 1'000);
    std::map<fs::path, Stamp> proven;
    for (const auto& job : {jobA, jobB})
        for (const char* rel : {"CLIP/c1.mov", "c3.xml", "hold.bin", "d2.xml"}) proven[job / rel] = stampOf(job / rel);
    proven[jobA / "CLIP/c2.mov"] = stampOf(jobA / "CLIP/c2.mov");
    {
        ReadHold hold(held);
        if (!hold.available()) GTEST_SKIP() << "no fanotify permission events here: " << hold.reason();
        DriverChild resuming(jobArguments({"--resume"}));
        ASSERT_TRUE(hold.waitForReader()) << "the resume never reached the held file";
        ::kill(resuming.pid(), SIGKILL);
        ASSERT_EQ(resuming.finish().termSignal, SIGKILL);
    }
    const auto resumed = runDriver(jobArguments({"--resume"}));
    ASSERT_EQ(resumed.exitStatus, 0) << resumed.standardOutput << resumed.standardError;
    EXPECT_EQ(jobFolderIn(destA), jobA);
    EXPECT_NE(resumed.standardOutput.find("Se recopiază CLIP/d1.mov: destinația diferă de sursă."), std::string::npos)
        << resumed.standardOutput;
    for (const auto& [path, stamp] : proven) EXPECT_EQ(stampOf(path), stamp) << path << " was written again";
    for (const auto& job : {jobA, jobB}) {
        SCOPED_TRACE(job.string());
        EXPECT_FALSE(anyTemporaryBelow(job));
        auto expected = filesBelow(cardBefore);
        expected.merge(filesBelow(cardAfter));
        expected["hold.bin"] = fingerprint(readFile(held));
        EXPECT_EQ(copiesIn(job), expected);
        const auto read = CheckpointStore::read(job.string());
        ASSERT_TRUE(read.data);
        EXPECT_TRUE(read.data->completed);
        EXPECT_EQ(read.data->files.size(), expected.size());
    }
}

TEST_F(DriverEndToEnd, SigintCancelsTheJobCleanly) {
    ReadHold hold(held);
    if (!hold.available()) GTEST_SKIP() << "no fanotify permission events here: " << hold.reason();
    DriverChild driver(jobArguments());
    ASSERT_TRUE(hold.waitForReader()) << "the job never reached the held file";
    ::kill(driver.pid(), SIGINT);
    ASSERT_TRUE(driver.waitForStandardError(driverSays("driver.cancelRequested", {"SIGINT"})));
    hold.release();  // the reader gets its chunk and sees the cancel
    const auto result = driver.finish();

    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitStatus, 4) << result.standardOutput;
    for (const auto& dest : {destA, destB}) {
        const fs::path job = jobFolderIn(dest);
        EXPECT_FALSE(fs::exists(job / "CLIP/d1.mov"));
        EXPECT_FALSE(namesIn(job, "offload_report_", ".csv").empty());
        EXPECT_FALSE(namesIn(job, "offload_report_", ".html").empty());
        EXPECT_TRUE(fs::exists(job / "offload_checkpoint.json"));
        EXPECT_FALSE(anyTemporaryBelow(job));
    }
    // The history has the cancelled job: the driver ended through the runner's own finish.
    HistoryStore history(HistoryStore::shared().fileURL());
    ASSERT_FALSE(history.entries().empty());
    EXPECT_EQ(history.entries().back().outcome, "cancelled");
}

// Names are outside input: on the operator's terminal they are shown, never obeyed. In a pipe no
// terminal codes are written at all. The documents keep their own rules: the MHL marks the entry
// of a name it cannot hold, and the start warns of it.
TEST_F(DriverEndToEnd, NamesAreShownEscapedAndAPipeGetsNoTerminalCodes) {
    // A card on tmpfs, which holds any date: NTFS's zero date and the ends of the four-digit years
    // go through the listing, the copier and the MHL.
    const fs::path odd = root.path() / "odd";
    TmpfsMount card(odd, 1'048'576);
    SKIP_UNLESS_MOUNTED(card);
    writeFile(odd / "esc\x1b[2J.MOV", "clear the screen");
    writeFile(odd / "ctl\x01.MOV", "one");
    writeFile(odd / "ctl\x02.MOV", "two");
    const std::pair<const char*, time_t> dated[] = {
        {"ntfs-zero.MOV", -11644473600}, {"year-1.MOV", -62135596800}, {"year-9999.MOV", 253402300799}};
    for (const auto& [name, seconds] : dated) {
        writeFile(odd / name, name);
        const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (odd / name).c_str(), times, 0), 0) << name;
    }
    const auto result = runDriver({"--source", odd.string(), "--dest", destA.string(), "--folder-name", "odd"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    for (const std::string* out : {&result.standardOutput, &result.standardError}) {
        EXPECT_EQ(out->find_first_of("\x1b\r\x01\x02"), std::string::npos) << *out;
    }
    EXPECT_NE(result.standardOutput.find("Copiere: esc\u27E8U+001B\u27E9[2J.MOV"), std::string::npos)
        << result.standardOutput;
    for (const std::string name : {"ctl\u27E8U+0001\u27E9.MOV", "ctl\u27E8U+0002\u27E9.MOV"}) {
        EXPECT_NE(result.standardOutput.find("Atenție: numele „" + name + "” nu poate fi scris exact în MHL"),
                  std::string::npos)
            << result.standardOutput;
    }

    // Two names that both read "ctl\uFFFD.MOV" in the MHL still tell their files apart.
    fs::path mhl;
    for (const auto& e : fs::directory_iterator(destA / "odd"))
        if (e.path().extension() == ".mhl") mhl = e.path();
    ASSERT_FALSE(mhl.empty());
    const std::string list = readFile(mhl);
    EXPECT_NE(list.find("<file>ctl\xEF\xBF\xBD.MOV</file>\n    <!-- numele nu poate fi scris exact în MHL; octeții lui "
                        "(hex): 63 74 6c 01 2e 4d 4f 56 -->"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("(hex): 63 74 6c 02 2e 4d 4f 56 -->"), std::string::npos);
    EXPECT_NE(list.find("(hex): 65 73 63 1b 5b 32 4a 2e 4d 4f 56 -->"), std::string::npos);
    platform::ProcessOptions xmllint;
    xmllint.program = "xmllint";
    xmllint.arguments = {"--noout", "--schema", std::string(TP_TEST_DATA_DIR) + "/mhl/MediaHashList_v1_1.offline.xsd",
                         mhl.string()};
    xmllint.timeout = std::chrono::seconds(60);
    const auto verdict = platform::Process::run(xmllint);
    EXPECT_TRUE(verdict.succeeded()) << verdict.standardError;
    for (const char* date : {"1601-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        EXPECT_NE(list.find(std::string("<lastmodificationdate>") + date + "</lastmodificationdate>"), std::string::npos)
            << date << "\n" << list;
    }

    // A resume verifies every copy in place and lists each with its source's date again.
    const auto resumed =
        runDriver({"--source", odd.string(), "--dest", destA.string(), "--folder-name", "odd", "--resume"});
    ASSERT_EQ(resumed.exitStatus, 0) << resumed.standardOutput << resumed.standardError;
    EXPECT_NE(resumed.standardOutput.find("(0 OK, 6 verificate pe loc"), std::string::npos) << resumed.standardOutput;
    fs::path resumedMHL;
    for (const auto& e : fs::directory_iterator(destA / "odd"))
        if (e.path().extension() == ".mhl" && e.path() != mhl) resumedMHL = e.path();
    ASSERT_FALSE(resumedMHL.empty());
    const std::string resumedList = readFile(resumedMHL);
    EXPECT_EQ(resumedList.find("<lastmodificationdate>1970-01-01"), std::string::npos) << resumedList;
    for (const char* date : {"1601-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        EXPECT_NE(resumedList.find(std::string("<lastmodificationdate>") + date + "</lastmodificationdate>"),
                  std::string::npos)
            << date << "\n"
            << resumedList;
    }
}

// A card's tree deeper than std::filesystem makes in one call is copied whole, and what the start
// found and let pass (here: a destination on the card's own disk) is printed before the job runs.
TEST_F(DriverEndToEnd, ADeepTreeIsCopiedAndTheStartsWarningsArePrinted) {
    const fs::path card = root.path() / "deep card";
    fs::create_directories(card);
    // Made level by level, as the copy has to.
    std::string rel;
    {
        platform::UniqueFd folder(::open(card.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int level = 0; level < 1050; ++level) {
            ASSERT_TRUE(::mkdirat(folder.get(), "dd", 0755) == 0 || errno == EEXIST);
            folder = platform::UniqueFd(::openat(folder.get(), "dd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(folder.valid());
            rel += "dd/";
        }
        const int file = ::openat(folder.get(), "deep.mov", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::write(file, "deep bytes", 10), 10);
        ::close(file);
    }
    rel += "deep.mov";
    writeFile(card / "top.mov", "top bytes");
    const auto result = runDriver({"--source", card.string(), "--dest", destA.string(), "--folder-name", "Deep"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_EQ(readFile(destA / "Deep" / rel), "deep bytes");
    EXPECT_EQ(readFile(destA / "Deep/top.mov"), "top bytes");
    // In one language, without the finding's internal name.
    EXPECT_NE(result.standardError.find(driverFinding("sameVolumeAsSource", destA.string(), false) + "\n"),
              std::string::npos)
        << result.standardError;
    EXPECT_EQ(result.standardError.find("sameVolumeAsSource"), std::string::npos) << result.standardError;
}

#endif  // TP_OFFLOAD_DRIVER

}  // namespace
