// Runs under ThreadSanitizer
// A destination given up while a call of its disk is stuck: the job goes on without waiting, and the
// call, once it returns, reaches nothing of a later job, because until then it keeps the job folder
// held and no later job can take it.
#include "Tallyport/engine/destination/DestinationContext.h"
#include "Tallyport/engine/destination/JobFolder.h"
#include "Tallyport/records/CSVReport.h"
#include "tests/support/Gate.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace tallyport;
namespace fs = std::filesystem;

namespace {

// Whether a later job could take `jobFolder` now (and lets it go again at once).
bool laterJobTakes(const fs::path& jobFolder) { return !JobFolderLock::acquire(jobFolder.string()).failure; }

// A context owned as a job owns it (so that its disk's work runs on the disk's own threads) over
// `dest`, prepared, with an MHL.
std::shared_ptr<DestinationContext> preparedContext(const fs::path& dest, ActivitySink onActivity = nullptr) {
    auto context = std::make_shared<DestinationContext>(
        dest.string(), "Job", VerificationModel::xxhash64, true, ProductionMeta{}, std::nullopt,
        SourceIdentity{{"/media/CARD"}, {"?"}, std::string(64, 'a'), 0}, nullptr, std::chrono::system_clock::now(),
        std::move(onActivity), [](const std::string&) {});
    context->beginJob("0badcafe", 1, DestinationContext::verificationText(VerificationModel::xxhash64));
    context->prepare(false);
    return context;
}

std::string wholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One file of `source`, named by its number, in a folder of ten.
FileEntry numbered(const fs::path& source, int n) {
    const std::string rel = "F" + std::to_string(n / 10) + "/C" + std::to_string(n) + ".MOV";
    fs::create_directories((source / rel).parent_path());
    std::ofstream(source / rel) << n;
    return FileEntry{(source / rel).string(), rel, static_cast<std::int64_t>(std::to_string(n).size()),
                     1700000000000000};
}

// The rows and MHL entries of a job's files are written after the worker records them, together
// with the disk's next work: in exactly the order recorded, across many files (more than wait at
// once), and all of them before the documents are closed.
TEST(LeftBehindDiskWork, RowsAndEntriesHandedOverReachTheDocumentsInTheOrderRecorded) {
    testsupport::TempDir tmp;
    const fs::path dest = tmp / "dest";
    const fs::path source = tmp / "card";
    fs::create_directories(dest);
    auto context = preparedContext(dest);
    ASSERT_TRUE(context->isPrepared());
    const std::string hash = "0123456789abcdef";
    std::vector<std::string> okInOrder;
    for (int n = 0; n < 200; ++n) {
        const FileEntry entry = numbered(source, n);
        if (n % 7 == 3) {
            context->recordCopyOutcome(entry, hash, FanOutDestOutcome::failure(TransferIssueError("nu")), false);
        } else if (n % 11 == 5) {
            context->recordVerifiedExisting(entry, hash, hash);
            okInOrder.push_back(entry.relPath);
        } else {
            context->recordCopyOutcome(entry, hash, FanOutDestOutcome::success(hash, entry.size), false);
            okInOrder.push_back(entry.relPath);
        }
        // A look of the disk before some files, as before each file of a job, writes what waits;
        // the last files wait in greater number than are kept waiting.
        if (n < 50 && n % 5 == 0) {
            EXPECT_TRUE(context->isInsideTarget((dest / "Job" / entry.relPath).string()));
        }
    }
    const DestinationResult result = context->finalize();
    ASSERT_TRUE(result.csvPath);
    ASSERT_TRUE(result.mhlPath);

    // Every row is kept for the report (fewer than its limit): the CSV holds them all, in order.
    std::string rows = CSVReport::head();
    for (const auto& row : context->pdfSampleRows()) rows += CSVReport::line(row);
    ASSERT_EQ(context->pdfSampleRows().size(), 200u);
    EXPECT_EQ(wholeFile(*result.csvPath), rows);

    // The MHL certifies every confirmed or kept file, in the order recorded.
    const std::string mhl = wholeFile(*result.mhlPath);
    std::size_t at = 0;
    for (const auto& rel : okInOrder) {
        const auto found = mhl.find(">" + rel + "<", at);
        ASSERT_NE(found, std::string::npos) << rel;
        at = found;
    }
    EXPECT_EQ(context->mhl()->entryCount(), static_cast<std::int64_t>(okInOrder.size()));
}

// Rows and entries handed over to a disk that is given up before they are written are never
// written: not by the job's end, not when the context goes.
TEST(LeftBehindDiskWork, WritesHandedOverToADiskGivenUpAreNeverWrittenLater) {
    testsupport::TempDir tmp;
    const fs::path dest = tmp / "dest";
    const fs::path source = tmp / "card";
    fs::create_directories(dest);
    auto context = preparedContext(dest);
    ASSERT_TRUE(context->isPrepared());
    const std::string csvPath = *context->csvPath();
    const std::string mhlPart = context->mhl()->partPath();
    const std::string csvBefore = wholeFile(csvPath);
    const std::string mhlBefore = wholeFile(mhlPart);
    ASSERT_EQ(csvBefore, CSVReport::head());

    const std::string hash = "0123456789abcdef";
    for (int n = 0; n < 3; ++n) {
        const FileEntry entry = numbered(source, n);
        context->recordCopyOutcome(entry, hash, FanOutDestOutcome::success(hash, entry.size), false);
    }
    context->watch()->giveUp("Destinația nu a răspuns: test");
    EXPECT_FALSE(context->isInsideTarget((dest / "Job" / "F0").string()));
    const DestinationResult result = context->finalize();
    EXPECT_TRUE(result.notAnswering);
    EXPECT_EQ(result.okCount, 3);
    context.reset();

    EXPECT_TRUE(laterJobTakes(dest / "Job"));
    EXPECT_EQ(wholeFile(csvPath), csvBefore);
    EXPECT_EQ(wholeFile(mhlPart), mhlBefore);
    EXPECT_FALSE(fs::exists(dest / "Job" / "offload_checkpoint.json"));
}

// How many times `part` stands in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Waits (up to a minute) until `holds` is true, looking every 10 ms.
template <typename Condition>
bool eventually(Condition holds) {
    for (int i = 0; i < 6000; ++i) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return holds();
}

// A commit group's rows and entries go to the disk as the group ends: nothing waits for them, and
// they do not wait for the disk's next work (which, once the copies' folders are held, may be the
// documents at the job's end), so a run killed after the group still has them on the disk.
TEST(LeftBehindDiskWork, AGroupsRecordsReachTheDiskWithoutWaitingForItsNextWork) {
    testsupport::TempDir tmp;
    const fs::path dest = tmp / "dest";
    const fs::path source = tmp / "card";
    fs::create_directories(dest);
    auto context = preparedContext(dest);
    ASSERT_TRUE(context->isPrepared());
    const std::string csvPath = *context->csvPath();
    const std::string mhlPart = context->mhl()->partPath();
    const std::string hash = "0123456789abcdef";
    int recorded = 0;
    for (int group = 0; group < 3; ++group) {
        context->beginGroup();
        for (int n = 0; n < 12; ++n, ++recorded) {
            const FileEntry entry = numbered(source, recorded);
            context->recordCopyOutcome(entry, hash, FanOutDestOutcome::success(hash, entry.size), false);
            context->maybeCheckpoint(false);
        }
        context->endGroup();
        const auto rows = static_cast<std::size_t>(recorded);
        EXPECT_TRUE(eventually([&] {
            return occurrences(wholeFile(csvPath), "\n") == rows + 1 &&
                   occurrences(wholeFile(mhlPart), "<hash>") == rows;
        })) << "group "
            << group << ": CSV " << wholeFile(csvPath) << "\nMHL " << wholeFile(mhlPart);
    }
    EXPECT_TRUE(eventually([&] { return fs::exists(dest / "Job" / "offload_checkpoint.json"); }));
    const DestinationResult result = context->finalize();
    EXPECT_EQ(result.okCount, recorded);
    ASSERT_TRUE(result.mhlPath);
    EXPECT_EQ(occurrences(wholeFile(*result.mhlPath), "<hash>"), static_cast<std::size_t>(recorded));
}

// What a piece of the disk has to say (a CSV whose write failed) is said by the worker, on its own
// thread and through the sink of the group it is in, never from the disk's thread while the worker
// begins and ends groups. A file size limit makes the rows' write fail.
TEST(LeftBehindDiskWork, ADisksPieceSaysNothingFromItsOwnThread) {
    testsupport::TempDir tmp;
    const fs::path dest = tmp / "dest";
    const fs::path source = tmp / "card";
    fs::create_directories(dest);
    struct Said {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::thread::id>> lines;
    };
    auto said = std::make_shared<Said>();
    const ActivitySink sink = [said](const std::string& line, ActivityKind) {
        std::lock_guard lock(said->mutex);
        said->lines.emplace_back(line, std::this_thread::get_id());
    };
    auto context = preparedContext(dest, sink);
    ASSERT_TRUE(context->isPrepared());
    const auto csvSize = fs::file_size(*context->csvPath());

    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = static_cast<rlim_t>(csvSize + 300);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string hash = "0123456789abcdef";
    int recorded = 0;
    for (int group = 0; group < 40; ++group) {
        context->beginGroup(sink);
        for (int n = 0; n < 5; ++n, ++recorded) {
            const FileEntry entry = numbered(source, recorded);
            context->recordCopyOutcome(entry, hash, FanOutDestOutcome::success(hash, entry.size), false);
        }
        context->endGroup();
    }
    (void)context->finalize();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
    std::signal(SIGXFSZ, previousSignal);

    std::lock_guard lock(said->mutex);
    const auto incomplete = std::count_if(said->lines.begin(), said->lines.end(),
                                          [](const auto& line) { return line.first.rfind("CSV incomplet", 0) == 0; });
    EXPECT_EQ(incomplete, 1);
    for (const auto& [line, thread] : said->lines) EXPECT_EQ(thread, std::this_thread::get_id()) << line;
}

TEST(LeftBehindDiskWork, AStuckCheckpointSaveKeepsTheJobFolderUntilItsLateReturn) {
    testsupport::TempDir tmp;
    const fs::path dest = tmp / "dest";
    const fs::path job = dest / "Job";
    fs::create_directories(dest);
    auto gate = std::make_shared<testsupport::Gate>();
    auto context = std::make_shared<DestinationContext>(
        dest.string(), "Job", VerificationModel::xxhash64, true, ProductionMeta{}, std::nullopt,
        SourceIdentity{{"/media/CARD"}, {"?"}, std::string(64, 'a'), 0}, nullptr, std::chrono::system_clock::now(),
        [](const std::string&) {}, [](const std::string&) {});
    // The save's move into place is the call that does not return until the gate opens.
    CheckpointStore::SaveIO io = CheckpointStore::SaveIO::system();
    io.rename = [gate](const std::string& from, const std::string& to) {
        gate->pass();
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    context->setCheckpointIO(io);
    context->beginJob("0badcafe", 1, DestinationContext::verificationText(VerificationModel::xxhash64));
    context->prepare(false);
    ASSERT_TRUE(context->isPrepared());

    // The watchdog gives the disk up while the save waits; the forced save returns then.
    const std::shared_ptr<Disk> watch = context->watch();
    std::thread watchdog([gate, watch] {
        gate->waitUntilEntered();
        watch->giveUp("Destinația nu a răspuns: " + std::string("test"));
    });
    context->maybeCheckpoint(true);
    watchdog.join();
    EXPECT_FALSE(context->answering());
    EXPECT_FALSE(fs::exists(job / "offload_checkpoint.json"));
    const DestinationResult result = context->notAnsweringResult();
    EXPECT_TRUE(result.notAnswering);

    // The job lets the destination go; the stuck save still holds the folder.
    context.reset();
    EXPECT_FALSE(laterJobTakes(job));

    // Its late return renames into the folder this job still holds, and then lets it go.
    gate->open();
    bool taken = false;
    for (int i = 0; i < 500 && !taken; ++i) {
        taken = laterJobTakes(job);
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(taken);
    EXPECT_TRUE(fs::exists(job / "offload_checkpoint.json"));
}

}  // namespace
