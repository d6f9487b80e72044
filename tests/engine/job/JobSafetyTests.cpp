// Whole jobs driven the way a careless or unlucky crew would drive them: two jobs at one folder,
// a reused card name, one place reached by two paths, hostile sources, a folder removed under a
// running job, a disk that fills while the documents are written, leftovers of a killed run.
// Nothing may end as verified unless it is.
#include "Tallyport/core/FormatControls.h"
#include "Tallyport/engine/destination/DestinationContext.h"
#include "Tallyport/engine/destination/JobFolder.h"
#include "Tallyport/engine/job/JobWorker.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/CSVReport.h"
#include "platform/Fd.h"
#include "platform/Process.h"
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/AsNobody.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace jobtest;

// Fills the filesystem holding `folder` to the last byte.
void fillUp(const fs::path& folder) {
    platform::UniqueFd fd(::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const std::string block(65'536, 'f');
    while (platform::writeFull(fd.get(), block.data(), block.size()).error == 0) {
    }
    while (platform::writeFull(fd.get(), "f", 1).error == 0) {
    }
}

class JobSafety : public WithMainLoop {
protected:
    void SetUp() override {
        auto& settings = platform::Settings::shared();
        settings.setInteger("tallyport_chunk_size_mb", 1);
        settings.setInteger("tallyport_ram_limit_mb", 0);
        source = root.path() / "card";
        destA = root.path() / "dest A";
        destB = root.path() / "dest B";
        fs::create_directories(destA);
        fs::create_directories(destB);
        writeFile(source / "A001/c1.mov", patternBytes(1'500'000, 1));
        writeFile(source / "A001/c2.mov", patternBytes(300'000, 2));
        writeFile(source / "M_hold/only.bin", patternBytes(200'000, 3));
        writeFile(source / "Z_after/z1.bin", patternBytes(1'200'000, 4));
        writeFile(source / "Z_after/z2.bin", "");
    }

    void TearDown() override {
        for (auto& r : runners) {
            if (r->state().isRunning) {
                r->cancel();
                runUntil([&] { return !r->state().isRunning; });
            }
        }
    }

    std::shared_ptr<OffloadRunner> newRunner() {
        auto r = OffloadRunner::create(loop);
        r->setPlaysSoundAndNotifies(false);
        runners.push_back(r);
        return r;
    }

    JobRequest request(std::vector<fs::path> destinations, std::vector<fs::path> sources = {}) const {
        JobRequest r;
        if (sources.empty()) sources = {source};
        for (const auto& s : sources) r.sources.push_back(s.string());
        for (const auto& d : destinations) r.destinations.push_back(d.string());
        r.folderTemplate = "{proiect}_{card}";
        r.folderNameOverride = folderName;
        return r;
    }

    static bool finished(const OffloadRunner& r) {
        return !r.state().isRunning && r.state().phase == TransferPhase::finished;
    }
    bool runToEnd(const std::shared_ptr<OffloadRunner>& r) {
        return runUntil([&] { return finished(*r); });
    }

    static const DestinationResult& resultFor(const OffloadRunner& r, const fs::path& dest) {
        for (const auto& result : r.state().lastResults) {
            if (result.destRoot == dest.string()) return result;
        }
        static const DestinationResult none;
        ADD_FAILURE() << "no result for " << dest;
        return none;
    }

    TempDir root;
    fs::path source, destA, destB;
    std::string folderName = "Zi 1";
    std::vector<std::shared_ptr<OffloadRunner>> runners;
};

TEST_F(JobSafety, ASecondJobIntoAFolderInUseIsRefusedAndTheFirstEndsVerified) {
    HoldAfterFile hold(destB / folderName / "M_hold");
    auto first = newRunner();
    first->setFanOutIO(hold.io());
    first->setFilesInFlight(1);  // held at a file: one file at a time
    first->start(request({destA, destB}));
    ASSERT_TRUE(runUntil([&] { return hold.reached(); }));

    // Another window, with and without resume, and one that shares only one destination.
    for (bool resume : {false, true}) {
        for (const auto& destinations : {std::vector<fs::path>{destA, destB}, std::vector<fs::path>{destB}}) {
            auto second = newRunner();
            auto r = request(destinations);
            r.resume = resume;
            second->start(r);
            EXPECT_FALSE(second->state().isRunning);
            EXPECT_EQ(second->state().startRefusal, StartRefusal::jobFolderInUse);
            EXPECT_TRUE(hasLineContaining(second->state().activityLines, "e folosit chiar acum de alt transfer"));
        }
    }
    hold.release();
    ASSERT_TRUE(runToEnd(first));
    EXPECT_EQ(first->state().lastOutcome, TransferOutcome::success) << first->state().statusText;
    for (const auto& dest : {destA, destB}) EXPECT_EQ(copiesIn(dest / folderName), filesBelow(source));

    // Once the first job has ended the folder is free again.
    auto later = newRunner();
    auto r = request({destA});
    r.resume = true;
    later->start(r);
    ASSERT_TRUE(runToEnd(later));
    EXPECT_EQ(later->state().lastOutcome, TransferOutcome::success);
}

TEST_F(JobSafety, OnePlaceReachedByTwoPathsIsRefused) {
    // A job folder that is a link to another destination's job folder.
    fs::create_directories(destA / folderName);
    fs::create_directory_symlink(destA / folderName, destB / folderName);
    auto runner = newRunner();
    runner->start(request({destA, destB}));
    EXPECT_FALSE(runner->state().isRunning);
    EXPECT_EQ(runner->state().startRefusal, StartRefusal::jobFolderUnusable);
    EXPECT_TRUE(hasLineContaining(runner->state().activityLines, "este un link simbolic"));
    EXPECT_TRUE(isEmptyFolder(destA / folderName));
    fs::remove(destB / folderName);

    // A destination given twice through a bind mount, and one that is the card itself.
    const fs::path bound = root.path() / "bound";
    BindMount sameDisk(destA, bound);
    SKIP_UNLESS_MOUNTED(sameDisk);
    runner->start(request({destA, bound}));
    EXPECT_EQ(runner->state().startRefusal, StartRefusal::preflight);
    EXPECT_TRUE(hasLineContaining(runner->state().activityLines, L::t("preflight.duplicateDestination")));

    const fs::path cardAgain = root.path() / "card again";
    BindMount card(source, cardAgain);
    SKIP_UNLESS_MOUNTED(card);
    struct Case {
        std::vector<fs::path> sources, destinations;
        PreflightIssue::Code code;
    } cases[] = {
        {{source}, {cardAgain}, PreflightIssue::Code::sameAsSource},
        {{source}, {cardAgain / "A001"}, PreflightIssue::Code::destinationInsideSource},
        {{source / "A001"}, {cardAgain}, PreflightIssue::Code::sourceInsideDestination},
        {{source, cardAgain}, {destA}, PreflightIssue::Code::duplicateSource},
        {{source, cardAgain / "Z_after"}, {destA}, PreflightIssue::Code::nestedSources},
    };
    for (const auto& c : cases) {
        runner->start(request(c.destinations, c.sources));
        EXPECT_FALSE(runner->state().isRunning);
        bool found = false;
        for (const auto& issue : runner->state().preflightIssues) found = found || issue.code == c.code;
        EXPECT_TRUE(found) << rawValue(c.code);
    }
    EXPECT_EQ(filesBelow(cardAgain), filesBelow(source));
    EXPECT_FALSE(fs::exists(source / folderName));

    // Two destinations whose job folders are one folder on disk.
    fs::remove_all(destA / folderName);
    fs::create_directories(destA / folderName);
    {
        BindMount sameFolder(destA / folderName, destB / folderName);
        SKIP_UNLESS_MOUNTED(sameFolder);
        runner->start(request({destA, destB}));
        EXPECT_FALSE(runner->state().isRunning);
        EXPECT_EQ(runner->state().startRefusal, StartRefusal::preflight);
        EXPECT_NE(std::find(runner->state().preflightIssues.begin(), runner->state().preflightIssues.end(),
                            PreflightIssue{PreflightIssue::Code::duplicateDestination,
                                           PreflightIssue::Severity::blocking, destB.string()}),
                  runner->state().preflightIssues.end());
        EXPECT_TRUE(isEmptyFolder(destA / folderName));
    }

    // A destination that is a bind mount of another's job folder: its job folder would lie inside
    // the other's, in either order of the two, though no path says so.
    writeFile(destA / folderName / "earlier.MOV", "earlier copy");
    const fs::path inner = root.path() / "inner";
    BindMount insideJobFolder(destA / folderName, inner);
    SKIP_UNLESS_MOUNTED(insideJobFolder);
    for (const auto& order : {std::vector<fs::path>{destA, inner}, std::vector<fs::path>{inner, destA}}) {
        runner->start(request(order));
        EXPECT_FALSE(runner->state().isRunning);
        EXPECT_EQ(runner->state().startRefusal, StartRefusal::preflight);
        EXPECT_NE(std::find(runner->state().preflightIssues.begin(), runner->state().preflightIssues.end(),
                            PreflightIssue{PreflightIssue::Code::nestedDestinations,
                                           PreflightIssue::Severity::blocking, order[1].string()}),
                  runner->state().preflightIssues.end());
        EXPECT_TRUE(hasLineContaining(runner->state().activityLines, L::t("preflight.nestedDestinations")));
        // Nothing was made or written in either.
        EXPECT_EQ(filesBelow(destA / folderName), (std::map<std::string, std::string>{
                                                      {"earlier.MOV", fingerprint("earlier copy")}}));
        EXPECT_FALSE(fs::exists(destA / folderName / folderName));
    }
}

// The job folder is moved away while a group is moved into place on it, after the look before
// that group: the next file, launched on that look, is written into the folder that went and fails
// at its move, and the look before its own group makes the folder again, once.
TEST_F(JobSafety, AJobFolderRemovedMidJobIsMadeAgainAndNothingMissingEndsVerified) {
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry ? "with the retry pass" : "without the retry pass");
        const std::string name = folderName + (retry ? " retry" : " no retry");
        HoldAfterFile hold(destA / name / "M_hold");
        auto runner = newRunner();
        runner->setFanOutIO(hold.io());
        runner->setFilesInFlight(1);  // held at a file: one file at a time
        auto r = request({destA, destB});
        r.folderNameOverride = name;
        r.retryFailedFiles = retry;
        runner->start(r);
        ASSERT_TRUE(runUntil([&] { return hold.reached(); }));
        fs::rename(destA / name, destA / (name + " moved"));
        hold.release();
        ASSERT_TRUE(runToEnd(runner));

        const auto& lines = runner->state().activityLines;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const auto& line) { return line.find("Folderul jobului lipsea") != std::string::npos; }),
                  1);
        EXPECT_EQ(resultFor(*runner, destB).outcome(), DestinationOutcome::verified);
        // The three copies made before the move, and Z_after/z1.bin written into the folder that went.
        if (retry) {
            // They were made again in the new folder.
            EXPECT_EQ(resultFor(*runner, destA).outcome(), DestinationOutcome::verifiedWithWarnings);
            EXPECT_EQ(resultFor(*runner, destA).recoveredCount, 4);
            EXPECT_EQ(copiesIn(destA / name), filesBelow(source));
        } else {
            EXPECT_EQ(resultFor(*runner, destA).outcome(), DestinationOutcome::failed);
            EXPECT_EQ(resultFor(*runner, destA).failCount, 4);
            EXPECT_EQ(resultFor(*runner, destA).okCount, 1);  // Z_after/z2.bin
        }
        EXPECT_FALSE(anyTemporaryBelow(destA / name));
    }
}

// What the destination's documents certify in `job`: the files its CSV's rows say are "OK" (the
// first field of each, the names here needing no quotes), those its MHL lists, and those its
// checkpoint counts as "ok".
struct Certified {
    std::set<std::string> csv, mhl, checkpoint;
};
Certified certifiedIn(const DestinationResult& result, const fs::path& job) {
    Certified certified;
    if (result.csvPath) {
        std::istringstream rows(readFile(*result.csvPath));
        for (std::string row; std::getline(rows, row);) {
            const auto comma = row.find(',');
            if (row.find(",OK") != std::string::npos) certified.csv.insert(row.substr(0, comma));
        }
    }
    if (result.mhlPath) {
        const std::string list = readFile(*result.mhlPath);
        for (std::size_t at = list.find("<file>"); at != std::string::npos; at = list.find("<file>", at + 1)) {
            const auto end = list.find("</file>", at);
            certified.mhl.insert(list.substr(at + 6, end - at - 6));
        }
    }
    const auto read = CheckpointStore::read(job.string());
    if (read.data)
        for (const auto& [rel, state] : read.data->files)
            if (state == "ok") certified.checkpoint.insert(rel);
    return certified;
}

// A folder of the job folder is moved away, or replaced by a link to where it went, once a copy
// stands in it and while the job still copies into it: the job keeps that folder open, but a copy
// counts only where it is at its own path. The copies recorded in it fail on the first pass and
// are copied again by the retry pass where the name can take them; the CSV, the MHL and the
// checkpoint certify only copies whole at their names.
TEST_F(JobSafety, AFolderOfTheJobMovedMidJobNeverLeavesACopyCountedThatIsNotAtItsPath) {
    for (const bool link : {false, true}) {
        for (const bool retry : {true, false}) {
            SCOPED_TRACE(std::string(link ? "replaced by a link" : "moved") +
                         (retry ? ", with the retry pass" : ", without the retry pass"));
            const std::string name = folderName + (link ? " link" : " moved") + (retry ? " retry" : " no retry");
            const fs::path job = destA / name;
            // Held when A001/c1.mov is in place on A and its folder is flushed.
            HoldAfterFile hold(job / "A001");
            auto runner = newRunner();
            runner->setFanOutIO(hold.io());
            runner->setFilesInFlight(1);
            auto r = request({destA, destB});
            r.folderNameOverride = name;
            r.retryFailedFiles = retry;
            runner->start(r);
            ASSERT_TRUE(runUntil([&] { return hold.reached(); }));
            fs::rename(job / "A001", job / "A001 moved");
            if (link) fs::create_directory_symlink(job / "A001 moved", job / "A001");
            hold.release();
            ASSERT_TRUE(runToEnd(runner));

            const auto sourceFiles = filesBelow(source);
            const auto copies = copiesIn(job);
            // c1.mov was in place, and went with its folder; c2.mov was on its way into it.
            EXPECT_EQ(copies.at("A001 moved/c1.mov"), sourceFiles.at("A001/c1.mov"));
            EXPECT_FALSE(copies.contains("A001 moved/c2.mov"));
            std::set<std::string> wholeAtTheirNames;
            for (const auto& [rel, print] : sourceFiles)
                if (!fs::is_symlink(job / fs::path(rel).parent_path()) && copies.contains(rel) &&
                    copies.at(rel) == print)
                    wholeAtTheirNames.insert(rel);
            const auto& moved = resultFor(*runner, destA);
            EXPECT_EQ(moved.okCount, static_cast<int>(wholeAtTheirNames.size()));
            EXPECT_EQ(moved.okCount + moved.failCount, 5);
            if (retry && !link) {
                EXPECT_EQ(moved.failCount, 0);
                EXPECT_EQ(moved.recoveredCount, 2);
                EXPECT_EQ(copies.at("A001/c1.mov"), sourceFiles.at("A001/c1.mov"));
                EXPECT_EQ(copies.at("A001/c2.mov"), sourceFiles.at("A001/c2.mov"));
            } else {
                EXPECT_EQ(moved.failCount, 2);
            }
            EXPECT_TRUE(hasLineContaining(runner->state().activityLines, "a fost mutat sau înlocuit"));
            const Certified certified = certifiedIn(moved, job);
            EXPECT_EQ(certified.csv, wholeAtTheirNames);
            EXPECT_EQ(certified.mhl, wholeAtTheirNames);
            EXPECT_EQ(certified.checkpoint, wholeAtTheirNames);
            ASSERT_TRUE(moved.csvPath);
            ASSERT_TRUE(moved.mhlPath);
            EXPECT_FALSE(anyTemporaryBelow(job));
            EXPECT_TRUE(namesIn(job, ".offload_report_", ".tmp").empty());
            EXPECT_EQ(resultFor(*runner, destB).outcome(), DestinationOutcome::verified);
            EXPECT_EQ(copiesIn(destB / name), sourceFiles);
            EXPECT_EQ(certifiedIn(resultFor(*runner, destB), destB / name).mhl.size(), sourceFiles.size());
        }
    }
}

// A card whose folders form a chain 300 deep, a small file in each, is copied and verified; a
// folder in the middle of the chain is moved away between two groups, and the copies moved into it
// and below it before fail as any folder's do (and the retry pass copies them again), whatever the
// depth of the folder that went; the copies made afterwards in the folder made afresh at its path
// are not failed with it.
TEST_F(JobSafety, ADeepChainIsCopiedAndAFolderMovedInItFailsItsEarlierCopies) {
    constexpr int depth = 300;
    const fs::path deep = root.path() / "deep card";
    std::string chain;
    std::vector<std::string> levels;
    for (int level = 1; level <= depth; ++level) {
        chain += (chain.empty() ? "" : "/") + std::to_string(level);
        levels.push_back(chain);
        writeFile(deep / chain / "f.bin", patternBytes(4096, level));
    }
    const fs::path job = destA / folderName;
    // Held once the file at level 150 is in place and its folder flushed.
    HoldAfterFile hold(job / levels[149]);
    auto runner = newRunner();
    runner->setFanOutIO(hold.io());
    runner->setFilesInFlight(1);
    auto r = request({destA, destB}, {deep});
    r.retryFailedFiles = true;
    runner->start(r);
    ASSERT_TRUE(runUntil([&] { return hold.reached(); }));
    fs::rename(job / levels[99], job / (levels[99] + " moved"));
    hold.release();
    ASSERT_TRUE(runToEnd(runner));

    const auto sourceFiles = filesBelow(deep);
    ASSERT_EQ(sourceFiles.size(), static_cast<std::size_t>(depth));
    const auto copies = copiesIn(job);
    // What stood in the folder that went went with it, and is at its name again after the retry.
    EXPECT_EQ(copies.at(levels[98] + "/100 moved/" + levels[149].substr(levels[99].size() + 1) + "/f.bin"),
              sourceFiles.at(levels[149] + "/f.bin"));
    std::set<std::string> wholeAtTheirNames;
    for (const auto& [rel, print] : sourceFiles)
        if (copies.contains(rel) && copies.at(rel) == print) wholeAtTheirNames.insert(rel);
    EXPECT_EQ(wholeAtTheirNames.size(), sourceFiles.size());
    const auto& moved = resultFor(*runner, destA);
    EXPECT_EQ(moved.failCount, 0);
    // The listing goes down the chain first: levels 300 to 150 were in place before the move.
    EXPECT_GE(moved.recoveredCount, 151);
    EXPECT_EQ(moved.okCount, depth);
    // Told once, for the folder that went (the activity lines of 300 files no longer hold it).
    EXPECT_EQ(countOf(eventsOf(logRecordsOf(runner->state().jobID)), "destination.folderGone"), 1u);
    const Certified certified = certifiedIn(moved, job);
    EXPECT_EQ(certified.csv, wholeAtTheirNames);
    EXPECT_EQ(certified.mhl, wholeAtTheirNames);
    EXPECT_EQ(certified.checkpoint, wholeAtTheirNames);
    EXPECT_FALSE(anyTemporaryBelow(job));
    EXPECT_EQ(resultFor(*runner, destB).outcome(), DestinationOutcome::verified);
    EXPECT_EQ(copiesIn(destB / folderName), sourceFiles);
}

// The destination's disk is unmounted between two groups and another disk, holding an empty job
// folder of the same name, is mounted in its place: the job fails that destination, and writes
// nothing onto the other disk, neither a copy nor any of its documents or records.
TEST_F(JobSafety, AnotherDiskMountedAtTheDestinationsPathGetsNothingOfTheJob) {
    const fs::path mountPoint = root.path() / "disk", dest = mountPoint / "D";
    auto first = std::make_unique<TmpfsMount>(mountPoint, 64 * 1'048'576);
    SKIP_UNLESS_MOUNTED(*first);
    fs::create_directories(dest);
    // Held once A001/c1.mov is in place on that disk and its folder is being flushed.
    HoldAfterFile hold(dest / folderName / "A001");
    auto runner = newRunner();
    runner->setFanOutIO(hold.io());
    runner->setFilesInFlight(1);
    auto r = request({dest, destB});
    r.ignoreSpaceWarning = true;  // a small disk
    runner->start(r);
    ASSERT_TRUE(runUntil([&] { return hold.reached(); }));
    first->detach();
    TmpfsMount other(mountPoint, 64 * 1'048'576);
    SKIP_UNLESS_MOUNTED(other);
    fs::create_directories(dest / folderName);
    hold.release();
    ASSERT_TRUE(runToEnd(runner));

    const auto& swapped = resultFor(*runner, dest);
    EXPECT_EQ(swapped.outcome(), DestinationOutcome::failed);
    // The copies it made before are on the disk that went, not at their names.
    EXPECT_EQ(swapped.okCount, 0);
    EXPECT_EQ(swapped.failCount, 5);
    EXPECT_FALSE(swapped.csvPath);
    EXPECT_FALSE(swapped.mhlPath);
    EXPECT_FALSE(swapped.htmlPath);
    EXPECT_FALSE(swapped.pdfPath);
    EXPECT_TRUE(isEmptyFolder(dest / folderName)) << [&] {
        std::string names;
        for (const auto& [name, print] : filesBelow(dest / folderName)) names += " " + name;
        return names;
    }();
    EXPECT_EQ(resultFor(*runner, destB).outcome(), DestinationOutcome::verified);
    EXPECT_EQ(copiesIn(destB / folderName), filesBelow(source));
}

// A link put in place of a folder of the job folder is never followed: its files fail on that
// destination, nothing is written where it leads, and the other files and destination go on.
TEST_F(JobSafety, ALinkInPlaceOfAFolderOfTheJobIsNeverFollowed) {
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside);
    for (const std::string target : {"outside", "inside"}) {
        SCOPED_TRACE(target);
        const std::string name = folderName + " " + target;
        const fs::path job = destA / name;
        fs::create_directories(job / "elsewhere");
        fs::create_directory_symlink(target == "outside" ? outside : job / "elsewhere", job / "Z_after");
        auto runner = newRunner();
        auto r = request({destA, destB});
        r.folderNameOverride = name;
        r.resume = true;  // the job folder is not empty: it holds the link
        runner->start(r);
        ASSERT_TRUE(runToEnd(runner));

        const auto& linked = resultFor(*runner, destA);
        EXPECT_EQ(linked.failCount, 2);  // Z_after/z1.bin and Z_after/z2.bin
        EXPECT_EQ(linked.okCount, 3);
        ASSERT_TRUE(linked.csvPath);
        EXPECT_NE(readFile(*linked.csvPath)
                      .find("Calea ar ieși din folderul destinației (link simbolic): " + (job / "Z_after/z1.bin").string()),
                  std::string::npos);
        EXPECT_TRUE(isEmptyFolder(outside));
        EXPECT_TRUE(isEmptyFolder(job / "elsewhere"));
        EXPECT_TRUE(fs::is_symlink(job / "Z_after"));
        EXPECT_EQ(resultFor(*runner, destB).outcome(), DestinationOutcome::verified);
        EXPECT_EQ(copiesIn(destB / name), filesBelow(source));
    }
}

TEST_F(JobSafety, AResumedJobWhoseFolderIsMovedCountsEveryFileOnce) {
    auto earlier = newRunner();
    earlier->start(request({destA, destB}));
    ASSERT_TRUE(runToEnd(earlier));
    ASSERT_EQ(earlier->state().lastOutcome, TransferOutcome::success);

    // The resumed job proves the first files from its checkpoint, then loses the folder; a
    // spoiled copy on the other destination is copied again, which is where the job is held.
    writeFile(destB / folderName / "M_hold/only.bin", patternBytes(200'000, 99));
    HoldAfterFile hold(destB / folderName / "M_hold");
    auto runner = newRunner();
    runner->setFanOutIO(hold.io());
    runner->setFilesInFlight(1);  // held at a file: one file at a time
    auto r = request({destA, destB});
    r.resume = true;
    runner->start(r);
    ASSERT_TRUE(runUntil([&] { return hold.reached(); }));
    fs::rename(destA / folderName, destA / (folderName + " moved"));
    hold.release();
    ASSERT_TRUE(runToEnd(runner));

    const auto& moved = resultFor(*runner, destA);
    EXPECT_EQ(moved.outcome(), DestinationOutcome::verifiedWithWarnings);
    EXPECT_EQ(moved.skipCount, 0);
    EXPECT_EQ(moved.failCount, 0);
    EXPECT_EQ(moved.recoveredCount, 3);
    EXPECT_EQ(moved.okCount + moved.skipCount, 5);
    EXPECT_EQ(copiesIn(destA / folderName), filesBelow(source));
    EXPECT_EQ(resultFor(*runner, destB).skipCount, 4);
    EXPECT_EQ(resultFor(*runner, destB).okCount, 1);
}

TEST_F(JobSafety, ADestinationThatFillsWhileItsDocumentsAreWrittenIsNotComplete) {
    TmpfsMount small(root.path() / "small", 8 * 1'048'576);
    SKIP_UNLESS_MOUNTED(small);
    // Held after z1.bin, the last file with bytes (z2.bin is empty and needs no room).
    HoldAfterFile hold(root.path() / "small" / folderName / "Z_after");
    auto runner = newRunner();
    runner->setFanOutIO(hold.io());
    runner->setFilesInFlight(1);  // held at a file: one file at a time
    auto r = request({destA, root.path() / "small"});
    r.ignoreSpaceWarning = true;
    runner->start(r);
    // Every copy is in place; then the disk fills before the last rows and the documents.
    ASSERT_TRUE(runUntil([&] { return hold.reached(); }));
    fillUp(root.path() / "small");
    hold.release();
    ASSERT_TRUE(runToEnd(runner));

    const auto& full = resultFor(*runner, root.path() / "small");
    EXPECT_EQ(full.failCount, 0);
    EXPECT_EQ(full.outcome(), DestinationOutcome::verifiedWithWarnings);
    // The CSV may still have room in its last page; the rest are new files.
    for (const char* document : {"MHL", "HTML", "PDF"}) {
        EXPECT_NE(std::find(full.missingDocuments.begin(), full.missingDocuments.end(), document),
                  full.missingDocuments.end())
            << document;
    }
    EXPECT_FALSE(full.pdfPath);
    EXPECT_FALSE(full.htmlPath);
    EXPECT_FALSE(full.mhlPath);
    EXPECT_TRUE(hasLineContaining(runner->state().activityLines, "Documente lipsă în "));
    // The missing reports say where and why, the HTML's as the PDF's.
    const std::string where = (root.path() / "small").string() + ": ";
    EXPECT_TRUE(hasLineContaining(runner->state().activityLines, "Nu s-a putut genera raportul HTML la " + where));
    EXPECT_TRUE(hasLineContaining(runner->state().activityLines, "Nu s-a putut genera raportul PDF la " + where));
    EXPECT_TRUE(hasLineContaining(runner->state().activityLines, "(errno " + std::to_string(ENOSPC) + ")"));
    // Its CSV, whole or cut short, holds whole rows only: each of six fields, each ended; one cut
    // short is never offered as the destination's CSV.
    const auto csvs = namesIn(root.path() / "small" / folderName, "offload_report_", ".csv");
    ASSERT_EQ(csvs.size(), 1u);
    const std::string csv = readFile(root.path() / "small" / folderName / csvs.front());
    const bool incomplete = std::find(full.incompleteDocuments.begin(), full.incompleteDocuments.end(), "CSV") !=
                            full.incompleteDocuments.end();
    EXPECT_EQ(full.csvPath.has_value(), !incomplete);
    if (!csv.empty()) {
        EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBF" + std::string(CSVReport::header)));
        EXPECT_EQ(csv.back(), '\n');
        std::istringstream rows(csv.substr(3 + CSVReport::header.size()));
        for (std::string row; std::getline(rows, row);)
            EXPECT_EQ(std::count(row.begin(), row.end(), ','), 5) << row;  // the names here hold no comma
    }
    EXPECT_EQ(resultFor(*runner, destA).outcome(), DestinationOutcome::verified);
    EXPECT_EQ(runner->state().lastOutcome, TransferOutcome::successWithWarnings);
    fs::remove(root.path() / "small/filler");
    EXPECT_EQ(copiesIn(root.path() / "small" / folderName), filesBelow(source));
}

// A card whose names hide characters, and a client and an operator that do the same: the job's
// English report, read back as a browser and a PDF reader would, shows each as its mark.
TEST_F(JobSafety, AJobsReportShowsEveryHiddenCharacterOfItsNamesAsItsMark) {
    const fs::path card = root / "hostile card";
    const std::pair<std::string, std::string> names[] = {
        {"C00\u200D01.MP4", "C00⟨U+200D⟩01.MP4"}, {"C00\u034F02.MP4", "C00⟨U+034F⟩02.MP4"},
        {"C00\u316403.MP4", "C00⟨U+3164⟩03.MP4"}, {"\u202Egnp.exe.MP4", "⟨U+202E⟩gnp.exe.MP4"},
        {"C00\r05.MP4", "C00⟨U+000D⟩05.MP4"},     {"line1\nline2.MOV", "line1⟨U+000A⟩line2.MOV"},
        {"C00\t07.MP4", "C00⟨U+0009⟩07.MP4"},     {"C00\x1b[2J08.MP4", "C00⟨U+001B⟩[2J08.MP4"},
        {"nbsp\u00A0x.MP4", "nbsp⟨U+00A0⟩x.MP4"},
    };
    for (std::size_t i = 0; i < std::size(names); ++i)
        writeFile(card / names[i].first, patternBytes(1'000, 90 + int(i)));
    auto runner = newRunner();
    auto r = request({destA}, {card});
    r.meta.client = "ACME\u200D\nFilms";
    r.meta.operatorName = "Op\u202E\x1b";
    r.reportLanguage = AppLanguage::en;
    runner->start(r);
    ASSERT_TRUE(runToEnd(runner));
    const DestinationResult& result = resultFor(*runner, destA);
    ASSERT_EQ(result.okCount, int(std::size(names))) << runner->state().statusText;
    ASSERT_TRUE(result.htmlPath && result.pdfPath);

    // The text a browser reads from the HTML, and the PDF's text as poppler reads it.
    platform::ProcessOptions parse;
    parse.program = "/usr/bin/python3";
    parse.arguments = {"-c",
                       "import sys, html.parser\n"
                       "class P(html.parser.HTMLParser):\n"
                       "    text = ''\n"
                       "    def handle_data(self, d): P.text += d\n"
                       "p = P(); p.feed(open(sys.argv[1], encoding='utf-8').read())\n"
                       "sys.stdout.write(P.text)\n",
                       *result.htmlPath};
    const auto html = platform::Process::run(parse);
    ASSERT_EQ(html.exitStatus, 0) << html.standardError;
    platform::ProcessOptions pdftotext;
    pdftotext.program = "pdftotext";
    pdftotext.arguments = {*result.pdfPath, "-"};
    const auto pdf = platform::Process::run(pdftotext);
    ASSERT_TRUE(pdf.succeeded()) << pdf.standardError;
    std::string pdfText;  // a long name may be wrapped in its column
    for (char c : pdf.standardOutput)
        if (c != '\n') pdfText.push_back(c);
    for (const auto& [which, text] : {std::pair{"HTML", html.standardOutput}, std::pair{"PDF", pdfText}}) {
        for (const auto& [name, shown] : names)
            EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << which;
        for (const char* field : {"ACME⟨U+200D⟩⟨U+000A⟩Films", "Op⟨U+202E⟩⟨U+001B⟩"})
            EXPECT_NE(text.find(field), std::string::npos) << field << " in " << which;
        for (const char* raw : {"\u200D", "\u034F", "\u3164", "\u202E", "\r", "\t", "\x1b"})
            EXPECT_EQ(text.find(raw), std::string::npos) << "a raw hidden character in " << which;
        EXPECT_EQ(text.find("vom.exe"), std::string::npos) << which;
    }
}

TEST_F(JobSafety, LeftoversOfAKilledRunAreClearedAndNothingElse) {
    writeFile(source / "notes.mhl.part", "a card file that only looks like ours");
    const fs::path job = destA / folderName;
    const std::vector<std::string> leftovers = {
        ".c1.mov.tppart", "A001/.c2.mov.tppart", "Zi 1_2020-01-01_10-00-00.mhl.part", "Zi 1_2020-01-01_10-00-00.mhl.tmp",
        ".offload_report_2020-01-01_10-00-00.pdf.tmp", ".offload_report_2020-01-01_10-00-00.html.tmp-4242-0",
        "offload_checkpoint.json.tmp"};
    for (const auto& name : leftovers) writeFile(job / name, "left by a killed run");
    writeFile(job / "notes.mhl.part", "an older copy of the card's file");
    writeFile(job / "mine.txt", "the user's own");
    writeFile(job / "deep/x.mhl.part", "not at the top: not ours");
    writeFile(root.path() / "outside.bin", "outside");
    fs::create_symlink(root.path() / "outside.bin", job / ".link.tppart");
    fs::create_directories(job / ".folder.tppart");

    auto runner = newRunner();
    auto r = request({destA});
    r.resume = true;
    runner->start(r);
    ASSERT_TRUE(runToEnd(runner));
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(job / name)) << name;
    EXPECT_TRUE(hasLineContaining(runner->state().activityLines, "Curățenie: 7 fișier(e)"));
    // A file at a copy's name that no checkpoint of this job vouches for is never copied over,
    // whoever put it there: the card's file fails there, and the folder keeps what it held.
    EXPECT_NE(runner->state().lastOutcome, TransferOutcome::success) << runner->state().statusText;
    EXPECT_EQ(readFile(job / "notes.mhl.part"), "an older copy of the card's file");
    EXPECT_TRUE(hasLineContaining(runner->state().activityLines, "nu se înlocuiește"));
    EXPECT_EQ(readFile(job / "mine.txt"), "the user's own");
    EXPECT_EQ(readFile(job / "deep/x.mhl.part"), "not at the top: not ours");
    EXPECT_TRUE(fs::is_symlink(job / ".link.tppart"));
    EXPECT_EQ(readFile(root.path() / "outside.bin"), "outside");
    EXPECT_TRUE(fs::is_directory(job / ".folder.tppart"));
}

TEST_F(JobSafety, ACheckpointThatIsAPipeOrALinkToADeviceIsNoCheckpoint) {
    auto earlier = newRunner();
    earlier->start(request({destA, destB}));
    ASSERT_TRUE(runToEnd(earlier));
    const fs::path pipe = destA / folderName / "offload_checkpoint.json";
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path link = destB / folderName / "offload_checkpoint.json";
    fs::remove(link);
    fs::create_symlink("/dev/zero", link);

    auto runner = newRunner();
    auto r = request({destA, destB});
    r.resume = true;
    runner->start(r);
    ASSERT_TRUE(runToEnd(runner));
    // Nothing trusted without proof: every copy was hashed again against its source.
    EXPECT_EQ(runner->state().lastOutcome, TransferOutcome::success) << runner->state().statusText;
    for (const auto& dest : {destA, destB}) {
        EXPECT_EQ(resultFor(*runner, dest).skipCount, 5);
        EXPECT_EQ(copiesIn(dest / folderName), filesBelow(source));
    }
}

TEST(JobSafetyWorker, ADestinationMissingAtTheStartIsTakenWhenItAppears) {
    platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
    TempDir root;
    const fs::path source = root / "card", destA = root / "dest A", destB = root / "dest B";
    writeFile(source / "a.bin", patternBytes(200'000, 1));
    writeFile(source / "b.bin", patternBytes(300'000, 2));
    writeFile(source / "c.bin", patternBytes(400'000, 3));
    fs::create_directories(destA);

    std::vector<FileEntry> entries;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        entries.push_back(FileEntry{(source / name).string(), name,
                                    static_cast<std::int64_t>(fs::file_size(source / name)), 0});
    }
    std::vector<std::shared_ptr<DestinationContext>> contexts;
    for (const auto& dest : {destA, destB}) {
        contexts.push_back(std::make_shared<DestinationContext>(
            dest.string(), "Job", VerificationModel::xxhash64, true, ProductionMeta{}, source.string(),
            SourceIdentity::compute({source.string()}, entries, [](const std::string&) { return std::string("?"); }),
            nullptr, std::chrono::system_clock::now(), [](const std::string&) {}, [](const std::string&) {}));
    }
    auto results = std::make_shared<std::vector<DestinationResult>>();
    JobWorker::Values v;
    v.contexts = contexts;
    v.entries = entries;
    v.jobID = "test";
    v.cancel = std::make_shared<CancelToken>();
    v.pause = std::make_shared<PauseToken>();
    v.chunkSize = 1'048'576;
    v.folderName = "Job";
    v.sources = {source.string()};
    v.destinations = {destA.string(), destB.string()};
    // The second destination's disk arrives while the first file is being copied.
    v.io = FanOutIO::system();
    auto plainRead = v.io.read;
    bool appeared = false;
    v.io.read = [&, plainRead](int fd, std::span<std::uint8_t> buffer, const std::string& path) {
        if (!appeared) {
            appeared = true;
            fs::create_directories(destB);
        }
        return plainRead(fd, buffer, path);
    };
    v.deviceOf = platform::deviceNumber;
    v.post = [results](std::function<void(OffloadRunner&)>) {};
    contexts.clear();
    JobWorker worker(std::move(v));
    worker.run();

    EXPECT_TRUE(appeared);
    // Copied from the second file on, and the first by the retry pass.
    EXPECT_EQ(copiesIn(destB / "Job"), filesBelow(source));
    EXPECT_EQ(copiesIn(destA / "Job"), filesBelow(source));
    EXPECT_FALSE(namesIn(destB / "Job", "offload_report_", ".csv").empty());
    const std::string csv = readFile(destB / "Job" / namesIn(destB / "Job", "offload_report_", ".csv").front());
    EXPECT_NE(csv.find("a.bin,200000,,,EROARE,Destinația nu mai e disponibilă"), std::string::npos) << csv;
    EXPECT_NE(csv.find("a.bin,200000,"), csv.rfind("a.bin,200000,")) << "the retry's row follows";
}

// A disk that takes "b.mov" for the name of "a.mov" (as exFAT takes ς for σ): b's copy fails on
// the first pass, and the retry's move into place meets a's verified copy under b's name. It fails
// b, and a's copy keeps a's bytes; before, the retry moved b's bytes over it and both were
// certified.
TEST(JobSafetyWorker, ARetryWhoseNameHoldsAnotherFilesVerifiedCopyFailsThatFile) {
    platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
    TempDir root;
    const fs::path source = root / "card", dest = root / "dest";
    const std::string aBytes = patternBytes(1'000, 1), bBytes = patternBytes(2'000, 2);
    writeFile(source / "a.mov", aBytes);
    writeFile(source / "b.mov", bBytes);
    fs::create_directories(dest);
    std::vector<FileEntry> entries;
    for (const char* name : {"a.mov", "b.mov"}) {
        entries.push_back(
            FileEntry{(source / name).string(), name, static_cast<std::int64_t>(fs::file_size(source / name)), 0});
    }
    auto context = std::make_shared<DestinationContext>(
        dest.string(), "Job", VerificationModel::xxhash64, true, ProductionMeta{}, source.string(),
        SourceIdentity::compute({source.string()}, entries, [](const std::string&) { return std::string("?"); }),
        nullptr, std::chrono::system_clock::now(), [](const std::string&) {}, [](const std::string&) {});

    JobWorker::Values v;
    v.contexts = {context};
    v.entries = entries;
    v.jobID = "test";
    v.cancel = std::make_shared<CancelToken>();
    v.pause = std::make_shared<PauseToken>();
    v.chunkSize = 1'048'576;
    v.folderName = "Job";
    v.sources = {source.string()};
    v.destinations = {dest.string()};
    v.io = FanOutIO::system();
    const auto sameName = [](const std::string& name) { return name == "b.mov" ? std::string("a.mov") : name; };
    auto writes = std::make_shared<std::atomic<int>>(0);
    v.io.write = [writes](int fd, std::span<const std::uint8_t> chunk, const std::string& path) {
        if (path.ends_with("/b.mov") && ++*writes == 1) throw posixError(EIO, "Nu pot scrie " + path);
        FanOutIO::system().write(fd, chunk, path);
    };
    v.io.renameAt = [sameName](int folder, const std::string& from, const std::string& to) {
        return FanOutIO::system().renameAt(folder, from, sameName(to));
    };
    v.io.replaceAt = [sameName](int folder, const std::string& from, const std::string& to) {
        return FanOutIO::system().replaceAt(folder, from, sameName(to));
    };
    v.io.statAt = [sameName](int folder, const std::string& name, struct stat& st) {
        return FanOutIO::system().statAt(folder, sameName(name), st);
    };
    v.deviceOf = platform::deviceNumber;
    v.post = [](std::function<void(OffloadRunner&)>) {};
    JobWorker worker(std::move(v));
    worker.run();

    EXPECT_EQ(*writes, 2) << "b was written again by the retry pass";
    EXPECT_EQ(readFile(dest / "Job/a.mov"), aBytes);
    EXPECT_FALSE(fs::exists(dest / "Job/b.mov"));
    EXPECT_FALSE(anyTemporaryBelow(dest / "Job"));
    EXPECT_EQ(context->counts().ok, 1);
    EXPECT_EQ(context->counts().failed, 1);
    const auto csvs = namesIn(dest / "Job", "offload_report_", ".csv");
    ASSERT_EQ(csvs.size(), 1u);
    const std::string csv = readFile(dest / "Job" / csvs.front());
    EXPECT_NE(csv.find("Numele final ține deja alt fișier"), std::string::npos) << csv;
    const auto mhls = namesIn(dest / "Job", "Job_", ".mhl");
    ASSERT_EQ(mhls.size(), 1u);
    const std::string mhl = readFile(dest / "Job" / mhls.front());
    EXPECT_NE(mhl.find("a.mov"), std::string::npos);
    EXPECT_EQ(mhl.find("b.mov"), std::string::npos) << "only verified copies are certified";
}

// ---------------------------------------------------------------------------------------------
// The job driver as a child process

#ifdef TP_OFFLOAD_DRIVER

class DriverSafety : public ::testing::Test {
protected:
    void SetUp() override {
        auto& settings = platform::Settings::shared();
        settings.setInteger("tallyport_chunk_size_mb", 1);
        settings.setInteger("tallyport_ram_limit_mb", 0);
        settings.remove("tp_folderTemplate");
        card = root.path() / "CANON";
        dest = root.path() / "raid";
        fs::create_directories(dest);
        writeFile(card / "DCIM/100/A.MOV", patternBytes(1'200'000, 11));
        writeFile(card / "DCIM/100/B.MOV", patternBytes(300'000, 12));
    }

    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> a = {"--source", card.string(), "--dest", dest.string(), "--project", "Film",
                                      "--card", "A"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    std::vector<fs::path> jobFolders() const {
        std::vector<fs::path> folders;
        for (const auto& e : fs::directory_iterator(dest)) folders.push_back(e.path());
        std::sort(folders.begin(), folders.end());
        return folders;
    }

    TempDir root;
    fs::path card, dest;
};

// The card is formatted and shot again under the same name: same mount path, same file names,
// other clips. The first card's verified copies are never replaced, whether the first job's
// checkpoint says whose they are or was deleted since (then nothing says it: the folder the search
// finds is passed over all the same, and a folder the user names is the user's answer).
TEST_F(DriverSafety, AReusedCardNameNeverResumesIntoTheOtherCardsFolder) {
    const struct {
        const char* name;
        bool checkpointKept;
    } cases[] = {{"the first job's checkpoint kept", true}, {"the first job's checkpoint deleted", false}};
    const fs::path firstCard = root.path() / "first card";
    fs::create_directories(firstCard);
    fs::copy(card, firstCard, fs::copy_options::recursive);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& folder : jobFolders()) fs::remove_all(folder);
        fs::remove_all(card);
        fs::copy(firstCard, card, fs::copy_options::recursive);
        auto result = runDriver(arguments({"--resume"}));
        ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
        ASSERT_EQ(jobFolders().size(), 1u);
        const fs::path first = jobFolders().front();
        if (!c.checkpointKept) fs::remove(first / "offload_checkpoint.json");
        const auto firstCopies = copiesIn(first);
        const Stamp firstStamp = stampOf(first / "DCIM/100/A.MOV");

        fs::remove_all(card);
        writeFile(card / "DCIM/100/A.MOV", patternBytes(1'200'000, 21));
        writeFile(card / "DCIM/100/B.MOV", patternBytes(300'000, 22));

        if (c.checkpointKept) {
            // Named by the user: refused, nothing written.
            result = runDriver(arguments({"--resume", "--folder-name", first.filename().string()}));
            EXPECT_EQ(result.exitStatus, 5) << result.standardOutput;
            EXPECT_NE(result.standardError.find("ține transferul altor surse"), std::string::npos) << result.standardError;
        }

        // Found by the driver's own search: a new folder is taken.
        result = runDriver(arguments({"--resume"}));
        ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
        EXPECT_NE(result.standardError.find(driverSays("driver.anotherSourcesFolder", {first.filename().string()})),
                  std::string::npos)
            << result.standardError;
        ASSERT_EQ(jobFolders().size(), 2u);
        EXPECT_EQ(copiesIn(first), firstCopies);
        EXPECT_EQ(stampOf(first / "DCIM/100/A.MOV"), firstStamp);
        EXPECT_EQ(copiesIn(jobFolders().back()), filesBelow(card));
    }
}

TEST_F(DriverSafety, HostileInputIsRefusedAtOnce) {
    const fs::path pipe = root.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> arguments;
        std::string said;
    } cases[] = {
        {{"--source", pipe.string(), "--dest", dest.string()}, driverFinding("sourceNotFileOrFolder", pipe.string(), true)},
        {{"--source", "/dev/zero", "--dest", dest.string()}, driverFinding("sourceNotFileOrFolder", "/dev/zero", true)},
        {{"--source", card.string(), "--source", card.string(), "--dest", dest.string()},
         L::t("preflight.duplicateSource", AppLanguage::ro)},
        {arguments({"--folder-name", std::string(256, 'x')}), "e prea lung"},
        {{"--source", card.string(), "--dest", dest.string(), "--project", std::string(10'000, 'p')}, "e prea lung"},
    };
    for (const auto& c : cases) {
        const auto result = runDriver(c.arguments);
        EXPECT_EQ(result.exitStatus, 5) << c.said << result.standardError;
        EXPECT_NE(result.standardError.find(c.said), std::string::npos) << result.standardError;
        EXPECT_TRUE(isEmptyFolder(dest)) << c.said;
    }
    // The longest name a filesystem takes is fine.
    const auto result = runDriver(arguments({"--folder-name", std::string(255, 'x')}));
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
}

// Names a FAT disk cannot hold, and a file larger than FAT holds, are refused before anything is
// written, on every destination, naming them; a name that is fine everywhere is not among them.
TEST_F(DriverSafety, WhatAFatDiskCannotHoldIsRefusedBeforeAnythingIsWritten) {
    const fs::path fat = root.path() / "FAT";
    testsupport::FuseDisk disk(fat, testsupport::FuseDisk::Kind::fat32);
    if (!disk.mounted()) GTEST_SKIP() << "no FAT disk here: " << disk.reason();
    writeFile(card / "DCIM/100/take:2.MOV", "x");
    writeFile(card / "Odd./a.MOV", "x");
    writeFile(card / "Odd./b.MOV", "x");
    auto result = runDriver(arguments({"--dest", fat.string()}));
    EXPECT_EQ(result.exitStatus, 5) << result.standardError;
    // The cause names the mount type: "fuse.fusefat" here, "vfat" for the kernel's driver.
    for (const std::string named : {"DCIM/100/take:2.MOV", "Odd./", "fusefat)"})
        EXPECT_NE(result.standardError.find(named), std::string::npos) << named << "\n" << result.standardError;
    EXPECT_EQ(result.standardError.find("A.MOV"), std::string::npos) << result.standardError;
    EXPECT_EQ(result.standardError.find("Odd./a.MOV"), std::string::npos) << "the folder is named once";
    EXPECT_TRUE(isEmptyFolder(fat));
    EXPECT_TRUE(isEmptyFolder(dest));

    // A file of 4 GiB onto FAT32, sparse on the card: refused at the start, so nothing is read.
    fs::remove_all(card / "DCIM/100/take:2.MOV");
    fs::remove_all(card / "Odd.");
    {
        std::ofstream make(card / "DCIM/big.MXF");
    }
    fs::resize_file(card / "DCIM/big.MXF", 4LL * 1024 * 1024 * 1024);
    result = runDriver(arguments({"--dest", fat.string()}));
    EXPECT_EQ(result.exitStatus, 5) << result.standardError;
    EXPECT_NE(result.standardError.find("DCIM/big.MXF"), std::string::npos) << result.standardError;
    EXPECT_TRUE(isEmptyFolder(fat));
    EXPECT_TRUE(isEmptyFolder(dest));

    // Without it nothing of the card is refused for its names (fusefat reports no free space, so
    // this start ends at the space check instead).
    fs::remove(card / "DCIM/big.MXF");
    result = runDriver(arguments({"--dest", fat.string()}));
    EXPECT_EQ(result.standardError.find("fusefat)"), std::string::npos) << result.standardError;
    EXPECT_TRUE(isEmptyFolder(fat));
}

// exFAT through its FUSE driver is a "fuseblk" mount: a name it cannot hold is refused, and a card
// without one is copied there and verified.
TEST_F(DriverSafety, AnExfatDiskRefusesItsNamesAndTakesTheRest) {
    const fs::path exfat = root.path() / "EXFAT";
    testsupport::FuseDisk disk(exfat, testsupport::FuseDisk::Kind::exfat);
    if (!disk.mounted()) GTEST_SKIP() << "no exFAT disk here: " << disk.reason();
    writeFile(card / "DCIM/100/C0001 ", "x");
    auto result = runDriver(arguments({"--dest", exfat.string()}));
    EXPECT_EQ(result.exitStatus, 5) << result.standardError;
    EXPECT_NE(result.standardError.find("DCIM/100/C0001 "), std::string::npos) << result.standardError;
    EXPECT_NE(result.standardError.find("(fuseblk)"), std::string::npos) << result.standardError;
    EXPECT_TRUE(isEmptyFolder(exfat));
    EXPECT_TRUE(isEmptyFolder(dest));

    fs::remove(card / "DCIM/100/C0001 ");
    result = runDriver(arguments({"--dest", exfat.string(), "--folder-name", "Zi 1"}));
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(copiesIn(exfat / "Zi 1"), filesBelow(card));
}

// Names a disk that ignores case takes as one, on the test's own folder, an ext4 disk and an exFAT
// disk: two card files of one such name are refused before anything is written, and so is a card
// holding the checkpoint's name in any letter case; the documents' names in upper, title or mixed
// case at the card's top are delivered as the card's own files, with their own bytes, beside the
// job's own documents, which take other names. No row ends verified with a copy missing.
TEST_F(DriverSafety, NamesADiskTakesAsOneNeverCostACopy) {
    struct Disk {
        std::string name;
        fs::path where;
    };
    std::vector<Disk> disks;
    testsupport::Ext4Disk ext4(root.path() / "EXT4");
    if (ext4.mounted()) {
        // Below its top, which holds lost+found.
        fs::create_directories(root.path() / "EXT4/raid");
        disks.push_back({"ext4", root.path() / "EXT4/raid"});
    } else {
        std::cout << "no ext4 disk here (the test's own folder instead): " << ext4.reason() << "\n";
        disks.push_back({"the test's folder", dest});
    }
    testsupport::FuseDisk exfat(root.path() / "EXFAT", testsupport::FuseDisk::Kind::exfat);
    if (exfat.mounted()) {
        disks.push_back({"exFAT", root.path() / "EXFAT"});
    } else {
        std::cout << "no exFAT disk here: " << exfat.reason() << "\n";
    }

    const fs::path names = root.path() / "NAMES";
    const auto runWith = [&](const fs::path& disk, const std::map<std::string, std::string>& files) {
        fs::remove_all(names);
        for (const auto& [rel, bytes] : files) writeFile(names / rel, bytes);
        fs::remove_all(disk / "Job");
        return runDriver({"--source", names.string(), "--dest", disk.string(), "--folder-name", "Job", "--no-resume",
                          "--project", "Film"});
    };
    const std::string one = patternBytes(1'000, 31), two = patternBytes(2'000, 32);

    const struct {
        const char* name;
        std::map<std::string, std::string> files;
        std::string said;
    } refused[] = {
        {"σ and ς", {{"\u03c3.mov", one}, {"\u03c2.mov", two}}, driverFinding("sourceNameCollision", "\u03c3.mov", true)},
        {"folders σ and ς",
         {{"\u03c3/a.mov", one}, {"\u03c2/a.mov", two}},
         driverFinding("sourceNameCollision", "\u03c3/a.mov", true)},
        {"the checkpoint in upper case", {{"OFFLOAD_CHECKPOINT.JSON", one}, {"a.mov", two}}, "numele checkpoint-ului"},
        {"the checkpoint in title case", {{"Offload_Checkpoint.Json", one}, {"a.mov", two}}, "numele checkpoint-ului"},
        {"its temporary in mixed case",
         {{"offload_CHECKPOINT.json.TMP", one}, {"a.mov", two}},
         "numele checkpoint-ului"},
    };
    // The documents take their names from the second they are made: every second of the next
    // quarter of a minute has its card files, so the seconds the job meets have their names taken
    // (a slower job only takes free names sooner).
    const auto documentNames = [](const std::function<std::string(std::string)>& spell) {
        std::vector<std::string> out;
        const auto now = std::chrono::system_clock::now();
        for (int second = -2; second < 15; ++second) {
            const std::string t = DestinationContext::fileTimeStamp(now + std::chrono::seconds(second));
            for (const std::string& name :
                 {"Job_" + t + ".mhl", "Job_" + t + ".mhl.part", "Job_" + t + ".mhl.tmp",
                  "offload_report_" + t + ".csv", "offload_report_" + t + ".html", "offload_report_" + t + ".pdf"})
                out.push_back(spell(name));
        }
        return out;
    };
    const auto upper = [](std::string name) {
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    };
    const auto title = [](std::string name) {
        bool start = true;
        for (char& c : name) {
            c = static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c)) : c);
            start = c == '_' || c == '.';
        }
        return name;
    };
    const auto mixed = [](std::string name) {
        for (std::size_t i = 0; i < name.size(); i += 2)
            name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
        return name;
    };
    const struct {
        const char* name;
        std::function<std::string(std::string)> spell;
    } delivered[] = {{"documents' names in upper case", upper},
                     {"documents' names in title case", title},
                     {"documents' names in mixed case", mixed}};

    for (const auto& disk : disks) {
        SCOPED_TRACE(disk.name);
        for (const auto& row : refused) {
            SCOPED_TRACE(row.name);
            const auto result = runWith(disk.where, row.files);
            EXPECT_EQ(result.exitStatus, 5) << result.standardOutput << result.standardError;
            EXPECT_NE(result.standardError.find(row.said), std::string::npos) << result.standardError;
            EXPECT_TRUE(isEmptyFolder(disk.where)) << "nothing is written";
        }
        for (const auto& row : delivered) {
            SCOPED_TRACE(row.name);
            std::map<std::string, std::string> files{{"A001.MOV", one}};
            int n = 0;
            for (const auto& name : documentNames(row.spell)) files[name] = patternBytes(100 + n, 40 + n % 50), ++n;
            const auto result = runWith(disk.where, files);
            EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
            // Every card file at its own name with its own bytes, and the job's documents beside them.
            auto inJob = filesBelow(disk.where / "Job");
            for (const auto& [rel, bytes] : files) {
                const auto copy = inJob.find(rel);
                ASSERT_NE(copy, inJob.end()) << rel;
                EXPECT_EQ(copy->second, fingerprint(bytes)) << rel;
                inJob.erase(copy);
            }
            std::set<std::string> kinds;
            for (const auto& [rel, fingerprinted] : inJob) kinds.insert(rel.substr(rel.find('.')));
            EXPECT_EQ(kinds, (std::set<std::string>{".json", ".mhl", ".csv", ".html", ".pdf"}));
            EXPECT_TRUE(fs::is_regular_file(disk.where / "Job/offload_checkpoint.json"));
            EXPECT_FALSE(anyTemporaryBelow(disk.where / "Job"));
        }
        fs::remove_all(disk.where / "Job");
    }
}

// A project or card name holding a right-to-left override or other invisible controls makes a
// job folder without them, which reads as typed in every file manager.
TEST_F(DriverSafety, AJobFolderNameHoldsNoFormatControl) {
    const auto result = runDriver({"--source", card.string(), "--dest", dest.string(), "--project",
                                   "\u202Evom.exe\u202C Film", "--card", "A\u200B\u2066001\u2069", "--no-resume"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    const auto folders = jobFolders();
    ASSERT_EQ(folders.size(), 1u);
    const std::string name = folders.front().filename().string();
    EXPECT_TRUE(name.ends_with("_vom.exe_Film_A001")) << name;
    EXPECT_EQ(tallyport::shownName(name), name) << "no control is left in it";
    EXPECT_EQ(copiesIn(folders.front()), filesBelow(card));
}

TEST_F(DriverSafety, TheLongestLegalFileNamesAreCopiedAndVerified) {
    const std::string longest(255, 'n');
    writeFile(card / "DCIM/100" / longest, patternBytes(100'000, 13));
    writeFile(card / "DCIM/100" / (std::string(247, 'm') + ".MOV"), patternBytes(50'000, 14));
    const auto result = runDriver(arguments({"--folder-name", "Long"}));
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput;
    EXPECT_EQ(copiesIn(dest / "Long"), filesBelow(card));
    EXPECT_FALSE(anyTemporaryBelow(dest / "Long"));
}

TEST_F(DriverSafety, TwoDriversNeverShareAFolder) {
    const fs::path held = root.path() / "held.bin";
    writeFile(held, patternBytes(1'500'000, 5));
    ReadHold hold(held);
    if (!hold.available()) GTEST_SKIP() << "no fanotify permission events here: " << hold.reason();
    DriverChild first({"--source", held.string(), "--dest", dest.string(), "--folder-name", "Job"});
    ASSERT_TRUE(hold.waitForReader());

    // Continuing the same folder is refused while the first job writes it.
    auto result =
        runDriver({"--source", card.string(), "--dest", dest.string(), "--folder-name", "Job", "--resume"});
    EXPECT_EQ(result.exitStatus, 5) << result.standardOutput;
    EXPECT_NE(result.standardError.find("e folosit chiar acum de alt transfer"), std::string::npos)
        << result.standardError;
    // A new job asking for the same name takes the next free one.
    result = runDriver({"--source", card.string(), "--dest", dest.string(), "--folder-name", "Job", "--no-resume"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(copiesIn(dest / "Job (2)"), filesBelow(card));

    hold.release();
    const auto firstResult = first.finish();
    EXPECT_EQ(firstResult.exitStatus, 0) << firstResult.standardOutput;
    EXPECT_EQ(copiesIn(dest / "Job"), (std::map<std::string, std::string>{{"held.bin", fingerprint(readFile(held))}}));
}

TEST_F(DriverSafety, TermAndHangUpCancelCleanlyAndAClosedOutputDoesNotStopTheJob) {
    const fs::path held = root.path() / "held.bin";
    writeFile(held, patternBytes(1'500'000, 5));
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::sigabbrev_np(signal));
        const std::string name = std::string("Job ") + ::sigabbrev_np(signal);
        ReadHold hold(held);
        if (!hold.available()) GTEST_SKIP() << "no fanotify permission events here: " << hold.reason();
        DriverChild driver({"--source", card.string(), "--source", held.string(), "--dest", dest.string(),
                            "--folder-name", name});
        ASSERT_TRUE(hold.waitForReader());
        ::kill(driver.pid(), signal);
        ASSERT_TRUE(driver.waitForStandardError(driverSays("driver.cancelRequested", {std::string("SIG") + ::sigabbrev_np(signal)})));
        hold.release();
        const auto result = driver.finish();
        EXPECT_EQ(result.termSignal, 0);
        EXPECT_EQ(result.exitStatus, 4);
        EXPECT_TRUE(fs::exists(dest / name / "offload_checkpoint.json"));
        EXPECT_FALSE(namesIn(dest / name, "offload_report_", ".pdf").empty());
        EXPECT_FALSE(anyTemporaryBelow(dest / name));
    }

    // Standard output closed after the first line: the job still runs to its end.
    platform::ProcessOptions options;
    options.program = "/bin/bash";
    options.arguments = {"-c", "\"$0\" \"$@\" | head -1 >/dev/null; exit ${PIPESTATUS[0]}", TP_OFFLOAD_DRIVER,
                         "--source", card.string(), "--dest", dest.string(), "--folder-name", "Piped"};
    options.timeout = std::chrono::minutes(2);
    const auto piped = platform::Process::run(std::move(options));
    EXPECT_EQ(piped.exitStatus, 0) << piped.standardError;
    EXPECT_EQ(copiesIn(dest / "Piped"), filesBelow(card));
}

// A card file the crew cannot read, the job run by the driver as a user without the right: every
// document, in English, tells it in the engine's sentence with the file's path, never with a
// program's own names.
TEST(UnreadableCardFile, EveryDocumentTellsItInTheEnginesWordsWithoutAProgramsNames) {
    TempDir root;
    const fs::path card = root / "card", dest = root / "dest", home = root / "home";
    const fs::path secret = card / "secret plan ACME.MOV";
    writeFile(card / "ok.MOV", patternBytes(20'000, 1));
    writeFile(secret, patternBytes(20'000, 2));
    fs::permissions(secret, fs::perms::none);
    for (const fs::path& open : {dest, home}) {
        fs::create_directories(open);
        fs::permissions(open, fs::perms::all);
    }
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto run = testsupport::runAsNobody([&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out = ::open((home / "printed").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) ::_exit(126);
            for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
                ::setenv(name, (home / name).c_str(), 1);
            ::execl(TP_OFFLOAD_DRIVER, TP_OFFLOAD_DRIVER, "--source", card.c_str(), "--dest", dest.c_str(),
                    "--folder-name", "Job", "--no-resume", "--report-language", "en", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    });
    if (run.privilegesRefused) GTEST_SKIP() << run.reason;
    ASSERT_TRUE(run.ran) << run.reason;
    const std::string printed = readFile(home / "printed");
    EXPECT_EQ(run.output, "3") << printed;  // its one destination lacks a file: the job failed

    const fs::path job = dest / "Job";
    const auto html = namesIn(job, "offload_report_", ".html");
    const auto csv = namesIn(job, "offload_report_", ".csv");
    const auto pdf = namesIn(job, "offload_report_", ".pdf");
    ASSERT_EQ(html.size(), 1u) << printed;
    ASSERT_EQ(csv.size(), 1u) << printed;
    ASSERT_EQ(pdf.size(), 1u) << printed;
    platform::ProcessOptions pdftotext;
    pdftotext.program = "pdftotext";
    pdftotext.arguments = {(job / pdf.front()).string(), "-"};
    const auto pdfText = platform::Process::run(pdftotext);
    ASSERT_TRUE(pdfText.succeeded()) << pdfText.standardError;
    // A long path is wrapped in its column, and a space where a line breaks is not read back: the
    // PDF's text is compared without its white space.
    const auto bare = [](const std::string& text) {
        std::string out;
        for (char c : text)
            if (c != '\n' && c != ' ') out.push_back(c);
        return out;
    };
    const std::string pdfJoined = bare(pdfText.standardOutput);
    const std::string said = "Nu pot citi " + secret.string() + ": Permission denied (errno 13)";
    const std::pair<std::string, std::string> documents[] = {{"HTML", readFile(job / html.front())},
                                                             {"CSV", readFile(job / csv.front())},
                                                             {"PDF", pdfJoined},
                                                             {"driver", printed}};
    for (const auto& [which, text] : documents) {
        EXPECT_NE(text.find(which == "PDF" ? bare(said) : said), std::string::npos) << which << ":\n" << text;
        for (const char* internal : {"FanOutError", "cannotOpen", "TransferIssue", "Error("})
            EXPECT_EQ(text.find(internal), std::string::npos) << internal << " in " << which << ":\n" << text;
    }
}

#endif  // TP_OFFLOAD_DRIVER

}  // namespace
