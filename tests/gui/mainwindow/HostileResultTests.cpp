// The result the window shows after jobs that went wrong on real files: a destination whose disk
// stops answering once every copy is confirmed, while its documents are being written (the engine
// gives it up: the window must never show it verified, nor leave it out of the incidents, beside a
// verdict that sends the crew to the destinations marked verified); a destination removed, filled
// or given different bytes mid-job, a cancel, a pause then a cancel, and the card removed. None of
// them may read as safe. Screenshots of the window and of the history sheet in Romanian, English
// and Spanish, light and dark, switched with the result on screen.
#include "tests/gui/mainwindow/JobTestSupport.h"
#include "tests/support/Gate.h"
#include "tests/support/HoldingPassthrough.h"
#include "tests/support/TestMounts.h"

#include "Tallyport/core/ByteCountText.h"
#include "Tallyport/core/Error.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/IncidentColumn.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/shell/HistoryView.h"
#include "platform/Process.h"

#include <QPointer>
#include <QPushButton>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace jobtest;
using testsupport::writeFile;

const struct ShotVariant {
    AppLanguage language;
    AppTheme theme;
    const char* name;
} shotVariants[] = {{AppLanguage::en, AppTheme::light, "en-light"},
                    {AppLanguage::ro, AppTheme::dark, "ro-dark"},
                    {AppLanguage::es, AppTheme::light, "es-light"},
                    {AppLanguage::es, AppTheme::dark, "es-dark"}};

// The window as the crew sees it in each language and appearance, switched with the result shown.
void shootEachVariant(JobWindow& window, const std::string& name) {
    for (const ShotVariant& v : shotVariants) {
        LanguageStore::shared().setLang(v.language);
        guitest::ForcedTheme forced(v.theme);
        guitest::settle();
        window->refresh();
        guitest::saveScreenshot(window.get(), "hostile", name + "-" + v.name);
        QPointer<shell::HistoryView> history = shell::HistoryView::openOver(window.get());
        guitest::settle();
        guitest::saveScreenshot(history.data(), "hostile", name + "-history-" + v.name);
        history->close();
        guitest::settle();
    }
    LanguageStore::shared().setLang(AppLanguage::en);
    guitest::settle();
}

// Nothing on the result may read as safe while a destination lacks a verified copy of a file of the
// card: not its own badge, not the verdict, the column, the line above the route or the footer.
void expectNothingReadsAsSafe(JobWindow& window, int cardFiles) {
    const RunnerState& state = window.runnerState();
    bool anyShort = state.lastResults.empty();
    for (const RouteEndpoint& endpoint : window.content().destinationEndpoints()) {
        SCOPED_TRACE(endpoint.path);
        const auto result = std::find_if(state.lastResults.begin(), state.lastResults.end(),
                                         [&](const DestinationResult& r) { return r.destRoot == endpoint.path; });
        ASSERT_NE(result, state.lastResults.end());
        const bool whole = !result->notAnswering && !result->cancelled && result->failCount == 0 &&
                           result->okCount + result->skipCount == cardFiles;
        anyShort = anyShort || !whole;
        if (whole) continue;
        EXPECT_NE(endpoint.outcome, DestinationOutcome::verified);
        EXPECT_NE(endpoint.outcome, DestinationOutcome::verifiedWithWarnings);
    }
    ASSERT_TRUE(anyShort) << "not a hostile outcome";
    ASSERT_TRUE(state.lastOutcome.has_value());
    EXPECT_NE(*state.lastOutcome, TransferOutcome::success);
    EXPECT_NE(*state.lastOutcome, TransferOutcome::successWithWarnings);
    const RouteNodeModel node = window.content().routeNode();
    EXPECT_NE(node.status, RouteStatus::verified);
    const IncidentColumnModel column = window.content().incidentColumn();
    EXPECT_NE(column.status, RouteStatus::verified);
    EXPECT_NE(column.headline, L::t("outcome.success"));
    EXPECT_NE(window.content().footerStatusColor(), ContentView::StatusColor::verified);
}

#ifdef TP_HOLDING_PASSTHROUGH

class HostileResultTest : public ::testing::Test {
protected:
    void SetUp() override { resetStores(); }
    void TearDown() override { LanguageStore::shared().setLang(AppLanguage::en); }
};

// The disk goes silent in the making of a report, after every copy was confirmed and the earlier
// documents written: the copies stay confirmed, one warning names the documents missing, and the
// documents written are offered.
TEST_F(HostileResultTest, ADestinationGivenUpWhileWritingItsDocumentsKeepsItsCopiesAndNamesTheMissingOnes) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    const struct {
        const char* held;
        std::vector<std::string> missing;
        std::vector<std::string> offered;
    } holds[] = {{".pdf", {"PDF"}, {"HTML", "CSV", "MHL"}}, {".html", {"HTML", "PDF"}, {"CSV", "MHL"}}};
    for (const auto& hold : holds) {
        SCOPED_TRACE(hold.held);
        testsupport::TempDir tree;
        const fs::path card = makeCard(tree / "A001"), fast = tree / "fast", raid = tree / "RAID",
                       flag = tree / "raid.flag";
        fs::create_directories(fast);
        // While the flag exists, the disk answers every call but the making of one report.
        writeFile(flag, "");
        testsupport::HoldingPassthrough disk(tree / "backing", raid, flag, {"--hold", "create", "--match", hold.held});
        if (!disk.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << disk.error();

        JobWindow window;
        window.runner().setDestinationSilence(std::chrono::seconds(2), std::chrono::seconds(2));
        window.route({card}, {fast, raid});
        window.name("Nunta", "A001");
        window.content().attemptStart();
        ASSERT_TRUE(window.decided());
        ASSERT_TRUE(window.waitForIdle());

        if (std::string(hold.held) == ".pdf") shootEachVariant(window, "documents-silent");

        const RunnerState& state = window.runnerState();
        ASSERT_EQ(state.lastResults.size(), 2u);
        const DestinationResult& silent = state.lastResults[1];
        EXPECT_TRUE(disk.waitUntilHeld("create", hold.held, std::chrono::seconds(1)));
        EXPECT_FALSE(silent.notAnswering);
        EXPECT_EQ(silent.okCount, 2);
        EXPECT_EQ(silent.failCount, 0);
        EXPECT_EQ(silent.missingDocuments, hold.missing);
        EXPECT_EQ(state.lastOutcome, TransferOutcome::successWithWarnings);

        const std::vector<RouteEndpoint> endpoints = window.content().destinationEndpoints();
        ASSERT_EQ(endpoints.size(), 2u);
        EXPECT_EQ(endpoints[0].outcome, DestinationOutcome::verified);
        EXPECT_EQ(endpoints[1].outcome, DestinationOutcome::verifiedWithWarnings);
        EXPECT_EQ(endpoints[1].figure, "2");
        std::vector<std::string> offered;
        for (const auto& report : endpoints[1].reports) {
            if (report.label != L::t("result.openFolder")) offered.push_back(report.label);
        }
        EXPECT_EQ(offered, hold.offered);

        const IncidentColumnModel column = window.content().incidentColumn();
        EXPECT_EQ(column.status, RouteStatus::warning);
        EXPECT_EQ(column.footnote.value_or("").rfind(L::t("outcomeHelp.documentsMissing"), 0), 0u)
            << column.footnote.value_or("");
        // Of the job, one warning; of the drive as it is now, that it still holds the report's
        // call, which keeps the next start from it.
        std::vector<const Incident*> aboutRaid;
        std::vector<std::string> driveNow;
        for (const Incident& each : column.incidents) {
            if (each.id == "offline-" + raid.string()) {
                driveNow.push_back(each.titleKey);
            } else if (each.id.ends_with(raid.string())) {
                aboutRaid.push_back(&each);
            }
        }
        EXPECT_EQ(driveNow, std::vector<std::string>{"incident.writesHeld.title"});
        ASSERT_EQ(aboutRaid.size(), 1u) << "one warning for the destination, naming its missing documents";
        const Incident& named = *aboutRaid.front();
        EXPECT_EQ(named.severity, Incident::Severity::warning);
        EXPECT_EQ(named.titleArgs.front(), "RAID");
        std::string names;
        for (const std::string& document : hold.missing) names += (names.empty() ? "" : ", ") + document;
        EXPECT_EQ(named.causeArgs, std::vector<std::string>{names});
        ASSERT_TRUE(named.actionKey.has_value());
        for (const auto language : {AppLanguage::ro, AppLanguage::en, AppLanguage::es}) {
            for (const std::string& key : {named.titleKey, named.causeKey, *named.actionKey})
                EXPECT_NE(L::t(key, language), key);
        }
        fs::remove(flag);
    }
}

// The disk stops answering once every copy is confirmed, before its documents (the look at a copy
// in place for its report line is held): the destination is failed, as a disk that stopped
// answering is no finished backup; its badge says it stopped answering beside the count of its
// copies confirmed, and every document it lacks is named.
TEST_F(HostileResultTest, ADestinationGivenUpAfterItsCopiesSaysSoAndNamesTheDocumentsItLacks) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir tree;
    const fs::path card = makeCard(tree / "A001"), fast = tree / "fast", raid = tree / "RAID", flag = tree / "raid.flag";
    fs::create_directories(fast);
    writeFile(flag, "");
    testsupport::HoldingPassthrough disk(tree / "backing", raid, flag, {"--hold", "open", "--match", "A001/C0001.MP4"});
    if (!disk.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << disk.error();

    JobWindow window;
    window.runner().setDestinationSilence(std::chrono::seconds(2), std::chrono::seconds(2));
    window.route({card}, {fast, raid});
    window.name("Nunta", "A001");
    window.content().attemptStart();
    ASSERT_TRUE(window.decided());
    ASSERT_TRUE(window.waitForIdle());
    shootEachVariant(window, "given-up-after-copies");
    expectNothingReadsAsSafe(window, 2);

    const RunnerState& state = window.runnerState();
    ASSERT_EQ(state.lastResults.size(), 2u);
    const DestinationResult& silent = state.lastResults[1];
    EXPECT_TRUE(silent.notAnswering);
    EXPECT_EQ(silent.okCount, 2);
    EXPECT_EQ(silent.failCount, 0);
    EXPECT_EQ(state.lastOutcome, TransferOutcome::partialFailure);
    const std::vector<RouteEndpoint> endpoints = window.content().destinationEndpoints();
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[1].figure, "2");
    EXPECT_EQ(endpoints[1].outcome, DestinationOutcome::failed);
    EXPECT_EQ(endpoints[1].outcomeLabelKey, "destOutcome.notAnswering");
    std::string names;
    for (const std::string& document : silent.missingDocuments) names += (names.empty() ? "" : ", ") + document;
    EXPECT_EQ(names, "CSV, MHL, HTML, PDF");
    // Its missing documents first; while its writes are still held, that is said after them.
    const std::string missing = formatText(L::t("destOutcome.missing"), {names});
    EXPECT_EQ(endpoints[1].secondary.substr(0, missing.size()), missing);
    fs::remove(flag);
}

// The card's reader stops answering in the middle of the third clip: the card is given up after
// the bounded silence, and the result tells the clips it could not read as the card's. The card
// reads offline from then on, and counts as read only the two clips it gave, not the two it did not.
TEST_F(HostileResultTest, ACardThatStopsAnsweringMidJobNeverReadsAsSafe) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir tree;
    const fs::path backing = tree / "backing", card = tree / "A001", flag = tree / "card.flag";
    for (int i = 1; i <= 4; ++i) {
        writeFile(backing / ("C000" + std::to_string(i) + ".MP4"), testsupport::patternBytes(60'000, static_cast<unsigned>(i)));
    }
    fs::create_directories(tree / "fast");
    fs::create_directories(tree / "second");
    writeFile(flag, "");
    testsupport::HoldingPassthrough reader(backing, card, flag, {"--hold", "read", "--match", "C0003"});
    if (!reader.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << reader.error();

    JobWindow window;
    window.runner().setDestinationSilence(std::chrono::seconds(2), std::chrono::seconds(2));
    window.runner().setFilesInFlight(1);
    window.route({card}, {tree / "fast", tree / "second"});
    window.name("Nunta", "A001");
    window.content().attemptStart();
    ASSERT_TRUE(window.decided());
    ASSERT_TRUE(window.waitForIdle());
    shootEachVariant(window, "card-silent");
    expectNothingReadsAsSafe(window, 4);
    const std::vector<RouteEndpoint> sources = window.content().sourceEndpoints();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_FALSE(sources[0].online) << "a card given up is offline";
    EXPECT_TRUE(sources[0].critical);
    EXPECT_EQ(sources[0].figure, tallyport::byteCountText(2 * 60'000)) << "the clips never read are not counted";

    const IncidentColumnModel column = window.content().incidentColumn();
    EXPECT_TRUE(std::any_of(column.incidents.begin(), column.incidents.end(),
                            [](const Incident& each) { return each.id.starts_with("unreadable-"); }));
    // The route that follows still holds the card, offline, until it answers a look again.
    window.content().update([](WindowState& state) { state.showResult = false; });
    EXPECT_EQ(window.content().sourceEndpoints().at(0).online, false);
    fs::remove(flag);
}

#ifdef TP_OFFLOAD_DRIVER
// A job killed mid-way (the job driver, reading a slow card, is ended with SIGKILL once its
// checkpoint has a clip: no document, no cleanup), then resumed from the window into the same job
// folder: every destination ends with every clip equal to the card's, and the result counts each
// clip once.
TEST_F(HostileResultTest, AKilledJobResumedFromTheWindowCountsEachClipOnce) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir tree;
    const fs::path backing = tree / "backing", card = tree / "A001", flag = tree / "card.flag";
    const auto clip = [](int i) { return "C00" + std::to_string(10 + i) + ".MP4"; };
    for (int i = 1; i <= 14; ++i) writeFile(backing / clip(i), testsupport::patternBytes(20'000, static_cast<unsigned>(i)));
    const fs::path fast = tree / "fast", second = tree / "second";
    fs::create_directories(fast);
    fs::create_directories(second);
    writeFile(flag, "");
    // While the flag exists the card answers each call after 30 ms.
    testsupport::HoldingPassthrough reader(backing, card, flag, {"--slow-ms", "30"});
    if (!reader.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << reader.error();
    {
        platform::ProcessOptions options;
        options.program = TP_OFFLOAD_DRIVER;
        options.arguments = {"--source", card.string(), "--dest", fast.string(), "--dest", second.string(),
                             "--folder-name", "Zi1_A001", "--resume"};
        platform::Process driver(options);
        ASSERT_TRUE(driver.start());
        // Killed once each destination's checkpoint has a clip copied.
        const auto saved = [&](const fs::path& destination) {
            std::error_code error;
            const fs::path checkpoint = destination / "Zi1_A001" / "offload_checkpoint.json";
            return fs::exists(checkpoint, error) && testsupport::readFile(checkpoint).find("C0011.MP4") != std::string::npos;
        };
        ASSERT_TRUE(guitest::waitUntil([&] { return saved(fast) && saved(second); }));
        ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
        fs::remove(flag);
        (void)driver.wait();
    }

    JobWindow window;
    window.runner().setFilesInFlight(1);
    window.route({card}, {fast, second});
    window.name("Nunta", "A001");
    window.content().startTransfer(true, std::string("Zi1_A001"), true);
    ASSERT_TRUE(window.decided());
    ASSERT_TRUE(window.waitForIdle());
    shootEachVariant(window, "resumed-after-kill");

    const RunnerState& state = window.runnerState();
    EXPECT_EQ(state.lastOutcome, TransferOutcome::success);
    ASSERT_EQ(state.lastResults.size(), 2u);
    for (const DestinationResult& result : state.lastResults) {
        SCOPED_TRACE(result.destRoot);
        EXPECT_EQ(result.okCount + result.skipCount, 14);
        EXPECT_GE(result.skipCount, 1) << "nothing was resumed";
        EXPECT_EQ(result.failCount, 0);
        for (int i = 1; i <= 14; ++i) {
            const std::string name = clip(i);
            EXPECT_EQ(testsupport::readFile(fs::path(result.destRoot) / "Zi1_A001" / name), testsupport::readFile(backing / name))
                << name;
        }
    }
    EXPECT_EQ(window.content().resultFigures().front(), formatText(L::t("result.fig.files"), {"14", "2"}));
}
#endif  // TP_OFFLOAD_DRIVER

#endif  // TP_HOLDING_PASSTHROUGH

// A card of four clips, copied one file at a time to a folder and to a drive of its own, and
// something going wrong mid-job: at the read of the third clip the test does what the row says.
TEST_F(HostileResultTest, WhatGoesWrongMidJobNeverReadsAsSafe) {
    struct Row {
        const char* name;
        // Done while the job is held at the third clip's read; the drive and the card are tmpfs
        // mounts of their own.
        std::function<void(JobWindow&, testsupport::TmpfsMount& drive, testsupport::TmpfsMount& card)> midJob;
        // The copier's calls, for a fault injected through them.
        std::function<FanOutIO(const fs::path& drive)> io;
        bool readBack = false;
    };
    auto click = [](JobWindow& window, const char* name) {
        auto* button = window->headerBar().findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        button->click();
        guitest::settle();
    };
    const std::vector<Row> rows = {
        {"drive-removed", [](JobWindow&, testsupport::TmpfsMount& drive, testsupport::TmpfsMount&) { drive.detach(); },
         nullptr},
        {"drive-full", nullptr,
         [](const fs::path& drive) {
             FanOutIO io = FanOutIO::system();
             io.write = [write = io.write, prefix = drive.string() + "/"](int fd, std::span<const std::uint8_t> data,
                                                                          const std::string& path) {
                 if (path.starts_with(prefix) && path.find("C0003") != std::string::npos)
                     throw posixError(ENOSPC, "Nu pot scrie " + path);
                 write(fd, data, path);
             };
             return io;
         }},
        {"copy-mismatch", nullptr,
         [](const fs::path& drive) {
             // The bytes that reach the drive differ from the card's: only its re-read finds it.
             FanOutIO io = FanOutIO::system();
             io.write = [write = io.write, prefix = drive.string() + "/"](int fd, std::span<const std::uint8_t> data,
                                                                          const std::string& path) {
                 if (!path.starts_with(prefix) || path.find("C0002") == std::string::npos || data.empty())
                     return write(fd, data, path);
                 std::vector<std::uint8_t> changed(data.begin(), data.end());
                 changed[0] ^= 0x5a;
                 write(fd, changed, path);
             };
             return io;
         },
         true},
        {"cancelled", [&](JobWindow& window, testsupport::TmpfsMount&, testsupport::TmpfsMount&) {
             click(window, "cancelButton");
         },
         nullptr},
        {"paused-then-cancelled", [&](JobWindow& window, testsupport::TmpfsMount&, testsupport::TmpfsMount&) {
             click(window, "pauseButton");
             EXPECT_TRUE(window.runnerState().isPaused);
             click(window, "cancelButton");
         },
         nullptr},
        {"card-removed", [](JobWindow&, testsupport::TmpfsMount&, testsupport::TmpfsMount& card) { card.detach(); },
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::TempDir tree;
        auto card = std::make_unique<testsupport::TmpfsMount>(tree / "A001", 8 << 20);
        SKIP_UNLESS_MOUNTED(*card);
        auto drive = std::make_unique<testsupport::TmpfsMount>(tree / "RAID", 64 << 20);
        SKIP_UNLESS_MOUNTED(*drive);
        for (int i = 1; i <= 4; ++i) {
            writeFile(tree / "A001" / ("C000" + std::to_string(i) + ".MP4"),
                      testsupport::patternBytes(60'000, static_cast<unsigned>(i)));
        }
        fs::create_directories(tree / "fast");
        JobSettings::shared().setReadBackVerification(row.readBack);
        JobWindow window;
        guitest::ReadHold hold("C0003.MP4");
        window.runner().setFanOutIO(hold.io(row.io ? row.io(tree / "RAID") : FanOutIO::system()));
        window.runner().setFilesInFlight(1);
        window.route({tree / "A001"}, {tree / "fast", tree / "RAID"});
        window.name("Nunta", "A001");
        // The small drives lack the engine's margin for space, which is not what this is about.
        window.content().startTransfer(false, std::nullopt, true);
        ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached() || !window.content().isPreparingStart(); }));
        ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }, std::chrono::seconds(20)))
            << "refused: " << static_cast<int>(window.runnerState().startRefusal.value_or(StartRefusal::noFiles));
        if (row.midJob) row.midJob(window, *drive, *card);
        hold.release();
        ASSERT_TRUE(window.waitForIdle());
        shootEachVariant(window, row.name);
        expectNothingReadsAsSafe(window, 4);
        JobSettings::shared().setReadBackVerification(false);
    }
}

}  // namespace
