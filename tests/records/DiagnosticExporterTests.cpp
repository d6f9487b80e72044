// The diagnostic bundle, built from a real structured log, a real settings file and a history
// entry, written as a real zip and read back with libzip and with unzip, an outside reader.
#include "Tallyport/records/DiagnosticExporter.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/core/IncrementalHasher.h"
#include "Tallyport/core/Version.h"
#include "Tallyport/records/Redactor.h"
#include "platform/Process.h"
#include "platform/Settings.h"
#include "tests/records/RecordingSink.h"
#include "tests/support/AsNobody.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tallyport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// 2026-12-14T10:15:00Z
const std::chrono::system_clock::time_point fixedTime{1'797'243'300s};
// Folder and zip name that fixedTime yields. Tests that move now forward get another name, so they
// must not compare against this constant.
const std::string bundle = "Tallyport-diagnostic-20261214-101500Z";

// One entry as stored: the raw name, the uncompressed bytes and the zip compression method. Folder
// entries appear too, with a name ending in a slash.
struct ZipEntry {
    std::string name;
    std::string bytes;
    std::uint16_t method = 0;
};

// Every entry of a zip in stored order, read with libzip.
std::vector<ZipEntry> readZip(const fs::path& path) {
    std::vector<ZipEntry> entries;
    int error = 0;
    // ZIP_CHECKCONS makes libzip run extra consistency checks on the archive and refuse to open it
    // when they fail, so a zip that opens here has passed more than a plain read.
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        // Records a failure without stopping the test and hands back an empty list, so callers
        // must cope with having no entries.
        ADD_FAILURE() << "libzip cannot open " << path << " (" << error << ")";
        return entries;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        // libzip counts in a signed type, where a negative value can signal an error, but takes
        // unsigned indexes. The cast is sound because i starts at 0 and stays below count.
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_index(archive, index, 0, &st);
        ZipEntry entry;
        // Raw mode returns the name's bytes as stored, with no character set conversion, so
        // comparisons see exactly what was written.
        entry.name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
        entry.method = st.comp_method;
        // The buffer must have its full size before the read, because zip_fread writes straight
        // into it.
        entry.bytes.resize(st.size);
        if (zip_file_t* file = zip_fopen_index(archive, index, 0)) {
            const zip_int64_t got = zip_fread(file, entry.bytes.data(), st.size);
            EXPECT_EQ(got, static_cast<zip_int64_t>(st.size)) << entry.name;
            zip_fclose(file);
        } else {
            ADD_FAILURE() << "cannot read " << entry.name;
        }
        entries.push_back(std::move(entry));
    }
    // Releases the archive without writing anything back to it.
    zip_discard(archive);
    return entries;
}

// Keeps the stored order, so a comparison with an expected list checks the sequence of entries as
// well as their presence.
std::vector<std::string> namesOf(const std::vector<ZipEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

// The entry at a path relative to the zip's top folder (its first entry).
const ZipEntry* entryNamed(const std::vector<ZipEntry>& entries, const std::string& relative) {
    // front() on an empty vector is undefined, and readZip returns an empty one when the zip does
    // not open.
    if (entries.empty()) return nullptr;
    // The folder name comes from the zip itself: with a first entry of "X/" and relative "logs/a",
    // the match is "X/logs/a". This works whatever second the export ran in. The result points
    // into the caller's vector, which must outlive it.
    for (const auto& e : entries)
        if (e.name == entries.front().name + relative) return &e;
    return nullptr;
}

// A missing entry fails the test and gives a null JSON value instead of dereferencing a null
// pointer. Text that is not JSON makes parse throw, which also fails the test. The returned value
// owns its data, so entries may be a temporary.
nlohmann::json jsonEntry(const std::vector<ZipEntry>& entries, const std::string& relative) {
    const ZipEntry* entry = entryNamed(entries, relative);
    EXPECT_NE(entry, nullptr) << relative;
    return entry ? nlohmann::json::parse(entry->bytes) : nlohmann::json();
}

// Uses the error-code overloads, so a folder that does not exist gives an empty list, the same as
// a folder with nothing in it. A check for an empty list therefore cannot tell the two apart.
std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // Directory iteration has no defined order, so sorting is what makes comparisons with a fixed
    // list stable.
    std::sort(names.begin(), names.end());
    return names;
}

// Hashes the entry's uncompressed bytes in one update, giving the hex text that the manifest's
// checksums are compared with.
std::string sha256(const std::string& bytes) {
    IncrementalHasher digest(VerificationModel::sha256);
    digest.update(bytes.data(), bytes.size());
    return digest.finalizeHex();
}

// A finished job with different values for each count, so that swapped fields would show. Its two
// destinations and one source appear in last-job.json as the counts "2" and "1", and its folder
// name carries a card label that a bundle without paths must hide.
HistoryEntry sampleJob() {
    HistoryEntry job;
    job.dateText = "14.12.2026 11:10";
    job.folderName = "2026-12-14_Film_A001.card";
    job.okCount = 120;
    job.skipCount = 3;
    job.failCount = 1;
    job.sourcePaths = {"/media/ana/A001"};
    job.destinationPaths = {"/media/ana/RAID", "/media/ana/SSD"};
    job.outcome = "partial";
    job.verification = "streamChecksum";
    return job;
}

// Gives each test its own root with the log, settings, exports and temporary folder inside it.
// Tests adjust config first, then call makeLog, then exporter. TMPDIR points into the root, so
// anything an export leaves behind in its temporary folder can be seen.
class DiagnosticBundle : public ::testing::Test {
protected:
    void SetUp() override {
        // TMPDIR only names this folder, so it has to be created before an export can stage files
        // in it.
        fs::create_directories(tmp);
        config.directory = root / "logs";
        config.fileName = "tallyport.jsonl";
        config.maxBytes = 5'242'880;
        config.maxFiles = 5;
        config.maxAgeDays = 14;
    }

    // Reads config at the time of the call, so later changes to it are too late for this log. The
    // clock given here stays at fixedTime, unlike the exporter's, so moving now does not change
    // the time the log is given.
    std::unique_ptr<StructuredLog> makeLog() {
        return std::make_unique<StructuredLog>(config, "5e551011", [] { return fixedTime; }, sink);
    }

    // The clock lambda reads now when the exporter asks for the time, which lets a test shift the
    // bundle's name between exports. Leaving out job supplies a fresh sampleJob, while
    // std::nullopt stands for an empty history. The exporter must not outlive the fixture, because
    // the lambda holds this.
    DiagnosticExporter exporter(StructuredLog& log, std::optional<HistoryEntry> job = sampleJob()) {
        return DiagnosticExporter(log, settings, std::move(job), [this] { return now; });
    }

    // The "diagnostics.exported" records in the live log.
    std::vector<nlohmann::json> exportedRecords(StructuredLog& log) {
        // Log writes are queued, so without the flush the newest record might not be on disk yet.
        log.flush();
        std::vector<nlohmann::json> found;
        // The live file comes before the rotated ones, so the last record found is the newest only
        // while everything fits in one file.
        for (const auto& file : log.logFiles()) {
            std::istringstream in(readFile(file));
            for (std::string line; std::getline(in, line);) {
                // With exceptions off, a malformed line comes back as discarded and is passed over
                // below instead of ending the test.
                auto record = nlohmann::json::parse(line, nullptr, false);
                if (!record.is_discarded() && record.value("event", "") == "diagnostics.exported")
                    found.push_back(record);
            }
        }
        return found;
    }

    // Members are built in this order and destroyed in reverse. The ones below derive their paths
    // from root, so it has to stay first.
    TempDir root;
    fs::path tmp = root / "tmp";
    testsupport::ScopedEnv tmpdir{"TMPDIR", tmp.string()};
    fs::path exports = root / "Logs/Tallyport/Exports";
    StructuredLog::Config config;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    platform::Settings settings{root / "config/settings.json"};
    // The exporter's notion of the present. Adding a second gives the next export a different zip
    // name.
    std::chrono::system_clock::time_point now = fixedTime;
};

// Checks one export from several sides that must agree: the zip's entry order, the manifest's
// sizes and checksums, the record written to the log, and the machine facts in system.json.
TEST_F(DiagnosticBundle, EntriesManifestAndTheLoggedCountAgreeWithTheZip) {
    // Small files, so that the log rotates into several.
    config.maxBytes = 600;
    auto log = makeLog();
    for (int i = 0; i < 12; ++i) log->log(LogLevel::info, "engine", "job.file", "copiat fișierul " + std::to_string(i));
    log->flush();
    // Taken before the export, which appends a record of its own to the log and could cause
    // another rotation.
    const auto logFiles = log->logFiles();
    // Fatal on purpose: want[2] and want[3] below are the first two log names, and indexing them
    // needs at least two files.
    ASSERT_GE(logFiles.size(), 3u);

    // The exports folder does not exist yet, so this also shows that the exporter creates it,
    // parents included.
    const fs::path zip = exporter(*log).exportTo(exports);
    EXPECT_EQ(zip, exports / (bundle + ".zip"));
    const auto entries = readZip(zip);

    // The two folder entries lead, then the logs with the live file first, then the JSON files.
    // The manifest closes the list, as it holds the checksums of the files before it.
    std::vector<std::string> want = {bundle + "/", bundle + "/logs/"};
    for (const auto& file : logFiles) want.push_back(bundle + "/logs/" + file.filename().string());
    EXPECT_EQ(want[2], bundle + "/logs/tallyport.jsonl");
    EXPECT_EQ(want[3], bundle + "/logs/tallyport.jsonl.1");
    for (const char* name : {"system.json", "settings.json", "last-job.json", "manifest.json"})
        want.push_back(bundle + "/" + name);
    EXPECT_EQ(namesOf(entries), want);
    // Folder entries hold no data to compress, so the method is checked for files alone.
    for (const auto& e : entries)
        if (!e.name.ends_with("/")) {
            EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
        }

    const auto manifest = jsonEntry(entries, "manifest.json");
    EXPECT_EQ(manifest["format"], "tallyport-diagnostic/1");
    EXPECT_EQ(manifest["created"], "20261214-101500Z");
    // The exporter writes "dev" for an empty version or build number, so the test passes in builds
    // that were given neither.
    EXPECT_EQ(manifest["app"], productVersion().empty() ? "dev" : productVersion());
    EXPECT_EQ(manifest["build"], buildNumber().empty() ? "dev" : buildNumber());
    EXPECT_EQ(manifest["session"], "5e551011");
    EXPECT_EQ(manifest["pathsIncluded"], false);
    EXPECT_EQ(manifest["redaction"], "secrets+paths");
    // Every file but the manifest itself, in the order written, each matching the zip's bytes.
    std::vector<std::string> listed;
    for (const auto& file : manifest["files"]) {
        const std::string name = file["name"];
        listed.push_back(bundle + "/" + name);
        const ZipEntry* entry = entryNamed(entries, name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(file["bytes"].get<std::int64_t>(), static_cast<std::int64_t>(entry->bytes.size())) << name;
        EXPECT_EQ(file["sha256"], sha256(entry->bytes)) << name;
    }
    // Drops the two folder entries at the front and the manifest at the back. The manifest cannot
    // list itself, since its own checksum would change its bytes.
    EXPECT_EQ(listed, std::vector<std::string>(want.begin() + 2, want.end() - 1));

    const auto records = exportedRecords(*log);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], "info");
    EXPECT_EQ(records[0]["component"], "diagnostics");
    EXPECT_EQ(records[0]["msg"], "Pachet de diagnostic creat");
    // The logged count leaves out the two folders but includes the manifest. With three log files
    // want holds 9 names, so the record says "7" while the manifest lists 6.
    EXPECT_EQ(records[0]["fields"]["files"], std::to_string(want.size() - 2));
    EXPECT_EQ(records[0]["fields"]["paths"], "anonymized");

    const auto system = jsonEntry(entries, "system.json");
    // The expected values come straight from the system calls, not from the exporter's own code.
    struct utsname names {};
    ::uname(&names);
    EXPECT_EQ(system["os"], std::string(names.sysname) + " " + names.release);
    EXPECT_EQ(system["arch"], names.machine);
    EXPECT_TRUE(std::regex_match(system["memoryGB"].get<std::string>(), std::regex("[0-9]+\\.[0-9]")));
    EXPECT_EQ(system["cpuCount"], std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_FALSE(system["locale"].get<std::string>().empty());
    EXPECT_EQ(system["logWriteError"], "");
    // Numbers such as cpuCount are stored as text too, so a reader can treat the whole object as a
    // map of strings.
    for (const auto& [key, value] : system.items()) EXPECT_TRUE(value.is_string()) << key;

    // Only the zip stays: no staging folder, no temporary beside it.
    EXPECT_EQ(folderNames(tmp), std::vector<std::string>{});
    EXPECT_EQ(folderNames(exports), std::vector<std::string>{bundle + ".zip"});
}

// Guards against a zip that only libzip would accept, by having a separate program test it and
// list it.
TEST_F(DiagnosticBundle, AnOutsideReaderAcceptsTheZip) {
    if (::access("/usr/bin/unzip", X_OK) != 0) GTEST_SKIP() << "unzip is not installed (scripts/setup installs it)";
    auto log = makeLog();
    log->log(LogLevel::info, "engine", "job.started", "Început");
    const fs::path zip = exporter(*log).exportTo(exports);

    platform::ProcessOptions test;
    test.program = "/usr/bin/unzip";
    // The -t option makes unzip extract each entry in memory and compare its CRC.
    test.arguments = {"-t", zip.string()};
    const auto tested = platform::Process::run(test);
    EXPECT_EQ(tested.exitStatus, 0) << tested.standardOutput << tested.standardError;
    EXPECT_NE(tested.standardOutput.find("No errors detected"), std::string::npos) << tested.standardOutput;

    platform::ProcessOptions list;
    list.program = "/usr/bin/unzip";
    // The -Z1 option prints bare entry names, one to a line, which can be compared directly with
    // what libzip reads.
    list.arguments = {"-Z1", zip.string()};
    const auto listed = platform::Process::run(list);
    ASSERT_EQ(listed.exitStatus, 0) << listed.standardError;
    std::vector<std::string> names;
    std::istringstream in(listed.standardOutput);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    EXPECT_EQ(names, namesOf(readZip(zip)));
}

// Runs the same log through both settings of includePaths. Allowing paths keeps media paths
// readable, but the mail address is still masked and the home folder is still shortened to "~".
TEST_F(DiagnosticBundle, PathsAreTokensUnlessAllowedAndSecretsAlwaysMasked) {
    // Lines as an older program or a careless caller could have left them: the exporter must
    // mask them itself, not trust the log to have done it.
    fs::create_directories(config.directory);
    writeFile(config.directory / "tallyport.jsonl",
              R"({"msg":"copiat /media/ana/CARD/A001.MOV","contact":"ana.pop@example.com"})"
              "\n"
              R"({"msg":"din /home/ana/Proiecte/plan.txt"})"
              "\n");
    // Opened after the file was written, so the lines above are already in place and never passed
    // through the log's own calls.
    auto log = makeLog();
    // One export setting with the texts its log copy must contain, the texts that must be missing
    // from the whole zip, and the labels expected in the manifest, last-job.json and the log
    // record.
    struct Case {
        bool includePaths;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        const char* redaction;
        std::string folder;
        const char* pathsField;
    };
    const Case cases[] = {
        {false, {}, {"/media/ana", "/home/ana", "ana.pop@example.com", "A001.MOV", "2026-12-14_Film_A001.card"},
         "secrets+paths", Redactor::pathToken("2026-12-14_Film_A001.card"), "anonymized"},
        {true, {"/media/ana/CARD/A001.MOV", "~/Proiecte/plan.txt"}, {"/home/ana", "ana.pop@example.com"}, "secrets",
         "2026-12-14_Film_A001.card", "included"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.includePaths ? "with paths" : "without paths");
        now += 1s;  // a zip of its own
        const fs::path zip = exporter(*log).exportTo(exports, {.includePaths = c.includePaths});
        const auto entries = readZip(zip);
        // Looked up through the zip's own top folder, because now has moved on and the bundle
        // constant no longer fits.
        const ZipEntry* copy = entryNamed(entries, "logs/tallyport.jsonl");
        ASSERT_NE(copy, nullptr);
        for (const auto& text : c.present) EXPECT_NE(copy->bytes.find(text), std::string::npos) << text;
        for (const auto& text : c.absent) {
            // Searches the whole zip, not just the log copy, since the card folder's name could
            // also slip out through last-job.json.
            for (const auto& e : entries) EXPECT_EQ(e.bytes.find(text), std::string::npos) << text << " in " << e.name;
        }
        if (!c.includePaths) {
            // The card's file is a token that keeps its extension, in lower case.
            EXPECT_NE(copy->bytes.find(Redactor::pathToken("/media/ana/CARD/A001.MOV")), std::string::npos);
            EXPECT_TRUE(std::regex_search(copy->bytes, std::regex("<path#[0-9a-f]{8}>\\.mov")));
        }
        EXPECT_EQ(jsonEntry(entries, "manifest.json")["redaction"], c.redaction);
        EXPECT_EQ(jsonEntry(entries, "manifest.json")["pathsIncluded"], c.includePaths);
        EXPECT_EQ(jsonEntry(entries, "last-job.json")["folder"], c.folder);
        const auto records = exportedRecords(*log);
        ASSERT_FALSE(records.empty());
        // The log gains one such record per export, so the second pass finds two and must look at
        // the last.
        EXPECT_EQ(records.back()["fields"]["paths"], c.pathsField);
    }
}

// Records as the job logs them, with a client's folders, a card's label and an operator's name
// in every shape a name can take: the bundle without paths, unzipped by an outside reader, holds
// no fragment of any of them, while what support reads (events, codes, sizes, counts, the
// job and destination identifiers) stays as it was.
TEST_F(DiagnosticBundle, WithoutPathsNoFragmentOfAClientLabelOrOperatorLeaves) {
    if (::access("/usr/bin/unzip", X_OK) != 0) GTEST_SKIP() << "unzip is not installed (scripts/setup installs it)";
    const std::string raid = "/srv/raid/ACME Films/Day 1";
    // Spaces, an apostrophe, double quotes and non-ASCII letters are characters at which a path
    // matcher might stop early and leave the rest of the name readable.
    const std::string clip = raid + "/Clients/O'Brien \"Q\" Ltd/Ünicode λ/ZETA CLIP.MOV";
    const std::string card = "/media/ionescu/NIKE_SHOOT";
    const std::string job = "0f8e2b1c-5d3a-4c7e-9a61-2b4d6f8a0c1e";
    auto log = makeLog();
    log->log(LogLevel::info, "ui", "source.selected", "Sursă adăugată", std::nullopt, std::nullopt,
             LogFields{{"path", card}});
    // The path occurs twice, once as a field of its own and once inside the error text with a
    // suffix added. The error text ends up in fields.error, so both places need masking.
    log->log(LogLevel::error, "copy", "file.failed", "Scriere sau finalizare eșuată", job, destinationLogID(raid),
             LogFields{{"path", clip}, {"retry", "false"}},
             posixError(28, "Nu pot scrie " + clip + ".tppart"));
    log->log(LogLevel::warning, "mhl", "mhl.writeFailed", "MHL nescris: lista finală nu a putut fi scrisă", job,
             destinationLogID(raid), LogFields{{"path", raid + "/Tallyport.mhl"}, {"entries", "41"}},
             posixError(28, "MHL nescris"));
    log->log(LogLevel::warning, "preflight", "job.blocked.space", "Spațiu insuficient la destinație", job,
             destinationLogID(raid), LogFields{{"needed", "4096"}, {"free", "512"}, {"path", raid}});
    // The card label stands here as a plain word with no slash around it, so masking that looked
    // for paths alone would leave it in the detail.
    log->log(LogLevel::warning, "job", "job.eject.failed", "Cardul nu a fost scos", job, std::nullopt,
             LogFields{{"reason", "notEjectable"},
                       {"detail", "NIKE_SHOOT nu este un volum care se poate scoate"},
                       {"volume", "NIKE_SHOOT"}});
    log->log(LogLevel::error, "destination", "destination.notAnswering",
             "Destinația nu a răspuns timp de 30 s: " + raid, job, destinationLogID(raid), LogFields{{"path", raid}});
    // Neither form begins like an ordinary absolute path: one is a remote name with a colon, the
    // other a file URL.
    log->log(LogLevel::warning, "cloud", "cloud.failed", "Nu pot urca pe acme-drive:ACME Films/Day 1 din file://" + raid);
    // Two clips whose folder names make long runs: each path field is its own token, not the
    // token of a path whose folders the long-token rule took for one secret.
    const std::string clipA = raid + "/Proiect_2026_12_17_Zi01_CameraA/DCIM/C0001.MOV";
    // Differs from clipA by a single letter in a folder name, and the file names are equal. A
    // token computed from a shortened or already masked path would come out the same for both.
    const std::string clipB = raid + "/Proiect_2026_12_17_Zi01_CameraB/DCIM/C0001.MOV";
    for (const auto& each : {clipA, clipB})
        log->log(LogLevel::warning, "metadata", "metadata.csvExcluded", "Clip lăsat în afara CSV-ului Resolve", job,
                 destinationLogID(raid), LogFields{{"path", each}});
    log->flush();

    now += 1s;
    HistoryEntry last = sampleJob();
    // The last job's folder name also carries the client's name, so last-job.json is part of the
    // search below.
    last.folderName = "ACME Films Day 1";
    const fs::path zip = exporter(*log, last).exportTo(exports);
    const fs::path unpacked = root / "unpacked";
    platform::ProcessOptions unzip;
    unzip.program = "/usr/bin/unzip";
    unzip.arguments = {"-q", zip.string(), "-d", unpacked.string()};
    const auto unzipped = platform::Process::run(unzip);
    ASSERT_EQ(unzipped.exitStatus, 0) << unzipped.standardError;
    // All unpacked files are joined into one text for the search. The newline between them keeps a
    // fragment from forming across the end of one file and the start of the next.
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked))
        if (entry.is_regular_file()) text += readFile(entry.path()) + "\n";

    // Pieces of names are searched, not whole names, so a path masked only in part is caught.
    // "nicode" and "Brien" leave out the accented letter and the apostrophe, so the match does not
    // depend on how those are written.
    for (const char* fragment : {"srv", "raid", "ACME", "Films", "Day 1", "Clients", "Brien", "Ltd", "nicode", "λ",
                                 "ZETA", "CLIP", "NIKE", "SHOOT", "ionescu", "media", "acme-drive", "Tallyport.mhl"})
        EXPECT_EQ(text.find(fragment), std::string::npos) << fragment << " in " << text;
    // The zip's stem is also the name of its top folder, which makes this the path of the unpacked
    // log copy.
    std::istringstream lines(readFile(unpacked / zip.stem() / "logs/tallyport.jsonl"));
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(lines, line);) {
        records.push_back(nlohmann::json::parse(line, nullptr, false));
        // Masking must not break the JSON, for instance around the quotes in the clip's name. The
        // parse does not throw, so a broken line is reported here with its text.
        ASSERT_TRUE(records.back().is_object()) << line;
    }
    // Seven single records and the two clips. The indexes below follow the order of the log calls
    // above.
    ASSERT_EQ(records.size(), 9u);
    EXPECT_EQ(records[0]["fields"]["path"], Redactor::pathToken(card));
    EXPECT_EQ(records[1]["event"], "file.failed");
    EXPECT_EQ(records[1]["job"], job);
    EXPECT_EQ(records[1]["dest"], destinationLogID(raid));
    EXPECT_EQ(records[1]["errorCode"], 28);
    EXPECT_EQ(records[1]["fields"]["path"], Redactor::pathToken(clip));
    EXPECT_EQ(records[1]["fields"]["retry"], "false");
    // rfind with position 0 can match only at the start, so this is a prefix test: the words
    // before the path stay and a token follows directly.
    EXPECT_EQ(records[1]["fields"]["error"].get<std::string>().rfind("Nu pot scrie <path#", 0), 0u);
    EXPECT_EQ(records[2]["fields"]["entries"], "41");
    EXPECT_EQ(records[3]["fields"]["needed"], "4096");
    // Just the label is replaced, and the rest of the sentence stays readable.
    EXPECT_EQ(records[4]["fields"]["detail"],
              Redactor::pathToken("NIKE_SHOOT") + " nu este un volum care se poate scoate");
    EXPECT_EQ(records[4]["fields"]["volume"], Redactor::pathToken("NIKE_SHOOT"));
    EXPECT_EQ(records[5]["msg"], "Destinația nu a răspuns timp de 30 s: " + Redactor::pathToken(raid));
    EXPECT_EQ(records[7]["fields"]["path"], Redactor::pathToken(clipA));
    EXPECT_EQ(records[8]["fields"]["path"], Redactor::pathToken(clipB));
    // Distinct tokens let a reader tell two clips apart without learning either name.
    EXPECT_NE(records[7]["fields"]["path"], records[8]["fields"]["path"]);
}

// Compares the whole settings object, so one extra key would fail just like a missing one.
TEST_F(DiagnosticBundle, OnlyWhitelistedSettingsEnterAsText) {
    settings.setBool("tp_generateMHL", true);
    settings.setBool("tp_retryFailed", false);
    settings.setInteger("tallyport_chunk_size_mb", 8);
    settings.setString("tp_verificationModel", "xxhash64");
    settings.setString("Tallyport.appTheme", "dark");
    // Never in a bundle, whatever is stored.
    settings.setString("tp_client", "Fabrica de Film SRL");
    settings.setString("tp_operator", "Ana Popescu");
    settings.setString("tp_logoPath", "/home/ana/logo-secret.png");
    auto log = makeLog();
    // Paths are allowed here so that path masking cannot be what hides the logo's path: the
    // setting has to be left out altogether.
    const auto entries = readZip(exporter(*log).exportTo(exports, {.includePaths = true}));
    EXPECT_EQ(jsonEntry(entries, "settings.json"),
              nlohmann::json({{"tp_generateMHL", "1"},
                              {"tp_retryFailed", "0"},
                              {"tallyport_chunk_size_mb", "8"},
                              {"tp_verificationModel", "xxhash64"},
                              {"Tallyport.appTheme", "dark"}}));
    for (const char* text : {"Fabrica de Film", "Ana Popescu", "logo-secret"}) {
        for (const auto& e : entries) EXPECT_EQ(e.bytes.find(text), std::string::npos) << text << " in " << e.name;
    }
}

// Exports once without a history entry and once with an entry whose optional fields are empty. In
// the first case the file is left out entirely, and in the second the empty fields are shown as
// "?".
TEST_F(DiagnosticBundle, LastJobPresentOrAbsent) {
    auto log = makeLog();
    HistoryEntry unknownOutcome = sampleJob();
    unknownOutcome.outcome.reset();
    unknownOutcome.verification.reset();
    // An empty want means that last-job.json must not be in the zip at all.
    struct Case {
        const char* name;
        std::optional<HistoryEntry> job;
        std::optional<nlohmann::json> want;
    };
    const Case cases[] = {
        {"no history", std::nullopt, std::nullopt},
        {"a job with no outcome recorded", unknownOutcome,
         nlohmann::json({{"date", "14.12.2026 11:10"},
                         {"outcome", "?"},
                         {"verification", "?"},
                         {"ok", "120"},
                         {"skipped", "3"},
                         {"failed", "1"},
                         {"destinations", "2"},
                         {"sources", "1"},
                         {"folder", Redactor::pathToken("2026-12-14_Film_A001.card")}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        now += 1s;
        const auto entries = readZip(exporter(*log, c.job).exportTo(exports));
        const auto manifest = jsonEntry(entries, "manifest.json");
        const auto records = exportedRecords(*log);
        ASSERT_FALSE(records.empty());
        // The event counts the files really written, the manifest included.
        EXPECT_EQ(records.back()["fields"]["files"], std::to_string(manifest["files"].size() + 1));
        if (c.want) {
            EXPECT_EQ(jsonEntry(entries, "last-job.json"), *c.want);
        } else {
            EXPECT_EQ(entryNamed(entries, "last-job.json"), nullptr);
            // With no job file, settings.json moves up to be the last file the manifest lists.
            EXPECT_EQ(manifest["files"].back()["name"], "settings.json");
        }
    }
}

// A log that cannot write must not stop the export. The bundle keeps its empty logs folder, and
// system.json carries the write error as the explanation.
TEST_F(DiagnosticBundle, WithoutAnyLogFileTheLogsFolderIsEmptyAndSystemSaysWhy) {
    // The log's folder cannot be made: a file stands where its parent should be.
    writeFile(root / "blocked", "");
    config.directory = root / "blocked/logs";
    auto log = makeLog();
    // The write error arises from trying to write a record, and the flush below waits for that
    // attempt before the error is read.
    log->log(LogLevel::warning, "engine", "job.warning", "nu se scrie");
    log->flush();
    // Fatal, because the optional is dereferenced further down.
    ASSERT_TRUE(log->lastWriteError().has_value());
    ASSERT_TRUE(log->logFiles().empty());

    const auto entries = readZip(exporter(*log).exportTo(exports));
    EXPECT_EQ(namesOf(entries), (std::vector<std::string>{bundle + "/", bundle + "/logs/", bundle + "/system.json",
                                                          bundle + "/settings.json", bundle + "/last-job.json",
                                                          bundle + "/manifest.json"}));
    // The error names the log's folder, which a bundle without paths shows as a token.
    const std::string said = jsonEntry(entries, "system.json")["logWriteError"];
    EXPECT_EQ(said, Redactor::anonymizePaths(Redactor::redactSecrets(*log->lastWriteError())));
    // Shows that masking really altered the text. Without this, the comparison above would also
    // pass for an error that contained nothing to mask.
    EXPECT_NE(said, *log->lastWriteError());
    EXPECT_EQ(said.find(root.path().string()), std::string::npos) << said;
}

// Covers a destination that is itself a file and one whose parent is a file. Both must throw,
// leave the existing file as it was, and clear the staging folder.
TEST_F(DiagnosticBundle, ADestinationThatIsAFileFailsAndLeavesNothing) {
    writeFile(root / "Exports", "not a folder");
    auto log = makeLog();
    log->log(LogLevel::info, "engine", "job.started", "Început");
    for (const fs::path& destination : {root / "Exports", root / "Exports/deeper"}) {
        SCOPED_TRACE(destination.string());
        EXPECT_THROW(exporter(*log).exportTo(destination), Error);
        for (const auto& name : folderNames(root.path()))
            EXPECT_EQ(name.find("Tallyport-diagnostic"), std::string::npos) << name;
        EXPECT_EQ(readFile(root / "Exports"), "not a folder");
        EXPECT_EQ(folderNames(tmp), std::vector<std::string>{});
    }
    // The export record is written for successful exports only, so two failures leave none.
    EXPECT_TRUE(exportedRecords(*log).empty());
}

// Root ignores permission bits, so the export has to run in an unprivileged child for the
// read-only folder to matter. The folders it works in are opened up first, which leaves the
// destination as the one place that refuses the write.
TEST_F(DiagnosticBundle, AReadOnlyDestinationFailsWithLibzipsErrorAndLeavesNothing) {
    // Created before the mode is changed, so the export meets an existing folder it may read but
    // not write to.
    fs::create_directories(exports);
    ::chmod(exports.c_str(), 0555);
    // The staging folder and the log must be open to the unprivileged child.
    ::chmod(root.path().c_str(), 0777);
    ::chmod(tmp.c_str(), 0777);
    fs::create_directories(config.directory);
    ::chmod(config.directory.c_str(), 0777);
    const auto run = testsupport::runAsNobody([&]() -> std::string {
        // Made here: the log's queue thread must belong to this process.
        auto log = makeLog();
        log->log(LogLevel::info, "engine", "job.started", "Început");
        try {
            // Reaching the return below would mean that no error was thrown, and the text
            // "returned" then fails the prefix check on the output.
            exporter(*log).exportTo(exports);
            return "returned";
        } catch (const Error& e) {
            // The outcome travels back to the parent as text: domain, code and description,
            // separated by spaces.
            return e.domain() + " " + std::to_string(e.code()) + " " + e.description();
        }
    });
    ::chmod(exports.c_str(), 0755);
    // Being unable to switch user is a limit of the machine and skips the test. Another reason for
    // the child not running is a real failure.
    if (!run.ran) {
        if (run.privilegesRefused) GTEST_SKIP() << run.reason;
        FAIL() << run.reason;
    }
    // The errno of the refused create, with libzip's description of it.
    EXPECT_EQ(run.output.rfind("POSIX " + std::to_string(EACCES) + " ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find("Permission denied"), std::string::npos) << run.output;
    EXPECT_EQ(folderNames(exports), std::vector<std::string>{});
    EXPECT_EQ(folderNames(tmp), std::vector<std::string>{});
}

// The name has a resolution of one second and now does not move, so both exports aim at the same
// path. The second replaces the first instead of failing or taking another name.
TEST_F(DiagnosticBundle, TwoExportsInOneSecondLeaveOneZipHoldingTheLater) {
    auto log = makeLog();
    HistoryEntry earlier = sampleJob();
    HistoryEntry later = sampleJob();
    // Differs from the 120 in the earlier job, which shows whose data the remaining zip holds.
    later.okCount = 7;
    const fs::path first = exporter(*log, earlier).exportTo(exports);
    const fs::path second = exporter(*log, later).exportTo(exports);
    EXPECT_EQ(first, second);
    EXPECT_EQ(folderNames(exports), std::vector<std::string>{bundle + ".zip"});
    EXPECT_EQ(jsonEntry(readZip(second), "last-job.json")["ok"], "7");
    EXPECT_EQ(folderNames(tmp), std::vector<std::string>{});
}

}  // namespace
}  // namespace tallyport
