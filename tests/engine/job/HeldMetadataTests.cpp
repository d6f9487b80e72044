// A job with metadata extraction whose second destination, a FUSE disk, holds one call, run through
// the job driver with or without a Ctrl-C: the job ends within the bound, a cancel ends it
// cancelled, the answering destination gets every document, its metadata report included, and
// nothing reaches the held disk once its call is let go.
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(TP_OFFLOAD_DRIVER) && defined(TP_HOLDING_PASSTHROUGH)

namespace {

using namespace jobtest;

// Every name below `folder`, relative to it.
std::set<std::string> everyNameBelow(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.insert(fs::relative(it->path(), folder).string());
    return names;
}

struct HeldMetadataCall {
    const char* name;
    std::vector<std::string> hold;  // the passthrough's own flags
    // A name the held call itself may still make once let go (its own effect, not a later one).
    const char* itsOwnEffect;
    // The hold begins only once the extractor has run on the answering destination's last clip, so
    // that it holds a call of the metadata's and none of the copy's.
    bool fromTheLastClip = false;
    // The disk is given up while the copies are written: the extractor is never sent its copies.
    bool midCopy = false;
};

// A fake extractor: each "extract" run reads its copy, writes its sidecar and says so; the run on
// the answering destination's last clip raises the hold's flag where asked. "resolve-csv" writes
// nothing.
fs::path writeFakeExtractor(const fs::path& root) {
    const fs::path path = root / "kivo";
    writeFile(path, "#!/bin/sh\n"
                    "[ \"$1\" = resolve-csv ] && exit 0\n"
                    "copy=$2\n"
                    "case \"$copy\" in */A/Job/A002.MOV) [ -n \"$TP_TEST_RAISE\" ] && : > \"$TP_TEST_RAISE\";; esac\n"
                    "cat \"$copy\" > /dev/null || exit 3\n"
                    "echo sidecar > \"$copy.kivo-metadata.json\" || exit 4\n"
                    "printf '{\"event\":\"clip\",\"verdict\":\"found\",\"readers\":[\"exiftool\"]}\\n'\n"
                    "printf '{\"event\":\"sidecar\",\"clip\":\"%s\",\"result\":\"written\"}\\n' \"$copy\"\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// One run: its own card, answering destination and FUSE destination. Every finding is collected
// as text, so that the runs go side by side and the test reports them together.
std::string runHeldMetadata(const HeldMetadataCall& held, bool cancel) {
    std::ostringstream problems;
    const auto expect = [&problems](bool ok, const std::string& what) {
        if (!ok) problems << "  " << what << "\n";
    };
    TempDir root;
    const fs::path backing = root / "backing", mnt = root / "fuse", flag = root / "hold", card = root / "card";
    const fs::path destA = root / "A", jobA = destA / "Job", heldJob = backing / "Job";
    fs::create_directories(destA);
    writeFile(card / "A001.MOV", patternBytes(1'500'000, 1));
    writeFile(card / "A002.MOV", patternBytes(300'000, 2));
    if (!held.fromTheLastClip) writeFile(flag, "");
    testsupport::HoldingPassthrough fuse(backing, mnt, flag, held.hold);
    if (!fuse.mounted()) return "SKIP " + fuse.error();

    const char* asan = std::getenv("ASAN_OPTIONS");
    std::map<std::string, std::string> environment = {
        {"TALLYPORT_TEST_SILENCE_MS", cancel ? "60000,5000" : "5000,5000"},
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"},
        {"TP_METADATA_CORE", writeFakeExtractor(root.path()).string()}};
    if (held.fromTheLastClip) environment["TP_TEST_RAISE"] = flag.string();
    DriverChild driver({"--source", card.string(), "--dest", destA.string(), "--dest", mnt.string(), "--no-resume",
                        "--folder-name", "Job", "--metadata", "--metadata-csv"},
                       environment);
    if (cancel) {
        expect(fuse.waitUntilHeld(held.hold.at(1), held.hold.size() > 3 ? held.hold.at(3) : "", 60s),
               "no call of the driver was held");
        expect(::kill(driver.pid(), SIGINT) == 0, "SIGINT not sent");
    }
    // The held destination's result line ends the driver's report.
    const bool ended = driver.waitForStandardOutput(mnt.string() + "/Job: ", 60s);
    expect(ended, "the job did not end while the call was held:\n" + driver.standardOutput() + driver.standardError());
    const std::set<std::string> beforeRelease = everyNameBelow(heldJob);
    const std::set<std::string> answeringBeforeRelease = everyNameBelow(jobA);
    fs::remove(flag);
    expect(driver.exitsWithin(60s), "the driver did not exit once the call was let go");
    const auto result = driver.finish();
    if (!ended) return problems.str();

    const std::string said = driver.standardOutput() + driver.standardError();
    if (cancel) {
        expect(result.exitStatus == 4, "exit status " + std::to_string(result.exitStatus) + " after a cancel:\n" + said);
        expect(said.find("Transfer verificat") == std::string::npos, "a cancelled job said it was verified:\n" + said);
    } else {
        expect(result.exitStatus != 4, "exit status 4 without a cancel:\n" + said);
    }
    // The answering destination has every document, its MHL completed and its metadata report.
    for (const char* suffix : {".csv", ".html", ".pdf"})
        expect(namesIn(jobA, "offload_report_", suffix).size() == 1, std::string("no ") + suffix + " in A");
    // A cancel while the first copy is written leaves no copy in A, and an MHL certifies copies.
    if (fs::exists(jobA / "A001.MOV") || fs::exists(jobA / "A002.MOV"))
        expect(namesIn(jobA, "Job_", ".mhl").size() == 1, "no MHL in A");
    expect(namesIn(jobA, "Job_", ".mhl.part").empty(), "A's MHL was left a part file");
    expect(fs::exists(jobA / "offload_checkpoint.json"), "no checkpoint in A");
    expect(fs::exists(jobA / "Tallyport-metadata.json"), "no metadata report in A:\n" + said);
    expect(!anyTemporaryBelow(jobA), "a temporary left in A");
    if (!cancel) {
        for (const char* clip : {"A001.MOV", "A002.MOV"})
            expect(fs::exists(jobA / (std::string(clip) + ".kivo-metadata.json")), std::string("no sidecar of ") + clip);
    }
    expect(everyNameBelow(jobA) == answeringBeforeRelease, "a name came or went in A after the release");
    // The disk given up was never handed to the extractor and got no report, even once it answered.
    if (held.midCopy) {
        for (const std::string& name : everyNameBelow(heldJob))
            expect(name.find("metadata") == std::string::npos, "metadata written on the disk given up: " + name);
    }
    expect(!fs::exists(heldJob / "Tallyport-metadata.json"), "a metadata report on the disk given up");
    // Its line says it stopped answering and names every document it lacks, the metadata report too.
    const std::string out = driver.standardOutput();
    if (saysGivenUp(out, mnt.string() + "/Job")) {
        const std::size_t at = out.find(driverResultLineStart(mnt.string() + "/Job")) + 1;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        for (const char* document : {"MHL", "HTML", "PDF", "Tallyport-metadata.json"})
            expect(line.find(document) != std::string::npos, std::string(document) + " not named missing: " + line);
    }
    // Nothing left behind reached the held destination once its call was let go but what that call
    // itself did, and a move into place asked for before the release.
    const std::set<std::string> afterRelease = everyNameBelow(heldJob);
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

TEST(HeldMetadata, NoHeldCallOfTheMetadataHangsTheJobWithOrWithoutACancel) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    platform::Settings::shared().setInteger("tallyport_chunk_size_mb", 1);
    platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
    const std::vector<HeldMetadataCall> table = {
        {"the metadata report's create", {"--hold", "create", "--match", "Tallyport-metadata"}, "Tallyport-metadata"},
        {"a sidecar's create", {"--hold", "create", "--match", ".kivo-metadata.json"}, ".kivo-metadata.json"},
        {"the look at the job folder before a run", {"--hold", "getattr", "--match", "Job"}, "\x01", true},
        // The copies' descriptors left open on the held disk would hold any child that closed
        // them: their flush waits too.
        {"a copy's write, with the extractor started after",
         {"--hold", "write", "--match", ".tppart", "--hold", "flush"},
         "\x01",
         false,
         true},
    };
    struct Run {
        std::string label;
        std::string problems;
    };
    std::vector<Run> runs;
    for (const auto& held : table)
        for (bool cancel : {false, true}) runs.push_back({std::string(held.name) + (cancel ? ", cancelled" : ""), {}});
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < runs.size(); i = next++)
                runs[i].problems = runHeldMetadata(table[i / 2], i % 2 == 1);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& run : runs) {
        if (run.problems.rfind("SKIP ", 0) == 0) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << run.problems;
        EXPECT_TRUE(run.problems.empty()) << run.label << ":\n" << run.problems;
    }
}

}  // namespace

#endif
