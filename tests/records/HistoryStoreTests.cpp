#include "Tallyport/records/HistoryStore.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tallyport {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

HistoryEntry entry(std::string date, std::string folder) {
    HistoryEntry e;
    e.dateText = std::move(date);
    e.folderName = std::move(folder);
    e.sourcesSummary = "A001";
    e.destSummary = "RAID, Shuttle";
    e.okCount = 3;
    return e;
}

std::vector<std::filesystem::path> asideFiles(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        if (f.path().filename().string().starts_with("history.json.bad-")) out.push_back(f.path());
    }
    return out;
}

TEST(HistoryStore, FirstJobCreatesTheFileAndReadsBack) {
    TempDir dir;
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
    writeFile(file, R"([{"dateText":"01.02.2026 09:00","folderName":"F","sourcesSummary":"S",)"
                    R"("destSummary":"D","okCount":1,"skipCount":0,"failCount":2,"outcome":null,"extra":5}])");
    HistoryStore store(file);
    ASSERT_EQ(store.entries().size(), 1u);
    EXPECT_TRUE(store.entries()[0].sourcePaths.empty());
    EXPECT_FALSE(store.entries()[0].outcome.has_value());
    EXPECT_EQ(store.entries()[0].failCount, 2);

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
    EXPECT_TRUE(asideFiles(dir.path()).empty()) << "nothing moves until something is saved";
    store.add(entry("01.01.2026 10:00", "New"));
    const auto aside = asideFiles(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), "[{\"dateText\": broken");
    EXPECT_EQ(HistoryStore(file).entries().size(), 1u);
}

TEST(HistoryStore, KeepsTheNewestTwoHundred) {
    TempDir dir;
    HistoryStore store(dir / "history.json");
    for (int i = 0; i < 201; ++i) store.add(entry("d", "job" + std::to_string(i)));
    ASSERT_EQ(store.entries().size(), 200u);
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
    store.add(entry("01.01.2026 10:00", "F"));
    store.add(entry("01.01.2026 10:01", "F"));
    store.remove(entry("01.01.2026 10:00", "F"));
    ASSERT_EQ(store.entries().size(), 1u);
    EXPECT_EQ(store.entries()[0].dateText, "01.01.2026 10:01");
    store.remove(entry("never", "there"));
    EXPECT_EQ(store.entries().size(), 1u);
    store.clearAll();
    EXPECT_EQ(readFile(file), "[]");
    EXPECT_EQ(notified, 6);
}

}  // namespace
}  // namespace tallyport
