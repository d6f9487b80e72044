// Runs under ThreadSanitizer
// Jobs with metadata extraction, through the runner on a headless main loop, with a fake extractor
// named by TP_METADATA_CORE; and one driver job with the real extractor and exiftool.
#include "Tallyport/core/Error.h"
#include "Tallyport/engine/copy/FanOutIO.h"
#include "Tallyport/engine/job/IncidentBuilder.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/media/MetadataCoordinator.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace jobtest;
using json = nlohmann::json;

class MetadataJob : public WithMainLoop {
protected:
    void SetUp() override {
        auto& settings = platform::Settings::shared();
        settings.setInteger("tallyport_chunk_size_mb", 1);
        settings.setInteger("tallyport_ram_limit_mb", 0);
        runner = OffloadRunner::create(loop);
        runner->setPlaysSoundAndNotifies(false);
        source = root.path() / "card";
        destA = root.path() / "dest A";
        destB = root.path() / "dest B";
        for (const auto& d : {source, destA, destB}) fs::create_directories(d);
    }

    void TearDown() override {
        if (runner && runner->state().isRunning) {
            runner->cancel();
            runUntil([this] { return !runner->state().isRunning; });
        }
    }

    // The fake extractor. Each run logs its arguments (the temporary folder as "@") and whether
    // every copy it was sent is in place, then runs `before`, then prints a "found" clip event and
    // writes and reports a sidecar beside every copy.
    void installFake(const std::string& before = "") {
        const fs::path path = root / "kivo";
        writeFile(path, "#!/bin/sh\n"
                        "D='" + root.path().string() + "'\n"
                        "[ \"$1\" = resolve-csv ] && exit 0\n"
                        "copies() { shift; prev=; for a in \"$@\"; do\n"
                        "  [ \"$prev\" != --keep ] && [ \"$a\" != --also ] && [ \"$a\" != --keep ] && echo \"$a\"\n"
                        "  prev=$a; done; }\n"
                        "line=\"$*\"\n"
                        "IFS='\n'\n"
                        "for c in $(copies \"$@\"); do [ -f \"$c\" ] || line=\"$line (missing $c)\"; done\n"
                        "printf '%s\\n' \"$line\" | sed \"s|$D|@|g\" >> \"$D/runs.log\"\n" +
                            before +
                            "\nprintf '{\"event\":\"clip\",\"verdict\":\"found\",\"readers\":[\"exiftool\"]}\\n'\n"
                            "for c in $(copies \"$@\"); do echo sidecar > \"$c.kivo-metadata.json\"; "
                            "printf '{\"event\":\"sidecar\",\"clip\":\"%s\",\"result\":\"written\"}\\n' \"$c\"; done\n");
        fs::permissions(path, fs::perms::owner_all);
        extractor.emplace("TP_METADATA_CORE", path.string());
    }

    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::ifstream in(root / "runs.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    JobRequest request(bool extract = true) const {
        JobRequest r;
        r.sources = {source.string()};
        r.destinations = {destA.string(), destB.string()};
        r.meta.project = "Nuntă";
        r.meta.card = "A001";
        r.folderTemplate = "{proiect}_{card}";
        r.folderNameOverride = folderName;
        r.extractMetadata = extract;
        return r;
    }

    bool runToEnd() {
        return runUntil([this] { return !runner->state().isRunning && runner->state().phase == TransferPhase::finished; });
    }

    // The clips of a small card: one with its XML, and two alone.
    void writeCard() {
        writeFile(source / "CLIP/A001.MOV", patternBytes(1'500'000, 1));
        writeFile(source / "CLIP/A001.XML", patternBytes(2'000, 2));
        writeFile(source / "CLIP/B002.MOV", patternBytes(300'000, 3));
        writeFile(source / "CLIP/C003.MOV", patternBytes(200'000, 4));
    }

    TempDir root;
    fs::path source, destA, destB;
    std::string folderName = "Zi 1";
    std::shared_ptr<OffloadRunner> runner;
    std::optional<testsupport::ScopedEnv> extractor;
};

TEST_F(MetadataJob, AMemberFailingOnceOnBIsExtractedThereAfterTheRetryAndTheSummaryIsPublished) {
    writeCard();
    installFake();
    const std::string failingCopy = (destB / folderName / "CLIP/A001.XML").string();
    auto failures = std::make_shared<std::atomic<int>>(0);
    FanOutIO io = FanOutIO::system();
    io.write = [failures, failingCopy, write = io.write](int fd, std::span<const std::uint8_t> chunk,
                                                         const std::string& path) {
        if (path == failingCopy && failures->fetch_add(1) == 0) throw posixError(EIO, "Nu pot scrie " + path);
        write(fd, chunk, path);
    };
    runner->setFanOutIO(io);

    runner->start(request());
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    ASSERT_TRUE(runToEnd());

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::successWithWarnings) << s.statusText;
    // Clips in listing order, each once every member is handled; A001 on B only after the retry.
    EXPECT_EQ(runs(), (std::vector<std::string>{
                          "extract @/dest A/Zi 1/CLIP/A001.MOV",
                          "extract @/dest A/Zi 1/CLIP/B002.MOV",
                          "extract @/dest B/Zi 1/CLIP/B002.MOV",
                          "extract @/dest A/Zi 1/CLIP/C003.MOV",
                          "extract @/dest B/Zi 1/CLIP/C003.MOV",
                          "extract @/dest B/Zi 1/CLIP/A001.MOV",
                      }));
    ASSERT_TRUE(s.metadataSummary.has_value());
    MetadataSummary expected;
    expected.found = 3;
    expected.reportFiles = {{destA.string(), (destA / folderName / "Tallyport-metadata.json").string()},
                            {destB.string(), (destB / folderName / "Tallyport-metadata.json").string()}};
    EXPECT_EQ(*s.metadataSummary, expected);
    EXPECT_EQ(s.metadataProgress, "4/3");
    EXPECT_TRUE(hasLineContaining(s.activityLines, OffloadRunner::metadataLine(expected, AppLanguage::ro)));
    for (const auto& dest : {destA, destB}) {
        SCOPED_TRACE(dest.string());
        const json report = json::parse(readFile(dest / folderName / "Tallyport-metadata.json"));
        ASSERT_EQ(report["clips"].size(), 3u);
        for (const auto& clip : report["clips"]) {
            EXPECT_EQ(clip["copyVerified"], true) << clip["path"];
            EXPECT_EQ(clip["sidecar"], "written") << clip["path"];
        }
        EXPECT_TRUE(fs::exists(dest / folderName / "CLIP/A001.MOV.kivo-metadata.json"));
    }
}

// B's disk fills up while the clips are extracted: its metadata report cannot be written and is
// named among its missing documents; A's is there and named nowhere.
TEST_F(MetadataJob, AMetadataReportThatCouldNotBeWrittenIsAMissingDocument) {
    testsupport::TmpfsMount disk(destB, 64 * 1'048'576);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs here: " << disk.error();
    writeCard();
    installFake("cat /dev/zero > '" + (destB / "filler").string() + "' 2>/dev/null");
    JobRequest r = request();
    r.ignoreSpaceWarning = true;  // the space check asks for more room than the small disk has

    runner->start(r);
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    ASSERT_TRUE(runToEnd());

    const auto& s = runner->state();
    ASSERT_TRUE(s.metadataSummary.has_value());
    EXPECT_TRUE(s.metadataSummary->reportFiles.contains(destA.string()));
    EXPECT_FALSE(s.metadataSummary->reportFiles.contains(destB.string()));
    EXPECT_FALSE(fs::exists(destB / folderName / "Tallyport-metadata.json"));
    ASSERT_EQ(s.lastResults.size(), 2u);
    for (const auto& result : s.lastResults) {
        const auto& missing = result.missingDocuments;
        const bool named = std::find(missing.begin(), missing.end(), "Tallyport-metadata.json") != missing.end();
        EXPECT_EQ(named, result.destRoot == destB.string()) << result.destRoot;
    }
}

TEST_F(MetadataJob, ExtractionChangesNoCopysOutcome) {
    writeCard();
    writeFile(source / "CLIP/D004.MOV", "");
    writeFile(source / "notes.txt", "notes");
    installFake();
    const auto outcomeOf = [&](bool extract) {
        runner->start(request(extract));
        EXPECT_TRUE(runToEnd());
        std::vector<std::tuple<int, int, int, int, bool>> counts;
        for (const auto& r : runner->state().lastResults) {
            counts.emplace_back(r.okCount, r.skipCount, r.failCount, r.recoveredCount, r.cancelled);
        }
        return std::make_tuple(runner->state().lastOutcome, counts);
    };
    const auto off = outcomeOf(false);
    EXPECT_TRUE(runs().empty());
    folderName = "Zi 2";
    const auto on = outcomeOf(true);
    EXPECT_EQ(runs().size(), 8u);  // one run per clip and destination
    EXPECT_EQ(on, off);
    // The second job's folders hold the same copies, besides the extraction's own files.
    for (const auto& dest : {destA, destB}) {
        auto copies = copiesIn(dest / "Zi 2");
        std::erase_if(copies, [](const auto& file) {
            return file.first == "Tallyport-metadata.json" || file.first.ends_with(".kivo-metadata.json");
        });
        EXPECT_EQ(copies, copiesIn(dest / "Zi 1"));
        EXPECT_EQ(copies, filesBelow(source));
    }
}

TEST_F(MetadataJob, CancelDuringAnExtractionEndsItAndStartsNoOther) {
    writeCard();
    EXPECT_EQ(::mkfifo((root / "reached").c_str(), 0600), 0);
    // The first run says it runs, then waits to be ended.
    installFake("echo running > \"$D/reached\"; sleep 600 & wait $!");
    runner->start(request());
    ASSERT_TRUE(runner->state().isRunning);
    // The worker never waits for this thread, so it goes on while the test waits here.
    EXPECT_EQ(readFile(root / "reached"), "running\n");
    runner->cancel();
    ASSERT_TRUE(runToEnd());

    const auto& s = runner->state();
    EXPECT_EQ(runs().size(), 1u);
    ASSERT_TRUE(s.metadataSummary.has_value());
    // Still a failed extraction, but one the cancel stopped, and said so everywhere.
    EXPECT_EQ(s.metadataSummary->failed, 1);
    EXPECT_EQ(s.metadataSummary->stoppedByCancel, 1);
    EXPECT_EQ(s.metadataSummary->found + s.metadataSummary->notVerified, 0);
    const std::string stopped = MetadataCoordinator::stoppedByCancelError;
    EXPECT_TRUE(hasLineContaining(s.activityLines, "Metadate: A001.MOV — eșuat: " + stopped));
    // Every destination still gets its report, with every clip: the one that ran, and those the
    // cancel left untried.
    EXPECT_EQ(s.metadataSummary->notTried, 2);
    for (const auto& dest : {destA, destB}) {
        const json clips = json::parse(readFile(dest / folderName / "Tallyport-metadata.json"))["clips"];
        ASSERT_EQ(clips.size(), 3u);
        EXPECT_EQ(clips[0]["path"], "CLIP/A001.MOV");
        EXPECT_EQ(clips[0]["extraction"], "failed");
        EXPECT_EQ(clips[0]["error"], stopped);
        for (std::size_t i : {1u, 2u}) EXPECT_EQ(clips[i]["extraction"], "notAttempted") << clips[i].dump();
    }
    // The incident says the extraction was stopped, not that the extractor could not read the clip.
    std::vector<std::string> ids;
    for (const auto& incident : IncidentBuilder::metadata(s.metadataSummary)) {
        ids.push_back(incident.id);
        if (incident.id != "meta-stopped") continue;
        EXPECT_EQ(L::t(incident.titleKey), "Metadate: extragere oprită la %@ clipuri");
        EXPECT_NE(L::t(incident.causeKey).find("extragerea acestor clipuri a fost oprită"), std::string::npos);
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "meta-stopped"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "meta-failed"), 0);
}

TEST_F(MetadataJob, ARunnerReleasedMidClipEndsTheExtractionAndItsWorker) {
    writeCard();
    EXPECT_EQ(::mkfifo((root / "reached").c_str(), 0600), 0);
    installFake("echo running > \"$D/reached\"; sleep 600 & wait $!");
    runner->start(request());
    EXPECT_EQ(readFile(root / "reached"), "running\n");
    runner.reset();

    // The release returned once the worker had closed the job: the reports are written.
    EXPECT_EQ(runs().size(), 1u);
    for (const auto& dest : {destA, destB}) {
        SCOPED_TRACE(dest.string());
        EXPECT_TRUE(fs::is_regular_file(dest / folderName / "Tallyport-metadata.json"));
        EXPECT_FALSE(anyTemporaryBelow(dest / folderName));
    }
}

TEST_F(MetadataJob, AMissingExtractorLeavesTheJobAsItWas) {
    writeCard();
    const testsupport::ScopedEnv none("TP_METADATA_CORE", (root / "no such program").string());
    runner->start(request());
    ASSERT_TRUE(runToEnd());
    const auto& s = runner->state();
    ASSERT_TRUE(s.metadataSummary.has_value());
    EXPECT_TRUE(s.metadataSummary->helperError.has_value());
    EXPECT_EQ(s.lastOutcome, TransferOutcome::success);
    EXPECT_FALSE(fs::exists(destA / folderName / "Tallyport-metadata.json"));
}

#if defined(TP_OFFLOAD_DRIVER) && defined(TP_METADATA_CORE_PROGRAM)

TEST(MetadataDriverJob, TheRealExtractorWritesSidecarsBesideTheCopiesAndAResolveCSV) {
    if (const auto why = extractorNotReady(); !why.empty()) GTEST_SKIP() << why;
    TempDir root;
    const fs::path card = root / "card";
    for (const auto* stem : {"A001", "A002"}) {
        makeClip(card / "CLIP" / (std::string(stem) + ".MOV"), "Sony", "FX3");
        writeFile(card / "CLIP" / (std::string(stem) + ".XML"),
                  "<?xml version=\"1.0\"?>\n<NonRealTimeMeta><Duration value=\"25\"/></NonRealTimeMeta>\n");
    }
    // A second A001.MOV, of another camera: Resolve, matching by name, cannot tell the two apart,
    // so the CSV leaves both out and each report names them.
    makeClip(card / "OTHER/A001.MOV", "Canon", "C70");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const fs::path destA = root / "A", destB = root / "B";
    fs::create_directories(destA);
    fs::create_directories(destB);
    const testsupport::ScopedEnv extractor("TP_METADATA_CORE", std::string(TP_METADATA_CORE_PROGRAM));
    const auto result = runDriver({"--source", card.string(), "--dest", destA.string(), "--dest", destB.string(),
                                   "--folder-name", "Job", "--no-resume", "--metadata", "--metadata-csv"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    for (const auto& dest : {destA, destB}) {
        SCOPED_TRACE(dest.string());
        for (const auto* clip : {"CLIP/A001.MOV", "CLIP/A002.MOV"}) {
            EXPECT_TRUE(fs::is_regular_file(dest / "Job" / (std::string(clip) + ".kivo-metadata.json"))) << clip;
        }
        const json report = json::parse(readFile(dest / "Job/Tallyport-metadata.json"));
        ASSERT_EQ(report["clips"].size(), 3u);
        for (const auto& clip : report["clips"]) {
            EXPECT_EQ(clip["extraction"], "found") << clip.dump();
            const bool sameName = clip["path"] != "CLIP/A002.MOV";
            EXPECT_EQ(clip.value("csv", ""), sameName ? "excluded_ambiguous" : "") << clip.dump();
        }
        ASSERT_TRUE(report.contains("csv"));
        const std::string csv = readFile(dest / "Job" / report["csv"].get<std::string>());
        ASSERT_GE(csv.size(), 2u);
        EXPECT_EQ(csv.substr(0, 2), std::string("\xFF\xFE")) << "UTF-16LE with its byte-order mark";
        std::string narrow = csv;  // the ASCII of the UTF-16 text
        std::erase(narrow, '\0');
        EXPECT_NE(narrow.find("A002.MOV"), std::string::npos);
        EXPECT_EQ(narrow.find("A001.MOV"), std::string::npos);
    }
    // The driver's metadata line counts the clips the CSV left out.
    EXPECT_NE(result.standardOutput.find(" · 2 clipuri lăsate în afara CSV-ului Resolve (nume ambigue)"),
              std::string::npos)
        << result.standardOutput;
}

// On exFAT σ, ς and Σ are one letter: the card's "Σ.MOV.kivo-metadata.json" is, on that disk, the
// very file the extractor would write for "ς.MOV", though it is not that clip's own sidecar (only
// the fold makes the names alike). Its copy is kept byte for byte (it reads as one of the
// extractor's own sidecars, so nothing but the name rule keeps it) and the clip's sidecar is
// refused; the Resolve CSV takes "ς.MOV" and another camera's "Σ.MOV" for one name: both are left
// out, and each is named on a line of its own and in the log with its path as it is.
TEST(MetadataDriverJob, OnExFATACardFileAlikeOnlyByFoldingIsKeptAndTheClipsSidecarRefused) {
    if (const auto why = extractorNotReady(); !why.empty()) GTEST_SKIP() << why;
    TempDir root;
    const fs::path exfat = root / "EXFAT";
    testsupport::FuseDisk disk(exfat, testsupport::FuseDisk::Kind::exfat);
    if (!disk.mounted()) GTEST_SKIP() << "no exFAT disk here: " << disk.reason();
    const fs::path card = root / "card";
    makeClip(card / "DCIM/\u03C2.MOV", "Sony", "FX3");
    makeClip(card / "OTHER/\u03A3.MOV", "Canon", "C70");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string cardSidecar =
        "{\n  \"schema\": \"kivo-metadata/1\",\n  \"share\": false,\n  \"from\": \"the camera\"\n}";
    writeFile(card / "DCIM/\u03A3.MOV.kivo-metadata.json", cardSidecar);
    const testsupport::ScopedEnv extractor("TP_METADATA_CORE", std::string(TP_METADATA_CORE_PROGRAM));

    const auto result = runDriver({"--source", card.string(), "--dest", exfat.string(), "--folder-name", "Job",
                                   "--no-resume", "--metadata", "--metadata-csv"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;

    const fs::path job = exfat / "Job";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(job / "DCIM")) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"\u03C2.MOV", "\u03A3.MOV.kivo-metadata.json"}));
    EXPECT_EQ(readFile(job / "DCIM/\u03A3.MOV.kivo-metadata.json"), cardSidecar);
    const json report = json::parse(readFile(job / "Tallyport-metadata.json"));
    ASSERT_EQ(report["clips"].size(), 2u) << report.dump();
    std::map<std::string, json> clips;
    for (const auto& clip : report["clips"]) clips[clip["path"].get<std::string>()] = clip;
    EXPECT_EQ(clips["DCIM/\u03C2.MOV"]["sidecar"], "refused_foreign") << report.dump();
    EXPECT_EQ(clips["OTHER/\u03A3.MOV"]["sidecar"], "written") << report.dump();
    for (const auto& [path, clip] : clips) {
        EXPECT_EQ(clip["extraction"], "found") << clip.dump();
        EXPECT_EQ(clip.value("csv", ""), "excluded_ambiguous") << clip.dump();
    }
    for (const char* clip : {"DCIM/\u03C2.MOV", "OTHER/\u03A3.MOV"}) {
        EXPECT_NE(result.standardOutput.find(std::string("Metadate: ") + clip +
                                             " — lăsat în afara CSV-ului Resolve (nume ambiguu)."),
                  std::string::npos)
            << result.standardOutput;
    }
    EXPECT_NE(result.standardOutput.find(" · 2 clipuri lăsate în afara CSV-ului Resolve (nume ambigue)"),
              std::string::npos)
        << result.standardOutput;

    // The structured log names each left-out clip by its path, its folder names unmasked.
    std::set<std::string> logged;
    std::ifstream log(platform::paths::logsDir() / "Tallyport/tallyport.jsonl");
    for (std::string line; std::getline(log, line);) {
        const json record = json::parse(line, nullptr, false);
        if (record.is_object() && record.value("event", "") == "metadata.csvExcluded")
            logged.insert(record["fields"]["path"].get<std::string>());
    }
    EXPECT_TRUE(logged.contains((job / "DCIM/\u03C2.MOV").string())) << ::testing::PrintToString(logged);
    EXPECT_TRUE(logged.contains((job / "OTHER/\u03A3.MOV").string())) << ::testing::PrintToString(logged);
}

// Only the card's own sidecar of a clip, of exactly the sidecar's name beside it and of the
// extractor's schema, is kept as the clip's sidecar. A file of another program's schema at that
// name is left as it is and the clip's sidecar refused; one that only a case fold or a folder in
// another case makes alike is another file: the clip gets its own sidecar, and the card's copy
// stays as it is.
TEST(MetadataDriverJob, OnlyTheCardsOwnSidecarIsKeptAsTheClips) {
    if (const auto why = extractorNotReady(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* clip;
        const char* cardFile;  // beside it on the card
        const char* schema;
        const char* sidecar;  // what the report says of the clip's sidecar
    };
    const std::vector<Case> table = {
        {"own/A001.MOV", "own/A001.MOV.kivo-metadata.json", "kivo-metadata/1", "kept_copied"},
        {"foreign/A001.MOV", "foreign/A001.MOV.kivo-metadata.json", "other-program/2", "refused_foreign"},
        {"fold/stra\u00DFe.MOV", "fold/STRASSE.MOV.kivo-metadata.json", "kivo-metadata/1", "written"},
        {"kelvin/K001.MOV", "kelvin/\u212A001.MOV.kivo-metadata.json", "kivo-metadata/1", "written"},
        {"CLIP/A001.MOV", "clip/A001.MOV.kivo-metadata.json", "kivo-metadata/1", "written"},
    };
    TempDir root;
    const fs::path card = root / "card", dest = root / "dest";
    fs::create_directories(dest);
    for (const auto& c : table) {
        makeClip(card / c.clip, "Sony", "FX3");
        writeFile(card / c.cardFile, std::string("{\"schema\":\"") + c.schema + "\",\"from\":\"the camera\"}\n");
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const testsupport::ScopedEnv extractor("TP_METADATA_CORE", std::string(TP_METADATA_CORE_PROGRAM));
    const auto result = runDriver(
        {"--source", card.string(), "--dest", dest.string(), "--folder-name", "Job", "--no-resume", "--metadata"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    const fs::path job = dest / "Job";
    const json report = json::parse(readFile(job / "Tallyport-metadata.json"));
    std::map<std::string, json> clips;
    for (const auto& clip : report["clips"]) clips[clip["path"].get<std::string>()] = clip;
    for (const auto& c : table) {
        SCOPED_TRACE(c.clip);
        ASSERT_TRUE(clips.contains(c.clip)) << report.dump();
        EXPECT_EQ(clips[c.clip]["extraction"], "found") << clips[c.clip].dump();
        EXPECT_EQ(clips[c.clip]["sidecar"], c.sidecar) << clips[c.clip].dump();
        // The card's file is copied as it is, whatever the clip's sidecar became.
        EXPECT_EQ(readFile(job / c.cardFile), readFile(card / c.cardFile));
        const fs::path own = job / (std::string(c.clip) + ".kivo-metadata.json");
        if (std::string(c.sidecar) == "written") {
            const json written = json::parse(readFile(own), nullptr, false);
            EXPECT_TRUE(written.is_object() && written.value("schema", "") == "kivo-metadata/1" &&
                        !written.contains("from"))
                << "the clip's own sidecar, written by the extractor";
        }
    }
    EXPECT_NE(result.standardOutput.find("Metadate: fișierul asociat al lui " + (job / "foreign/A001.MOV").string() +
                                         " nu a fost scris: la numele lui stă un fișier străin, lăsat neatins."),
              std::string::npos)
        << result.standardOutput;
}

// A clip whose copy lies so deep that its sidecar's path is longer than a path may be: the copy
// is made and verified, the extractor cannot write the sidecar, and the driver's metadata line
// counts it, the incident gives the extractor's own error, and the log keeps a record of it.
TEST(MetadataDriverJob, ASidecarThatCannotBeWrittenIsCountedAndItsErrorTold) {
    if (const auto why = extractorNotReady(); !why.empty()) GTEST_SKIP() << why;
    TempDir root;
    const fs::path card = root / "card", dest = root / "a longer destination";
    fs::create_directories(dest);
    // The copy's path a few bytes short of PATH_MAX (4096 with its NUL), its sidecar's past it.
    const std::size_t copyLength = 4080;
    const std::size_t job = (dest / "Job").string().size();
    std::string rel;
    while (job + 1 + rel.size() + 1 + 200 + 9 < copyLength) rel += (rel.empty() ? "" : "/") + std::string(199, 'd');
    // What is left between the folders and "/A001.MOV" (9 bytes), one folder more.
    rel += (rel.empty() ? "" : "/") + std::string(copyLength - job - 1 - rel.size() - 1 - 9, 'e') + "/A001.MOV";
    ASSERT_EQ((dest / "Job").string().size() + 1 + rel.size(), copyLength);
    makeClip(card / rel, "Sony", "FX3");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const testsupport::ScopedEnv extractor("TP_METADATA_CORE", std::string(TP_METADATA_CORE_PROGRAM));
    const auto result = runDriver(
        {"--source", card.string(), "--dest", dest.string(), "--folder-name", "Job", "--no-resume", "--metadata"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_TRUE(fs::is_regular_file(dest / "Job" / rel));
    const json report = json::parse(readFile(dest / "Job/Tallyport-metadata.json"));
    ASSERT_EQ(report["clips"].size(), 1u);
    EXPECT_EQ(report["clips"][0]["sidecar"], "error") << report.dump();
    // The driver's line counts it, and the line before says which clip and why.
    EXPECT_NE(result.standardOutput.find(" · 1 fișiere asociate nescrise"), std::string::npos) << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("Metadate: fișierul asociat al lui "), std::string::npos)
        << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("File name too long"), std::string::npos) << result.standardOutput;
}

// The card brought its own metadata sidecar for A001.MOV, and that sidecar's copy cannot be
// written on B (a write refused through the copier's IO seam, in both passes): the real extractor
// keeps the card's sidecar on A, and B, whose copy of it is missing, is not extracted at all, so
// no report says "kept" of a file that is not there.
TEST_F(MetadataJob, TheCardsSidecarIsKeptOnlyWhereItsCopyIsVerified) {
    if (const auto why = extractorNotReady(); !why.empty()) GTEST_SKIP() << why;
    makeClip(source / "CLIP/A001.MOV", "Sony", "FX3");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string cardSidecar = "{\"schema\":\"kivo-metadata/1\",\"from\":\"the camera\"}\n";
    writeFile(source / "CLIP/A001.MOV.kivo-metadata.json", cardSidecar);
    extractor.emplace("TP_METADATA_CORE", std::string(TP_METADATA_CORE_PROGRAM));
    const std::string refused = (destB / folderName / "CLIP/A001.MOV.kivo-metadata.json").string();
    FanOutIO io = FanOutIO::system();
    io.write = [refused, write = io.write](int fd, std::span<const std::uint8_t> chunk, const std::string& path) {
        if (path == refused) throw posixError(EACCES, "Nu pot scrie " + path);
        write(fd, chunk, path);
    };
    runner->setFanOutIO(io);

    runner->start(request());
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    ASSERT_TRUE(runToEnd());

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::partialFailure) << s.statusText;
    ASSERT_TRUE(s.metadataSummary.has_value());
    EXPECT_EQ(s.metadataSummary->keptCopied, 1);
    EXPECT_EQ(s.metadataSummary->found, 1);
    const json clipA = json::parse(readFile(destA / folderName / "Tallyport-metadata.json"))["clips"].at(0);
    const json clipB = json::parse(readFile(destB / folderName / "Tallyport-metadata.json"))["clips"].at(0);
    EXPECT_EQ(clipA["sidecar"], "kept_copied") << clipA.dump();
    EXPECT_EQ(clipA["copyVerified"], true);
    EXPECT_EQ(clipB["sidecar"], "none") << clipB.dump();
    EXPECT_EQ(clipB["copyVerified"], false);
    EXPECT_EQ(readFile(destA / folderName / "CLIP/A001.MOV.kivo-metadata.json"), cardSidecar);
    EXPECT_FALSE(fs::exists(refused)) << "neither the card's sidecar nor one of the extractor's";
}

// A clip whose name is not UTF-8: the extractor names its copies with U+FFFD, and the sidecar it
// wrote beside each is still the clip's, on both destinations; the report names the clip by its
// bytes too.
TEST_F(MetadataJob, AClipWhoseNameIsNotUTF8GetsItsSidecarOnEveryDestination) {
    if (const auto why = extractorNotReady(); !why.empty()) GTEST_SKIP() << why;
    const std::string name = "CLIP/bad\xff.MOV";
    makeClip(source / name, "Sony", "FX3");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    extractor.emplace("TP_METADATA_CORE", std::string(TP_METADATA_CORE_PROGRAM));

    runner->start(request());
    ASSERT_TRUE(runner->state().isRunning) << runner->state().statusText;
    ASSERT_TRUE(runToEnd());

    const auto& s = runner->state();
    ASSERT_TRUE(s.metadataSummary.has_value());
    EXPECT_EQ(s.metadataSummary->found, 1);
    EXPECT_EQ(s.metadataSummary->sidecarErrors, 0);
    for (const auto& dest : {destA, destB}) {
        SCOPED_TRACE(dest.string());
        EXPECT_TRUE(fs::is_regular_file(dest / folderName / (name + ".kivo-metadata.json")));
        const json clip = json::parse(readFile(dest / folderName / "Tallyport-metadata.json"))["clips"].at(0);
        EXPECT_EQ(clip["sidecar"], "written") << clip.dump();
        EXPECT_EQ(clip["path"], "CLIP/bad\xEF\xBF\xBD.MOV");
        EXPECT_EQ(clip["pathBytes"], "43 4c 49 50 2f 62 61 64 ff 2e 4d 4f 56");
    }
}

#endif

}  // namespace
