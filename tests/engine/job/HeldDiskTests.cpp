// A destination, or the card, whose FUSE server holds one kind of call, run through the job
// driver: whatever the call, the job ends (with or without a cancel), every healthy destination
// has every document, and nothing the job left behind reaches a job folder once the call is let
// go. A slow destination that keeps answering is waited for after a cancel and documented like
// the others.
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/HoldingPassthrough.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(TP_OFFLOAD_DRIVER) && defined(TP_HOLDING_PASSTHROUGH)

namespace {

using namespace jobtest;

// Every name below `folder`, relative to it.
std::set<std::string> namesBelow(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.insert(fs::relative(it->path(), folder).string());
    return names;
}

// The driver's environment: the silence bounds shortened so that the table runs in seconds, and
// no leak check at its exit (a thread left in a held FUSE call cannot be stopped for it).
std::map<std::string, std::string> driverEnvironment(const std::string& silence) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"TALLYPORT_TEST_SILENCE_MS", silence},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
}

struct HeldCall {
    const char* name;
    std::vector<std::string> hold;  // the passthrough's own flags
    // A name the held call itself may still make once let go (its own effect, not a later one).
    const char* itsOwnEffect;
    // The held disk is the card's (its files read through the mount) instead of the second
    // destination's, which is then a plain folder.
    bool onSource = false;
    // The held call may come once every copy is made (the report's look at a copy): a cancel then
    // cuts nothing short, and the job may end as it would have without it.
    bool afterTheCopies = false;
    // The held call is one of the documents', after every copy was confirmed and the checkpoint
    // saved: the disk given up keeps its copies confirmed (verified with warnings, the documents not
    // written missing), and a cancel ends the job cancelled.
    bool inTheDocuments = false;
};

// One run of the table: its own card, healthy destination and FUSE destination. Every finding is
// collected as text, so that the runs go side by side and the test reports them together.
std::string runHeld(const HeldCall& held, bool cancel) {
    std::ostringstream problems;
    const auto expect = [&problems](bool ok, const std::string& what) {
        if (!ok) problems << "  " << what << "\n";
    };
    TempDir root;
    const fs::path backing = root / "backing", mnt = root / "fuse", flag = root / "hold";
    // The card's files, where they are written and where the job reads them; the destinations.
    const fs::path card = held.onSource ? backing : root / "card", source = held.onSource ? mnt : card;
    const fs::path destA = root / "A", destB = held.onSource ? root / "B" : mnt;
    // The job folders whose disks answer, and the one whose calls the job may have left behind.
    const std::vector<fs::path> healthy =
        held.onSource ? std::vector<fs::path>{destA / "Job", destB / "Job"} : std::vector<fs::path>{destA / "Job"};
    const fs::path heldJob = held.onSource ? destA / "Job" : backing / "Job";
    fs::create_directories(destA);
    fs::create_directories(destB);
    writeFile(card / "A001.MOV", patternBytes(1'500'000, 1));
    writeFile(card / "A002.MOV", patternBytes(200'000, 2));
    writeFile(card / "CLIP/A003.MOV", patternBytes(50'000, 3));
    writeFile(flag, "");
    testsupport::HoldingPassthrough fuse(backing, mnt, flag, held.hold);
    if (!fuse.mounted()) return "SKIP " + fuse.error();

    // While the job runs the silence is borne for long enough that only a cancel ends it early;
    // without a cancel a short bound gives the disk up.
    DriverChild driver({"--source", source.string(), "--dest", destA.string(), "--dest", destB.string(), "--no-resume",
                        "--folder-name", "Job"},
                       driverEnvironment(cancel ? "60000,5000" : "5000,5000"));
    if (cancel) {
        // The cancel comes while the held call waits: the passthrough tells once it holds one.
        const std::string operation = held.hold.at(1);
        const std::string part = held.hold.size() > 3 ? held.hold.at(3) : "";
        expect(fuse.waitUntilHeld(operation, part, 60s), "no call of the driver was held");
        expect(::kill(driver.pid(), SIGINT) == 0, "SIGINT not sent");
    }
    // The last destination's result line ends the driver's report. A card given up fails the
    // file it was reading on every destination; a destination given up fails.
    // A destination given up says so, with the documents it lacks; after the copies (a look at a
    // copy in place) its line says every copy counted was confirmed first.
    const std::string heldJobFolder = (held.onSource ? destB : mnt).string() + "/Job";
    const auto saysItsResult = [&](const std::string& out) {
        if (held.onSource)
            return out.find(driverResultLine(heldJobFolder, cancel ? DestinationOutcome::cancelled
                                                                    : DestinationOutcome::failed)) != std::string::npos;
        if (held.inTheDocuments) {
            const std::size_t line = out.find(driverResultLine(heldJobFolder, cancel ? DestinationOutcome::cancelled
                                                                                      : DestinationOutcome::verifiedWithWarnings));
            return line != std::string::npos &&
                   out.find("— lipsesc: HTML, PDF", line) < out.find('\n', line);
        }
        return saysGivenUp(out, heldJobFolder, held.afterTheCopies && !cancel ? std::optional(true) : std::nullopt) &&
               out.find(heldJobFolder + ": ") != std::string::npos &&
               out.find("— lipsesc: ", out.find(driverResultLineStart(heldJobFolder))) != std::string::npos;
    };
    const bool ended = driver.waitForStandardOutput(driverResultLineStart(heldJobFolder), 60s);
    if (!ended) {
        // Where each of the driver's threads waits, to tell which call the job still waits on.
        std::string waits;
        std::error_code error;
        for (fs::directory_iterator it("/proc/" + std::to_string(driver.pid()) + "/task", error), end;
             !error && it != end; it.increment(error)) {
            std::ifstream wchan(it->path() / "wchan");
            std::string where;
            std::getline(wchan, where);
            if (where != "futex_do_wait") waits += " " + where;
        }
        expect(false, "the job did not end while the call was held (threads waiting in:" + waits + "):\n" +
                          driver.standardOutput() + driver.standardError());
    }
    const std::set<std::string> beforeRelease = namesBelow(backing / "Job");
    std::vector<std::set<std::string>> healthyBeforeRelease;
    for (const fs::path& job : healthy) healthyBeforeRelease.push_back(namesBelow(job));
    fs::remove(flag);
    expect(driver.exitsWithin(60s), "the driver did not exit once the call was let go");
    const auto result = driver.finish();
    if (!ended) return problems.str();
    const int status = cancel ? 4 : held.onSource ? 3 : held.inTheDocuments ? 0 : 2;
    expect(saysItsResult(driver.standardOutput()), "no result line of the held disk as expected:\n" +
                                                       driver.standardOutput());
    expect(
        result.exitStatus == status || (cancel && held.afterTheCopies && result.exitStatus == 2),
        "exit status " + std::to_string(result.exitStatus) + ":\n" + driver.standardOutput() + driver.standardError());
    const std::map<std::string, std::string> cardFiles = filesBelow(card);
    // Every healthy destination has every document, and its copies (of a card given up: those of
    // the files read before, each equal to its source, and an MHL of them).
    for (std::size_t i = 0; i < healthy.size(); ++i) {
        const fs::path& job = healthy[i];
        const std::string where = " in " + job.string();
        for (const char* suffix : {".csv", ".html", ".pdf"})
            expect(namesIn(job, "offload_report_", suffix).size() == 1, std::string("no ") + suffix + where);
        const auto copies = copiesIn(job);
        // A cancel that comes while the held destination is prepared leaves no copy here, and an
        // MHL certifies copies.
        if (!copies.empty()) expect(namesIn(job, "Job_", ".mhl").size() == 1, "no MHL" + where);
        expect(fs::exists(job / "offload_checkpoint.json"), "no checkpoint" + where);
        expect(!anyTemporaryBelow(job), "a temporary left" + where);
        if (!held.onSource) {
            if (!cancel) expect(copies == cardFiles, "A does not hold every copy");
            continue;
        }
        for (const auto& [name, print] : copies)
            expect(cardFiles.contains(name) && cardFiles.at(name) == print, "a copy unlike its source: " + name + where);
        expect(!copies.contains("A002.MOV"), "the file held on the card was copied" + where);
        // Nothing reached the folder once the held read was let go.
        expect(namesBelow(job) == healthyBeforeRelease[i], "a name came or went after the release" + where);
    }
    if (held.onSource) return problems.str();
    // Nothing left behind reached the held destination once its call was let go, but what that
    // call itself did, and a move into place asked for before the release (a call the kernel held
    // behind the held one): its temporary went, and its name came.
    const std::set<std::string> afterRelease = namesBelow(backing / "Job");
    for (const std::string& name : afterRelease) {
        if (beforeRelease.contains(name) || name.find(held.itsOwnEffect) != std::string::npos) continue;
        const std::string bare = fs::path(name).filename().string();
        const bool moved = std::any_of(beforeRelease.begin(), beforeRelease.end(), [&](const std::string& was) {
            return !afterRelease.contains(was) && fs::path(was).filename().string().find(bare) != std::string::npos;
        });
        expect(moved, "appeared after the release: " + name);
    }
    return problems.str();
}

TEST(HeldDestination, NoHeldCallHangsTheJobWithOrWithoutACancel) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    platform::Settings::shared().setInteger("tallyport_chunk_size_mb", 1);
    platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
    const std::vector<HeldCall> table = {
        {"a subfolder's making", {"--hold", "mkdir", "--match", "CLIP"}, "CLIP"},
        {"a copy's create", {"--hold", "create", "--match", ".tppart"}, ".tppart"},
        {"a copy's write", {"--hold", "write", "--match", ".tppart"}, "\x01"},
        {"a copy's flush", {"--hold", "fsync", "--match", ".tppart"}, "\x01"},
        {"a copy's move into place", {"--hold", "rename", "--match", ".tppart"}, "\x01"},
        {"a folder's flush", {"--hold", "fsyncdir"}, "\x01"},
        {"a look at a subfolder", {"--hold", "getattr", "--match", "CLIP"}, "CLIP"},
        {"the CSV's create", {"--hold", "create", "--match", ".csv"}, ".csv"},
        {"the open of a copy in place, for its report line",
         {"--hold", "open", "--match", "Job/A001.MOV"},
         "\x01",
         false,
         true},
        // The documents' end: a cancel then still ends the job cancelled, not partly failed.
        {"the HTML report's write", {"--hold", "write", "--match", ".html"}, ".html", false, false, true},
        {"a read of the card", {"--hold", "read", "--match", "A002"}, "\x01", true},
        {"the card's open of a file", {"--hold", "open", "--match", "A002"}, "\x01", true},
    };
    struct Run {
        std::string label;
        std::string problems;
    };
    std::vector<Run> runs;
    for (const auto& held : table)
        for (bool cancel : {false, true})
            runs.push_back({std::string(held.name) + (cancel ? ", cancelled" : ""), {}});
    // Side by side, a few at a time: each run waits mostly on its own held call and bounds.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < runs.size(); i = next++)
                runs[i].problems = runHeld(table[i / 2], i % 2 == 1);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& run : runs) {
        if (run.problems.rfind("SKIP ", 0) == 0) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << run.problems;
        EXPECT_TRUE(run.problems.empty()) << run.label << ":\n" << run.problems;
    }
}

// The copies' writes held, a cancel, and the hold let go only once the driver has printed its
// result, early or late in the moment it gives work left behind before it exits: the writes that
// return then undo what they made (every copy's temporary, the MHL's part file), and nothing else
// of the job folder goes.
TEST(HeldDestination, WritesThatReturnAfterTheResultRemoveTheirTemporaries) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    platform::Settings::shared().setInteger("tallyport_chunk_size_mb", 1);
    platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
    for (const auto letGoAfter : {300ms, 1500ms}) {
        SCOPED_TRACE("let go " + std::to_string(letGoAfter.count()) + " ms after the result");
        TempDir root;
        const fs::path card = root / "card", destA = root / "A", backing = root / "backing", mnt = root / "fuse",
                       flag = root / "hold";
        fs::create_directories(destA);
        for (int f = 1; f <= 6; ++f) writeFile(card / ("C00" + std::to_string(f) + ".MOV"), patternBytes(3'000'000, f));
        writeFile(flag, "");
        testsupport::HoldingPassthrough fuse(backing, mnt, flag, {"--hold", "write", "--match", ".tppart"});
        if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();
        DriverChild driver({"--source", card.string(), "--dest", destA.string(), "--dest", mnt.string(), "--no-resume",
                            "--folder-name", "Job"},
                           driverEnvironment("60000,1000"));
        ASSERT_TRUE(fuse.waitUntilHeld("write", ".tppart", 60s)) << driver.standardOutput();
        ASSERT_EQ(::kill(driver.pid(), SIGINT), 0);
        // The last line of the result is the card's eject, or the held destination's own.
        ASSERT_TRUE(driver.waitForStandardOutput(driverResultLineStart(mnt.string() + "/Job"), 60s))
            << driver.standardOutput() << driver.standardError();
        const auto temporaries = [&backing] {
            std::vector<std::string> found;
            for (const std::string& name : namesBelow(backing / "Job"))
                if (name.ends_with(".tppart") || name.ends_with(".mhl.part")) found.push_back(name);
            return found;
        };
        ASSERT_FALSE(temporaries().empty()) << "the writes were not held";
        ASSERT_TRUE(saysGivenUp(driver.standardOutput(), mnt.string() + "/Job")) << driver.standardOutput();
        const std::set<std::string> before = namesBelow(backing / "Job");
        std::this_thread::sleep_for(letGoAfter);
        fs::remove(flag);
        ASSERT_TRUE(driver.exitsWithin(60s));
        EXPECT_EQ(driver.finish().exitStatus, 4) << driver.standardOutput() << driver.standardError();
        // Whatever still ends after the driver's exit has its moment: the names going is what is
        // waited for.
        for (int i = 0; i < 1500 && !temporaries().empty(); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(temporaries(), std::vector<std::string>{}) << driver.standardOutput() << driver.standardError();
        // Only temporaries went.
        std::set<std::string> kept;
        for (const std::string& name : before)
            if (!name.ends_with(".tppart") && !name.ends_with(".mhl.part")) kept.insert(name);
        EXPECT_EQ(namesBelow(backing / "Job"), kept);
        EXPECT_FALSE(anyTemporaryBelow(destA / "Job"));
    }
}

// A destination that writes slowly but answers every call: after a cancel its copies in flight are
// abandoned at once, and it still gets every document, like the healthy one; it is never given up.
TEST(HeldDestination, ASlowDestinationCancelledMidJobIsDocumentedAndNotCalledOffline) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    platform::Settings::shared().setInteger("tallyport_chunk_size_mb", 1);
    platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
    TempDir root;
    const fs::path card = root / "card", destA = root / "A", backing = root / "backing", mnt = root / "fuse",
                   flag = root / "slow";
    fs::create_directories(destA);
    for (int i = 1; i <= 3; ++i) writeFile(card / ("A00" + std::to_string(i) + ".MOV"), patternBytes(600'000, i));
    writeFile(flag, "");
    // Its documents take longer to write than the bound after a cancel: a bound counted from the
    // cancel, not from the disk's last answer, would give it up while it writes them.
    testsupport::HoldingPassthrough fuse(backing, mnt, flag, {"--slow-ms", "40"});
    if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();

    DriverChild driver({"--source", card.string(), "--dest", destA.string(), "--dest", mnt.string(), "--no-resume",
                        "--folder-name", "Job"},
                       driverEnvironment("60000,2000"));
    // Cancelled once the slow disk has its first copy in place.
    bool started = false;
    for (int i = 0; i < 3000 && !started; ++i) {
        started = fs::exists(backing / "Job/A001.MOV");
        if (!started) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(started) << driver.standardOutput();
    ASSERT_EQ(::kill(driver.pid(), SIGINT), 0);
    ASSERT_TRUE(driver.exitsWithin(120s)) << driver.standardOutput();
    const auto result = driver.finish();
    EXPECT_EQ(result.exitStatus, 4) << driver.standardOutput();
    const std::string out = driver.standardOutput();
    EXPECT_EQ(out.find("nu a răspuns"), std::string::npos) << out;
    EXPECT_NE(out.find(driverResultLine(mnt.string() + "/Job", DestinationOutcome::cancelled)), std::string::npos)
        << out;
    for (const fs::path& job : {destA / "Job", backing / "Job"}) {
        for (const char* suffix : {".csv", ".html", ".pdf"})
            EXPECT_EQ(namesIn(job, "offload_report_", suffix).size(), 1u) << job << " " << suffix;
        EXPECT_EQ(namesIn(job, "Job_", ".mhl").size(), 1u) << job;
        EXPECT_TRUE(fs::exists(job / "offload_checkpoint.json")) << job;
        EXPECT_FALSE(anyTemporaryBelow(job)) << job;
    }
}

// The second destination's moves into place each held for about as long as the bound and then let
// go, so that one answers just as its disk is given up: the driver never crashes, the destination
// that answers has every copy and every document, and the held one is either reported failed or,
// where it answered before the give-up, documented too. The moment of the answer against the
// give-up differs from run to run, so the runs are several, with holds on either side of it.
TEST(HeldDestination, ADestinationAnsweringJustAsItIsGivenUpInTheMoveIntoPlaceLeavesTheOtherDocumented) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    platform::Settings::shared().setInteger("tallyport_chunk_size_mb", 1);
    platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
    // The bound is 1000 ms and looked at every 100 ms: a disk is given up 1000 to 1100 ms after its
    // call began.
    const std::vector<int> holds = {1000, 1030, 1060, 1090, 1120, 1150};
    std::vector<std::string> problems(holds.size() * 2);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < problems.size(); i = next++) {
                std::ostringstream found;
                const auto expect = [&found](bool ok, const std::string& what) {
                    if (!ok) found << "  " << what << "\n";
                };
                TempDir root;
                const fs::path card = root / "card", destA = root / "A", backing = root / "backing",
                               mnt = root / "fuse", flag = root / "hold";
                fs::create_directories(destA);
                for (int f = 1; f <= 4; ++f)
                    writeFile(card / ("A00" + std::to_string(f) + ".MOV"), patternBytes(100'000 + f * 7'000, f));
                writeFile(flag, "");
                const std::string holdMs = std::to_string(holds[i % holds.size()]);
                testsupport::HoldingPassthrough fuse(backing, mnt, flag,
                                                     {"--hold", "rename", "--match", ".tppart", "--hold-ms", holdMs});
                if (!fuse.mounted()) {
                    problems[i] = "SKIP " + fuse.error();
                    continue;
                }
                DriverChild driver({"--source", card.string(), "--dest", destA.string(), "--dest", mnt.string(),
                                    "--no-resume", "--folder-name", "Job"},
                                   driverEnvironment("1000,1000"));
                expect(driver.exitsWithin(60s), "the driver did not end");
                const auto result = driver.finish();
                const std::string out = driver.standardOutput();
                // Given up (the move answered after the give-up), or answered in time and documented
                // like the other: never half of each.
                const bool givenUp = saysGivenUp(out, mnt.string() + "/Job");
                const bool answered = out.find(driverResultLine(mnt.string() + "/Job", DestinationOutcome::verified)) !=
                                      std::string::npos;
                expect(givenUp || answered, "no result for the held disk:\n" + out + driver.standardError());
                expect(result.exitStatus == (givenUp ? 2 : 0),
                       "exit status " + std::to_string(result.exitStatus) + ":\n" + out + driver.standardError());
                std::vector<fs::path> documented = {destA / "Job"};
                if (answered) documented.push_back(backing / "Job");
                for (const fs::path& job : documented) {
                    const std::string where = " in " + job.string();
                    for (const char* suffix : {".csv", ".html", ".pdf"})
                        expect(namesIn(job, "offload_report_", suffix).size() == 1,
                               std::string("no ") + suffix + where);
                    expect(namesIn(job, "Job_", ".mhl").size() == 1, "no MHL" + where);
                    expect(fs::exists(job / "offload_checkpoint.json"), "no checkpoint" + where);
                    expect(!anyTemporaryBelow(job), "a temporary left" + where);
                    expect(copiesIn(job) == filesBelow(card), "not every copy" + where);
                }
                problems[i] = found.str().empty() ? "" : "hold " + holdMs + " ms:\n" + found.str();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& found : problems) {
        if (found.rfind("SKIP ", 0) == 0) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << found;
        EXPECT_TRUE(found.empty()) << found;
    }
}

// Each destination's documents are written as work of its own disk, all at once: two destinations
// held in their documents are both waited on together (so two silent ones are given up after one
// bound, not one after the other), and both are documented once let go.
TEST(HeldDestination, TheDestinationsDocumentsAreWrittenTogether) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    TempDir root;
    const fs::path card = root / "card";
    writeFile(card / "A001.MOV", patternBytes(100'000, 1));
    writeFile(card / "A002.MOV", patternBytes(60'000, 2));
    std::vector<std::unique_ptr<testsupport::HoldingPassthrough>> disks;
    for (const char* name : {"B", "C"}) {
        writeFile(root / (std::string(name) + ".hold"), "");
        disks.push_back(std::make_unique<testsupport::HoldingPassthrough>(
            root / (std::string(name) + ".backing"), root / name, root / (std::string(name) + ".hold"),
            std::vector<std::string>{"--hold", "write", "--match", ".html"}));
        if (!disks.back()->mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << disks.back()->error();
    }
    // A bound longer than the wait below: one written after the other would be held only once the
    // first was given up.
    DriverChild driver({"--source", card.string(), "--dest", (root / "B").string(), "--dest", (root / "C").string(),
                        "--no-resume", "--folder-name", "Job"},
                       driverEnvironment("120000,5000"));
    EXPECT_TRUE(disks[0]->waitUntilHeld("write", ".html", 60s));
    EXPECT_TRUE(disks[1]->waitUntilHeld("write", ".html", 60s));
    for (const char* name : {"B", "C"}) fs::remove(root / (std::string(name) + ".hold"));
    ASSERT_TRUE(driver.exitsWithin(60s));
    const auto result = driver.finish();
    EXPECT_EQ(result.exitStatus, 0) << driver.standardOutput() << driver.standardError();
    for (const char* name : {"B", "C"}) {
        const fs::path job = root / (std::string(name) + ".backing") / "Job";
        for (const char* suffix : {".csv", ".html", ".pdf"})
            EXPECT_EQ(namesIn(job, "offload_report_", suffix).size(), 1u) << suffix << " in " << job;
        EXPECT_EQ(copiesIn(job), filesBelow(card)) << job;
    }
}

// A destination that answers every call, however slowly, is never given up: a re-read of a copy
// longer than the bound (each read slowed), a resume that looks at every copy of its job folder
// one call at a time, and a disk that now and then takes long over one call (a quarter of the
// bound, as 30 s is of two minutes) all end with the destination kept and documented. (A
// start whose looks together take longer than the bound: SlowStart.)
TEST(SlowDestination, ADiskThatAnswersEveryCallIsNeverGivenUp) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    platform::Settings::shared().setInteger("tallyport_chunk_size_mb", 1);
    platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
    struct Case {
        const char* name;
        std::vector<std::string> slow;  // the passthrough's flags
        std::string silence;            // the driver's bounds
        bool readBack = false;
        bool resume = false;  // a first run while the disk is quick fills the job folder first
        bool cancel = false;  // cancelled once the slow disk has a copy in place
        bool deep = false;    // the card's clips lie four folders deep
    };
    const std::vector<Case> table = {
        {"a re-read longer than the bound, every read slowed", {"--slow-ms", "25"}, "2000,2000", true},
        {"a resume, every call 30 ms", {"--slow-ms", "30"}, "2500,2500", false, true},
        {"one call in 60 a quarter of the bound", {"--slow-ms", "1200", "--slow-every", "60"}, "4800,4800", true},
        {"one call in 60 a quarter of the bound, cancelled",
         {"--slow-ms", "1200", "--slow-every", "60"},
         "60000,4800",
         false,
         false,
         true},
        // Each folder of a four-level chain made in most of the bound: the chain takes three
        // bounds, and every mkdir answers. A second of the bound is left to the rest of each call
        // (the passthrough's round trip, a thread waiting to run on a loaded machine).
        {"each mkdir of a folder chain just under the bound",
         {"--hold", "mkdir", "--match", "DCIM", "--hold-ms", "3000"},
         "4000,4000",
         false,
         false,
         false,
         true},
    };
    std::vector<std::string> problems(table.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < table.size(); ++i) {
        threads.emplace_back([&, i] {
            const Case& c = table[i];
            std::ostringstream found;
            const auto expect = [&found](bool ok, const std::string& what) {
                if (!ok) found << "  " << what << "\n";
            };
            TempDir root;
            const fs::path card = root / "card", destA = root / "A", backing = root / "backing", mnt = root / "fuse",
                           flag = root / "slow";
            fs::create_directories(destA);
            // Read back in about 4 s of reads at 25 ms each, against a bound of 2 s.
            if (c.readBack) writeFile(card / "A000.MOV", patternBytes(16'000'000, 9));
            for (int f = 1; f <= (c.readBack ? 2 : 6); ++f)
                writeFile(card / (c.deep ? "DCIM/100CAM/A/B" : "") / ("B" + std::to_string(1000 + f) + ".MOV"),
                          patternBytes(20'000 + f * 1'000, f));
            if (c.cancel)
                for (int f = 1; f <= 4; ++f)
                    writeFile(card / ("C00" + std::to_string(f) + ".MOV"), patternBytes(3'000'000, 20 + f));
            testsupport::HoldingPassthrough fuse(backing, mnt, flag, c.slow);
            if (!fuse.mounted()) {
                problems[i] = "SKIP " + fuse.error();
                return;
            }
            std::vector<std::string> arguments = {"--source", card.string(), "--dest",        destA.string(),
                                                  "--dest",   mnt.string(),  "--folder-name", "Job"};
            if (c.readBack) arguments.push_back("--read-back");
            if (c.resume) {
                DriverChild first(arguments, driverEnvironment(c.silence));
                expect(first.exitsWithin(120s), "the first run did not end");
                expect(first.finish().exitStatus == 0, "the first run failed:\n" + first.standardOutput());
                arguments.push_back("--resume");
            } else {
                arguments.push_back("--no-resume");
            }
            writeFile(flag, "");
            DriverChild driver(arguments, driverEnvironment(c.silence));
            if (c.cancel) {
                bool started = false;
                for (int t = 0; t < 6000 && !started; ++t) {
                    started = fs::exists(backing / "Job/B1001.MOV");
                    if (!started) std::this_thread::sleep_for(20ms);
                }
                expect(started, "no copy reached the slow disk");
                expect(::kill(driver.pid(), SIGINT) == 0, "SIGINT not sent");
            }
            expect(driver.exitsWithin(300s), "the driver did not end");
            const auto result = driver.finish();
            const std::string out = driver.standardOutput();
            expect(result.exitStatus == (c.cancel ? 4 : 0),
                   "exit status " + std::to_string(result.exitStatus) + ":\n" + out + driver.standardError());
            expect(out.find("nu a răspuns") == std::string::npos && out.find("nu au răspuns") == std::string::npos,
                   "a disk was called silent:\n" + out);
            for (const fs::path& job : {destA / "Job", backing / "Job"}) {
                const std::string where = " in " + job.string();
                for (const char* suffix : {".csv", ".html", ".pdf"})
                    expect(!namesIn(job, "offload_report_", suffix).empty(), std::string("no ") + suffix + where);
                expect(!namesIn(job, "Job_", ".mhl").empty(), "no MHL" + where);
                expect(!anyTemporaryBelow(job), "a temporary left" + where);
                if (!c.cancel) expect(copiesIn(job) == filesBelow(card), "not every copy" + where);
            }
            problems[i] = found.str().empty() ? "" : std::string(c.name) + ":\n" + found.str();
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& found : problems) {
        if (found.rfind("SKIP ", 0) == 0) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << found;
        EXPECT_TRUE(found.empty()) << found;
    }
}

}  // namespace

#endif  // TP_OFFLOAD_DRIVER && TP_HOLDING_PASSTHROUGH
