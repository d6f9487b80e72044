// The incidents after a real headless job with metadata extraction (a fake extractor), one of whose
// two destinations cannot be written: what the window shows is `result` of the job's results
// followed by `metadata` of its metadata summary, sorted.
#include "Tallyport/engine/job/IncidentBuilder.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/ScopedEnv.h"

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

    // The extractor reads c1 and fails on c2, writing no sidecar.
    const fs::path fake = root / "kivo";
    writeFile(fake, "#!/bin/sh\n"
                    "[ \"$1\" = extract ] || exit 0\n"
                    "case \"$2\" in\n"
                    "  */c2.mov) printf '{\"event\":\"clip\",\"verdict\":\"failed\",\"error\":\"unreadable\"}\\n' ;;\n"
                    "  *) printf '{\"event\":\"clip\",\"verdict\":\"found\",\"readers\":[\"exiftool\"]}\\n' ;;\n"
                    "esac\n");
    fs::permissions(fake, fs::perms::owner_all);
    const testsupport::ScopedEnv extractor("TP_METADATA_CORE", fake.string());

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
    request.extractMetadata = true;
    runner->start(request);
    ASSERT_TRUE(runUntil([&] { return !runner->state().isRunning && runner->state().phase == TransferPhase::finished; }));
    const auto& results = runner->state().lastResults;
    ASSERT_EQ(results.size(), 2u);

    const auto& summary = runner->state().metadataSummary;
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->found, 1);
    EXPECT_EQ(summary->failed, 1);

    auto shown = IncidentBuilder::result(results);
    const auto meta = IncidentBuilder::metadata(*summary);
    shown.insert(shown.end(), meta.begin(), meta.end());
    shown = IncidentBuilder::sorted(shown);

    std::vector<std::string> ids;
    for (const auto& incident : shown) ids.push_back(incident.id);
    // Both job folders get a metadata report, the failing destination's listing no verified copy;
    // the documents that destination could not write are named too.
    EXPECT_EQ(ids, (std::vector<std::string>{"unconfirmed-" + failing.string(), "documents-" + failing.string(),
                                             "meta-failed", "meta-where-" + good.string(),
                                             "meta-where-" + failing.string()}));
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
