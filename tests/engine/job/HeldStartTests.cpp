// A card or destination whose FUSE server holds one kind of call before the copy begins, run
// through the job driver: the start ends within the bound, refused and naming the disk, or, on a
// stop signal, within the bound after a cancel, and no destination that answers is left with a
// job folder, then or once the call is let go.
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/HoldingPassthrough.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(TP_OFFLOAD_DRIVER) && defined(TP_HOLDING_PASSTHROUGH)

namespace {

using namespace jobtest;

// What a start may have left in a destination: any name at all inside it.
std::vector<std::string> leftInDestination(const fs::path& destination) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(destination, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    return names;
}

std::string joinedNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += " " + name;
    return out;
}

struct HeldAtStart {
    const char* name;
    std::vector<std::string> hold;  // the passthrough's own flags
    const char* heldOperation;      // as the passthrough tells it, for waitUntilHeld
    bool onSource;                  // the card is the FUSE disk; otherwise the second destination
    const char* refusal;            // how the refusal names the silent disk ("{}": the held disk's path, if named)
    // A resume into the named folder: the driver claims nothing, and the job folder is made by the
    // start's own hold of it.
    bool resume = false;
};

// One run: its own card and destinations, the held disk among them. Findings are collected as
// text, so that the runs go side by side and the test reports them together.
std::string runHeldStart(const HeldAtStart& held, bool cancel) {
    std::ostringstream problems;
    const auto expect = [&problems](bool ok, const std::string& what) {
        if (!ok) problems << "  " << what << "\n";
    };
    TempDir root;
    const fs::path backing = root / "backing", mnt = root / "fuse", flag = root / "hold";
    const fs::path card = held.onSource ? backing : root / "card", source = held.onSource ? mnt : card;
    const fs::path destA = root / "A", destB = held.onSource ? root / "B" : mnt;
    const fs::path destBOnDisk = held.onSource ? destB : backing;
    fs::create_directories(destA);
    fs::create_directories(destB);
    writeFile(card / "A001.MOV", patternBytes(100'000, 1));
    writeFile(card / "CLIP/A002.MOV", patternBytes(50'000, 2));
    writeFile(flag, "");
    testsupport::HoldingPassthrough fuse(backing, mnt, flag, held.hold);
    if (!fuse.mounted()) return "SKIP " + fuse.error();

    // Without a cancel a short bound gives the disk up; with one, only the cancel can end the
    // start early.
    const auto asan = std::getenv("ASAN_OPTIONS");
    DriverChild driver({"--source", source.string(), "--dest", destA.string(), "--dest", destB.string(),
                        held.resume ? "--resume" : "--no-resume", "--folder-name", "Job"},
                       {{"TALLYPORT_TEST_SILENCE_MS", cancel ? "600000,1000" : "1500,1000"},
                        // A thread left in a held FUSE call cannot be stopped for a leak check.
                        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}});
    const bool reached = fuse.waitUntilHeld(held.heldOperation);
    expect(reached, std::string("the start never came to the held ") + held.heldOperation + ":\n" +
                        driver.standardOutput() + driver.standardError());
    if (cancel && reached) expect(::kill(driver.pid(), SIGINT) == 0, "SIGINT not sent");
    const std::string told = cancel ? driverSays("driver.cancelledBeforeStart", {"SIGINT"}) : driverNotStarted();
    const bool ended = driver.waitForStandardError(told, 30s);
    expect(ended, "the start did not end while the call was held:\n" + driver.standardOutput() +
                      driver.standardError());
    // Nothing of the job in any destination that answers: the folder claimed for it was taken
    // back, and so was the hold of the start.
    for (const fs::path& destination :
         held.onSource ? std::vector<fs::path>{destA, destB} : std::vector<fs::path>{destA}) {
        const auto left = leftInDestination(destination);
        expect(left.empty(), "left in " + destination.string() + " before the release:" + joinedNames(left));
    }
    fs::remove(flag);
    expect(driver.exitsWithin(60s), "the driver did not exit once the call was let go");
    const auto result = driver.finish();
    expect(result.exitStatus == (cancel ? 4 : 5),
           "exit status " + std::to_string(result.exitStatus) + ":\n" + driver.standardOutput() +
               driver.standardError());
    if (ended && !cancel) {
        std::string line = std::string("  Preflight: ") + held.refusal + " timp de 1500 ms";
        if (const auto at = line.find("{}"); at != std::string::npos)
            line.replace(at, 2, (held.onSource ? source : destB).string());
        expect(driver.standardError().find(line) != std::string::npos,
               "the refusal does not name the silent disk (\"" + line + "\"):\n" + driver.standardError());
    }
    // The calls left behind returned, and took back what they had made.
    for (const fs::path& destination : {destA, destBOnDisk}) {
        const auto left = leftInDestination(destination);
        expect(left.empty(), "appeared in " + destination.string() + " after the release:" + joinedNames(left));
    }
    return problems.str();
}

TEST(HeldStart, ADiskSilentAtTheStartEndsItRefusedOrCancelledWithNothingLeft) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    const std::vector<HeldAtStart> table = {
        {"the card's folder read", {"--hold", "readdir"}, "readdir", true, "cardul „{}” nu a răspuns"},
        {"the card's subfolder opened",
         {"--hold", "opendir", "--match", "CLIP"},
         "opendir",
         true,
         "cardul „{}” nu a răspuns"},
        {"a destination's space and names", {"--hold", "statfs"}, "statfs", false, "destinația „{}” nu a răspuns"},
        // The first destination's job folder is held by then, and let go again; the folder the
        // driver claimed on the silent one is taken back by its removal left behind there.
        {"a destination's job folder opened",
         {"--hold", "opendir", "--match", "Job"},
         "opendir",
         false,
         "destinația „{}” nu a răspuns"},
        // The folder the driver claimed on the first destination is taken back as soon as the
        // second is given up in its claim, not once that claim returns.
        {"the driver's claim of the job folder", {"--hold", "mkdir"}, "mkdir", false, "destinația „{}” nu a răspuns"},
        // The first destination's job folder, made by the start's hold, goes again as soon as the
        // second is given up in its own.
        {"the start's hold of the job folder, resuming",
         {"--hold", "mkdir"},
         "mkdir",
         false,
         "destinația „{}” nu a răspuns",
         true},
    };
    struct Run {
        std::string label;
        std::string problems;
    };
    std::vector<Run> runs;
    for (const auto& held : table)
        for (bool cancel : {false, true})
            runs.push_back({std::string(held.name) + (cancel ? ", cancelled" : ""), {}});
    // Side by side: each run waits mostly on its own held call and bound.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < runs.size(); ++t) {
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < runs.size(); i = next++)
                runs[i].problems = runHeldStart(table[i / 2], i % 2 == 1);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& run : runs) {
        if (run.problems.rfind("SKIP ", 0) == 0) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << run.problems;
        EXPECT_TRUE(run.problems.empty()) << run.label << ":\n" << run.problems;
    }
}

// A destination that answers every call, however slowly, is never given up at the start: the
// start's looks (the preflight, the job folder's hold and checkpoint, every copy a resume finds
// in place) are each many calls, each answered well within the bound though all of them together
// take longer. The job starts, and ends with both destinations verified (the disk is made quick
// again once the job has started: only its start is looked at here, the job's own calls in the
// tests of a slow destination).
TEST(SlowStart, ADiskThatAnswersEveryCallIsNeverGivenUpAtTheStart) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    struct Case {
        const char* name;
        std::vector<std::string> slow;  // the passthrough's flags
        std::string silence;            // the driver's bounds
        int files;
        bool resume;  // a first run while the disk is quick fills the job folder first
    };
    const std::vector<Case> table = {
        // 80 copies in place looked at one by one: 4.8 s of calls at the least against a bound of
        // 3 s, fifty times the slowest call, so that a loaded machine's stretched calls are still
        // well within it (the first run while the disk is quick fills the job folder).
        {"a resume's start, every call 60 ms", {"--slow-ms", "60"}, "3000,3000", 80, true},
        // The preflight alone makes more than ten such calls; a call that waits on several of the
        // filesystem's own (a make: a look, the make, a look again) takes up to about 1.6 s.
        {"a new job's start, every call 400 ms", {"--slow-ms", "400"}, "4000,4000", 2, false},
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
            for (int f = 1; f <= c.files; ++f)
                writeFile(card / ("B" + std::to_string(1000 + f) + ".MOV"), patternBytes(2'000 + f * 100, f));
            testsupport::HoldingPassthrough fuse(backing, mnt, flag, c.slow);
            if (!fuse.mounted()) {
                problems[i] = "SKIP " + fuse.error();
                return;
            }
            const auto asan = std::getenv("ASAN_OPTIONS");
            const std::map<std::string, std::string> environment = {
                {"TALLYPORT_TEST_SILENCE_MS", c.silence},
                {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
            std::vector<std::string> arguments = {"--source", card.string(), "--dest",        destA.string(),
                                                  "--dest",   mnt.string(),  "--folder-name", "Job"};
            if (c.resume) {
                DriverChild first(arguments, environment);
                expect(first.exitsWithin(120s), "the first run did not end");
                expect(first.finish().exitStatus == 0, "the first run failed:\n" + first.standardOutput());
                arguments.push_back("--resume");
            } else {
                arguments.push_back("--no-resume");
            }
            writeFile(flag, "");
            DriverChild driver(arguments, environment);
            expect(driver.waitForStandardOutput("Transfer nou: Job", 120s), "the job did not start");
            fs::remove(flag);
            expect(driver.exitsWithin(300s), "the driver did not end");
            const auto result = driver.finish();
            const std::string out = driver.standardOutput() + driver.standardError();
            expect(out.find(driverNotStarted()) == std::string::npos, "the start was refused:\n" + out);
            expect(result.exitStatus == 0, "exit status " + std::to_string(result.exitStatus) + ":\n" + out);
            expect(out.find("nu a răspuns") == std::string::npos && out.find("nu au răspuns") == std::string::npos,
                   "a disk was called silent:\n" + out);
            expect(out.find(driverResultLine(mnt.string() + "/Job", DestinationOutcome::verified)) != std::string::npos,
                   "the slow destination is not verified:\n" + out);
            for (const fs::path& job : {destA / "Job", backing / "Job"}) {
                const std::string where = " in " + job.string();
                expect(copiesIn(job) == filesBelow(card), "not every copy" + where);
                expect(!namesIn(job, "Job_", ".mhl").empty(), "no MHL" + where);
                expect(!anyTemporaryBelow(job), "a temporary left" + where);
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
