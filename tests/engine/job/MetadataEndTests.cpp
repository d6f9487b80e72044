// How a job with metadata extraction ends, through the job driver with the real extractor and
// exiftool: a stop signal taken while the clips are extracted or the Resolve CSV is written ends
// the job cancelled with every clip reported; a destination that answers every call slowly is kept
// through the extraction and documented in full.
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/HoldingPassthrough.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(TP_OFFLOAD_DRIVER) && defined(TP_HOLDING_PASSTHROUGH) && defined(TP_METADATA_CORE_PROGRAM)

namespace {

using namespace jobtest;
using json = nlohmann::json;

const std::vector<std::string> clips = {"CLIP/A001.MOV", "CLIP/A002.MOV", "CLIP/A003.MOV", "CLIP/A004.MOV"};

// A card of the first `count` clips, each with its XML.
void makeCard(const fs::path& card, std::size_t count = clips.size()) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& clip = clips[i];
        makeClip(card / clip, "Sony", "FX3");
        writeFile(card / (clip.substr(0, clip.size() - 4) + ".XML"),
                  "<?xml version=\"1.0\"?>\n<NonRealTimeMeta><Duration value=\"25\"/></NonRealTimeMeta>\n");
    }
}

std::map<std::string, std::string> driverEnvironment(const std::string& silence) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"TALLYPORT_TEST_SILENCE_MS", silence},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"},
            {"TP_METADATA_CORE", TP_METADATA_CORE_PROGRAM}};
}

struct StopPoint {
    const char* name;
    const char* heldCreate;  // the extractor's create on the FUSE destination that the signal comes during
    bool duringCSV;
};

// One run: its own FUSE destination (first, so that its runs come first) and answering destination,
// the card shared. Every finding is collected as text, so that the runs go side by side.
std::string runStopped(const fs::path& card, const StopPoint& point, int signal) {
    std::ostringstream problems;
    const auto expect = [&problems](bool ok, const std::string& what) {
        if (!ok) problems << "  " << what << "\n";
    };
    TempDir root;
    const fs::path backing = root / "backing", mnt = root / "fuse", flag = root / "hold", destA = root / "A";
    fs::create_directories(destA);
    writeFile(flag, "");
    // The held call is let go after a moment, as a disk that answers: the extractor it holds, ended
    // by the cancel meanwhile, ends then, and no disk is given up.
    testsupport::HoldingPassthrough fuse(backing, mnt, flag,
                                         {"--hold", "create", "--match", point.heldCreate, "--hold-ms", "4000"});
    if (!fuse.mounted()) return "SKIP " + fuse.error();
    DriverChild driver({"--source", card.string(), "--dest", mnt.string(), "--dest", destA.string(), "--no-resume",
                        "--folder-name", "Job", "--metadata", "--metadata-csv"},
                       driverEnvironment("60000,20000"));
    expect(fuse.waitUntilHeld("create", point.heldCreate, 120s), "the extractor's create was never held");
    expect(::kill(driver.pid(), signal) == 0, "the signal was not sent");
    const bool ended = driver.waitForStandardOutput((destA / "Job").string() + ": ", 120s);
    expect(ended, "the job did not end:\n" + driver.standardOutput() + driver.standardError());
    fs::remove(flag);
    expect(driver.exitsWithin(60s), "the driver did not exit");
    const auto result = driver.finish();
    if (!ended) return problems.str();

    const std::string said = driver.standardOutput() + driver.standardError();
    expect(result.exitStatus == 4, "exit status " + std::to_string(result.exitStatus) + ":\n" + said);
    expect(said.find("Transfer verificat") == std::string::npos, "a cancelled job said it was verified:\n" + said);
    for (const fs::path& job : {mnt / "Job", destA / "Job"}) {
        // Its copies are still verified, and documented.
        expect(said.find(driverResultLine(job.string(), DestinationOutcome::verified)) != std::string::npos,
               "the copies of " + job.string() + " are not shown verified:\n" + said);
        expect(namesIn(job, "Job_", ".mhl").size() == 1, "no MHL in " + job.string());
        for (const char* suffix : {".csv", ".html", ".pdf"})
            expect(namesIn(job, "offload_report_", suffix).size() == 1,
                   std::string("no ") + suffix + " in " + job.string());
        // Every clip is in the report; a CSV that was asked for is named as not written.
        if (!fs::exists(job / "Tallyport-metadata.json")) {
            expect(false, "no metadata report in " + job.string());
            continue;
        }
        const json report = json::parse(readFile(job / "Tallyport-metadata.json"));
        std::set<std::string> listed;
        std::multiset<std::string> verdicts;
        for (const auto& clip : report["clips"]) {
            listed.insert(clip["path"].get<std::string>());
            verdicts.insert(clip["extraction"].get<std::string>());
        }
        expect(listed == std::set<std::string>(clips.begin(), clips.end()),
               "not every clip is reported: " + report.dump());
        expect(verdicts.count("notVerified") == 0, "a verified clip reported unverified: " + report.dump());
        if (!point.duringCSV)
            expect(verdicts.count("notAttempted") >= 1, "no clip reported as not attempted: " + report.dump());
        else
            expect(verdicts.count("found") == clips.size(),
                   "every clip was extracted before the CSV: " + report.dump());
        expect(!report.contains("csv") && namesIn(job, "KIVO-Metadata-Resolve", ".csv").empty(),
               "a Resolve CSV was written after the cancel: " + report.dump());
        expect(report.contains("csvNotWritten") && report["csvNotWritten"]["name"] == "KIVO-Metadata-Resolve.csv" &&
                   report["csvNotWritten"]["reason"] == "transferul a fost anulat",
               "the CSV not written is not named: " + report.dump());
        expect(said.find("Metadate: CSV-ul Resolve nu a fost scris în " + job.string() +
                         ": transferul a fost anulat.") != std::string::npos,
               "no line names the CSV not written in " + job.string() + ":\n" + said);
    }
    if (!point.duringCSV)
        expect(said.find("neîncercate (transfer anulat)") != std::string::npos, "the metadata line:\n" + said);
    return problems.str();
}

TEST(MetadataDriverEnd, AStopSignalDuringTheMetadataEndsTheJobCancelledWithEveryClipReported) {
    if (const auto why = extractorNotReady(); !why.empty()) GTEST_SKIP() << why;
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    TempDir root;
    const fs::path card = root / "card";
    makeCard(card);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::vector<StopPoint> points = {
        {"while the clips are extracted", "A002.MOV.kivo-metadata.json", false},
        {"while the Resolve CSV is written", "KIVO-Metadata-Resolve", true},
    };
    struct Run {
        std::string label;
        const StopPoint* point;
        int signal;
        std::string problems;
    };
    std::vector<Run> runs;
    for (const auto& point : points)
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            runs.push_back({std::string(point.name) + ", SIG" + ::sigabbrev_np(signal), &point, signal, {}});
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < runs.size(); i = next++)
                runs[i].problems = runStopped(card, *runs[i].point, runs[i].signal);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& run : runs) {
        if (run.problems.rfind("SKIP ", 0) == 0)
            GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << run.problems;
        EXPECT_TRUE(run.problems.empty()) << run.label << ":\n" << run.problems;
    }
}

// Every call of the second destination takes 200 ms longer: the extractor's run on the clip there
// then spends longer than the bound of 10 s on looks, stats and opens without reading or writing a
// byte. Each of those calls returns, so the run keeps the disk answering: the destination is kept
// and gets every document, its metadata report and sidecar included.
TEST(MetadataDriverEnd, ADestinationThatAnswersEveryCallSlowlyIsKeptThroughTheMetadata) {
    if (const auto why = extractorNotReady(); !why.empty()) GTEST_SKIP() << why;
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    platform::Settings::shared().setInteger("tallyport_chunk_size_mb", 1);
    TempDir root;
    const fs::path card = root / "card", backing = root / "backing", mnt = root / "fuse", flag = root / "slow";
    const fs::path destA = root / "A";
    makeCard(card, 1);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    fs::create_directories(destA);
    writeFile(flag, "");
    testsupport::HoldingPassthrough fuse(backing, mnt, flag, {"--slow-ms", "200"});
    if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();
    DriverChild driver({"--source", card.string(), "--dest", destA.string(), "--dest", mnt.string(), "--no-resume",
                        "--folder-name", "Job", "--metadata"},
                       driverEnvironment("10000,5000"));
    ASSERT_TRUE(driver.exitsWithin(600s)) << driver.standardOutput() << driver.standardError();
    const auto result = driver.finish();
    const std::string said = driver.standardOutput() + driver.standardError();
    EXPECT_EQ(result.exitStatus, 0) << said;
    EXPECT_EQ(said.find("nu a răspuns"), std::string::npos) << said;
    for (const fs::path& job : {destA / "Job", backing / "Job"}) {
        SCOPED_TRACE(job.string());
        EXPECT_EQ(namesIn(job, "Job_", ".mhl").size(), 1u);
        EXPECT_TRUE(namesIn(job, "Job_", ".mhl.part").empty());
        for (const char* suffix : {".csv", ".html", ".pdf"})
            EXPECT_EQ(namesIn(job, "offload_report_", suffix).size(), 1u) << suffix;
        ASSERT_TRUE(fs::exists(job / "Tallyport-metadata.json")) << said;
        const json report = json::parse(readFile(job / "Tallyport-metadata.json"));
        ASSERT_EQ(report["clips"].size(), 1u) << report.dump();
        for (const auto& clip : report["clips"]) {
            EXPECT_EQ(clip["extraction"], "found") << clip.dump();
            EXPECT_EQ(clip["sidecar"], "written") << clip.dump();
            EXPECT_TRUE(fs::is_regular_file(job / (clip["path"].get<std::string>() + ".kivo-metadata.json")));
        }
    }
}

}  // namespace

#endif
