// Runs under ThreadSanitizer
// The records of a commit group: its CSV rows, MHL entries and checkpoint save come only once its
// copies count (moved into place, their folder flushed), and the runner takes its lines and
// progress in one post. Whole jobs run by the worker on real folders; the copies' flush calls are
// watched, and failed, through the copier's FanOutIO.
#include "tests/engine/job/JobTestSupport.h"

#include "Tallyport/engine/destination/DestinationContext.h"
#include "Tallyport/engine/job/JobWorker.h"
#include "platform/Settings.h"

#include <dirent.h>

#include <atomic>
#include <set>

namespace jobtest {
namespace {

// The rows of a CSV read while it may be written: the lines whole so far, after the header, as
// their name and status.
std::vector<std::pair<std::string, std::string>> csvRows(const fs::path& csv) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::string text = readFile(csv);
    if (text.size() < CSVReport::head().size()) return rows;
    text.erase(0, CSVReport::head().size());
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The names and hashes here hold no comma: the status is the fifth field, the error the rest.
        std::vector<std::string> fields;
        std::size_t at = 0;
        for (int i = 0; i < 5 && at != std::string::npos; ++i) {
            const std::size_t comma = line.find(',', at);
            fields.push_back(line.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            at = comma == std::string::npos ? comma : comma + 1;
        }
        EXPECT_TRUE(fields.size() == 5 && at != std::string::npos) << line;
        if (fields.size() == 5 && at != std::string::npos) rows.emplace_back(fields[0], fields[4]);
    }
    return rows;
}

// A worker's job of `count` small files to two destinations. Every flush of a copy or a folder
// is watched: at each, every "OK" row already in a CSV must name a copy whose folder had been
// flushed, with the copy in it, before. `failFolderFlush` fails the first folder flush of the
// second destination that takes more than one copy.
struct GroupJob {
    static constexpr int count = 60;

    TempDir root;
    fs::path source = root / "card";
    std::vector<fs::path> dests{root / "dest A", root / "dest B"};
    std::vector<FileEntry> entries;
    std::vector<std::shared_ptr<DestinationContext>> contexts;
    std::vector<std::function<void(OffloadRunner&)>> posts;
    std::mutex mutex;
    std::vector<std::set<std::string>> flushed{2};
    std::vector<int> folderFlushes{0, 0};
    std::vector<std::string> early;    // OK rows met before their copy's folder flush
    std::set<std::string> notFlushed;  // the copies of the folder flush that failed
    bool failFolderFlush = false;
    bool failed = false;

    GroupJob() {
        platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
        for (int i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(100 + i) + ".bin";
            writeFile(source / name, patternBytes(4'000 + 37 * static_cast<std::size_t>(i), static_cast<unsigned>(i)));
            entries.push_back(
                FileEntry{(source / name).string(), name, static_cast<std::int64_t>(fs::file_size(source / name)), 0});
        }
        for (const auto& dest : dests) fs::create_directories(dest);
    }

    fs::path csvOf(std::size_t d) const {
        const auto names = namesIn(dests[d] / "Job", "offload_report_", ".csv");
        return names.empty() ? fs::path() : dests[d] / "Job" / names.front();
    }

    // Regular files in `folder` that are not the job's documents or temporaries.
    static std::set<std::string> copiesNamed(const std::string& folder) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("f") && name.ends_with(".bin")) names.insert(name);
        }
        return names;
    }

    int watchedFlush(int fd, const std::function<int(int)>& flush) {
        std::lock_guard lock(mutex);
        for (std::size_t d = 0; d < dests.size(); ++d) {
            const fs::path csv = csvOf(d);
            if (csv.empty()) continue;
            for (const auto& [name, status] : csvRows(csv))
                if (status == "OK" && !flushed[d].contains(name))
                    early.push_back(dests[d].filename().string() + "/" + name);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return flush(fd);
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const std::string folder = fs::read_symlink(link).string();
        const std::size_t d = folder.starts_with(dests[0].string() + "/") ? 0 : 1;
        const auto names = copiesNamed(folder);
        ++folderFlushes[d];
        if (failFolderFlush && !failed && d == 1 && names.size() > flushed[1].size() + 1) {
            failed = true;
            for (const auto& name : names)
                if (!flushed[1].contains(name)) notFlushed.insert(name);
            return EIO;
        }
        const int code = flush(fd);
        if (code == 0) flushed[d].insert(names.begin(), names.end());
        return code;
    }

    void run() {
        for (const auto& dest : dests) {
            contexts.push_back(std::make_shared<DestinationContext>(
                dest.string(), "Job", VerificationModel::xxhash64, true, ProductionMeta{}, source.string(),
                SourceIdentity::compute({source.string()}, entries,
                                        [](const std::string&) { return std::string("?"); }),
                nullptr, std::chrono::system_clock::now(), [](const std::string&) {}, [](const std::string&) {}));
        }
        JobWorker::Values v;
        v.contexts = contexts;
        v.entries = entries;
        v.jobID = "groups";
        v.cancel = std::make_shared<CancelToken>();
        v.pause = std::make_shared<PauseToken>();
        v.chunkSize = 1'048'576;
        v.folderName = "Job";
        v.sources = {source.string()};
        v.destinations = {dests[0].string(), dests[1].string()};
        v.filesInFlight = 16;
        v.io = FanOutIO::system();
        const FlushPrimitives plain = FlushPrimitives::system();
        v.io.flush.fullFsync = [this, plain](int fd) { return watchedFlush(fd, plain.fullFsync); };
        v.io.flush.fsync = [this, plain](int fd) { return watchedFlush(fd, plain.fsync); };
        v.deviceOf = platform::deviceNumber;
        v.post = [this](std::function<void(OffloadRunner&)> change) {
            std::lock_guard lock(mutex);
            posts.push_back(std::move(change));
        };
        JobWorker worker(std::move(v));
        worker.run();
    }
};

class CommitGroupRecords : public WithMainLoop {};

TEST_F(CommitGroupRecords, AGroupsRowsComeAfterItsFolderFlushAndItsLinesInOnePost) {
    GroupJob job;
    job.run();

    EXPECT_TRUE(job.early.empty()) << job.early.front();
    for (std::size_t d = 0; d < job.dests.size(); ++d) {
        SCOPED_TRACE(job.dests[d].string());
        EXPECT_EQ(copiesIn(job.dests[d] / "Job"), filesBelow(job.source));
        // Files were committed in groups, or this job tells nothing of them.
        EXPECT_LT(job.folderFlushes[d], GroupJob::count);
        const auto rows = csvRows(job.csvOf(d));
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(GroupJob::count));
        for (int i = 0; i < GroupJob::count; ++i) {
            EXPECT_EQ(rows[static_cast<std::size_t>(i)],
                      std::make_pair(job.entries[static_cast<std::size_t>(i)].relPath, std::string("OK")));
        }
        const auto mhls = namesIn(job.dests[d] / "Job", "Job_", ".mhl");
        ASSERT_EQ(mhls.size(), 1u);
        const std::string mhl = readFile(job.dests[d] / "Job" / mhls.front());
        std::size_t at = 0;
        for (const auto& entry : job.entries) {
            at = mhl.find("<file>" + entry.relPath + "</file>", at);
            ASSERT_NE(at, std::string::npos) << entry.relPath << " in listing order";
        }
        const auto checkpoint = nlohmann::json::parse(readFile(job.dests[d] / "Job" / CheckpointStore::fileName));
        EXPECT_EQ(checkpoint["total_files"], GroupJob::count);
        EXPECT_EQ(checkpoint["completed"], true);
    }

    // The runner, given the posts, reads a line a file and destination, in listing order, and
    // every file counted; the lines came in fewer posts than files.
    const auto runner = OffloadRunner::create(loop);
    int notifications = 0;
    const auto observer = runner->addObserver([&] { ++notifications; });
    // The last is the job's end, which this runner never began.
    ASSERT_FALSE(job.posts.empty());
    job.posts.pop_back();
    for (const auto& change : job.posts) change(*runner);
    const auto& lines = runner->state().activityLines;
    std::vector<std::string> copied;
    for (const auto& line : lines)
        if (line.starts_with("Copiere: ")) copied.push_back(line.substr(0, line.find(" (")));
    std::vector<std::string> expected;
    for (const auto& entry : job.entries)
        for (int d = 0; d < 2; ++d) expected.push_back("Copiere: " + entry.relPath);
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(runner->state().filesDone, 2 * GroupJob::count);
    EXPECT_LT(job.posts.size(), static_cast<std::size_t>(GroupJob::count));
    EXPECT_LT(notifications, GroupJob::count);
    runner->removeObserver(observer);
}

TEST_F(CommitGroupRecords, AnObserverReadingLinesAsTheyComeMissesNoneOfALargeGroup) {
    const auto runner = OffloadRunner::create(loop);
    std::vector<std::string> seen;
    std::size_t notifications = 0;
    // As the driver reads them: the lines after the last one seen, the log keeping its newest only.
    const auto observer = runner->addObserver([&] {
        ++notifications;
        const auto& lines = runner->state().activityLines;
        const auto last = seen.empty() ? lines.end() : std::find(lines.begin(), lines.end(), seen.back());
        seen.insert(seen.end(), last == lines.end() ? lines.begin() : last + 1, lines.end());
    });
    const std::size_t count = 2 * OffloadRunner::activityLogLimit + 50;
    std::vector<std::function<void(OffloadRunner&)>> changes;
    for (std::size_t i = 0; i < count; ++i)
        changes.emplace_back([i](OffloadRunner& r) { r.logActivity("line " + std::to_string(i)); });
    runner->applyTogether(changes);
    ASSERT_EQ(seen.size(), count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], "line " + std::to_string(i));
    EXPECT_EQ(notifications, 3u);  // after each 200 lines and at the end

    // A small group is one notification.
    runner->applyTogether(
        {[](OffloadRunner& r) { r.logActivity("one"); }, [](OffloadRunner& r) { r.logActivity("two"); }});
    EXPECT_EQ(notifications, 4u);
    EXPECT_EQ(seen.back(), "two");
    runner->removeObserver(observer);
}

TEST_F(CommitGroupRecords, AFolderFlushThatFailsMidJobLeavesWholeRowsOfWhatCountedOnly) {
    GroupJob job;
    job.failFolderFlush = true;
    job.run();
    ASSERT_TRUE(job.failed);
    ASSERT_FALSE(job.notFlushed.empty());

    EXPECT_TRUE(job.early.empty()) << job.early.front();
    // The other destination is untouched by it.
    EXPECT_EQ(csvRows(job.csvOf(0)).size(), static_cast<std::size_t>(GroupJob::count));
    // On the failing one, every copy of that flush fails on the first pass, counted once, and the
    // retry pass copies it again; every other file has its one "OK" row.
    const auto rows = csvRows(job.csvOf(1));
    std::map<std::string, std::vector<std::string>> statuses;
    for (const auto& [name, status] : rows) statuses[name].push_back(status);
    ASSERT_EQ(statuses.size(), static_cast<std::size_t>(GroupJob::count));
    for (const auto& [name, seen] : statuses) {
        if (job.notFlushed.contains(name)) {
            EXPECT_EQ(seen, (std::vector<std::string>{"EROARE", "OK (reîncercat)"})) << name;
        } else {
            EXPECT_EQ(seen, std::vector<std::string>{"OK"}) << name;
        }
    }
    EXPECT_EQ(job.contexts[1]->counts().recovered, static_cast<int>(job.notFlushed.size()));
    EXPECT_EQ(job.contexts[1]->counts().failed, 0);
    EXPECT_EQ(copiesIn(job.dests[1] / "Job"), filesBelow(job.source));
    // Each file is certified once, the retried ones by the retry.
    const auto mhls = namesIn(job.dests[1] / "Job", "Job_", ".mhl");
    ASSERT_EQ(mhls.size(), 1u);
    const std::string mhl = readFile(job.dests[1] / "Job" / mhls.front());
    for (const auto& entry : job.entries) {
        const std::string file = "<file>" + entry.relPath + "</file>";
        EXPECT_NE(mhl.find(file), std::string::npos) << entry.relPath;
        EXPECT_EQ(mhl.find(file), mhl.rfind(file)) << entry.relPath;
    }
}

}  // namespace
}  // namespace jobtest
