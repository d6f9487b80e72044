#include "Tallyport/engine/destination/DestinationContext.h"

#include "Tallyport/engine/cloud/CloudUpload.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/media/MediaInspector.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tallyport;
using nlohmann::json;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using Kind = DestinationContext::Classification::Kind;

namespace {

const std::string xx1 = "0123456789abcdef";
const std::string xx2 = "fedcba9876543210";

SourceIdentity identity() { return SourceIdentity{{"/media/ana/CARD"}, {"1234-ABCD"}, std::string(64, 'a'), 3}; }

// A destination folder, a source folder and a context over them, with a clock that moves only
// when told and the activity lines collected.
struct Job {
    TempDir tmp;
    fs::path dest = tmp / "dest";
    fs::path source = tmp / "card";
    platform::ManualClock clock;
    std::vector<std::string> activity;
    std::vector<std::string> refused;
    std::unique_ptr<DestinationContext> context;

    explicit Job(VerificationModel model = VerificationModel::xxhash64, bool mhl = true,
                 std::shared_ptr<CloudUploadQueue> cloud = nullptr) {
        fs::create_directories(dest);
        fs::create_directories(source);
        context = std::make_unique<DestinationContext>(
            dest.string(), "Job", model, mhl, ProductionMeta{}, source.string(), identity(), std::move(cloud),
            clock.now(), [this](const std::string& line) { activity.push_back(line); },
            [this](const std::string& path) { refused.push_back(path); });
        context->setClock(clock);
        context->beginJob("0badcafe", 1, DestinationContext::verificationText(model));
    }

    DestinationContext& operator*() { return *context; }
    DestinationContext* operator->() { return context.get(); }
    fs::path target() const { return dest / "Job"; }

    // A source file and, when asked, its copy already in the job folder.
    FileEntry file(const std::string& rel, const std::string& bytes, bool copied = false) {
        writeFile(source / rel, bytes);
        if (copied) writeFile(target() / rel, bytes);
        return FileEntry{(source / rel).string(), rel, static_cast<std::int64_t>(bytes.size()), 1700000000000000};
    }

    json checkpoint() const {
        context->waitForCheckpointSaves();
        return json::parse(readFile(target() / "offload_checkpoint.json"));
    }
};

// Records of the structured log with the given event.
std::vector<json> logged(const std::string& event) {
    auto& log = StructuredLog::shared();
    log.flush();
    std::vector<json> found;
    if (!fs::exists(log.currentFile())) return found;
    std::istringstream lines(readFile(log.currentFile()));
    for (std::string line; std::getline(lines, line);) {
        auto record = json::parse(line);
        if (record["event"] == event) found.push_back(record);
    }
    return found;
}

// The bytes of a case's name: "file" as text, or "fileHex" for bytes that JSON cannot carry.
std::string caseName(const json& entry) {
    std::string name = entry.value("file", "");
    if (entry.contains("fileHex")) {
        const std::string hex = entry["fileHex"];
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            name.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return name;
}

// The MHL's creator block names this user, computer and build: kept out of the comparison.
std::string withoutCreator(std::string mhl) {
    for (const std::string element : {"name", "username", "hostname", "tool"}) {
        const std::string open = "    <" + element + ">", close = "</" + element + ">\n";
        const auto begin = mhl.find(open);
        if (begin == std::string::npos) continue;
        const auto end = mhl.find(close, begin);
        mhl.replace(begin + open.size(), end - begin - open.size(), "*");
    }
    return mhl;
}

// Every name the job's CSV could take, taken by a folder (nothing is ever written over one): the
// CSV cannot be made. Returns the first name without its extension.
std::string occupyEveryCSVName(Job& job) {
    const std::string base =
        (job.target() / ("offload_report_" + DestinationContext::fileTimeStamp(job.clock.now()))).string();
    fs::create_directories(base + ".csv");
    for (int n = 2; n <= 999; ++n) fs::create_directory(base + "-" + std::to_string(n) + ".csv");
    return base;
}

}  // namespace

// --- preparation --------------------------------------------------------------------------------

TEST(DestinationContextPrepare, AVanishedDestinationGetsOnlyItsActivityLine) {
    Job job;
    fs::remove_all(job.dest);
    job->prepare(true);
    EXPECT_EQ(job.activity, std::vector<std::string>{"Destinația nu mai e disponibilă: " + job.dest.string()});
    EXPECT_FALSE(fs::exists(job.dest));
    EXPECT_FALSE(job->csvPath());
    EXPECT_FALSE(job->mhl());
    EXPECT_FALSE(job->destRootDevice());
}

TEST(DestinationContextPrepare, MakesTheJobFolderCSVAndMHLAndRecordsTheRootDevice) {
    Job job;
    job->prepare(false);
    EXPECT_TRUE(job.activity.empty());
    struct stat root{};
    ASSERT_EQ(::stat(job.dest.c_str(), &root), 0);
    EXPECT_EQ(job->destRootDevice(), root.st_dev);
    const std::string stamp = DestinationContext::fileTimeStamp(job.clock.now());
    EXPECT_EQ(*job->csvPath(), (job.target() / ("offload_report_" + stamp + ".csv")).string());
    EXPECT_EQ(readFile(*job->csvPath()), "\xEF\xBB\xBF" + std::string(CSVReport::header));
    ASSERT_TRUE(job->mhl());
    EXPECT_EQ(job->mhl()->finalPath(), (job.target() / ("Job_" + stamp + ".mhl")).string());
    EXPECT_TRUE(fs::exists(job->mhl()->partPath()));
}

TEST(DestinationContextPrepare, ModelsWithoutMHLSayWhyByTheirInterfaceName) {
    for (auto model : {VerificationModel::sha256, VerificationModel::sha512, VerificationModel::sizeOnly}) {
        Job job(model);
        job->prepare(false);
        EXPECT_FALSE(job->mhl());
        const std::string key = model == VerificationModel::sizeOnly ? "sizeOnly" : std::string(rawValue(model));
        EXPECT_EQ(job.activity, std::vector<std::string>{"MHL: nu se poate genera cu " + L::t("verif." + key) +
                                                         " — standardul MHL acceptă doar xxHash64, MD5 sau SHA-1."});
    }
    Job quiet(VerificationModel::sizeOnly, false);
    quiet->prepare(false);
    EXPECT_TRUE(quiet.activity.empty());
}

TEST(DestinationContextPrepare, ALinkPlantedAtTheCSVNameIsReplacedNotWrittenThrough) {
    Job job;
    writeFile(job.tmp / "outside.txt", "keep");
    fs::create_directories(job.target());
    fs::create_symlink(job.tmp / "outside.txt",
                       job.target() / ("offload_report_" + DestinationContext::fileTimeStamp(job.clock.now()) + ".csv"));
    job->prepare(false);
    EXPECT_EQ(readFile(job.tmp / "outside.txt"), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*job->csvPath())));
}

TEST(DestinationContextPrepare, AResumeAppliesATrustedCheckpointAndReportsARejectedOne) {
    {
        Job job;
        fs::create_directories(job.target());
        ASSERT_FALSE(CheckpointStore::save(job.target().string(), "Job", "xxhash64", identity(),
                                           {{"a.mov", "ok"}, {"b.mov", "sarit"}, {"c.mov", "fail"}},
                                           {{"a.mov", "1:1"}, {"b.mov", "2:2"}},
                                           {{"a.mov", {xx1, xx1, "checksum"}}, {"b.mov", {xx2, xx2, "checksum"}}}, false));
        job->prepare(true);
        EXPECT_EQ(job->alreadyDone(), (std::set<std::string>{"a.mov", "b.mov"}));
        EXPECT_EQ(job->filesStatus().size(), 3u);
        EXPECT_EQ(job->fileProofs().at("b.mov").source, xx2);
        EXPECT_FALSE(job->checkpointRejection());
        EXPECT_TRUE(job.activity.empty());
    }
    {
        Job job;
        fs::create_directories(job.target());
        writeFile(job.target() / "offload_checkpoint.json", "{\"trunc");
        job->prepare(true);
        EXPECT_EQ(job->checkpointRejection(), "fișier corupt");
        EXPECT_EQ(job.activity,
                  std::vector<std::string>{"Checkpoint ignorat (fișier corupt) — fișierele existente se reverifică."});
        EXPECT_TRUE(job->filesStatus().empty());
        const auto records = logged("checkpoint.rejected");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back()["job"], "0badcafe");
        EXPECT_EQ(records.back()["dest"], destinationLogID(job.dest.string()));
    }
    {
        Job job;  // not resuming: the checkpoint is not even read
        fs::create_directories(job.target());
        writeFile(job.target() / "offload_checkpoint.json", "{\"trunc");
        job->prepare(false);
        EXPECT_FALSE(job->checkpointRejection());
        EXPECT_TRUE(job.activity.empty());
    }
}

namespace {

// The bytes of a checkpoint of folder "Job" that proves `proven` (state "ok"), saved for `sources`.
std::string checkpointBytes(const std::string& proven, const SourceIdentity& sources = identity()) {
    TempDir folder;
    EXPECT_FALSE(CheckpointStore::save(folder.path().string(), "Job", "xxhash64", sources, {{proven, "ok"}},
                                       {{proven, "1:1"}}, {{proven, {xx1, xx1, "checksum"}}}, false));
    return readFile(folder / CheckpointStore::fileName);
}

// Puts `bytes` in place as the job folder's checkpoint, or removes it for none.
void placeCheckpoint(const fs::path& jobFolder, const std::optional<std::string>& bytes) {
    fs::remove(jobFolder / CheckpointStore::fileName);
    if (bytes) writeFile(jobFolder / CheckpointStore::fileName, *bytes);
}

}  // namespace

// A resumed job's start reads the checkpoint of each job folder it holds and hands what it read to
// the context with the hold: `prepare` judges that, by the same rules, and does not read the file
// again, whatever it holds by then.
TEST(DestinationContextPrepare, AResumeJudgesTheCheckpointReadWithTheHoldAndReadsItNoMore) {
    const SourceIdentity otherCard{{"/media/ana/CARD"}, {"9999-0000"}, std::string(64, 'a'), 3};
    struct Case {
        const char* name;
        std::optional<std::string> atHold;     // the file when the hold was taken; none: no file
        std::optional<std::string> atPrepare;  // the file when the destination is prepared
        std::set<std::string> trusted;
        std::optional<std::string> rejection;
    };
    const Case cases[] = {
        {"trusted, then spoiled", checkpointBytes("a.mov"), "{\"trunc", {"a.mov"}, std::nullopt},
        {"trusted, then another", checkpointBytes("a.mov"), checkpointBytes("b.mov"), {"a.mov"}, std::nullopt},
        {"corrupt, then trusted", "{\"trunc", checkpointBytes("a.mov"), {}, "fișier corupt"},
        {"another card's, then trusted", checkpointBytes("a.mov", otherCard), checkpointBytes("a.mov"), {},
         "altă sursă (cale, volum sau conținut listat diferit)"},
        {"none, then trusted", std::nullopt, checkpointBytes("a.mov"), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        auto got = JobFolderLock::acquire(job.target().string());
        ASSERT_TRUE(got.lock);
        placeCheckpoint(job.target(), c.atHold);
        job->holdFolder(std::move(*got.lock), CheckpointStore::read(job.target().string()));
        placeCheckpoint(job.target(), c.atPrepare);

        const std::uint64_t readsBefore = CheckpointStore::fileReads();
        job->prepare(true);
        EXPECT_EQ(CheckpointStore::fileReads(), readsBefore);
        EXPECT_EQ(job->alreadyDone(), c.trusted);
        EXPECT_EQ(job->checkpointRejection(), c.rejection);
        if (c.rejection) {
            EXPECT_EQ(job.activity, std::vector<std::string>{"Checkpoint ignorat (" + *c.rejection +
                                                             ") — fișierele existente se reverifică."});
        } else {
            EXPECT_TRUE(job.activity.empty());
        }
    }
}

// What was read in a folder never outlives its hold: a folder moved away and replaced before the
// destination is prepared is held afresh, and its own checkpoint is read and judged.
TEST(DestinationContextPrepare, ACheckpointReadWithAHoldGoesWithTheHold) {
    Job job;
    auto got = JobFolderLock::acquire(job.target().string());
    ASSERT_TRUE(got.lock);
    placeCheckpoint(job.target(), checkpointBytes("a.mov"));
    job->holdFolder(std::move(*got.lock), CheckpointStore::read(job.target().string()));
    fs::rename(job.target(), job.dest / "Job moved");
    fs::create_directories(job.target());
    placeCheckpoint(job.target(), checkpointBytes("b.mov"));

    const std::uint64_t readsBefore = CheckpointStore::fileReads();
    job->prepare(true);
    EXPECT_EQ(CheckpointStore::fileReads(), readsBefore + 1);
    EXPECT_EQ(job->alreadyDone(), std::set<std::string>{"b.mov"});
    ASSERT_TRUE(job->folderLock());
    EXPECT_TRUE(job->holdsFolderInPlace());
}

// --- CSV ----------------------------------------------------------------------------------------

// Each folder under cases/csv holds the recordings of one destination and the CSV they give.
TEST(DestinationContextCSV, RecordingsGiveTheExpectedBytes) {
    const fs::path cases = fs::path(TP_SOURCE_DIR) / "tests/engine/destination/cases/csv";
    int seen = 0;
    for (const auto& dir : fs::directory_iterator(cases)) {
        SCOPED_TRACE(dir.path().filename().string());
        ++seen;
        const auto input = json::parse(readFile(dir.path() / "operations.json"));
        Job job(*verificationModelFromRaw(input["model"].get<std::string>()), false);
        job->prepare(false);
        for (const auto& op : input["operations"]) {
            const std::string rel = caseName(op);
            const FileEntry entry{(job.source / rel).string(), rel, op.value("size", 0), 1};
            const bool retry = op.value("retry", false);
            if (op["op"] == "copy") {
                const std::string outcome = op["outcome"];
                if (outcome == "success") {
                    job->recordCopyOutcome(entry, op["source"], FanOutDestOutcome::success(op["hash"], entry.size), retry);
                } else if (outcome == "mismatch") {
                    job->recordCopyOutcome(entry, op["source"],
                                           FanOutDestOutcome::mismatch(op["hash"], entry.size, op["reason"]), retry);
                } else {
                    job->recordCopyOutcome(entry, op["source"],
                                           FanOutDestOutcome::failure(Error("Tallyport", 5, op["error"])), retry);
                }
            } else if (op["op"] == "existing") {
                job->recordVerifiedExisting(entry, op["source"], op["hash"]);
            } else if (op["op"] == "sourceFailure") {
                job->recordSourceReadFailure(entry, TransferIssueError(op["error"]), retry);
            } else if (op["op"] == "unreadableFolder") {
                job->recordUnreadableFolder(rel, op["folderPath"]);
            } else {
                FAIL() << "unknown operation " << op["op"];
            }
        }
        EXPECT_EQ(readFile(*job->csvPath()), readFile(dir.path() / "expected.csv"));
    }
    EXPECT_GE(seen, 2);
}

// Each folder under cases/documents holds the source files of a job (names, contents, dates on a
// tmpfs, which holds any date) and the CSV and MHL a destination writes for them. Every MHL must
// also pass the published schema.
TEST(DestinationContextDocuments, SourceFilesGiveTheExpectedCSVAndMHL) {
    const fs::path cases = fs::path(TP_SOURCE_DIR) / "tests/engine/destination/cases/documents";
    for (const auto& dir : fs::directory_iterator(cases)) {
        SCOPED_TRACE(dir.path().filename().string());
        const auto input = json::parse(readFile(dir.path() / "files.json"));
        Job job(*verificationModelFromRaw(input["model"].get<std::string>()));
        testsupport::TmpfsMount card(job.source, 1 << 20);
        SKIP_UNLESS_MOUNTED(card);
        job->prepare(false);
        for (const auto& f : input["files"]) {
            const std::string rel = caseName(f);
            const FileEntry entry = job.file(rel, f["content"]);
            const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(f["modified"].get<std::int64_t>()), 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, entry.fullPath.c_str(), times, 0), 0) << rel;
            job->recordCopyOutcome(entry, f["hash"], FanOutDestOutcome::success(f["hash"], entry.size), false);
        }
        const DestinationResult result = job->finalize();
        ASSERT_TRUE(result.csvPath && result.mhlPath);
        EXPECT_EQ(readFile(*result.csvPath), readFile(dir.path() / "expected.csv"));
        EXPECT_EQ(withoutCreator(readFile(*result.mhlPath)), readFile(dir.path() / "expected.mhl"));
        EXPECT_TRUE(result.htmlPath && result.pdfPath);

        platform::ProcessOptions xmllint;
        xmllint.program = "xmllint";
        xmllint.arguments = {"--noout", "--schema", std::string(TP_TEST_DATA_DIR) + "/mhl/MediaHashList_v1_1.offline.xsd",
                             *result.mhlPath};
        xmllint.timeout = std::chrono::seconds(60);
        const auto verdict = platform::Process::run(xmllint);
        EXPECT_TRUE(verdict.succeeded()) << verdict.standardError;
    }
}

// The job folder is moved away and an empty folder made at its path in the moment between the look
// that the path still leads to the held folder and a document's write (as another disk mounted over
// the path would be). Whichever document it is, it goes into the held folder, nothing lands in the
// folder now at the path, and no copy counts as confirmed.
TEST(DestinationContextDocuments, AFolderPutAtThePathJustBeforeADocumentIsWrittenGetsNothing) {
    struct Case {
        std::string document;  // the name the seam is told
        int occurrence;        // its how-manieth write
        std::string landed;    // how the name of what lands in the held folder ends
    };
    const std::vector<Case> cases{
        {"CSV", 1, ".csv"},                                         // made as the job is prepared
        {"MHL", 1, ".mhl.part"},                                    // made as the job is prepared
        {"offload_checkpoint.json", 1, "offload_checkpoint.json"},  // the first file's save
        {"offload_checkpoint.json", 2, "offload_checkpoint.json"},  // the last save, at the end
        {"MHL", 2, ".mhl"},                                         // the list put in place
        {"HTML", 1, ".html"},
        {"PDF", 1, ".pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document + " #" + std::to_string(c.occurrence));
        Job job;
        const fs::path moved = job.tmp / "moved";
        int seen = 0;
        job->setBeforeEachDocumentWrite([&](const std::string& name) {
            if (name != c.document || ++seen != c.occurrence) return;
            fs::rename(job.target(), moved);
            fs::create_directory(job.target());
        });
        job->prepare(false);
        for (const char* name : {"a.mov", "b.mov", "c.mov"}) {
            job->recordCopyOutcome(job.file(name, "abcd"), xx1, FanOutDestOutcome::success(xx1, 4), false);
        }
        const DestinationResult result = job->finalize();
        ASSERT_EQ(seen, c.occurrence);

        EXPECT_TRUE(fs::is_empty(job.target()));
        std::vector<std::string> held;
        for (const auto& item : fs::directory_iterator(moved)) held.push_back(item.path().filename().string());
        EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const std::string& name) {
            return name.ends_with(c.landed);
        })) << testing::PrintToString(held);
        EXPECT_EQ(result.okCount, 0);
        EXPECT_EQ(result.failCount, 3);
        EXPECT_EQ(result.outcome(), DestinationOutcome::failed);
    }
}

TEST(DestinationContextCSV, WithoutACSVRowsStillReachTheReport) {
    Job job;
    fs::create_directories(job.target());
    const std::string base = occupyEveryCSVName(job);
    job->prepare(false);
    EXPECT_FALSE(job->csvPath());
    EXPECT_TRUE(fs::is_empty(base + ".csv"));
    EXPECT_TRUE(fs::is_empty(base + "-999.csv"));
    job->recordCopyOutcome(job.file("a.mov", "aaaa"), xx1, FanOutDestOutcome::success(xx1, 4), false);
    ASSERT_EQ(job->pdfSampleRows().size(), 1u);
    EXPECT_EQ(job->pdfSampleRows()[0].status.text(), "OK");
}

TEST(DestinationContextCSV, TheReportKeepsEveryFailureAndFiveHundredOrdinaryRows) {
    Job job;
    auto io = CheckpointStore::SaveIO::system();
    io.flush.fullFsync = [](int) { return 0; };  // the cadence is not the point here
    job->setCheckpointIO(io);
    job->prepare(false);
    for (int i = 0; i < 1000; ++i) {
        const FileEntry entry{"/x", "f" + std::to_string(i), 1, 1};
        if (i == 900 || i == 950 || i == 999) {
            job->recordCopyOutcome(entry, xx1, FanOutDestOutcome::failure(Error("Tallyport", 1, "x")), false);
        } else {
            job->recordCopyOutcome(entry, xx1, FanOutDestOutcome::success(xx1, 1), false);
        }
    }
    EXPECT_EQ(job->pdfSampleRows().size(), 503u);
    EXPECT_EQ(job->pdfSampleRows()[499].file, "f499");
    EXPECT_EQ(job->pdfSampleRows()[502].file, "f999");
}

namespace {

// The lines about the CSV among a destination's activity lines.
std::vector<std::string> csvLines(const std::vector<std::string>& activity) {
    std::vector<std::string> out;
    for (const auto& line : activity)
        if (line.starts_with("CSV ")) out.push_back(line);
    return out;
}

// The records of `event` for this destination, as "errorCode" values.
std::vector<int> errorCodesLogged(const std::string& event, const Job& job) {
    std::vector<int> codes;
    for (const auto& r : logged(event)) {
        if (r["dest"] == destinationLogID(job.dest.string()) && r["job"] == "0badcafe")
            codes.push_back(r.value("errorCode", 0));
    }
    return codes;
}

}  // namespace

TEST(DestinationContextCSV, ACSVThatCannotBeCreatedIsToldOnceAndListedMissing) {
    Job job(VerificationModel::xxhash64, false);
    occupyEveryCSVName(job);
    job->prepare(false);
    job->recordCopyOutcome(job.file("a.mov", "aaaa"), xx1, FanOutDestOutcome::success(xx1, 4), false);
    job->startOverInRemadeFolder();  // the CSV is tried again under the same names, and fails again

    const auto lines = csvLines(job.activity);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("CSV nescris în " + job.target().string() + " (CSV: niciun nume liber: "))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(") — nu afectează verificarea copiilor.")) << lines[0];
    EXPECT_EQ(errorCodesLogged("csv.openFailed", job), std::vector<int>{EEXIST});

    const DestinationResult result = job->finalize();
    EXPECT_EQ(result.missingDocuments, std::vector<std::string>{"CSV"});
    EXPECT_EQ(csvLines(job.activity).size(), 1u);
}

// A destination whose documents are not all there says so, and vouches for its verified copies
// only when it has some: a job cancelled before its first copy has none to vouch for.
TEST(DestinationContextCSV, MissingDocumentsVouchForCopiesOnlyWhereSomeWereConfirmed) {
    for (const bool copied : {false, true}) {
        SCOPED_TRACE(copied);
        Job job(VerificationModel::xxhash64, false);
        occupyEveryCSVName(job);
        job->prepare(false);
        if (copied) job->recordCopyOutcome(job.file("a.mov", "aaaa"), xx1, FanOutDestOutcome::success(xx1, 4), false);
        const DestinationResult result = job->finalize();
        EXPECT_EQ(result.missingDocuments, std::vector<std::string>{"CSV"});
        const auto told = std::find_if(job.activity.begin(), job.activity.end(),
                                       [](const std::string& line) { return line.starts_with("Documente lipsă în "); });
        ASSERT_NE(told, job.activity.end());
        EXPECT_EQ(*told, "Documente lipsă în " + job.target().string() + ": CSV — destinația nu e completă" +
                             (copied ? " (copiile rămân verificate)." : "; nicio copie nu a fost confirmată aici."));
    }
}

// The CSV is forced to disk at the end like the MHL; one that does not get there is incomplete.
TEST(DestinationContextCSV, TheCSVIsFlushedAtTheEndAndAFailedFlushMakesItIncomplete) {
    for (const int flushError : {0, EIO}) {
        SCOPED_TRACE(flushError);
        Job job;
        int csvFlushes = 0;
        auto io = CheckpointStore::SaveIO::system();
        io.flush.fullFsync = [&csvFlushes, flushError](int fd) {
            char target[4096];
            const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
            if (n <= 0 || !std::string_view(target, static_cast<std::size_t>(n)).ends_with(".csv")) return 0;
            ++csvFlushes;
            return flushError;
        };
        job->setCheckpointIO(io);
        job->prepare(false);
        job->recordCopyOutcome(job.file("a.mov", "aaaa"), xx1, FanOutDestOutcome::success(xx1, 4), false);
        const std::string csv = *job->csvPath();
        const DestinationResult result = job->finalize();
        EXPECT_EQ(csvFlushes, 1);
        if (flushError == 0) {
            EXPECT_EQ(result.csvPath, csv);
            EXPECT_TRUE(csvLines(job.activity).empty());
            EXPECT_EQ(result.outcome(), DestinationOutcome::verified);
            continue;
        }
        const auto lines = csvLines(job.activity);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("CSV incomplet în " + job.target().string() + " (Scrierea fișierului pe disc (fsync) a eșuat: "))
            << lines[0];
        EXPECT_EQ(errorCodesLogged("csv.writeFailed", job), std::vector<int>{EIO});
        // Not offered as the job's CSV, and told as incomplete rather than missing.
        EXPECT_FALSE(result.csvPath);
        EXPECT_TRUE(result.missingDocuments.empty());
        EXPECT_EQ(result.incompleteDocuments, std::vector<std::string>{"CSV"});
        EXPECT_EQ(result.outcome(), DestinationOutcome::verifiedWithWarnings);
    }
}

// On a full disk the rows stop reaching the CSV: that is told once, and every row still reaches
// the report.
TEST(DestinationContextCSV, AWriteThatFailsOnAFullDiskIsToldOnce) {
    Job job(VerificationModel::xxhash64, false);
    testsupport::TmpfsMount disk(job.dest, 256 * 1024);
    SKIP_UNLESS_MOUNTED(disk);
    job->prepare(false);
    ASSERT_TRUE(job->csvPath());
    {
        // Fill what is left, so the CSV's next page cannot be had.
        std::ofstream filler(job.dest / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    for (int i = 0; i < 300; ++i) {
        job->recordCopyOutcome(FileEntry{"/x", "CLIP" + std::to_string(i) + ".MOV", 1, 1}, xx1,
                               FanOutDestOutcome::success(xx1, 1), false);
    }
    const auto lines = csvLines(job.activity);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("CSV incomplet în " + job.target().string() + " (CSV: scrierea a eșuat: "))
        << lines[0];
    EXPECT_EQ(errorCodesLogged("csv.writeFailed", job), std::vector<int>{ENOSPC});
    EXPECT_EQ(job->pdfSampleRows().size(), 300u);
    // The CSV stays incomplete to the end, and that is not told again.
    const std::string csv = *job->csvPath();
    const DestinationResult result = job->finalize();
    EXPECT_FALSE(result.csvPath);
    EXPECT_EQ(result.incompleteDocuments, std::vector<std::string>{"CSV"});
    EXPECT_EQ(std::find(result.missingDocuments.begin(), result.missingDocuments.end(), "CSV"),
              result.missingDocuments.end());
    EXPECT_EQ(csvLines(job.activity).size(), 1u);
    EXPECT_TRUE(std::any_of(job.activity.begin(), job.activity.end(), [&job](const std::string& line) {
        return line.starts_with("Documente incomplete în " + job.target().string() + ": CSV") ||
               line.find("; incomplete: CSV — ") != std::string::npos;
    }));

    // What is in the file is rows written whole: the header, then rows of the first files in order.
    const std::string text = readFile(csv);
    ASSERT_TRUE(text.starts_with(CSVReport::head())) << text.substr(0, 200);
    ASSERT_TRUE(text.ends_with("\n")) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    std::istringstream rows(text.substr(CSVReport::head().size()));
    std::string row;
    int n = 0;
    while (std::getline(rows, row)) {
        EXPECT_EQ(row + "\n",
                  CSVReport::line(ReportRow{"CLIP" + std::to_string(n) + ".MOV", 1, xx1, xx1, RowStatus::ok(), "", ""}))
            << "row " << n;
        ++n;
    }
    EXPECT_LT(n, 300);
}

// --- commit groups ------------------------------------------------------------------------------

// The files of a group, recorded with every kind of outcome, give the documents that recording
// them one by one gives, byte for byte; none of them before the group ends.
TEST(DestinationContextGroup, AGroupsRecordsAreWrittenAtItsEndAsFileByFileRecordingWritesThem) {
    const auto recordAll = [](Job& job, bool inGroup, std::vector<std::string>* groupLines) {
        job->setSourceDateLook([](const FileEntry&) {
            return std::optional<std::chrono::sys_seconds>(
                std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)));
        });
        job->prepare(false);
        const std::string csv = *job->csvPath();
        const std::string head = readFile(csv);
        if (inGroup)
            job->beginGroup([groupLines](const std::string& line, ActivityKind) { groupLines->push_back(line); });
        for (int i = 0; i < 14; ++i) {
            const FileEntry entry = job.file("C" + std::to_string(10 + i) + ",take.MOV", std::string(5 + i, 'x'));
            if (i % 5 == 3) {
                job->recordCopyOutcome(entry, xx1, FanOutDestOutcome::mismatch(xx2, 5 + i, "diferit"), false);
            } else if (i % 5 == 4) {
                job->recordCopyOutcome(entry, xx1, FanOutDestOutcome::failure(posixError(ENOSPC, "Nu pot scrie")),
                                       false);
            } else {
                job->recordCopyOutcome(entry, i % 2 ? xx1 : xx2, FanOutDestOutcome::success(i % 2 ? xx1 : xx2, 5 + i),
                                       false);
            }
            job->noteDurability(DestinationDurability{FlushLevel::fsyncFallback, FlushLevel::full, std::nullopt});
        }
        if (inGroup) {
            // Nothing of the group is on disk yet: no row, and not even the first file's save.
            EXPECT_EQ(readFile(csv), head);
            EXPECT_FALSE(fs::exists(job.target() / "offload_checkpoint.json"));
            job->endGroup();
        }
        const std::string rows = readFile(csv);
        const std::string checkpoint = job.checkpoint().dump();
        const DestinationResult result = job->finalize();
        EXPECT_TRUE(result.mhlPath);
        return std::tuple{rows, checkpoint, result.mhlPath ? withoutCreator(readFile(*result.mhlPath)) : ""};
    };
    Job byFile, byGroup;
    std::vector<std::string> groupLines;
    const auto one = recordAll(byFile, false, nullptr);
    const auto group = recordAll(byGroup, true, &groupLines);
    EXPECT_EQ(std::get<0>(group), std::get<0>(one));
    EXPECT_EQ(std::count(std::get<0>(group).begin(), std::get<0>(group).end(), '\n'), 15);
    // The group's one save, at its end, holds every file.
    EXPECT_EQ(json::parse(std::get<1>(group))["total_files"], 14);
    EXPECT_EQ(std::get<2>(group), std::get<2>(one));
    EXPECT_NE(std::get<2>(group).find("<file>C10,take.MOV</file>"), std::string::npos);
    // The group's lines went to its collector, the same lines the destination tells alone.
    EXPECT_EQ(groupLines.size(), 1u);
    ASSERT_FALSE(byFile.activity.empty());
    EXPECT_EQ(groupLines.front(), byFile.activity.front());
    EXPECT_EQ(std::count(byGroup.activity.begin(), byGroup.activity.end(), groupLines.front()), 0);
}

// A group's rows are one write: a disk that fills in its middle keeps the rows it took whole and
// cuts off the one it tore.
TEST(DestinationContextGroup, AGroupsWriteTornByAFullDiskKeepsItsWholeRows) {
    Job job(VerificationModel::xxhash64, false);
    testsupport::TmpfsMount disk(job.dest, 256 * 1024);
    SKIP_UNLESS_MOUNTED(disk);
    job->prepare(false);
    ASSERT_TRUE(job->csvPath());
    {
        std::ofstream filler(job.dest / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    job->beginGroup();
    for (int i = 0; i < 300; ++i) {
        job->recordCopyOutcome(FileEntry{"/x", "CLIP" + std::to_string(i) + ".MOV", 1, 1}, xx1,
                               FanOutDestOutcome::success(xx1, 1), false);
    }
    job->endGroup();
    EXPECT_EQ(csvLines(job.activity).size(), 1u);
    const std::string csv = *job->csvPath();
    const std::string text = readFile(csv);
    ASSERT_TRUE(text.starts_with(CSVReport::head()));
    ASSERT_TRUE(text.ends_with("\n"));
    std::istringstream rows(text.substr(CSVReport::head().size()));
    int n = 0;
    for (std::string row; std::getline(rows, row); ++n) {
        EXPECT_EQ(row + "\n",
                  CSVReport::line(ReportRow{"CLIP" + std::to_string(n) + ".MOV", 1, xx1, xx1, RowStatus::ok(), "", ""}))
            << "row " << n;
    }
    // The page the CSV had begun held some of the rows; the rest found no room.
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 300);
    EXPECT_EQ(job->finalize().incompleteDocuments, std::vector<std::string>{"CSV"});
}

// --- classification -----------------------------------------------------------------------------

TEST(DestinationContextClassify, ExistingCopiesAreVerifiedOnlyWhereTheyCanBeTrusted) {
    Job job;
    const auto same = job.file("same.mov", "12345", true);
    const auto shorter = job.file("short.mov", "12345");
    writeFile(job.target() / "short.mov", "123");
    const auto missing = job.file("missing.mov", "12345");
    // A link standing where the copy should be, pointing at a file of the right size.
    const auto linked = job.file("linked.mov", "12345");
    writeFile(job.tmp / "elsewhere.mov", "12345");
    fs::create_symlink(job.tmp / "elsewhere.mov", job.target() / "linked.mov");
    // A folder of the job folder that is a link to a place outside it.
    fs::create_directories(job.tmp / "outside/DCIM");
    writeFile(job.tmp / "outside/DCIM/escaped.mov", "12345");
    fs::create_symlink(job.tmp / "outside/DCIM", job.target() / "DCIM");
    const auto escaped = job.file("DCIM/escaped.mov", "12345");
    // The copies were there before the job took hold of its folder.
    job->prepare(false);

    EXPECT_EQ(job->classify(same, true), DestinationContext::Classification::verifyExisting(std::nullopt));
    EXPECT_EQ(job->classify(same, false).kind, Kind::copy);
    EXPECT_EQ(job->classify(shorter, true).kind, Kind::copy);
    EXPECT_EQ(job->classify(missing, true).kind, Kind::copy);
    EXPECT_EQ(job->classify(linked, true).kind, Kind::copy);
    EXPECT_EQ(job->classify(escaped, true).kind, Kind::copy);
    EXPECT_TRUE(job.activity.empty());

    Job sizeOnly(VerificationModel::sizeOnly);
    const auto sized = sizeOnly.file("same.mov", "12345", true);
    sizeOnly->prepare(false);
    EXPECT_EQ(sizeOnly->classify(sized, true).kind, Kind::copy);
}

// A copy is looked up in its folder as the copies reach it, held from an earlier file: a folder
// put in place of it meanwhile, a link to an equal file outside included, is never looked into,
// and a folder that is not there is not made by the look.
TEST(DestinationContextClassify, ACopyIsLookedUpOnlyInTheFolderTheJobHolds) {
    Job job;
    const auto first = job.file("DCIM/a.mov", "12345", true);
    const auto second = job.file("DCIM/b.mov", "12345", true);
    const auto elsewhere = job.file("NEW/c.mov", "12345");
    job->prepare(false);
    EXPECT_EQ(job->classify(first, true).kind, Kind::verifyExisting);

    // DCIM goes, and a link to a folder outside holding an equal b.mov takes its name.
    fs::remove_all(job.target() / "DCIM");
    writeFile(job.tmp / "outside/DCIM/b.mov", "12345");
    fs::create_directory_symlink(job.tmp / "outside/DCIM", job.target() / "DCIM");
    EXPECT_EQ(job->classify(second, true).kind, Kind::copy);
    EXPECT_EQ(job->ownEarlierCopy("DCIM/b.mov"), std::nullopt);
    // Looked at afresh (a new pass holds its folders anew), the link is not followed either.
    job->letGoOfFolders();
    EXPECT_EQ(job->classify(second, true).kind, Kind::copy);

    EXPECT_EQ(job->classify(elsewhere, true).kind, Kind::copy);
    EXPECT_FALSE(fs::exists(fs::symlink_status(job.target() / "NEW")));
    EXPECT_EQ(readFile(job.tmp / "outside/DCIM/b.mov"), "12345");
}

// The retry pass removes a failed copy's temporary in the copy's folder as the job holds it: only
// a regular file of that name, never through a link, and no folder is made for it.
TEST(DestinationContextRecording, ARetryRemovesOnlyTheTemporaryInTheHeldFolder) {
    struct Case {
        const char* name;
        // Puts something below the job folder `job`; `outside` is a folder beside it.
        std::function<void(const fs::path& job, const fs::path& outside)> setUp;
        std::string rel;
        bool stays;  // something is found at the temporary's path after the removal
    };
    const auto temporary = [](const fs::path& copy) { return fs::path(PartialFile::path(copy.string())); };
    const std::vector<Case> cases{
        {"a temporary in a folder",
         [&](const fs::path& job, const fs::path&) { writeFile(temporary(job / "DCIM/A.MOV"), "ab"); }, "DCIM/A.MOV",
         false},
        {"a temporary at the top", [&](const fs::path& job, const fs::path&) { writeFile(temporary(job / "A.MOV"), "ab"); },
         "A.MOV", false},
        {"a link as the temporary",
         [&](const fs::path& job, const fs::path& out) {
             writeFile(out / "kept", "ab");
             fs::create_directories(job / "DCIM");
             fs::create_symlink(out / "kept", temporary(job / "DCIM/A.MOV"));
         },
         "DCIM/A.MOV", true},
        {"a link as the folder",
         [&](const fs::path& job, const fs::path& out) {
             writeFile(temporary(out / "A.MOV"), "ab");
             fs::create_directory_symlink(out, job / "DCIM");
         },
         "DCIM/A.MOV", true},
        {"no folder", [](const fs::path&, const fs::path&) {}, "DCIM/A.MOV", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        const fs::path outside = job.tmp / "outside";
        fs::create_directories(outside);
        job->prepare(false);
        c.setUp(job.target(), outside);
        const auto outsideFiles = [&outside] {
            std::vector<fs::path> files;
            for (const auto& entry : fs::recursive_directory_iterator(outside)) files.push_back(entry.path());
            return files;
        };
        const auto before = outsideFiles();
        job->removeTemporary(c.rel);
        EXPECT_EQ(fs::exists(fs::symlink_status(temporary(job.target() / c.rel))), c.stays);
        EXPECT_EQ(outsideFiles(), before);
        if (std::string(c.name) == "no folder") {
            EXPECT_FALSE(fs::exists(job.target() / "DCIM"));
        }
    }
}

// Whatever is in a job folder held empty was put there while the job held it: a folder made by
// the hold or found empty is held empty, one with anything in it (hidden or a folder) is not.
TEST(JobFolderLock, IsHeldEmptyOnlyWhenMadeOrFoundEmpty) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> before;  // what the destination holds first
        bool created;
        bool heldEmpty;
    };
    const std::vector<Case> cases{
        {"missing", [](const fs::path&) {}, true, true},
        {"empty", [](const fs::path& job) { fs::create_directories(job); }, false, true},
        {"hidden file", [](const fs::path& job) { writeFile(job / ".clip.tppart", "x"); }, false, false},
        {"a folder", [](const fs::path& job) { fs::create_directories(job / "DCIM"); }, false, false},
        {"a copy", [](const fs::path& job) { writeFile(job / "C0001.MP4", "12345"); }, false, false},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const fs::path job = tmp / "Job";
        c.before(job);
        auto got = JobFolderLock::acquire(job.string());
        ASSERT_TRUE(got.lock) << c.name;
        EXPECT_EQ(got.lock->created(), c.created) << c.name;
        EXPECT_EQ(got.lock->heldEmpty(), c.heldEmpty) << c.name;
    }
}

TEST(DestinationContextClassify, ACheckpointEntryIsTrustedOnlyWithItsCopyStampAndProof) {
    Job job;
    const auto kept = job.file("kept.mov", "12345", true);
    const auto gone = job.file("gone.mov", "12345");
    const auto touched = job.file("touched.mov", "12345", true);
    const auto failed = job.file("failed.mov", "12345", true);
    fs::create_directories(job.target());
    ASSERT_FALSE(CheckpointStore::save(
        job.target().string(), "Job", "xxhash64", identity(),
        {{"kept.mov", "ok"}, {"gone.mov", "ok"}, {"touched.mov", "sarit"}, {"failed.mov", "fail"}},
        {{"kept.mov", fileStamp(kept)}, {"gone.mov", fileStamp(gone)}, {"touched.mov", "5:1"}},
        {{"kept.mov", {xx1, xx1, "checksum"}}, {"gone.mov", {xx1, xx1, "checksum"}}, {"touched.mov", {xx2, xx2, "checksum"}}},
        false));
    job->prepare(true);
    ASSERT_EQ(job->alreadyDone().size(), 3u);

    EXPECT_EQ(job->classify(kept, true),
              DestinationContext::Classification::verifyExisting(xx1, FileProof{xx1, xx1, "checksum"}));
    EXPECT_TRUE(job.activity.empty());
    // A copy gone under an unchanged source: the source is still held to its proof before it
    // is copied again, so bytes the card now gives otherwise are never certified in its place.
    EXPECT_EQ(job->classify(gone, true),
              DestinationContext::Classification::verifyExisting(xx1, FileProof{xx1, xx1, "checksum"}));
    EXPECT_EQ(job->classify(touched, true), DestinationContext::Classification::verifyExisting(std::nullopt));
    EXPECT_EQ(job.activity,
              (std::vector<std::string>{
                  "Checkpoint depășit: gone.mov lipsește, are altă mărime sau sursa diferă — se reverifică.",
                  "Checkpoint depășit: touched.mov lipsește, are altă mărime sau sursa diferă — se reverifică."}));
    // A failed file is never trusted; it is hashed again like any existing copy.
    EXPECT_EQ(job->classify(failed, true), DestinationContext::Classification::verifyExisting(std::nullopt));
    // Consumed entries leave the maps; the failed one stays until it is recorded.
    EXPECT_TRUE(job->alreadyDone().empty());
    EXPECT_EQ(job->filesStatus(), (std::map<std::string, std::string>{{"failed.mov", "fail"}}));
    EXPECT_TRUE(job->fileProofs().empty());
}

TEST(DestinationContextClassify, InsideTargetFollowsLinksOfTheExistingPart) {
    Job job;
    job->prepare(false);
    fs::create_directories(job.tmp / "elsewhere");
    fs::create_symlink(job.tmp / "elsewhere", job.target() / "Out");
    fs::create_directories(job.target() / "In");
    EXPECT_TRUE(job->isInsideTarget((job.target() / "In/a.mov").string()));
    EXPECT_TRUE(job->isInsideTarget((job.target() / "New/Deeper/a.mov").string()));
    EXPECT_FALSE(job->isInsideTarget((job.target() / "Out/a.mov").string()));
    EXPECT_FALSE(job->isInsideTarget((job.target() / "Out/New/a.mov").string()));
    EXPECT_FALSE(job->isInsideTarget((job.target() / "../x.mov").string()));
}

// --- recording ----------------------------------------------------------------------------------

TEST(DestinationContextRecording, EachOutcomeMovesCountersStatesRowsAndMHLTogether) {
    enum class Outcome { success, mismatch, failure, sourceFailure };
    struct Case {
        const char* name;
        Outcome first;
        std::optional<Outcome> retry;
        int ok, fail, recovered;
        std::int64_t bytes;
        bool stillFailed;
        std::string state;
        std::vector<std::string> statuses;
        std::int64_t mhlEntries;
        bool hasProof;
    };
    const Case cases[] = {
        {"success", Outcome::success, {}, 1, 0, 0, 4, false, "ok", {"OK"}, 1, true},
        {"mismatch", Outcome::mismatch, {}, 0, 1, 0, 0, true, "fail", {"NEPOTRIVIRE"}, 0, false},
        {"failure", Outcome::failure, {}, 0, 1, 0, 0, true, "fail", {"EROARE"}, 0, false},
        {"source failure", Outcome::sourceFailure, {}, 0, 1, 0, 0, true, "fail", {"EROARE"}, 0, false},
        {"failure, then success", Outcome::failure, Outcome::success, 1, 0, 1, 4, false, "ok",
         {"EROARE", "OK (reîncercat)"}, 1, true},
        {"mismatch, then success", Outcome::mismatch, Outcome::success, 1, 0, 1, 4, false, "ok",
         {"NEPOTRIVIRE", "OK (reîncercat)"}, 1, true},
        {"failure, then failure", Outcome::failure, Outcome::failure, 0, 1, 0, 0, true, "fail",
         {"EROARE", "EROARE (reîncercat)"}, 0, false},
        {"mismatch, then mismatch", Outcome::mismatch, Outcome::mismatch, 0, 1, 0, 0, true, "fail",
         {"NEPOTRIVIRE", "NEPOTRIVIRE (reîncercat)"}, 0, false},
        {"source failure, then source failure", Outcome::sourceFailure, Outcome::sourceFailure, 0, 1, 0, 0, true,
         "fail", {"EROARE", "EROARE (reîncercat)"}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        job->prepare(false);
        const FileEntry entry = job.file("A001.MOV", "abcd");
        const auto record = [&](Outcome o, bool retry) {
            switch (o) {
                case Outcome::success: job->recordCopyOutcome(entry, xx1, FanOutDestOutcome::success(xx1, 4), retry); break;
                case Outcome::mismatch: job->recordCopyOutcome(entry, xx1, FanOutDestOutcome::mismatch(xx2, 4, "diferit"), retry); break;
                case Outcome::failure:
                    job->recordCopyOutcome(entry, xx1, FanOutDestOutcome::failure(posixError(ENOSPC, "Nu pot scrie")), retry);
                    break;
                case Outcome::sourceFailure: job->recordSourceReadFailure(entry, TransferIssueError("Nu pot citi"), retry); break;
            }
        };
        record(c.first, false);
        if (c.retry) record(*c.retry, true);

        EXPECT_EQ(job->counts().ok, c.ok);
        EXPECT_EQ(job->counts().failed, c.fail);
        EXPECT_EQ(job->counts().recovered, c.recovered);
        EXPECT_EQ(job->counts().bytesConfirmed, c.bytes);
        EXPECT_EQ(job->failedRelPaths().contains("A001.MOV"), c.stillFailed);
        EXPECT_EQ(job->filesStatus().at("A001.MOV"), c.state);
        EXPECT_EQ(job->fileProofs().contains("A001.MOV"), c.hasProof);
        EXPECT_EQ(job->fileStamps().contains("A001.MOV"), c.hasProof);
        std::vector<std::string> statuses;
        for (const auto& row : job->pdfSampleRows()) statuses.push_back(row.status.text());
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(job->mhl()->entryCount(), c.mhlEntries);
        // Only the first pass saves; the retry's state waits for the final save.
        EXPECT_EQ(job.checkpoint()["files"]["A001.MOV"], c.first == Outcome::success ? "ok" : "fail");
        // A source that fails again says nothing here; the copier's own failures do.
        if (c.retry == Outcome::mismatch || c.retry == Outcome::failure) {
            EXPECT_EQ(job.activity, std::vector<std::string>{"Eșuat și la reîncercare: A001.MOV"});
        } else if (c.retry == Outcome::sourceFailure) {
            EXPECT_TRUE(job.activity.empty());
        }
        if (c.retry && *c.retry == Outcome::success) {
            EXPECT_EQ(job.activity, std::vector<std::string>{"Recuperat la reîncercare: A001.MOV"});
        }
        if (c.hasProof) {
            EXPECT_EQ(job->fileProofs().at("A001.MOV"), (FileProof{xx1, xx1, "checksum"}));
        }
    }
}

TEST(DestinationContextRecording, AVerifiedExistingCopyIsKeptProvenAndItsLeftoverTemporaryRemoved) {
    Job job;
    job->prepare(false);
    const FileEntry entry = job.file("DCIM/A001.MOV", "abcd", true);
    writeFile(PartialFile::path((job.target() / "DCIM/A001.MOV").string()), "ab");
    job->recordVerifiedExisting(entry, xx1, xx1);
    EXPECT_EQ(job->counts().skipped, 1);
    EXPECT_EQ(job->counts().ok, 0);
    // Hashed whole and equal to the source: its bytes are confirmed data, as a copy's are.
    EXPECT_EQ(job->counts().bytesConfirmed, 4);
    EXPECT_EQ(job->notAnsweringResult().confirmedFiles, (std::set<std::string>{"DCIM/A001.MOV"}));
    EXPECT_EQ(job->filesStatus().at("DCIM/A001.MOV"), "sarit");
    EXPECT_EQ(job->fileStamps().at("DCIM/A001.MOV"), "4:1700000000000000");
    EXPECT_EQ(job->fileProofs().at("DCIM/A001.MOV"), (FileProof{xx1, xx1, "checksum"}));
    EXPECT_FALSE(fs::exists(PartialFile::path((job.target() / "DCIM/A001.MOV").string())));
    EXPECT_EQ(job->pdfSampleRows().back().status.text(), "SARIT");
    EXPECT_EQ(job->pdfSampleRows().back().destPath, (job.target() / "DCIM/A001.MOV").string());
    EXPECT_EQ(job->mhl()->entryCount(), 1);
    EXPECT_EQ(job.checkpoint()["files"]["DCIM/A001.MOV"], "sarit");
}

TEST(DestinationContextRecording, SizeOnlyProofsCarryTheSizeVerdictAndNoHashes) {
    Job job(VerificationModel::sizeOnly);
    job->prepare(false);
    job->recordCopyOutcome(job.file("a.mov", "abcd"), "", FanOutDestOutcome::success("", 4), false);
    EXPECT_EQ(job->fileProofs().at("a.mov"), (FileProof{"", "", "size"}));
    EXPECT_EQ(job.checkpoint()["file_proofs"]["a.mov"]["verdict"], "size");
}

TEST(DestinationContextRecording, APermissionRefusalIsReportedWithTheCopyPath) {
    Job job;
    job->prepare(false);
    job->recordCopyOutcome(job.file("a.mov", "abcd"), xx1, FanOutDestOutcome::failure(posixError(EACCES, "Nu pot scrie")),
                           false);
    job->recordCopyOutcome(job.file("b.mov", "abcd"), xx1, FanOutDestOutcome::failure(posixError(EIO, "Nu pot scrie")),
                           false);
    job->recordSourceReadFailure(job.file("c.mov", "abcd"), posixError(EACCES, "Nu pot citi"), false);
    EXPECT_EQ(job.refused, std::vector<std::string>{(job.target() / "a.mov").string()});
}

TEST(DestinationContextRecording, AnUnreadableSourceFolderIsOneFailureRowNeverRetriedNorCheckpointed) {
    Job job;
    job->prepare(false);
    job->recordUnreadableFolder("DCIM/LOCKED", (job.source / "DCIM/LOCKED").string());
    EXPECT_EQ(job->counts().failed, 1);
    EXPECT_TRUE(job->failedRelPaths().empty());
    EXPECT_TRUE(job->filesStatus().empty());
    ASSERT_EQ(job->pdfSampleRows().size(), 1u);
    const ReportRow& row = job->pdfSampleRows()[0];
    EXPECT_EQ(row.file, "DCIM/LOCKED/");
    EXPECT_EQ(row.sizeBytes, 0);
    EXPECT_EQ(row.status.text(), "EROARE");
    EXPECT_EQ(row.error, "Nu pot citi " + (job.source / "DCIM/LOCKED").string());
    job->maybeCheckpoint(true);
    EXPECT_TRUE(job.checkpoint()["files"].empty());
}

TEST(DestinationContextRecording, MHLEntriesCarryTheSourceHashAndModificationDate) {
    Job job;
    job->prepare(false);
    const FileEntry entry = job.file("a&b.mov", "abcd");
    const auto modified = fs::file_time_type::clock::to_sys(fs::last_write_time(entry.fullPath));
    job->recordCopyOutcome(entry, xx1, FanOutDestOutcome::success(xx1, 4), false);
    FileEntry vanished{(job.source / "gone.mov").string(), "gone.mov", 4, 1};
    job->recordCopyOutcome(vanished, xx2, FanOutDestOutcome::success(xx2, 4), false);
    const auto path = job->finalize().mhlPath;
    ASSERT_TRUE(path);
    const std::string text = readFile(*path);
    EXPECT_NE(text.find("    <file>a&amp;b.mov</file>\n    <size>4</size>\n    <lastmodificationdate>" +
                        MHLWriter::iso(std::chrono::time_point_cast<MHLWriter::Date::duration>(modified)) +
                        "</lastmodificationdate>\n    <xxhash64be>" + xx1 + "</xxhash64be>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<file>gone.mov</file>\n    <size>4</size>\n    <xxhash64be>" + xx2), std::string::npos);
}

// --- checkpoint cadence ---------------------------------------------------------------------------

TEST(DestinationContextCheckpoint, SavesAtTheFirstFileThenEveryTenthOrAfterFiveSeconds) {
    Job job;
    job->prepare(false);
    const auto record = [&](int i) {
        job->recordCopyOutcome(FileEntry{"/x", "f" + std::to_string(i), 1, 1}, xx1, FanOutDestOutcome::success(xx1, 1),
                               false);
    };
    const auto saved = [&] { return job.checkpoint()["total_files"].get<int>(); };
    record(1);
    EXPECT_EQ(saved(), 1);
    for (int i = 2; i <= 10; ++i) record(i);
    EXPECT_EQ(saved(), 1);
    record(11);  // the tenth file after the last save
    EXPECT_EQ(saved(), 11);
    job.clock.advance(std::chrono::milliseconds(4999));
    record(12);
    EXPECT_EQ(saved(), 11);
    job.clock.advance(std::chrono::milliseconds(1));
    record(13);
    EXPECT_EQ(saved(), 13);
    EXPECT_EQ(job.checkpoint()["completed"], false);

    job->maybeCheckpoint(true);
    EXPECT_EQ(job.checkpoint()["completed"], true);
    job->markCancelled();
    job->maybeCheckpoint(true);
    EXPECT_EQ(job.checkpoint()["completed"], false);
}

// A resume that finds every copy in place verifies file after file with nothing to move into
// place: it saves five seconds after the last save, however many files were verified meanwhile,
// never every tenth file (each save is the whole checkpoint written again).
TEST(DestinationContextCheckpoint, FilesVerifiedInPlaceAreSavedEveryFiveSeconds) {
    Job job;
    job->prepare(false);
    const auto verify = [&](int i) {
        job->recordVerifiedExisting(FileEntry{"/x", "f" + std::to_string(i), 1, 1}, xx1, xx1);
    };
    const auto saved = [&] { return job.checkpoint()["total_files"].get<int>(); };
    verify(1);
    EXPECT_EQ(saved(), 1);
    job.clock.advance(std::chrono::milliseconds(4999));
    for (int i = 2; i <= 258; ++i) verify(i);
    EXPECT_EQ(saved(), 1);
    job.clock.advance(std::chrono::milliseconds(1));
    verify(259);  // five seconds after the last save
    EXPECT_EQ(saved(), 259);
    // Inside a group they wait for its end, as copies do.
    job->beginGroup();
    for (int i = 260; i <= 600; ++i) verify(i);
    EXPECT_EQ(saved(), 259);
    job->endGroup();
    EXPECT_EQ(saved(), 600);
    // The end of the job saves whatever is left.
    verify(601);
    job->maybeCheckpoint(true);
    EXPECT_EQ(saved(), 601);
    EXPECT_EQ(job.checkpoint()["completed"], true);
}

TEST(DestinationContextCheckpoint, OnlyStatesInTheFilesMapReachTheFile) {
    Job job;
    // A checkpoint with a stamp and a proof for a file it lists no state for.
    fs::create_directories(job.target());
    ASSERT_FALSE(CheckpointStore::save(job.target().string(), "Job", "xxhash64", identity(), {},
                                       {{"dropped.mov", "1:1"}}, {{"dropped.mov", {xx1, xx1, "checksum"}}}, false));
    job->prepare(true);
    // Neither is kept: the job holds only what it would write.
    EXPECT_EQ(job->fileStamps().count("dropped.mov"), 0u);
    EXPECT_EQ(job->fileProofs().count("dropped.mov"), 0u);
    job->recordCopyOutcome(job.file("a.mov", "abcd"), xx1, FanOutDestOutcome::success(xx1, 4), false);
    const json saved = job.checkpoint();
    EXPECT_FALSE(saved["file_stamps"].contains("dropped.mov"));
    EXPECT_FALSE(saved["file_proofs"].contains("dropped.mov"));
    EXPECT_TRUE(saved["file_proofs"].contains("a.mov"));
    EXPECT_EQ(saved["source_identity"]["manifest_digest"], std::string(64, 'a'));
    EXPECT_EQ(saved["source"], "/media/ana/CARD");
}

// A save re-encodes only the entries that changed: after every kind of change its bytes are still
// those of the whole maps encoded afresh.
TEST(DestinationContextCheckpoint, SavedBytesAreTheWholeMapsEncodedAfreshAfterEveryKindOfChange) {
    Job job;
    fs::create_directories(job.target());
    ASSERT_FALSE(CheckpointStore::save(job.target().string(), "Job", "xxhash64", identity(),
                                       {{"a.mov", "ok"}, {"b.mov", "fail"}, {"s.mov", "sarit"}},
                                       {{"a.mov", "4:1700000000000000"}, {"s.mov", "1:1"}, {"dropped.mov", "1:1"}},
                                       {{"a.mov", {xx1, xx1, "checksum"}}, {"s.mov", {xx1, xx1, "checksum"}},
                                        {"dropped.mov", {xx1, xx1, "checksum"}}},
                                       false));
    job->prepare(true);
    TempDir other;
    const auto expectWholeMaps = [&](const std::string& step) {
        job->maybeCheckpoint(true);
        std::map<std::string, std::string> stamps;
        std::map<std::string, FileProof> proofs;
        for (const auto& [rel, state] : job->filesStatus()) {
            if (job->fileStamps().contains(rel)) stamps[rel] = job->fileStamps().at(rel);
            if (job->fileProofs().contains(rel)) proofs[rel] = job->fileProofs().at(rel);
        }
        ASSERT_FALSE(CheckpointStore::save(other.path().string(), "Job", "xxhash64", identity(), job->filesStatus(),
                                           stamps, proofs, true));
        EXPECT_EQ(readFile(job.target() / "offload_checkpoint.json"), readFile(other / "offload_checkpoint.json"))
            << "after " << step;
    };
    expectWholeMaps("resume");
    const std::string odd = "q\"\\ \xff\x01\u00e9.mov";
    job->recordCopyOutcome(job.file(odd, "abcd"), xx1, FanOutDestOutcome::success(xx1, 4), false);
    job->recordCopyOutcome(job.file("c.mov", "abcd"), xx1, FanOutDestOutcome::mismatch(xx1, 4, "altul"), false);
    job->recordCopyOutcome(job.file("d.mov", "abcd"), xx1,
                           FanOutDestOutcome::failure(posixError(EIO, "scriere")), false);
    job->recordSourceReadFailure(job.file("e.mov", "abcd"), std::runtime_error("citire"), false);
    job->recordVerifiedExisting(job.file("f.mov", "abcd", true), xx1, xx1);
    expectWholeMaps("records");
    (void)job->classify(job.file("a.mov", "abcd", true), true);
    (void)job->classify(job.file("s.mov", "x", true), true);
    expectWholeMaps("classify");
    job->recordCopyOutcome(job.file("c.mov", "abcd"), xx1, FanOutDestOutcome::success(xx1, 4), true);
    expectWholeMaps("retry");
    EXPECT_GT(job->startOverInRemadeFolder(), 0);
    expectWholeMaps("start over");
}

TEST(DestinationContextCheckpoint, AFailedSaveIsReportedOncePerDestination) {
    Job job;
    auto io = CheckpointStore::SaveIO::system();
    io.rename = [](const std::string&, const std::string&) { return EROFS; };
    job->setCheckpointIO(io);
    job->prepare(false);
    for (int i = 0; i < 3; ++i) {
        job.clock.advance(std::chrono::seconds(6));
        job->recordCopyOutcome(FileEntry{"/x", "f" + std::to_string(i), 1, 1}, xx1, FanOutDestOutcome::success(xx1, 1),
                               false);
    }
    job->waitForCheckpointSaves();
    ASSERT_EQ(job.activity.size(), 1u);
    EXPECT_TRUE(job.activity[0].starts_with("Checkpoint nesalvat (Checkpoint: redenumirea a eșuat"));
    EXPECT_TRUE(job.activity[0].ends_with(") — nu afectează fișierele confirmate; o reluare le va reverifica."));
    EXPECT_EQ(job->counts().ok, 3);
    EXPECT_FALSE(fs::exists(job.target() / "offload_checkpoint.json"));
    EXPECT_FALSE(fs::exists(job.target() / "offload_checkpoint.json.tmp"));
    bool found = false;
    for (const auto& r : logged("checkpoint.saveFailed")) {
        if (r["dest"] == destinationLogID(job.dest.string())) found = r["errorCode"] == EROFS;
    }
    EXPECT_TRUE(found);
}

// --- durability ---------------------------------------------------------------------------------

TEST(DestinationContextDurability, EachWeakenedLevelIsReportedOncePerDestination) {
    Job job;
    job->prepare(false);
    DestinationDurability weak;
    weak.fileFlush = FlushLevel::fsyncFallback;
    weak.directoryFlush = FlushLevel::unsupported;
    weak.readBackCacheBypass = false;
    for (int i = 0; i < 3; ++i) job->noteDurability(weak);
    DestinationDurability quiet;
    quiet.fileFlush = FlushLevel::unsupported;
    quiet.directoryFlush = FlushLevel::fsyncFallback;
    quiet.readBackCacheBypass = true;
    job->noteDurability(quiet);
    job->noteDurability(DestinationDurability{});
    EXPECT_EQ(job.activity,
              (std::vector<std::string>{
                  "⚠ dest: Volumul nu acceptă fsync — s-a folosit fdatasync (datele sunt pe disc, dar ora modificării și alte metadate ale fișierului pot să nu fie).",
                  "⚠ dest: Volumul nu acceptă flush pe foldere — persistența numelor de fișier depinde de sistemul de fișiere.",
                  "⚠ dest: Memoria cache nu a putut fi ocolită — recitirea poate fi servită din memoria cache."}));
}

// --- cloud --------------------------------------------------------------------------------------

// The queue is the real one, running a stand-in for rclone that records the names it was given.
TEST(DestinationContextCloud, ProvenFilesAndOnlyThoseAreQueued) {
    TempDir bin;
    const fs::path listed = bin / "listed.txt";
    const fs::path fake = bin / "rclone";
    writeFile(fake, "#!/bin/sh\ncat >> '" + listed.string() + "'\n");
    fs::permissions(fake, fs::perms::owner_all);
    CloudUploadQueue::Tuning tuning;
    tuning.rclone = fake.string();
    tuning.batchDelay = std::chrono::milliseconds(10);
    std::vector<std::string> lines;
    auto queue = CloudUploadQueue::create("remote", "folder", "", [&lines](const std::string& l) { lines.push_back(l); },
                                          tuning);
    Job job(VerificationModel::xxhash64, true, queue);
    job->prepare(false);
    job->recordCopyOutcome(job.file("ok.mov", "a"), xx1, FanOutDestOutcome::success(xx1, 1), false);
    job->recordVerifiedExisting(job.file("kept.mov", "a", true), xx1, xx1);
    job->recordCopyOutcome(job.file("bad.mov", "a"), xx1, FanOutDestOutcome::mismatch(xx2, 1, "x"), false);
    job->recordCopyOutcome(job.file("err.mov", "a"), xx1, FanOutDestOutcome::failure(Error("Tallyport", 1, "x")), false);
    job->recordSourceReadFailure(job.file("src.mov", "a"), TransferIssueError("x"), false);
    queue->waitUntilDrained();
    ASSERT_TRUE(fs::exists(listed));
    std::string names = readFile(listed);
    std::replace(names.begin(), names.end(), '\0', '\n');
    EXPECT_NE(names.find("ok.mov"), std::string::npos);
    EXPECT_NE(names.find("kept.mov"), std::string::npos);
    for (const char* never : {"bad.mov", "err.mov", "src.mov"}) EXPECT_EQ(names.find(never), std::string::npos) << never;
}

// --- the delivery report --------------------------------------------------------------------------

// The rows' copies are probed side by side before the documents are built: every row still gets
// the line of its own copy, clips and files that are not media mixed.
TEST(DestinationContextReport, EveryRowGetsTheMediaLineOfItsOwnCopy) {
    Job job;
    job->prepare(false);
    const auto clip = [&](const std::string& rel, const std::string& size, const std::string& rate) {
        platform::ProcessOptions options;
        options.program = "ffmpeg";
        options.arguments = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=" + size + ":rate=" + rate, "-t", "0.2", "-c:v", "mpeg4",
                             (job.source / rel).string()};
        options.timeout = std::chrono::seconds(120);
        return platform::Process::run(options).succeeded();
    };
    std::vector<std::string> rels;
    const std::string sizes[] = {"64x48", "96x64", "128x96", "160x120"};
    for (int i = 0; i < 4; ++i) {
        const std::string rel = "C00" + std::to_string(i) + ".MP4";
        if (!clip(rel, sizes[i], std::to_string(24 + i))) GTEST_SKIP() << "ffmpeg could not make a test clip";
        rels.push_back(rel);
    }
    for (int i = 0; i < 12; ++i) rels.push_back("S" + std::to_string(i) + ".XML");
    for (const std::string& rel : rels) {
        const fs::path source = job.source / rel;
        if (!fs::exists(source)) writeFile(source, "<clip n=\"" + rel + "\"/>\n");
        fs::copy_file(source, job.target() / rel);
        const FileEntry entry{source.string(), rel, static_cast<std::int64_t>(fs::file_size(source)), 1700000000000000};
        job->recordCopyOutcome(entry, "h", FanOutDestOutcome::success("h", entry.size), false);
    }

    const DeliveryReport report = job->deliveryReport(job.clock.now(), std::nullopt);
    ASSERT_EQ(report.rows.size(), rels.size());
    int clips = 0;
    for (const ReportRow& row : report.rows) {
        const auto line = report.mediaLineFor(row);
        EXPECT_EQ(line, reportMediaLine(row)) << row.file;
        if (row.file.ends_with(".MP4")) {
            ASSERT_TRUE(line) << row.file;
            EXPECT_NE(line->find("fps"), std::string::npos) << *line;
            ++clips;
        } else {
            EXPECT_FALSE(line) << row.file;
        }
    }
    EXPECT_EQ(clips, 4);
}

// A resume in the first run's second (or after the clock was set back) names its documents
// afresh: the earlier run's CSV, MHL and reports stay as they were.
TEST(DestinationContextReport, AResumeInTheSameSecondKeepsTheEarlierRunsDocuments) {
    Job job;
    job->prepare(false);
    const FileEntry entry = job.file("A001.MOV", "frame");
    job->recordCopyOutcome(entry, xx1, FanOutDestOutcome::success(xx1, 5), false);
    const DestinationResult first = job->finalize();
    ASSERT_TRUE(first.csvPath && first.mhlPath && first.htmlPath && first.pdfPath);
    std::map<std::string, std::string> before;
    for (const auto& path : {*first.csvPath, *first.mhlPath, *first.htmlPath, *first.pdfPath})
        before[path] = readFile(path);

    // The same folder again, at the very same moment.
    job.context.reset();
    job.context = std::make_unique<DestinationContext>(
        job.dest.string(), "Job", VerificationModel::xxhash64, true, ProductionMeta{}, job.source.string(), identity(),
        nullptr, job.clock.now(), [&job](const std::string& line) { job.activity.push_back(line); }, nullptr);
    job->setClock(job.clock);
    job->beginJob("0badcafe", 1, DestinationContext::verificationText(VerificationModel::xxhash64));
    job->prepare(true);
    job->recordVerifiedExisting(entry, xx1, xx1);
    const DestinationResult second = job->finalize();
    ASSERT_TRUE(second.csvPath && second.mhlPath && second.htmlPath && second.pdfPath);

    for (const auto& [path, bytes] : before) EXPECT_EQ(readFile(path), bytes) << path;
    const auto withSuffix = [](const std::string& path) {
        const auto dot = path.rfind('.');
        return path.substr(0, dot) + "-2" + path.substr(dot);
    };
    EXPECT_EQ(*second.csvPath, withSuffix(*first.csvPath));
    EXPECT_EQ(*second.mhlPath, withSuffix(*first.mhlPath));
    EXPECT_EQ(*second.htmlPath, withSuffix(*first.htmlPath));
    EXPECT_EQ(*second.pdfPath, withSuffix(*first.pdfPath));
    EXPECT_NE(readFile(*first.csvPath).find(",OK,"), std::string::npos);
    EXPECT_NE(readFile(*second.csvPath).find(",SARIT,"), std::string::npos);
}

// The wall clock set back during a job: the report shows both times as they were taken and the
// duration the job really ran, from the monotonic clock.
TEST(DestinationContextReport, TheDurationComesFromTheMonotonicClock) {
    Job job;
    job->prepare(false);
    job.clock.advance(std::chrono::seconds(90));
    job.clock.set(job.context->startedAt - std::chrono::hours(1));
    job.clock.advance(std::chrono::seconds(45));
    const DeliveryReport report = job->deliveryReport(job.clock.now(), std::nullopt);
    EXPECT_LT(report.finishedAt, report.startedAt);
    EXPECT_EQ(report.duration(), "00:02:15");
    const auto details = report.detailFields();
    const auto field = [&details](const std::string& label) {
        for (const auto& [l, v] : details)
            if (l == label) return v;
        return std::string();
    };
    EXPECT_EQ(field(report.t("f.started")), report.date(job.context->startedAt));
    EXPECT_EQ(field(report.t("f.finished")), report.date(job.context->startedAt - std::chrono::minutes(59) -
                                                         std::chrono::seconds(15)));
}

namespace {

// A write that would fail the same way again is not left for the retry pass.
TEST(DestinationContextRetry, FailuresTheRetryCannotMendAreNotRetried) {
    Job job;
    job->prepare(false);
    struct Case {
        const char* name;
        Error error;
        bool retried;
    } cases[] = {
        {"big.mov", posixError(EFBIG, "Nu pot scrie big.mov"), false},
        {"long.mov", posixError(ENAMETOOLONG, "Nu pot scrie long.mov"), false},
        {"bytes.mov", posixError(EILSEQ, "Nu pot scrie bytes.mov"), false},
        {"named.mov",
         FanOutError::cannotOpenDestination("named.mov", std::make_shared<const Error>(posixError(EINVAL, "create"))),
         false},
        {"written.mov", posixError(EINVAL, "Nu pot scrie written.mov"), true},
        {"full.mov", posixError(ENOSPC, "Nu pot scrie full.mov"), true},
        {"gone.mov", posixError(EIO, "Nu pot scrie gone.mov"), true},
    };
    for (const auto& c : cases) {
        job->recordCopyOutcome(job.file(c.name, "x"), xx1, FanOutDestOutcome::failure(c.error), false);
        EXPECT_EQ(job->failedRelPaths().contains(c.name), c.retried) << c.name;
    }
    EXPECT_EQ(job->counts().failed, static_cast<int>(std::size(cases)));
}

}  // namespace
