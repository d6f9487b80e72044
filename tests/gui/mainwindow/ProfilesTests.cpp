// Loading and saving transfer profiles in a window's state, without a widget, on the headless main
// loop over a temporary tree: which paths a profile brings back, the options it writes and where,
// what it leaves alone, how many size scans land, and how a typed name is trimmed and stored.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/engine/settings/TransferProfiles.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tallyport;
using namespace tallyport::mainwindow;
namespace fs = std::filesystem;

// Each test gets its own tree, settings file, profile store and window, so nothing carries over
// from one test to the next. Work done off the main thread reaches the window's state only when
// settle() runs or when a test turns the loop itself.
class ProfilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "cardA");
        fs::create_directories(dir / "cardB");
        fs::create_directories(dir / "raid");
        fs::create_directories(dir / "backup");
        testsupport::writeFile(dir / "cardA/C0001.MP4", std::string(100, 'a'));
        // With ".tmp" excluded cardA measures 100 bytes instead of 130. Together with the 7 bytes
        // of clip.mov that gives the 107 the scan test expects.
        testsupport::writeFile(dir / "cardA/C0001.tmp", std::string(30, 't'));
        testsupport::writeFile(dir / "clip.mov", std::string(7, 'c'));
        // "gone" is never created, so a check that follows the link finds nothing there, while
        // raidLink leads to a real folder.
        fs::create_symlink(dir / "gone", dir / "dangling");
        fs::create_symlink(dir / "raid", dir / "raidLink");
        view = makeView();
        view->setProfileStore(&store);
    }

    // Uses the fixture's own settings, language and loop rather than the shared ones. The last
    // service, the one that lists mounted volumes, stays empty because no test here looks for new
    // cards.
    std::shared_ptr<ContentView> makeView() {
        return ContentView::create(ContentView::Services{settings, job, language, loop, {}});
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Lets every card check and scan post its result, then runs what they posted.
    void settle() {
        // The background work has to end first, since that is what posts the results. Draining
        // before it would leave late results waiting in the loop, to land in the middle of a later
        // step.
        view->finishBackgroundWork();
        loop.drain();
    }

    // Members are built in this order and destroyed in reverse. The tree comes first because the
    // settings and store paths derive from it. The window comes last so that it goes before the
    // loop, settings and store it was handed.
    testsupport::TempDir dir;
    platform::HeadlessMainLoop loop;
    platform::Settings settings{dir / "settings.json"};
    JobSettings job{settings};
    LanguageStore language{AppLanguage::ro};
    TransferProfileStore store{dir / "profiles" / "transfer_profiles.json"};
    std::shared_ptr<ContentView> view;
};

TEST_F(ProfilesTest, ApplyingKeepsOnlyThePathsThatExistNowInTheProfilesOrder) {
    struct Row {
        const char* what;
        std::vector<std::string> sources;
        std::vector<std::string> destinations;
        std::vector<std::string> expectedSources;
        std::vector<std::string> expectedDestinations;
    };
    // The first row lists cardB before cardA, so a sorted result would fail, and it has a plain
    // file among the sources. The names "missing" and "unmounted" are never created in SetUp.
    const std::vector<Row> rows = {
        {"both lists replaced, missing ones left out",
         {path("cardB"), path("missing"), path("cardA"), path("clip.mov")},
         {path("unmounted"), path("backup"), path("raid")},
         {path("cardB"), path("cardA"), path("clip.mov")},
         {path("backup"), path("raid")}},
        {"nothing mounted", {path("missing")}, {path("unmounted")}, {}, {}},
        {"a link to nothing is missing, a link to a folder is there",
         {path("dangling"), path("cardA")},
         {path("raidLink")},
         {path("cardA")},
         {path("raidLink")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The window already had a route of its own.
        view->update([&](WindowState& state) {
            // This route must vanish completely. If applying merged the lists, "old" would
            // survive, and in the row with nothing mounted cardA and backup would still be there
            // where two empty lists are expected.
            state.sourcePaths = {path("cardA"), path("old")};
            state.destinationPaths = {path("backup")};
        });
        TransferProfile profile;
        profile.name = "P";
        profile.sourcePaths = row.sources;
        profile.destinationPaths = row.destinations;
        view->applyProfile(profile);
        // Settling in each round also keeps a scan started for one row from posting its result
        // during the next.
        settle();
        EXPECT_EQ(view->state().sourcePaths, row.expectedSources);
        EXPECT_EQ(view->state().destinationPaths, row.expectedDestinations);
    }
}

TEST_F(ProfilesTest, ApplyingWritesTheCopySettingsUnderTheirKeysAndTheRemoteOrNone) {
    struct Row {
        VerificationModel model;
        std::string exclusions;
        std::int64_t chunk;
        std::int64_t ram;
        std::optional<std::string> remote;
        std::optional<std::string> remoteFolder;
    };
    // A remote set before the second row shows that a profile without one empties it.
    const std::vector<Row> rows = {
        {VerificationModel::sha256, ".DS_Store, .tmp", 16, 2048, "gdrive:", "Filmari/2026"},
        {VerificationModel::sizeOnly, "", 4, 512, std::nullopt, std::nullopt},
    };
    // The rows share one window and one set of job settings on purpose. The second row has to
    // overwrite what the first left, including ".DS_Store, .tmp" with an empty text.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.model)));
        TransferProfile profile;
        profile.name = "P";
        profile.verificationModel = row.model;
        profile.exclusionsText = row.exclusions;
        profile.chunkSizeMB = row.chunk;
        profile.ramLimitMB = row.ram;
        profile.cloudRemote = row.remote;
        profile.cloudRemoteFolder = row.remoteFolder;
        view->applyProfile(profile);
        settle();

        EXPECT_EQ(job.verificationModel(), row.model);
        EXPECT_EQ(job.exclusionsText(), row.exclusions);
        EXPECT_EQ(view->chunkSizeMB(), row.chunk);
        EXPECT_EQ(view->ramLimitMB(), row.ram);
        // The job settings hold plain strings, so a profile with no remote reads back as "" and
        // not as an absent value.
        EXPECT_EQ(job.cloudRemote(), row.remote.value_or(""));
        EXPECT_EQ(job.cloudRemoteFolder(), row.remoteFolder.value_or(""));
        // As another program would read the settings file.
        platform::Settings reread(settings.file());
        // The keys are spelled out instead of taken from a constant, so renaming one fails here
        // rather than silently losing the settings users already have. The job settings use the
        // prefix tp_, the chunk size and the RAM limit use tallyport_.
        EXPECT_EQ(reread.stringValue("tp_verificationModel").value, rawValue(row.model));
        EXPECT_EQ(reread.stringValue("tp_exclusions").value, row.exclusions);
        EXPECT_EQ(reread.integerValue("tallyport_chunk_size_mb").value, row.chunk);
        EXPECT_EQ(reread.integerValue("tallyport_ram_limit_mb").value, row.ram);
    }
}

TEST_F(ProfilesTest, ApplyingLogsNothingChecksNoCardAndLeavesTheCardInfoAlone) {
    const fs::path logDir = dir / "logs";
    auto log = std::make_unique<StructuredLog>(StructuredLog::Config{logDir, "t.jsonl", 5 << 20, 5, 14}, "5e55104a",
                                               StructuredLog::Now{}, std::make_shared<guitest::SilentSink>());
    view->setStructuredLog(log.get());
    // Atomic because card checks run as background work while the test reads the counter.
    std::atomic<int> checks{0};
    view->setCardDetector([&](const std::string&) {
        ++checks;
        return CardCheck{};
    });
    view->handleAppear();
    CameraCardInfo card;
    card.cardType = "Sony XAVC";
    // The path "old" is neither in the profile nor in the route. An apply that pruned card info
    // down to its new sources would drop this entry and fail the comparison below.
    view->update([&](WindowState& state) { state.cardInfoBySource[path("old")] = card; });
    const std::map<std::string, CameraCardInfo> before = view->state().cardInfoBySource;

    TransferProfile profile;
    profile.name = "P";
    profile.sourcePaths = {path("cardA"), path("cardB")};
    profile.destinationPaths = {path("raid")};
    view->applyProfile(profile);
    settle();

    // Read only after settle(), so a check started by the apply would already have been counted.
    EXPECT_EQ(checks.load(), 0);
    EXPECT_EQ(view->state().cardInfoBySource, before);
    // Shows that the profile really took effect. Without this the zero above would also hold for
    // an apply that did nothing.
    EXPECT_EQ(view->state().sourcePaths, profile.sourcePaths);
    // The window's own choices are logged by the "ui" component; a profile adds none.
    log->flush();
    std::ifstream in(logDir / "t.jsonl");
    int records = 0;
    for (std::string line; std::getline(in, line);) {
        auto record = LogRecord::fromJSON(nlohmann::json::parse(line));
        // A line that can't be read stops the test, because skipping it could hide a record from
        // the "ui" component.
        ASSERT_TRUE(record.has_value()) << line;
        if (record->component == "ui") ++records;
    }
    EXPECT_EQ(records, 0);
    // The same log does record a source chosen by hand, so the silence above is the profile's.
    view->addSource(path("clip.mov"));
    settle();
    log->flush();
    // Reads the file again from its start and adds to the count that was 0. The final 1 therefore
    // covers the whole log: one selection by hand and none from the profile.
    std::ifstream again(logDir / "t.jsonl");
    for (std::string line; std::getline(again, line);) {
        if (line.find("source.selected") != std::string::npos) ++records;
    }
    EXPECT_EQ(records, 1);
    EXPECT_EQ(checks.load(), 1);
}

TEST_F(ProfilesTest, OnlyTheLastScanOfAnApplyLandsMeasuredWithTheProfilesExclusions) {
    // The scans started for the new lists still use the old exclusions; they are held until the
    // one started for the new exclusions has landed, and must then be dropped.
    std::promise<void> release;
    // Shared because more than one scan waits on it. Should the test leave early, destroying the
    // promise also makes the future ready, so the held scans still end.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> scans{0};
    view->setSourceScanner([&, released](const std::vector<std::string>& sources, const std::vector<std::string>& ex) {
        ++scans;
        // Only scans with the old, empty exclusions wait here. The one started for ".tmp" passes
        // straight through and so finishes first, although it was started last.
        if (ex.empty()) released.wait();
        return scanSourceSizes(sources, ex);
    });
    view->setCardDetector([](const std::string&) { return CardCheck{}; });
    view->handleAppear();
    // Starts with the value before the apply and grows only when the size changes, so notices
    // about other parts of the state add nothing.
    std::vector<std::optional<std::int64_t>> landed{view->state().sourceBytes};
    view->addObserver([&] {
        if (landed.empty() || landed.back() != view->state().sourceBytes) landed.push_back(view->state().sourceBytes);
    });

    TransferProfile profile;
    profile.name = "P";
    profile.sourcePaths = {path("cardA"), path("clip.mov")};
    profile.destinationPaths = {path("raid")};
    profile.exclusionsText = ".tmp";
    view->applyProfile(profile);
    // The two older scans are still held at this point, so any size that appears comes from the
    // third. They must be released before settle(), which waits for background work and would
    // otherwise never return.
    ASSERT_TRUE(loop.runUntil([&] { return view->state().sourceBytes.has_value(); }));
    release.set_value();
    settle();

    EXPECT_EQ(scans.load(), 3);  // the sources, the destinations, the exclusions
    EXPECT_EQ(view->state().sourceBytes, 107);
    // An older scan that landed late would count the .tmp file as well, 100 + 30 + 7 = 137, and
    // leave a third entry here even if the right size came back afterwards.
    EXPECT_EQ(landed, (std::vector<std::optional<std::int64_t>>{std::nullopt, 107}));
}

TEST_F(ProfilesTest, SavingTrimsSpacesAndTabsOnlyAndABlankNameSavesNothing) {
    struct Row {
        std::string typed;
        std::optional<std::string> saved;  // none: nothing is saved
        std::string nameAfter;
    };
    // Trimming stops at the first character that is not a space or tab. In "Platou B\n " the last
    // space goes and the newline before it stays. The name field is emptied only after a save, so
    // a blank name stays as typed.
    const std::vector<Row> rows = {
        {"   ", std::nullopt, "   "},
        {"\t \t", std::nullopt, "\t \t"},
        {"", std::nullopt, ""},
        {"\tPlatou A ", "Platou A", ""},
        {"Platou B\n ", "Platou B\n", ""},
        {"\nPlatou C", "\nPlatou C", ""},
        {"\u00a0Platou D\u3000", "Platou D", ""},  // no-break and ideographic spaces are spaces too
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("typed \"" + row.typed + "\"");
        const std::vector<TransferProfile> before = store.profiles();
        view->update([&](WindowState& state) { state.newProfileName = row.typed; });
        view->saveCurrentAsProfile();
        if (row.saved) {
            // None of these names is in the store yet, so each save appends and the new profile is
            // the last one.
            ASSERT_EQ(store.profiles().size(), before.size() + 1);
            EXPECT_EQ(store.profiles().back().name, *row.saved);
        } else {
            EXPECT_EQ(store.profiles(), before);
        }
        EXPECT_EQ(view->state().newProfileName, row.nameAfter);
    }
    // What was saved is in the file, as the next start of the program reads it.
    TransferProfileStore reread(store.fileURL());
    EXPECT_EQ(reread.profiles(), store.profiles());
}

TEST_F(ProfilesTest, SavingStoresTheCurrentSetupAndReplacesAProfileOfTheSameNameInPlace) {
    TransferProfile first;
    first.name = "Platou A";
    first.sourcePaths = {"/old/card"};
    first.chunkSizeMB = 1;
    TransferProfile second;
    second.name = "Studio";
    // The order matters: Platou A sits at index 0 and Studio at index 1, and the checks below rely
    // on replacement keeping both places.
    store.upsert(first);
    store.upsert(second);

    view->update([&](WindowState& state) {
        state.sourcePaths = {path("cardA"), path("cardB")};
        state.destinationPaths = {path("raid")};
    });
    job.setVerificationModel(VerificationModel::md5);
    job.setExclusionsText(".tmp");
    job.setCloudRemote("");
    job.setCloudRemoteFolder("");
    view->setChunkSizeMB(32);
    view->setRamLimitMB(4096);
    // The typed name matches the stored one only once it is trimmed. A comparison made before
    // trimming would append a third profile.
    view->update([](WindowState& state) { state.newProfileName = " Platou A\t"; });
    view->saveCurrentAsProfile();

    ASSERT_EQ(store.profiles().size(), 2u);
    EXPECT_EQ(store.profiles()[1], second);
    TransferProfile expected;
    expected.name = "Platou A";
    expected.sourcePaths = {path("cardA"), path("cardB")};
    expected.destinationPaths = {path("raid")};
    expected.verificationModel = VerificationModel::md5;
    expected.exclusionsText = ".tmp";
    expected.chunkSizeMB = 32;
    expected.ramLimitMB = 4096;
    expected.cloudRemote = std::nullopt;  // an empty remote is stored as none
    expected.cloudRemoteFolder = std::nullopt;
    // Compares the whole profile, so the old source "/old/card" or the old chunk size of 1
    // surviving the replacement would show.
    EXPECT_EQ(store.profiles()[0], expected);
    EXPECT_EQ(view->state().newProfileName, "");

    // With a remote it is kept, and applying the saved profile brings the same setup back.
    job.setCloudRemote("b2:");
    job.setCloudRemoteFolder("Arhiva");
    view->update([](WindowState& state) { state.newProfileName = "Studio"; });
    view->saveCurrentAsProfile();
    EXPECT_EQ(store.profiles()[1].cloudRemote, "b2:");
    EXPECT_EQ(store.profiles()[1].cloudRemoteFolder, "Arhiva");
    const std::string content = testsupport::readFile(store.fileURL());
    EXPECT_NE(content.find("Arhiva"), std::string::npos);

    // With the sources emptied, the two cards can come back only from the profile. Both folders
    // exist, so neither is left out.
    view->update([](WindowState& state) { state.sourcePaths.clear(); });
    job.setCloudRemote("");
    view->applyProfile(store.profiles()[0]);
    settle();
    EXPECT_EQ(view->state().sourcePaths, expected.sourcePaths);
    EXPECT_EQ(job.cloudRemote(), "");
    EXPECT_EQ(job.verificationModel(), VerificationModel::md5);
}

}  // namespace
