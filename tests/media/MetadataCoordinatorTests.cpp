// Runs under ThreadSanitizer
// The coordinator alone, with a fake extractor: a shell script that logs each run's arguments,
// takes an atomic mkdir lock to catch two runs at once, and prints canned events.
#include "Tallyport/media/MetadataCoordinator.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tallyport {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

FileEntry entryOf(const std::string& relPath) { return FileEntry{"/card/" + relPath, relPath, 1, 0}; }

// What a coordinator sent to its receivers, from its queue's thread.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<std::string> progress;
};

class MetadataCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto* name : {"A", "B"}) {
            const fs::path root = dir / name;
            fs::create_directories(root / "Job");
            destinations.push_back({root.string(), "Job", (root / "Job").string()});
        }
    }

    const std::string& rootA() const { return destinations[0].destRoot; }
    const std::string& rootB() const { return destinations[1].destRoot; }
    std::string copyOn(int dest, const std::string& relPath) const {
        return destinations[static_cast<std::size_t>(dest)].targetRoot + "/" + relPath;
    }

    // The fake extractor. `extract` is the shell text of an "extract" run, after the run is
    // logged; by default it prints a "found" clip event and a "written" sidecar for every copy.
    // `csv`, that of a "resolve-csv" run: by default it says it wrote the CSV.
    std::string fake(const std::string& extract = defaultExtract, const std::string& csv = defaultCSV) {
        const fs::path path = dir / ("kivo-" + std::to_string(++fakes));
        const std::string d = dir.path().string();
        writeFile(path,
                  "#!/bin/sh\n"
                  "D='" +
                      d +
                      "'\n"
                      "mkdir \"$D/running\" 2>/dev/null || echo overlap >> \"$D/overlaps\"\n"
                      "trap 'rmdir \"$D/running\" 2>/dev/null; exit 143' TERM\n"
                      "printf '%s\\n' \"$*\" >> \"$D/runs.log\"\n"
                      "copies() { shift; prev=; for a in \"$@\"; do\n"
                      "  [ \"$prev\" != --keep ] && [ \"$a\" != --also ] && [ \"$a\" != --keep ] && echo \"$a\"\n"
                      "  prev=$a; done; }\n"
                      "if [ \"$1\" = resolve-csv ]; then rmdir \"$D/running\"; " +
                      csv + "; fi\n" + extract + "\nrmdir \"$D/running\" 2>/dev/null\n");
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    static inline const std::string defaultCSV = "echo '{\"event\":\"csv\"}'; exit 0";
    static inline const std::string defaultExtract =
        "printf '{\"event\":\"clip\",\"verdict\":\"found\",\"readers\":[\"exiftool\"],\"exiftool\":\"12.57\","
        "\"fields\":[{\"id\":\"codec\",\"value\":\"H.264\",\"status\":\"ok\",\"source\":\"exiftool\",\"kind\":null}]}\\n'\n"
        "for c in $(copies \"$@\"); do printf '{\"event\":\"sidecar\",\"clip\":\"%s\",\"result\":\"written\"}\\n' \"$c\"; "
        "done";

    std::shared_ptr<MetadataCoordinator> make(const std::vector<std::string>& relPaths, const std::string& program,
                                              bool wantCSV = false, Received* into = nullptr) {
        Received* r = into ? into : &received;
        return MetadataCoordinator::create(
            relPaths, destinations, MetadataHelper{program}, wantCSV, "job-1",
            [r](const std::string& line) {
                std::lock_guard lock(r->mutex);
                r->lines.push_back(line);
            },
            [r](const std::string& text) {
                std::lock_guard lock(r->mutex);
                r->progress.push_back(text);
                r->changed.notify_all();
            });
    }

    // Every run's arguments, with the temporary folder shown as "@".
    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::ifstream in(dir / "runs.log");
        for (std::string line; std::getline(in, line);) {
            for (std::size_t at; (at = line.find(dir.path().string())) != std::string::npos;) {
                line.replace(at, dir.path().string().size(), "@");
            }
            lines.push_back(line);
        }
        return lines;
    }

    json reportOn(int dest) const {
        return json::parse(readFile(fs::path(copyOn(dest, "Tallyport-metadata.json"))));
    }

    TempDir dir;
    int fakes = 0;
    std::vector<JobDestination> destinations;
    Received received;
};

// How the calls of a pass drive readiness.
struct ReadinessCase {
    const char* name;
    std::vector<std::string> relPaths;
    // Each step: a file, the destinations on which it was verified (0 = A, 1 = B), then entryDone.
    std::vector<std::pair<std::string, std::vector<int>>> steps;
    std::vector<std::string> expectedRuns;
    int found, partial, notVerified;
    std::vector<bool> copyVerified;  // A and B, as the clip's report entries say
    std::vector<std::string> sidecars;
    std::vector<std::string> progress;
    // What lies at the clip's sidecar name in each job folder (as the copy of the card's file).
    std::string atSidecarName = "{\"schema\":\"kivo-metadata/1\"}";
};

TEST_F(MetadataCoordinatorTest, AClipIsExtractedWhereAllItsMembersAreVerifiedOnceTheyAreHandled) {
    // The second run of a clip answers "partial" and "refused_foreign": its verdict must not win.
    const std::string extract =
        "if [ -e \"$D/ran\" ]; then v=partial; s=refused_foreign; else v=found; s=written; touch \"$D/ran\"; fi\n"
        "printf '{\"event\":\"clip\",\"verdict\":\"%s\",\"readers\":[\"exiftool\"]}\\n' \"$v\"\n"
        "for c in $(copies \"$@\"); do printf '{\"event\":\"sidecar\",\"clip\":\"%s\",\"result\":\"%s\"}\\n' \"$c\" "
        "\"$s\"; done";
    const std::vector<ReadinessCase> cases = {
        {"a member fails on B only",
         {"A001.MOV", "A001.XML"},
         {{"A001.MOV", {0, 1}}, {"A001.XML", {0}}},
         {"extract @/A/Job/A001.MOV"},
         1, 0, 0, {true, false}, {"written", "none"}, {"1/1"}},
        {"then the retry succeeds on B",
         {"A001.MOV", "A001.XML"},
         {{"A001.MOV", {0, 1}}, {"A001.XML", {0}}, {"A001.XML", {1}}},
         {"extract @/A/Job/A001.MOV", "extract @/B/Job/A001.MOV"},
         1, 0, 0, {true, true}, {"written", "refused_foreign"}, {"1/1", "2/1"}},
        {"a member fails everywhere",
         {"A001.MOV", "A001.XML"},
         {{"A001.MOV", {0, 1}}, {"A001.XML", {}}},
         {},
         0, 0, 1, {false, false}, {"none", "none"}, {}},
        {"nothing runs before the last member is handled",
         {"A001.MOV", "A001.XML"},
         {{"A001.MOV", {0, 1}}},
         {},
         0, 0, 1, {false, false}, {"none", "none"}, {}},
        {"the card's sidecar fails on B: the clip waits for it, then is kept on A alone",
         {"A001.MOV", "A001.MOV.kivo-metadata.json"},
         {{"A001.MOV", {0, 1}}, {"A001.MOV.kivo-metadata.json", {0}}},
         {"extract @/A/Job/A001.MOV --keep @/A/Job/A001.MOV"},
         1, 0, 0, {true, false}, {"written", "none"}, {"1/1"}},
        // Not the extractor's: the extractor is not told to keep it (it refuses it itself).
        {"the card's file at the sidecar's name is another program's",
         {"A001.MOV", "A001.MOV.kivo-metadata.json"},
         {{"A001.MOV", {0, 1}}, {"A001.MOV.kivo-metadata.json", {0, 1}}},
         {"extract @/A/Job/A001.MOV", "extract @/B/Job/A001.MOV"},
         1, 0, 0, {true, true}, {"written", "refused_foreign"}, {"1/1"}, "{\"schema\":\"other/1\"}"},
        // One run per destination, each a piece of work of its own disk; the first run's verdict
        // stands, each run gives its own copy's sidecar. A name alike only in case is another file
        // (these disks tell case apart): the clip gets a sidecar of its own.
        {"the source holds a file alike to the clip's sidecar only in case",
         {"A001.MOV", "A001.MOV.KIVO-Metadata.JSON"},
         {{"A001.MOV", {0, 1}}, {"A001.MOV.KIVO-Metadata.JSON", {0, 1}}},
         {"extract @/A/Job/A001.MOV", "extract @/B/Job/A001.MOV"},
         1, 0, 0, {true, true}, {"written", "refused_foreign"}, {"1/1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "runs.log");
        fs::remove(dir / "ran");
        for (int d = 0; d < 2; ++d) writeFile(copyOn(d, "A001.MOV.kivo-metadata.json"), c.atSidecarName);
        Received got;
        auto coordinator = make(c.relPaths, fake(extract), false, &got);
        for (const auto& [file, verifiedOn] : c.steps) {
            for (const int d : verifiedOn) coordinator->confirmed(entryOf(file), destinations[static_cast<std::size_t>(d)].destRoot);
            coordinator->entryDone(entryOf(file));
        }
        const MetadataSummary summary = coordinator->finish();
        EXPECT_EQ(runs(), c.expectedRuns);
        EXPECT_EQ(summary.found, c.found);
        EXPECT_EQ(summary.partial, c.partial);
        EXPECT_EQ(summary.notVerified, c.notVerified);
        for (int d = 0; d < 2; ++d) {
            const json clip = reportOn(d)["clips"].at(0);
            EXPECT_EQ(clip["path"], c.relPaths[0]);
            EXPECT_EQ(clip["copyVerified"], c.copyVerified[static_cast<std::size_t>(d)]) << d;
            EXPECT_EQ(clip["sidecar"], c.sidecars[static_cast<std::size_t>(d)]) << d;
        }
        std::lock_guard lock(got.mutex);
        EXPECT_EQ(got.progress, c.progress);
    }
}

// One "extract" run's printed lines, standard error and status, and what becomes of them.
struct EventCase {
    const char* name;
    std::string output;  // "{A}" and "{B}" stand for the copies sent
    std::string standardError;
    int status;
    std::string extraction;
    json error;  // null: no "error" key
    json readers;
    json fields;
    std::string sidecarA, sidecarB;
    bool exiftoolMissing;
    std::string line;  // the activity line, "" for none
};

TEST_F(MetadataCoordinatorTest, TheExtractorsEventsBecomeTheClipsResult) {
    const json codec = {{"id", "codec"}, {"value", "H.264"}, {"status", "ok"}, {"source", "exiftool"}, {"kind", nullptr}};
    const std::vector<EventCase> cases = {
        {"found, with readers, fields and both sidecars",
         R"({"event":"clip","verdict":"found","readers":["exiftool","kivo-tmcd"],"fields":[{"id":"codec","value":"H.264","status":"ok","source":"exiftool","note":"x"}],"exiftool":"12.57"}
{"event":"sidecar","clip":"{A}","result":"written"}
{"event":"sidecar","clip":"{B}","result":"kept_copied"})",
         "", 0, "found", nullptr, {"exiftool", "kivo-tmcd"}, json::array({codec}), "written", "kept_copied", false, ""},
        {"partial", R"({"event":"clip","verdict":"partial"})", "", 0, "partial", nullptr, json::array(), json::array(),
         "none", "none", false, ""},
        {"no metadata, with the extractor's error",
         R"({"event":"clip","verdict":"no_metadata","error":"not a media file"})", "", 0, "noMetadata",
         "not a media file", json::array(), json::array(), "none", "none", false, ""},
        {"an unknown verdict fails, keeping the error",
         R"({"event":"clip","verdict":"maybe","error":"odd"})", "", 0, "failed", "odd", json::array(), json::array(),
         "none", "none", false, "Metadate: A001.MOV — eșuat: odd"},
        {"malformed readers and fields are left out, a field's wrong types are empty",
         R"({"event":"clip","verdict":"found","readers":"exiftool","fields":[{"id":7,"value":1,"status":null}],"error":5})",
         "", 0, "found", nullptr, json::array(),
         json::array({{{"id", ""}, {"value", nullptr}, {"status", ""}, {"source", nullptr}, {"kind", nullptr}}}),
         "none", "none", false, ""},
        {"fields that are not all objects give none",
         R"({"event":"clip","verdict":"found","fields":[{"id":"a","status":"ok"},3]})", "", 0, "found", nullptr,
         json::array(), json::array(), "none", "none", false, ""},
        {"exiftool unavailable",
         R"({"event":"clip","verdict":"partial","exiftool":"unavailable"})", "", 0, "partial", nullptr,
         json::array(), json::array(), "none", "none", true, ""},
        {"a sidecar of a copy that was not sent, and unknown events, are ignored",
         R"({"event":"clip","verdict":"found"}
{"event":"sidecar","clip":"{B}"}
{"event":"sidecar","clip":"/elsewhere/A001.MOV","result":"written"}
{"event":"progress","clip":"{A}","result":"written"}
{"clip":"{A}","result":"written"})",
         "", 0, "found", nullptr, json::array(), json::array(), "none", "error", false,
         "Metadate: fișierul asociat al lui {B} nu a fost scris: ?"},
        {"a sidecar not written is told with the extractor's own error",
         R"x({"event":"clip","verdict":"found"}
{"event":"sidecar","clip":"{A}","result":"written"}
{"event":"sidecar","clip":"{B}","result":"error","error":"No space left on device (os error 28)"})x",
         "", 0, "found", nullptr, json::array(), json::array(), "written", "error", false,
         "Metadate: fișierul asociat al lui {B} nu a fost scris: No space left on device (os error 28)"},
        {"a sidecar refused for a foreign file at its name is told too",
         R"({"event":"clip","verdict":"found"}
{"event":"sidecar","clip":"{A}","result":"written"}
{"event":"sidecar","clip":"{B}","result":"refused_foreign","sidecar":"{B}.kivo-metadata.json"})",
         "", 0, "found", nullptr, json::array(), json::array(), "written", "refused_foreign", false,
         "Metadate: fișierul asociat al lui {B} nu a fost scris: la numele lui stă un fișier străin, lăsat neatins."},
        {"a later clip event replaces an earlier one",
         R"({"event":"clip","verdict":"found","error":"first","readers":["exiftool"]}
{"event":"clip","verdict":"partial"})",
         "", 0, "partial", nullptr, json::array(), json::array(), "none", "none", false, ""},
        {"a missing result: status 0 and nothing printed", "", "", 0, "failed", nullptr, json::array(), json::array(),
         "none", "none", false, "Metadate: A001.MOV — eșuat: ?"},
        {"status 101 with standard error", "", "exiftool crashed\n", 101, "failed", "exiftool crashed",
         json::array(), json::array(), "none", "none", false, "Metadate: A001.MOV — eșuat: exiftool crashed"},
        {"status 101 and nothing said", "", "", 101, "failed", "helper exit 101", json::array(), json::array(), "none",
         "none", false, "Metadate: A001.MOV — eșuat: helper exit 101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = c.line;
        const std::pair<std::string, std::string> copies[] = {{"{A}", copyOn(0, "sub/A001.MOV")},
                                                              {"{B}", copyOn(1, "sub/A001.MOV")}};
        for (const auto& [mark, copy] : copies)
            for (std::size_t at; (at = line.find(mark)) != std::string::npos;) line.replace(at, 3, copy);
        // Each destination's run is sent its own copy and prints the lines that are not the other's.
        for (int d = 0; d < 2; ++d) {
            std::string output;
            std::istringstream lines(c.output);
            for (std::string printed; std::getline(lines, printed);) {
                if (printed.find(copies[1 - d].first) != std::string::npos) continue;
                for (std::size_t at; (at = printed.find(copies[d].first)) != std::string::npos;)
                    printed.replace(at, 3, copies[d].second);
                output += printed + "\n";
            }
            writeFile(dir / ("out-" + std::to_string(d)), output);
        }
        writeFile(dir / "err", c.standardError);
        Received got;
        auto coordinator = make({"sub/A001.MOV"},
                                fake("case \"$2\" in */A/Job/*) cat \"$D/out-0\";; *) cat \"$D/out-1\";; esac; "
                                     "cat \"$D/err\" >&2; rmdir \"$D/running\"; exit " +
                                     std::to_string(c.status)),
                                false, &got);
        // The clip sits in a folder: the line names the file alone.
        coordinator->confirmed(entryOf("sub/A001.MOV"), rootA());
        coordinator->confirmed(entryOf("sub/A001.MOV"), rootB());
        coordinator->entryDone(entryOf("sub/A001.MOV"));
        const MetadataSummary summary = coordinator->finish();
        EXPECT_EQ(summary.exiftoolMissing, c.exiftoolMissing);
        const auto counted = [&](const std::string& result) {
            return int(c.sidecarA == result) + int(c.sidecarB == result);
        };
        EXPECT_EQ(summary.refusedForeign, counted("refused_foreign"));
        EXPECT_EQ(summary.keptCopied, counted("kept_copied"));
        EXPECT_EQ(summary.sidecarErrors, counted("error"));
        // The first one's own error, for the incident.
        EXPECT_EQ(summary.sidecarError.has_value(), counted("error") > 0);
        EXPECT_EQ(summary.found + summary.partial + summary.noMetadata + summary.failed, 1);
        const json clipA = reportOn(0)["clips"].at(0);
        const json clipB = reportOn(1)["clips"].at(0);
        EXPECT_EQ(clipA["extraction"], c.extraction);
        EXPECT_EQ(clipA.contains("error") ? clipA["error"] : json(nullptr), c.error);
        EXPECT_EQ(clipA["readers"], c.readers);
        EXPECT_EQ(clipA["fields"], c.fields);
        EXPECT_EQ(clipA["sidecar"], c.sidecarA);
        EXPECT_EQ(clipB["sidecar"], c.sidecarB);
        std::lock_guard lock(got.mutex);
        EXPECT_EQ(got.lines, line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line});
    }
}

TEST_F(MetadataCoordinatorTest, NeverTwoExtractorsAtOnceAndTheCSVRunsAfterTheQueue) {
    // Each run does a little work while it holds the lock, so that a second run would meet it.
    const std::string extract = "i=0; while [ $i -lt 200 ]; do i=$((i+1)); done\n" + defaultExtract;
    std::vector<std::string> relPaths;
    for (int i = 1; i <= 6; ++i) relPaths.push_back("C0" + std::to_string(i) + ".MP4");
    auto coordinator = make(relPaths, fake(extract), true);
    for (const auto& p : relPaths) {
        coordinator->confirmed(entryOf(p), rootA());
        coordinator->confirmed(entryOf(p), rootB());
        coordinator->entryDone(entryOf(p));
    }
    const MetadataSummary summary = coordinator->finish();
    EXPECT_EQ(summary.found, 6);
    EXPECT_FALSE(fs::exists(dir / "overlaps")) << readFile(dir / "overlaps");
    const auto all = runs();
    // One run per clip and destination, then one CSV run per destination.
    ASSERT_EQ(all.size(), 14u);
    EXPECT_EQ(all[0], "extract @/A/Job/C01.MP4");
    EXPECT_EQ(all[1], "extract @/B/Job/C01.MP4");
    EXPECT_EQ(all[12].rfind("resolve-csv @/A/Job/C01.MP4 ", 0), 0u) << all[12];
    EXPECT_EQ(all[13].rfind("resolve-csv @/B/Job/C01.MP4 ", 0), 0u) << all[13];
    // The CSV's path leads through this process's descriptor of B's held job folder.
    EXPECT_TRUE(std::regex_search(all[13], std::regex(" --unique-only --out /proc/[0-9]+/fd/[0-9]+/KIVO-Metadata-Resolve\\.csv$")))
        << all[13];
}

TEST_F(MetadataCoordinatorTest, AJobWithoutClipsRunsNothingAndStillWritesEmptyReports) {
    auto coordinator = make({"notes.txt", "A001.XML"}, fake(), true);
    for (const auto* p : {"notes.txt", "A001.XML"}) {
        coordinator->confirmed(entryOf(p), rootA());
        coordinator->entryDone(entryOf(p));
    }
    const MetadataSummary summary = coordinator->finish();
    MetadataSummary expected;
    expected.reportFiles = {{rootA(), copyOn(0, "Tallyport-metadata.json")},
                            {rootB(), copyOn(1, "Tallyport-metadata.json")}};
    EXPECT_EQ(summary, expected) << "all counts 0, and no CSV without an extracted clip";
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(reportOn(0)["clips"], json::array());
    EXPECT_EQ(reportOn(1)["clips"], json::array());
}

// A FIFO that a fake writes a line into when it reaches a point; the test reads it to know.
fs::path makeFifo(const fs::path& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
}

TEST_F(MetadataCoordinatorTest, CancelDuringTheThirdOfTenClipsEndsThatRunAndStartsNoOther) {
    const fs::path reached = makeFifo(dir / "reached");
    // The third clip says it runs, then waits to be ended.
    const std::string extract = "case \"$2\" in *C03.MOV) echo running > \"$D/reached\"; sleep 600 & wait $!;; esac\n" +
                                defaultExtract;
    std::vector<std::string> relPaths;
    for (int i = 1; i <= 10; ++i) relPaths.push_back((i < 10 ? "C0" : "C") + std::to_string(i) + ".MOV");
    // The eleventh clip's files were never handled: the cancel stopped the pass before them.
    relPaths.push_back("D11.MOV");
    auto coordinator = make(relPaths, fake(extract), true);
    for (std::size_t i = 0; i < 10; ++i) {
        coordinator->confirmed(entryOf(relPaths[i]), rootA());
        coordinator->entryDone(entryOf(relPaths[i]));
    }
    EXPECT_EQ(readFile(reached), "running\n");
    coordinator->cancel();
    const MetadataSummary summary = coordinator->finish();
    EXPECT_TRUE(summary.cancelled);
    EXPECT_EQ(runs().size(), 3u) << "neither another extraction nor a Resolve CSV run after the cancel";
    EXPECT_EQ(summary.found, 2);
    EXPECT_EQ(summary.failed, 1);
    EXPECT_EQ(summary.stoppedByCancel, 1);
    EXPECT_EQ(summary.notVerified, 0) << "a cancelled job's clips are not counted as unverified";
    EXPECT_EQ(summary.notTried, 8) << "the clips after the cancelled one were never tried";
    EXPECT_TRUE(summary.csvFiles.empty());
    EXPECT_EQ(summary.csvNotWritten, (std::map<std::string, std::string>{{rootA(), "transferul a fost anulat"},
                                                                         {rootB(), "transferul a fost anulat"}}));
    // Every report lists every clip, and names the CSV it lacks.
    for (int dest : {0, 1}) {
        SCOPED_TRACE(dest);
        const json report = reportOn(dest);
        ASSERT_EQ(report["clips"].size(), 11u);
        for (std::size_t i = 0; i < 11; ++i) {
            const char* expected = i < 2 ? "found" : i == 2 ? "failed" : "notAttempted";
            EXPECT_EQ(report["clips"][i]["extraction"], expected) << report["clips"][i].dump();
        }
        EXPECT_EQ(report["clips"][2]["error"], MetadataCoordinator::stoppedByCancelError);
        EXPECT_FALSE(report.contains("csv"));
        EXPECT_EQ(report["csvNotWritten"],
                  (json{{"name", "KIVO-Metadata-Resolve.csv"}, {"reason", "transferul a fost anulat"}}));
    }
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.lines.size(), 3u);
    EXPECT_EQ(received.lines[0], "Metadate: C03.MOV — eșuat: " + std::string(MetadataCoordinator::stoppedByCancelError));
    EXPECT_EQ(received.lines[1], "Metadate: CSV-ul Resolve nu a fost scris în " + destinations[0].targetRoot +
                                     ": transferul a fost anulat.");
    EXPECT_EQ(received.lines[2], "Metadate: CSV-ul Resolve nu a fost scris în " + destinations[1].targetRoot +
                                     ": transferul a fost anulat.");
}

// A Resolve CSV asked for and not written is named, in the report, the summary and a line: a run
// that failed, with its own words; one a cancel ended, and the next destination's, never run, as
// the cancel's.
TEST_F(MetadataCoordinatorTest, AResolveCSVThatWasNotWrittenIsNamed) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled during the first CSV run" : "the CSV run fails");
        for (int dest : {0, 1}) fs::remove(copyOn(dest, "Tallyport-metadata.json"));
        fs::remove(dir / "runs.log");
        {
            std::lock_guard lock(received.mutex);
            received.lines.clear();
        }
        const fs::path reached = dir / "csv-reached";
        fs::remove(reached);
        makeFifo(reached);
        const std::string csv = cancel ? "echo running > \"$D/csv-reached\"; sleep 600 & wait $!"
                                       : "echo '  the disk is full ' >&2; exit 3";
        auto coordinator = make({"C01.MOV"}, fake(defaultExtract, csv), true);
        for (const auto& root : {rootA(), rootB()}) coordinator->confirmed(entryOf("C01.MOV"), root);
        coordinator->entryDone(entryOf("C01.MOV"));
        std::thread canceller;
        if (cancel) {
            canceller = std::thread([&] {
                EXPECT_EQ(readFile(reached), "running\n");
                coordinator->cancel();
            });
        }
        const MetadataSummary summary = coordinator->finish();
        if (canceller.joinable()) canceller.join();
        EXPECT_EQ(summary.cancelled, cancel);
        EXPECT_EQ(summary.found, 1) << "the clip was extracted before the cancel";
        EXPECT_TRUE(summary.csvFiles.empty());
        const std::string reason = cancel ? "transferul a fost anulat" : "the disk is full";
        EXPECT_EQ(summary.csvNotWritten, (std::map<std::string, std::string>{{rootA(), reason}, {rootB(), reason}}));
        EXPECT_EQ(runs().size(), cancel ? 3u : 4u) << "no CSV run starts after the cancel";
        for (int dest : {0, 1}) {
            const json report = reportOn(dest);
            EXPECT_EQ(report["clips"].size(), 1u);
            EXPECT_FALSE(report.contains("csv"));
            EXPECT_EQ(report["csvNotWritten"], (json{{"name", "KIVO-Metadata-Resolve.csv"}, {"reason", reason}}));
        }
        std::lock_guard lock(received.mutex);
        for (int dest : {0, 1}) {
            const std::string& folder = destinations[static_cast<std::size_t>(dest)].targetRoot;
            EXPECT_NE(std::find(received.lines.begin(), received.lines.end(),
                                "Metadate: CSV-ul Resolve nu a fost scris în " + folder + ": " + reason + "."),
                      received.lines.end())
                << ::testing::PrintToString(received.lines);
        }
    }
}

TEST_F(MetadataCoordinatorTest, CancellingOneJobsExtractionSparesAnothersRunningExtractor) {
    // Each fake says it runs through a FIFO of its own, then waits for a line on a second one.
    const auto waiting = [&](const std::string& name) {
        makeFifo(dir / (name + ".up"));
        makeFifo(dir / (name + ".go"));
        return "echo up > \"$D/" + name + ".up\"; read line < \"$D/" + name + ".go\"\n" + defaultExtract;
    };
    Received otherReceived;
    auto first = make({"A001.MOV"}, fake(waiting("first")));
    auto second = make({"B001.MOV"}, fake(waiting("second")), false, &otherReceived);
    first->confirmed(entryOf("A001.MOV"), rootA());
    first->entryDone(entryOf("A001.MOV"));
    EXPECT_EQ(readFile(dir / "first.up"), "up\n");
    second->confirmed(entryOf("B001.MOV"), rootB());
    second->entryDone(entryOf("B001.MOV"));
    EXPECT_EQ(readFile(dir / "second.up"), "up\n");

    first->cancel();
    const MetadataSummary firstSummary = first->finish();
    EXPECT_EQ(firstSummary.failed, 1);

    // The second extractor still waits for its line: its FIFO has a reader.
    {
        const int go = ::open((dir / "second.go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(go, 0) << "the other job's extractor was ended: " << std::strerror(errno);
        ASSERT_EQ(::write(go, "go\n", 3), 3);
        ::close(go);
    }
    const MetadataSummary secondSummary = second->finish();
    EXPECT_EQ(secondSummary.found, 1);
    EXPECT_EQ(secondSummary.failed, 0);
}

// A destination's disk as the job gives it: each piece of work runs on a thread of its own and is
// waited for until it has run or the disk is given up; a disk given up runs nothing more, and a
// piece still running then is left behind.
class FakeDisk {
public:
    ~FakeDisk() { joinLeftBehind(); }

    bool run(std::function<void()> work) {
        std::unique_lock lock(mutex_);
        ++handed_;
        if (givenUp_) return false;
        auto done = std::make_shared<bool>(false);
        std::thread piece([this, work = std::move(work), done] {
            work();
            std::lock_guard ended(mutex_);
            *done = true;
            changed_.notify_all();
        });
        changed_.wait(lock, [&] { return *done || givenUp_; });
        if (*done) {
            ++ran_;
            lock.unlock();
            piece.join();
            return true;
        }
        leftBehind_.push_back(std::move(piece));
        return false;
    }
    void giveUp() {
        std::lock_guard lock(mutex_);
        givenUp_ = true;
        changed_.notify_all();
    }
    void joinLeftBehind() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(leftBehind_);
        }
        for (auto& thread : threads) thread.join();
    }
    int handed() {
        std::lock_guard lock(mutex_);
        return handed_;
    }
    int ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool givenUp_ = false;
    int handed_ = 0;
    int ran_ = 0;
    std::vector<std::thread> leftBehind_;
};

TEST_F(MetadataCoordinatorTest, ADiskGivenUpIsHandedNothingMoreAndItsRunLeftWaitingThereIsEnded) {
    FakeDisk diskB;
    destinations[1].onDisk = [&diskB](std::function<void()> work) { return diskB.run(std::move(work)); };
    const fs::path reached = makeFifo(dir / "reached");
    // The run on B's copy says it runs and waits there, as on a disk that stopped answering; its
    // end is written down.
    const std::string extract = "case \"$2\" in */B/Job/*) trap 'echo ended > \"$D/ended\"; exit 143' TERM; "
                                "echo running > \"$D/reached\"; sleep 600 & wait $!;; esac\n" +
                                defaultExtract;
    auto coordinator = make({"A001.MOV", "A002.MOV"}, fake(extract), true);
    coordinator->confirmed(entryOf("A001.MOV"), rootA());
    coordinator->confirmed(entryOf("A001.MOV"), rootB());
    coordinator->entryDone(entryOf("A001.MOV"));
    EXPECT_EQ(readFile(reached), "running\n");
    coordinator->confirmed(entryOf("A002.MOV"), rootA());
    coordinator->confirmed(entryOf("A002.MOV"), rootB());
    coordinator->entryDone(entryOf("A002.MOV"));
    diskB.giveUp();

    const MetadataSummary summary = coordinator->finish();
    // B's run of A001 was handed to it and left behind; A002's run and B's report were not run.
    EXPECT_EQ(diskB.handed(), 3);
    EXPECT_EQ(diskB.ran(), 0);
    EXPECT_EQ(summary.found, 2) << "the clips were read on A";
    EXPECT_EQ(summary.reportFiles, (std::map<std::string, std::string>{{rootA(), copyOn(0, "Tallyport-metadata.json")}}));
    EXPECT_TRUE(summary.csvFiles.contains(rootA()));
    EXPECT_FALSE(summary.csvFiles.contains(rootB()));
    const json reportA = reportOn(0);
    for (const auto& clip : reportA["clips"]) EXPECT_EQ(clip["extraction"], "found") << clip.dump();
    // The run left behind was ended; once it returned, nothing of it reached B's job folder.
    diskB.joinLeftBehind();
    EXPECT_EQ(readFile(dir / "ended"), "ended\n");
    EXPECT_FALSE(fs::exists(copyOn(1, "Tallyport-metadata.json")));
    const auto all = runs();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& run) { return run.find("@/B/") != std::string::npos; }),
              1)
        << "B was handed one run, and no CSV run";
}

TEST_F(MetadataCoordinatorTest, TheLastReferenceMayGoWhileAnExtractionIsQueued) {
    // The worker lets go of the coordinator at once; the queued work keeps it until it has run.
    const fs::path reached = makeFifo(dir / "reached");
    auto coordinator = make({"A001.MOV"}, fake("echo ran > \"$D/reached\"\n" + defaultExtract));
    coordinator->confirmed(entryOf("A001.MOV"), rootA());
    coordinator->entryDone(entryOf("A001.MOV"));
    coordinator.reset();
    EXPECT_EQ(readFile(reached), "ran\n");
    // The progress is the run's last use of the coordinator, which then goes on the queue's thread.
    std::unique_lock lock(received.mutex);
    EXPECT_TRUE(received.changed.wait_for(lock, std::chrono::minutes(1), [&] { return !received.progress.empty(); }));
}

}  // namespace
}  // namespace tallyport
