// The incidents after a real headless job, one of whose two destinations cannot be written: what
// the window shows is `result` of the job's results followed by `metadata` of its metadata
// summary, sorted.
#include "Tallyport/engine/job/IncidentBuilder.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using namespace jobtest;

class IncidentsOfAJob : public WithMainLoop {};

TEST_F(IncidentsOfAJob, AFailingDestinationAndAMetadataSummaryGiveTheirIncidentsInOrder) {
    auto& settings = platform::Settings::shared();
    settings.setInteger("tallyport_chunk_size_mb", 1);
    settings.setInteger("tallyport_ram_limit_mb", 0);
    TempDir root;
    const fs::path source = root / "card";
    const fs::path good = root / "RAID";
    const fs::path failing = root / "SSD";
    fs::create_directories(good);
    fs::create_directories(failing);
    writeFile(source / "A001/c1.mov", patternBytes(300'000, 1));
    writeFile(source / "A001/c2.mov", patternBytes(120'000, 2));

    // Every write to the second destination fails, on the first pass and on the retry.
    FanOutIO io = FanOutIO::system();
    const std::string failingPrefix = failing.string() + "/";
    io.write = [base = FanOutIO::system().write, failingPrefix](int fd, std::span<const std::uint8_t> chunk,
                                                               const std::string& destinationPath) {
        if (destinationPath.rfind(failingPrefix, 0) == 0) throw posixError(EIO, "Nu pot scrie " + destinationPath);
        base(fd, chunk, destinationPath);
    };
    auto runner = OffloadRunner::create(loop);
    runner->setPlaysSoundAndNotifies(false);
    runner->setFanOutIO(io);
    JobRequest request;
    request.sources = {source.string()};
    request.destinations = {good.string(), failing.string()};
    request.folderNameOverride = "Zi 1";
    runner->start(request);
    ASSERT_TRUE(runUntil([&] { return !runner->state().isRunning && runner->state().phase == TransferPhase::finished; }));
    const auto& results = runner->state().lastResults;
    ASSERT_EQ(results.size(), 2u);

    // The coordinator's summary as a job with metadata would publish it: one clip failed, and a
    // report on the good destination.
    MetadataSummary summary;
    summary.found = 1;
    summary.failed = 1;
    summary.reportFiles = {{good.string(), (good / "Zi 1/metadata_report.html").string()}};

    auto shown = IncidentBuilder::result(results);
    const auto meta = IncidentBuilder::metadata(summary);
    shown.insert(shown.end(), meta.begin(), meta.end());
    shown = IncidentBuilder::sorted(shown);

    std::vector<std::string> ids;
    for (const auto& incident : shown) ids.push_back(incident.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"unconfirmed-" + failing.string(), "meta-failed",
                                             "meta-where-" + good.string()}));
    ASSERT_FALSE(shown.empty());
    const Incident& unconfirmed = shown.front();
    EXPECT_EQ(unconfirmed.severity, Incident::Severity::blocking);
    EXPECT_FALSE(unconfirmed.blocksStart);
    EXPECT_EQ(unconfirmed.titleArgs, (std::vector<std::string>{"SSD", "2"}));
    // The CSV that lists the unconfirmed files, when the destination could write one; else the root.
    const DestinationResult& failed = results[0].destRoot == failing.string() ? results[0] : results[1];
    EXPECT_EQ(unconfirmed.subject, failed.csvPath.value_or(failing.string()));
}

}  // namespace
