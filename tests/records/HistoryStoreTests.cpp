/*
 * Checks how the job history is kept in a JSON file and in memory together. Tests change a
 * HistoryStore through add, remove and clearAll, then read the file or open a second store on the
 * same path to see what was really saved. They cover the file format, damaged files, the size
 * limit, observers, two programs sharing one file and a save that fails. Each test has its own
 * temporary folder, so the history files do not affect one another.
 */
#include "Tallyport/records/HistoryStore.h"

#include "Tallyport/records/StructuredLog.h"
#include "tests/platform/ChildPrograms.h"
#include "tests/support/AppendedLines.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

namespace tallyport {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Date and folder are what remove() matches on in these tests, so they are the parameters. The
// lists of paths and the outcome are left at their defaults.
HistoryEntry entry(std::string date, std::string folder) {
    HistoryEntry e;
    e.dateText = std::move(date);
    e.folderName = std::move(folder);
    e.sourcesSummary = "A001";
    e.destSummary = "RAID, Shuttle";
    e.okCount = 3;
    return e;
}

// The folder must exist, or the iterator throws. The order of the result is not defined, so
// callers should rely on the count or on a single match.
std::vector<std::filesystem::path> asideFiles(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        if (f.path().filename().string().starts_with("history.json.bad-")) out.push_back(f.path());
    }
    return out;
}

TEST(HistoryStore, FirstJobCreatesTheFileAndReadsBack) {
    TempDir dir;
    // The Tallyport folder does not exist yet, so the first save has to create it as well as the
    // file.
    const auto file = dir / "Tallyport/history.json";
    {
        HistoryStore store(file);
        EXPECT_TRUE(store.entries().empty());
        auto e = entry("14.12.2026 10:05", "2026-12-14_Film_A001");
        e.sourcePaths = {"/media/op/A001"};
        e.destinationPaths = {"/mnt/raid"};
        e.destinationTargetPaths = {"/mnt/raid/2026-12-14_Film_A001"};
        e.outcome = "successWithWarnings";
        e.verification = "streamChecksum";
        e.reportPaths = {"/mnt/raid/x/offload_report.csv", "/mnt/raid/x/r.html", "/mnt/raid/x/a.mhl"};
        store.add(e);
    }
    const std::string text = readFile(file);
    // Slashes are written escaped, as \/, and the whole array stands on one line without a newline
    // at the end. Both are part of the format checked here, though a JSON reader would accept
    // other forms.
    EXPECT_NE(text.find(R"("\/media\/op\/A001")"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    HistoryStore reloaded(file);
    ASSERT_EQ(reloaded.entries().size(), 1u);
    EXPECT_EQ(reloaded.entries()[0].sourcePaths[0], "/media/op/A001");
    EXPECT_EQ(reloaded.entries()[0].reportPaths.size(), 3u);
    EXPECT_EQ(reloaded.entries()[0].outcome, "successWithWarnings");
}

TEST(HistoryStore, OptionalKeysMayBeMissingButRequiredOnesMayNot) {
    TempDir dir;
    const auto file = dir / "history.json";
    // The path lists are missing, outcome is null and "extra" is an unknown key. None of these
    // stops the entry from loading.
    writeFile(file, R"([{"dateText":"01.02.2026 09:00","folderName":"F","sourcesSummary":"S",)"
                    R"("destSummary":"D","okCount":1,"skipCount":0,"failCount":2,"outcome":null,"extra":5}])");
    HistoryStore store(file);
    ASSERT_EQ(store.entries().size(), 1u);
    EXPECT_TRUE(store.entries()[0].sourcePaths.empty());
    EXPECT_FALSE(store.entries()[0].outcome.has_value());
    EXPECT_EQ(store.entries()[0].failCount, 2);

    // In turn: okCount missing, okCount as text instead of a number, an object where the array
    // should be, and text that is not JSON. Each makes the whole decoding fail rather than yield a
    // partial list.
    for (const char* bad : {
             R"([{"dateText":"d","folderName":"F","sourcesSummary":"S","destSummary":"D","skipCount":0,"failCount":0}])",
             R"([{"dateText":"d","folderName":"F","sourcesSummary":"S","destSummary":"D","okCount":"1","skipCount":0,"failCount":0}])",
             R"({"dateText":"d"})",
             "not json"}) {
        EXPECT_FALSE(decodeHistory(bad).has_value()) << bad;
    }
}

TEST(HistoryStore, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
    TempDir dir;
    const auto file = dir / "history.json";
    writeFile(file, "[{\"dateText\": broken");
    HistoryStore store(file);
    EXPECT_TRUE(store.entries().empty());
    // Opening a store leaves the disk as it is, so merely looking at a damaged history does not
    // change it.
    EXPECT_TRUE(asideFiles(dir.path()).empty()) << "nothing moves until something is saved";
    store.add(entry("01.01.2026 10:00", "New"));
    const auto aside = asideFiles(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    // The damaged content is kept byte for byte under the new name, and the history file then
    // starts again with just the new job.
    EXPECT_EQ(readFile(aside[0]), "[{\"dateText\": broken");
    EXPECT_EQ(HistoryStore(file).entries().size(), 1u);
}

TEST(HistoryStore, KeepsTheNewestTwoHundred) {
    TempDir dir;
    HistoryStore store(dir / "history.json");
    for (int i = 0; i < 201; ++i) store.add(entry("d", "job" + std::to_string(i)));
    ASSERT_EQ(store.entries().size(), 200u);
    // 201 jobs, job0 to job200, are one more than the limit, so the oldest, job0, is dropped from
    // the front and job1 becomes first.
    EXPECT_EQ(store.entries().front().folderName, "job1");
    EXPECT_EQ(store.entries().back().folderName, "job200");
    EXPECT_EQ(HistoryStore(dir / "history.json").entries().size(), 200u);
}

TEST(HistoryStore, DeleteRemovesEverySameIdentityAndClearWritesEmptyArray) {
    TempDir dir;
    const auto file = dir / "history.json";
    HistoryStore store(file);
    int notified = 0;
    store.addObserver([&] { ++notified; });
    store.add(entry("01.01.2026 10:00", "F"));
    // Adding does not check for duplicates: the same date and folder are stored twice, and the
    // single remove() below takes out both.
    store.add(entry("01.01.2026 10:00", "F"));
    store.add(entry("01.01.2026 10:01", "F"));
    store.remove(entry("01.01.2026 10:00", "F"));
    ASSERT_EQ(store.entries().size(), 1u);
    EXPECT_EQ(store.entries()[0].dateText, "01.01.2026 10:01");
    store.remove(entry("never", "there"));
    EXPECT_EQ(store.entries().size(), 1u);
    store.clearAll();
    // Clearing leaves a file with an empty array instead of deleting it.
    EXPECT_EQ(readFile(file), "[]");
    // Three adds, two removes and one clear make six. The remove that matched nothing also tells
    // the observer.
    EXPECT_EQ(notified, 6);
}

// A window that closes takes its observer with it; the others are still told.
TEST(HistoryStore, AnObserverRemovedIsNoLongerTold) {
    TempDir dir;
    HistoryStore store(dir / "history.json");
    int kept = 0;
    int removed = 0;
    store.addObserver([&] { ++kept; });
    const HistoryStore::ObserverId gone = store.addObserver([&] { ++removed; });
    store.add(entry("01.01.2026 10:00", "F"));
    store.removeObserver(gone);
    store.add(entry("01.01.2026 10:01", "G"));
    store.remove(entry("01.01.2026 10:00", "F"));
    store.clearAll();
    // The kept observer hears two adds, one remove and the clear. The other heard just the first
    // add, before it was removed.
    EXPECT_EQ(kept, 4);
    EXPECT_EQ(removed, 1);
}

// The job driver adds the job it ran while the application, its history long loaded, adds and
// removes its own: each save applies only its own changes to the file as it is then.
TEST(HistoryStore, TwoProgramsKeepEachOthersJobs) {
    TempDir dir;
    const auto file = dir / "Tallyport/history.json";
    HistoryStore(file).add(entry("01.01.2026 09:00", "Older"));

    auto program = [&file](const std::string& name, bool removesOlder) {
        // The store is created in the program's first step and used in the second. Both steps hold
        // the same shared slot, which stays empty until the first one fills it.
        auto store = std::make_shared<std::unique_ptr<HistoryStore>>();
        return testsupport::Programs::Program{
            [store, file] { *store = std::make_unique<HistoryStore>(file); },
            [store, name, removesOlder] {
                for (int i = 0; i < 30; ++i) (*store)->add(entry("01.01.2026 10:00", name + std::to_string(i)));
                if (removesOlder) (*store)->remove(entry("01.01.2026 09:00", "Older"));
                return true;
            }};
    };
    const auto statuses = testsupport::Programs::run({program("driver", false), program("window", true)});
    ASSERT_EQ(statuses, (std::vector<int>{0, 0}));

    const HistoryStore after(file);
    // A multiset, because a job saved twice by the merging would go unnoticed in a set. The order
    // is not compared, as it depends on how the two programs interleave.
    std::multiset<std::string> folders;
    for (const auto& e : after.entries()) folders.insert(e.folderName);
    std::multiset<std::string> expected;
    for (const std::string name : {"driver", "window"})
        for (int i = 0; i < 30; ++i) expected.insert(name + std::to_string(i));
    // "Older" is not expected: the window's removal must hold even though the driver loaded that
    // job and may save later. At most 61 jobs exist at a time, so the limit of 200 drops none.
    EXPECT_EQ(folders, expected);
}

// A save that fails is logged; its jobs stay in memory and go to the file with the next save.
TEST(HistoryStore, AFailedSaveIsLoggedAndItsJobIsWrittenLater) {
    TempDir dir;
    const auto file = dir / "history.json";
    bool diskFull = true;
    platform::SharedFileIO io;
    // The replaced write reports no bytes written and ENOSPC while diskFull is set. The flag is
    // held by reference, so changing it later affects the store already built, and it must outlive
    // that store.
    io.write.write = [&diskFull](int fd, const void* data, std::size_t size) {
        if (diskFull) return platform::IoResult{0, ENOSPC};
        return platform::writeFull(fd, data, size);
    };
    HistoryStore store(file, io);
    // The log is the process's: only what this save writes to it is looked at.
    auto& log = StructuredLog::shared();
    // Records still waiting are written out first, so they fall before the start point taken on
    // the next line.
    log.flush();
    const testsupport::AppendedLines written(log.currentFile());
    store.add(entry("02.01.2026 10:00", "Lost for now"));
    // The failed save leaves nothing under the real name, not even an empty or partial file that a
    // later load would find damaged.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(store.entries().size(), 1u);

    log.flush();
    int warnings = 0;
    for (const std::string& line : written.lines()) {
        const auto record = nlohmann::json::parse(line);
        // Other parts of the process may log meanwhile, so records are picked by event name. The
        // default covers a record without that key.
        if (record.value("event", "") == "history.saveFailed") {
            ++warnings;
            EXPECT_EQ(record["level"], "warning");
            EXPECT_EQ(record["errorCode"], ENOSPC);
        }
    }
    EXPECT_EQ(warnings, 1);

    diskFull = false;
    store.add(entry("02.01.2026 11:00", "Next"));
    // A fresh store without the replaced write reads the file, so both jobs must really be on
    // disk. The earlier one comes first, as its failed save did not cost it its place.
    const auto saved = HistoryStore(file).entries();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].folderName, "Lost for now");
    EXPECT_EQ(saved[1].folderName, "Next");
}

}  // namespace
}  // namespace tallyport
