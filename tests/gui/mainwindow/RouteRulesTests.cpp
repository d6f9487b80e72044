// The route's rules without a widget, on the headless main loop: editing the two lists and the
// records it writes, the camera-card check, drops of uri-lists, the preparation refresh over real
// folders, and the models the route draws.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"

#include <QString>
#include <QTextBoundaryFinder>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tallyport;
using namespace tallyport::mainwindow;
namespace fs = std::filesystem;

// Runs a real ContentView on a headless loop, with its settings and log in a temporary folder, so
// that a test can edit the route and then read back both the state and the records. Work started
// by an edit ends on the loop, so a test calls settle() before it looks at anything a check or
// scan delivers. The members are destroyed in reverse order: the view goes before the log it
// points to, and the folder goes last.
class RouteRulesTest : public ::testing::Test {
protected:
    // Table tests call this again for each row, on top of the call the framework makes. The log
    // and the view are replaced then, while the settings, the job and the loop carry over from one
    // row to the next.
    void SetUp() override {
        // A fresh log for every SetUp, so that a table's rows read only their own records.
        logDir = dir / ("logs" + std::to_string(logs++));
        log = std::make_unique<StructuredLog>(StructuredLog::Config{logDir, "t.jsonl", 5 << 20, 5, 14}, "5e55104a",
                                              StructuredLog::Now{}, std::make_shared<guitest::SilentSink>());
        view = ContentView::create(ContentView::Services{settings, job, language, loop, {}});
        // The view gets a plain pointer and the fixture keeps ownership, so the log has to outlive
        // the view's use of it.
        view->setStructuredLog(log.get());
        // This detector answers "no card" for any path, so a test sees a card only if it installs
        // a detector of its own.
        view->setCardDetector([](const std::string&) { return CardCheck{}; });
        view->handleAppear();
    }

    // "event path dest", one per record, in order.
    std::vector<std::string> records() {
        // Without the flush, records still waiting to be written would be missing from the file
        // read below.
        log->flush();
        std::vector<std::string> out;
        std::ifstream in(logDir / "t.jsonl");
        for (std::string line; std::getline(in, line);) {
            // A line that is not JSON makes parse throw and fails the test, whereas a record that
            // fromJSON refuses or that comes from another component is passed over.
            auto record = LogRecord::fromJSON(nlohmann::json::parse(line));
            if (!record || record->component != "ui") continue;
            // A record without a destination ends in "-", so choosing a source reads
            // "source.selected /media/A001 -".
            out.push_back(record->event + " " + record->fields.value_or(LogFields{})["path"] + " " +
                          record->dest.value_or("-"));
        }
        return out;
    }

    // Lets every card check and scan post its result, then runs what they posted.
    // A check that comes back for an older route asks again: a few rounds see it through.
    void settle() {
        for (int round = 0; round < 3; ++round) {
            // The wait comes before the drain so that a round applies the results it waited for.
            // The other way round, the results of the last round would stay in the queue.
            view->finishBackgroundWork();
            loop.drain();
        }
    }

    // Declared first because settings below builds its file path from it, and so that it is
    // destroyed after everything that has files in it.
    testsupport::TempDir dir;
    // Numbers the log folders: the framework's SetUp takes logs0, so the first row of a table that
    // calls SetUp again writes to logs1.
    int logs = 0;
    fs::path logDir;
    platform::HeadlessMainLoop loop;
    platform::Settings settings{dir / "settings.json"};
    JobSettings job{settings};
    LanguageStore language{AppLanguage::ro};
    std::unique_ptr<StructuredLog> log;
    std::shared_ptr<ContentView> view;
};

// Adding a path twice leaves one entry but writes two records, and removing writes none of the
// records listed here. One removeEndpoint call takes a path out of one list only, sources first,
// which is why a path in both lists needs two calls. Paths are compared as text, so "/b" and "/b/"
// are two entries.
TEST_F(RouteRulesTest, EditingTheListsNeverDuplicatesAndLogsEveryChoice) {
    struct Row {
        const char* name;
        std::function<void(ContentView&)> edit;
        std::vector<std::string> sources;
        std::vector<std::string> destinations;
        std::vector<std::string> records;
    };
    // A destination's record carries this ID in its dest field. Asking the same function for it
    // keeps the rows independent of how the ID is formed.
    const std::string d1 = destinationLogID("/mnt/d1");
    const std::vector<Row> rows = {
        {"a source added twice",
         [](ContentView& v) {
             v.addSource("/media/A001");
             v.addSource("/media/A001");
         },
         {"/media/A001"},
         {},
         {"source.selected /media/A001 -", "source.selected /media/A001 -"}},
        {"a destination added twice",
         [](ContentView& v) {
             v.addDestination("/mnt/d1");
             v.addDestination("/mnt/d1");
         },
         {},
         {"/mnt/d1"},
         {"destination.selected /mnt/d1 " + d1, "destination.selected /mnt/d1 " + d1}},
        {"a source that is also a destination is removed from the sources only",
         [](ContentView& v) {
             v.addSource("/mnt/d1");
             v.addDestination("/mnt/d1");
             v.removeEndpoint("/mnt/d1");
         },
         {},
         {"/mnt/d1"},
         {"source.selected /mnt/d1 -", "destination.selected /mnt/d1 " + d1}},
        {"removed again, the destination goes too",
         [](ContentView& v) {
             v.addSource("/mnt/d1");
             v.addDestination("/mnt/d1");
             v.removeEndpoint("/mnt/d1");
             v.removeEndpoint("/mnt/d1");
             v.removeEndpoint("/not/listed");
         },
         {},
         {},
         {"source.selected /mnt/d1 -", "destination.selected /mnt/d1 " + d1}},
        {"order is the order of adding",
         [](ContentView& v) {
             v.addSource("/b");
             v.addSource("/a");
             v.addSource("/b/");
         },
         {"/b", "/a", "/b/"},
         {},
         {"source.selected /b -", "source.selected /a -", "source.selected /b/ -"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Gives the row empty lists and an empty log; without it the paths and records of the row
        // before would be counted too.
        SetUp();
        row.edit(*view);
        settle();
        EXPECT_EQ(view->state().sourcePaths, row.sources);
        EXPECT_EQ(view->state().destinationPaths, row.destinations);
        EXPECT_EQ(records(), row.records);
    }
}

// Each row installs a detector with a fixed answer, adds one source and checks three things: the
// thread the detector ran on, the card kept for the path, and the warning lines added to the
// activity.
TEST_F(RouteRulesTest, TheCardCheckRunsOffTheMainThreadAndReportsCardsAndTheirWarnings) {
    const CameraCardInfo warned{"Sony XAVC", 12, {"2 clips have zero bytes", "card is nearly empty"}};
    const CameraCardInfo clean{"Canon", 3, {}};
    struct Row {
        const char* name;
        std::string path;
        CardCheck check;
        // Set only when the path itself is a card. A folder inside a card gets a warning line but
        // no entry.
        std::optional<CameraCardInfo> stored;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"a card with warnings",
         "/media/u/A002",
         {warned, std::nullopt},
         warned,
         {"⚠ A002: 2 clips have zero bytes", "⚠ A002: card is nearly empty"}},
        {"a card without warnings", "/media/u/B001", {clean, std::nullopt}, clean, {}},
        {"a folder inside a card",
         "/media/u/A001/CLIP",
         {std::nullopt, "/media/u/A001"},
         std::nullopt,
         {"⚠ " + formatText(L::t("card.warn.subfolder"), {"CLIP", "A001"})}},
        {"no card", "/home/u/footage", {}, std::nullopt, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // Starts as true so that a detector that was never called fails the expectation below. It
        // is atomic because the detector writes it on another thread.
        std::atomic<bool> onMainThread{true};
        // The answer is copied into the lambda, but the flag and the row are held by reference, so
        // settle() has to finish the check within this pass of the loop.
        view->setCardDetector([&, check = row.check](const std::string& path) {
            onMainThread = loop.isMainThread();
            EXPECT_EQ(path, row.path);
            return check;
        });
        // Lines already in the activity are left out of the comparison by starting from this
        // index.
        const std::size_t before = view->runner().state().activityLines.size();
        view->addSource(row.path);
        settle();
        EXPECT_FALSE(onMainThread);
        const auto& stored = view->state().cardInfoBySource;
        if (row.stored) {
            ASSERT_EQ(stored.count(row.path), 1u);
            EXPECT_EQ(stored.at(row.path), *row.stored);
        } else {
            EXPECT_EQ(stored.count(row.path), 0u);
        }
        const auto& lines = view->runner().state().activityLines;
        std::vector<std::string> added;
        for (std::size_t i = before; i < lines.size(); ++i) {
            // Other activity lines may arrive as well, so only those with the warning sign are
            // kept.
            if (lines[i].find("⚠ ") != std::string::npos) added.push_back(lines[i]);
        }
        // Has to stop the test on a mismatch, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(added.size(), row.lines.size());
        for (std::size_t i = 0; i < added.size(); ++i) {
            // An activity line may carry the runner's time in front.
            EXPECT_NE(added[i].find(row.lines[i]), std::string::npos) << added[i];
        }
    }
}

// The path is listed once, yet each check that finds the card reports its warnings again. A later
// check that finds nothing adds no warning and does not erase the card information stored earlier.
TEST_F(RouteRulesTest, ACardSeenTwiceWarnsTwiceAndAnOlderEntryStaysWhenTheCardIsNoLongerSeen) {
    const CameraCardInfo warned{"Sony XAVC", 1, {"card is nearly empty"}};
    int calls = 0;
    view->setCardDetector([&](const std::string&) {
        ++calls;
        // Calls one and two find the card and later calls find nothing, so the add made after the
        // first settle() is the one that no longer sees it.
        return calls < 3 ? CardCheck{warned, std::nullopt} : CardCheck{};
    });
    view->addSource("/media/u/A002");
    view->addSource("/media/u/A002");
    settle();
    view->addSource("/media/u/A002");
    settle();
    int warnings = 0;
    // The comparison yields 0 or 1, so the sum is the number of lines that hold the warning.
    for (const std::string& line : view->runner().state().activityLines) warnings += line.find("⚠ A002") != std::string::npos;
    EXPECT_EQ(warnings, 2);
    EXPECT_EQ(view->state().cardInfoBySource.at("/media/u/A002"), warned);
}

// Escapes are decoded to bytes and not to characters: %E9 becomes the single byte E9, which is not
// valid UTF-8 and must survive, while %C3%A9 becomes the two bytes of é. An entry is dropped when
// it has another scheme, names another host, ends in a cut-off escape or contains %00. A query or
// fragment is cut from the path, and a trailing slash stays.
TEST(UriListTest, OnlyLocalFileUrisBecomePathsWithTheirRawBytes) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"file:///home/u/A001\r\n", {"/home/u/A001"}},
        {"file:///media/u/CARD%20ONE/\r\nfile:///tmp/clip.mov\r\n", {"/media/u/CARD ONE/", "/tmp/clip.mov"}},
        {"file:///tmp/caf%E9", {std::string("/tmp/caf\xE9")}},
        {"file:///tmp/caf%C3%A9", {"/tmp/café"}},
        {"file://localhost/srv/x", {"/srv/x"}},
        {"FILE:///srv/y", {"/srv/y"}},
        {"# a comment\r\nhttp://example.com/a.mov\r\nsmb://server/share\r\n", {}},
        {"file://otherhost/srv/x", {}},
        {"file:///bad%2", {}},
        {"file:///nul%00name", {}},
        {"file:///a?query#frag", {"/a"}},
        {"", {}},
    };
    for (const auto& [list, paths] : rows) {
        SCOPED_TRACE(list);
        EXPECT_EQ(localPathsFromUriList(list), paths);
    }
}

// The return value says whether the drop held local paths, not whether something was added: a lone
// file dropped on the destinations returns true and leaves the list alone. Entries are judged one
// by one, so a missing path does not keep the folders beside it out, and they are added in the
// order of the drop.
TEST_F(RouteRulesTest, DropsAddFilesAsSourcesAndOnlyFoldersAsDestinations) {
    fs::create_directories(dir / "folder one");
    // The name holds the lone byte E9, so the test needs a file system that accepts names that are
    // not UTF-8.
    fs::create_directories(dir / std::string("caf\xE9"));
    testsupport::writeFile(dir / "single.mov", "abc");
    const std::string folder = (dir / "folder one").string();
    const std::string odd = (dir / std::string("caf\xE9")).string();
    const std::string file = (dir / "single.mov").string();
    // Percent-encodes each byte outside a small plain set, so a space becomes %20 and the byte E9
    // becomes %E9.
    auto uri = [](const std::string& path) {
        std::string out = "file://";
        // The bytes are read as unsigned because isalnum is undefined for negative values, and
        // because a negative char would print as more than two hex digits.
        for (unsigned char c : path) {
            if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
                out += static_cast<char>(c);
            } else {
                // Room for the percent sign, two digits and the terminating zero.
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out + "\r\n";
    };

    EXPECT_TRUE(view->handleSourceDrop(uri(folder) + uri(file) + uri(odd)));
    EXPECT_FALSE(view->handleSourceDrop("http://example.com/clip.mov\r\n"));
    EXPECT_TRUE(view->handleDestinationDrop(uri(file)));
    // Mixes two folders with a path that does not exist; the two folders are expected in the list,
    // in this order.
    EXPECT_TRUE(view->handleDestinationDrop(uri(odd) + uri(folder) + uri((dir / "missing").string())));
    EXPECT_FALSE(view->handleDestinationDrop("http://example.com/\r\n"));
    settle();
    EXPECT_EQ(view->state().sourcePaths, (std::vector<std::string>{folder, file, odd}));
    EXPECT_EQ(view->state().destinationPaths, (std::vector<std::string>{odd, folder}));
    // The name that is not UTF-8 keeps its bytes in the list and is shown with U+FFFD.
    EXPECT_EQ(view->sourceEndpoints().at(2).name, "caf\xEF\xBF\xBD");
}

// The preparation refresh over real trees.
class PreparationTest : public RouteRulesTest {
protected:
    // Builds a folder of files with exact sizes and returns its path. The root is created before
    // the loop, so an empty file list still gives a real, empty folder.
    std::string tree(const std::string& name, const std::vector<std::pair<std::string, std::size_t>>& files) {
        const fs::path root = dir / name;
        fs::create_directories(root);
        for (const auto& [rel, size] : files) {
            // The relative name may contain folders, as in "CLIP/a.mov", and these must exist
            // before the file is written.
            fs::create_directories((root / rel).parent_path());
            testsupport::writeFile(root / rel, std::string(size, 'x'));
        }
        return root.string();
    }
    std::vector<std::string> collisionPaths() {
        std::vector<std::string> out;
        for (const PreflightIssue& issue : view->state().collisionIssues) out.push_back(issue.path);
        return out;
    }
};

// The rows run on one view without a new SetUp, so each also shows that the measures of the row
// before are replaced. A collision is reported between different sources only, under the path from
// the later one: {a, b} gives "clip/A.mov".
TEST_F(PreparationTest, SizesAndCollisionsFollowTheSources) {
    // Measures 120 bytes, 100 + 20: the 5 bytes of the hidden file are not counted.
    const std::string a = tree("A", {{"CLIP/a.mov", 100}, {"CLIP/b.mov", 20}, {".hidden", 5}});
    // Its only file has the same relative path as CLIP/a.mov in A once case is ignored.
    const std::string b = tree("B", {{"clip/A.mov", 7}});
    const std::string c = tree("C", {{"caf\xC3\xA9.mov", 3}});            // composed é
    const std::string d = tree("D", {{"cafe\xCC\x81.mov", 4}});           // e + combining accent
    // Needs a file system that tells case apart. On one that does not, the second file would
    // overwrite the first and the size would be 2 instead of 1 + 2 = 3.
    const std::string one = tree("One", {{"x.mov", 1}, {"X.MOV", 2}});    // differ only in case
    const std::string empty = tree("Empty", {});
    const std::string file = (dir / "single.mov").string();
    testsupport::writeFile(file, std::string(9, 'y'));
    const std::string missing = (dir / "missing").string();

    struct Row {
        const char* name;
        std::vector<std::string> sources;
        // Having nothing to measure and measuring nothing are different: without sources there is
        // no total, while a missing folder beside an empty one gives 0.
        std::optional<std::int64_t> total;
        std::map<std::string, std::int64_t> sizes;
        std::vector<std::string> collisions;
    };
    const std::vector<Row> rows = {
        {"one source never collides with itself", {one}, 3, {{one, 3}}, {}},
        {"same path in case", {a, b}, 127, {{a, 120}, {b, 7}}, {"clip/A.mov"}},
        {"composed and decomposed", {c, d}, 7, {{c, 3}, {d, 4}}, {"cafe\xCC\x81.mov"}},
        {"a single file counts its size under its own name", {file, a}, 129, {{file, 9}, {a, 120}}, {}},
        {"a missing source has no entry", {missing, empty}, 0, {{empty, 0}}, {}},
        {"no sources", {}, std::nullopt, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the whole source list in one step, so the paths of the row before need not be
        // removed one at a time. The view measures again after such a change too.
        view->update([&](WindowState& s) { s.sourcePaths = row.sources; });
        settle();
        EXPECT_EQ(view->state().sourceBytes, row.total);
        EXPECT_EQ(view->state().bytesBySource, row.sizes);
        EXPECT_EQ(collisionPaths(), row.collisions);
    }
}

TEST_F(PreparationTest, RemovingTheLastSourceClearsTheMeasuresAtOnceAndCapacitiesCoverEveryPath) {
    const std::string a = tree("A", {{"x.mov", 10}});
    const std::string dest = tree("Dest", {});
    view->addDestination(dest);
    view->addSource(a);
    settle();
    // Makes sure a measure has arrived; otherwise the checks after the removal would also pass on
    // a view that had never measured anything.
    ASSERT_EQ(view->state().sourceBytes, 10);
    EXPECT_EQ(view->state().capacities.count(a), 1u);
    EXPECT_EQ(view->state().capacities.count(dest), 1u);
    // There is deliberately no settle() after this call, so the expectations below see only what
    // the removal itself changed.
    view->removeEndpoint(a);
    // No scan has to come back for this.
    EXPECT_EQ(view->state().sourceBytes, std::nullopt);
    EXPECT_TRUE(view->state().bytesBySource.empty());
    EXPECT_EQ(view->state().capacities.count(a), 0u);
}

// Two scans overlap: the first, without exclusions, is held while the second, which leaves out
// .tmp files, is applied. When the first is let go it returns 100 + 50 = 150, and the total must
// stay at 100.
TEST_F(PreparationTest, AScanSupersededByANewerOneIsDroppedEvenWhenItEndsLast) {
    const std::string a = tree("A", {{"a.mov", 100}, {"b.tmp", 50}});
    // If the assertion below ends the test early, destroying the promise also makes the future
    // ready, so the held scan is not left waiting.
    std::promise<void> release;
    // A shared future can be copied, which the scanner's lambda needs in order to be stored as a
    // copyable function.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    view->setSourceScanner([&, released](const std::vector<std::string>& sources, const std::vector<std::string>& ex) {
        // The scan with the old exclusions is held until the newer one has been applied.
        ++calls;
        if (ex.empty()) released.wait();
        return scanSourceSizes(sources, ex);
    });
    view->addSource(a);
    // The changed exclusions start the second scan, whose list is not empty and which therefore
    // does not wait.
    job.setExclusionsText(".tmp");
    // settle() cannot be used here: it waits for running scans, and the held one is released only
    // further down.
    ASSERT_TRUE(loop.runUntil([&] { return view->state().sourceBytes.has_value(); }));
    EXPECT_EQ(view->state().sourceBytes, 100);
    release.set_value();
    settle();
    // Both scans really ran, so the unchanged total comes from dropping the older result and not
    // from a scan that never started.
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(view->state().sourceBytes, 100);
}

// The scanner does the real work and counts its calls: one after the source is added, two after
// the destination is added, and still two after the tick. Settling after each step keeps the
// counts apart.
TEST_F(PreparationTest, ChangingOnlyADestinationMeasuresTheSourcesAgainAndTheTickDoesNot) {
    const std::string a = tree("A", {{"a.mov", 10}});
    std::atomic<int> scans{0};
    view->setSourceScanner([&](const std::vector<std::string>& sources, const std::vector<std::string>& ex) {
        ++scans;
        return scanSourceSizes(sources, ex);
    });
    view->addSource(a);
    settle();
    EXPECT_EQ(scans.load(), 1);
    view->addDestination(tree("D", {}));
    settle();
    EXPECT_EQ(scans.load(), 2);
    view->handleRefreshTick();
    settle();
    EXPECT_EQ(scans.load(), 2);
}

// Fills in only the root and the three counts. The other fields keep their defaults, and a test
// sets the ones it is about.
DestinationResult result(const std::string& root, int ok, int skip, int fail) {
    DestinationResult r;
    r.destRoot = root;
    r.okCount = ok;
    r.skipCount = skip;
    r.failCount = fail;
    return r;
}

// The models, built from hand-made states, in English.
class RouteModelTest : public ::testing::Test {
protected:
    // The language is shared by the whole process. It is put back to Romanian afterwards, the
    // language the RouteRulesTest fixture starts its own store with.
    void SetUp() override { L::setCurrent(AppLanguage::en); }
    void TearDown() override { L::setCurrent(AppLanguage::ro); }
    // Takes the members as they are at the time of the call, so a test changes them first and then
    // calls this again. Rates are zero and there is no time estimate unless the test sets them on
    // the result.
    RouteInputs inputs(RouteStage stage) { return RouteInputs{window, runner, stage, model, depth, 0, 0, std::nullopt}; }

    WindowState window;
    RunnerState runner;
    VerificationModel model = VerificationModel::xxhash64;
    VerificationDepth depth = VerificationDepth::streamChecksum;
};

TEST_F(RouteModelTest, EachStageDrawsTheSourceItsOwnWay) {
    window.sourcePaths = {"/media/u/A001"};
    window.bytesBySource = {{"/media/u/A001", 2'500'000'000}};
    window.capacities = {{"/media/u/A001", VolumeCapacity{64'000'000'000, 1}}};
    // Bytes are counted over both destinations, so 5 GB done means 2.5 GB read from the source,
    // the same figure as the measured size used while preparing.
    runner.bytesDone = 5'000'000'000;
    runner.destinationCount = 2;
    runner.progressPercent = 40;
    runner.currentFile = "C0001.MP4";
    runner.elapsedSeconds = 75;
    struct Row {
        RouteStage stage;
        DeviceActivity activity;
        const char* figure;
        const char* caption;
        const char* secondary;
        std::optional<double> progress;
    };
    const Row rows[] = {
        {RouteStage::prepare, DeviceActivity::idle, "2.5 GB", "to copy", "on a 64 GB volume", std::nullopt},
        {RouteStage::transfer, DeviceActivity::reading, "2.5 GB", "read", "C0001.MP4", 0.4},
        {RouteStage::result, DeviceActivity::done, "2.5 GB", "read", "took 01:15", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.stage));
        const RouteEndpoint e = buildSourceEndpoints(inputs(row.stage)).at(0);
        EXPECT_EQ(e.name, "A001");
        EXPECT_EQ(e.role, RouteRole::source(1));
        EXPECT_EQ(e.activity, row.activity);
        EXPECT_EQ(e.figure, row.figure);
        EXPECT_EQ(e.figureCaption, row.caption);
        EXPECT_EQ(e.secondary, row.secondary);
        EXPECT_EQ(e.progress, row.progress);
    }
    // Without a measured size the preparation stage shows a dash and says it is measuring, instead
    // of showing zero.
    window.bytesBySource.clear();
    const RouteEndpoint measuring = buildSourceEndpoints(inputs(RouteStage::prepare)).at(0);
    EXPECT_EQ(measuring.figure, "—");
    EXPECT_EQ(measuring.figureCaption, "measuring…");
}

// The total covers both copies, so each destination's share is 20 GB / 2 = 10 GB. The first has 5
// GB of that, hence 50%. The second has 9.99 GB, or 99.9%, and is cut down to 99% so that an
// unfinished copy does not read 100%.
TEST_F(RouteModelTest, TwoDestinationsOfTenGigabytesEach) {
    window.sourcePaths = {"/media/u/A001"};
    window.destinationPaths = {"/mnt/d1", "/mnt/d2"};
    runner.isRunning = true;
    runner.totalBytes = 20'000'000'000;
    runner.bytesDone = 20'000'000'000;
    runner.destinationCount = 2;
    runner.destinationStates = {{"/mnt/d1", 5'000'000'000, 7, 0, true, std::nullopt},
                                {"/mnt/d2", 9'990'000'000, 9, 1, false, std::nullopt}};
    const auto destinations = buildDestinationEndpoints(inputs(RouteStage::transfer));
    EXPECT_EQ(destinations[0].figure, "50%");
    EXPECT_EQ(destinations[0].secondary, "7 files confirmed · 5 GB");
    EXPECT_TRUE(destinations[0].online);
    EXPECT_FALSE(destinations[0].critical);
    EXPECT_EQ(destinations[0].activity, DeviceActivity::writing);
    EXPECT_EQ(destinations[1].figure, "99%");
    // Gone, with a failed file: critical, as its incident is, and written no more.
    EXPECT_FALSE(destinations[1].online);
    EXPECT_TRUE(destinations[1].critical);
    EXPECT_EQ(destinations[1].activity, DeviceActivity::idle);
    EXPECT_EQ(destinations[1].role, RouteRole::destination(2));
    // The source was read once for both copies: 20 GB done / 2 destinations = 10 GB.
    EXPECT_EQ(buildSourceEndpoints(inputs(RouteStage::transfer)).at(0).figure, "10 GB");
}

// The need is 3,000,000,000 bytes plus the margin of 104,857,600. "/fits" has exactly that free,
// so nothing is left and there is still no warning. "/short" has 1,104,857,600 free and lacks
// 2,000,000,000, shown as 2 GB. "/unknown" has no capacity entry and gets a dash with no capacity
// bar.
TEST_F(RouteModelTest, PreparedDestinationsShowTheSpaceLeftAfterTheCopy) {
    window.sourcePaths = {"/a"};
    window.destinationPaths = {"/fits", "/short", "/unknown"};
    window.sourceBytes = 3'000'000'000;
    // What is left once the copy and the start's safety margin (100 MiB) are taken.
    window.capacities = {{"/fits", VolumeCapacity{10'000'000'000, 3'104'857'600}},
                         {"/short", VolumeCapacity{4'000'000'000, 1'104'857'600}}};
    const auto d = buildDestinationEndpoints(inputs(RouteStage::prepare));
    EXPECT_EQ(d[0].figure, "Zero KB");
    EXPECT_EQ(d[0].figureCaption, "free after copy and safety margin");
    EXPECT_EQ(d[0].secondary, "6.9 GB used of 10 GB");
    // Total, used and incoming bytes. Used is 10,000,000,000 - 3,104,857,600 = 6,895,142,400, and
    // the incoming part is the files alone, without the margin.
    EXPECT_EQ(d[0].capacity, (RouteCapacity{10'000'000'000, 6'895'142'400, 3'000'000'000}));
    EXPECT_FALSE(d[0].warning);
    EXPECT_EQ(d[1].figure, "2 GB");
    EXPECT_EQ(d[1].figureCaption, "short — does not fit");
    EXPECT_TRUE(d[1].warning);
    EXPECT_EQ(d[2].figure, "—");
    EXPECT_EQ(d[2].figureCaption, "unknown space");
    EXPECT_EQ(d[2].capacity, std::nullopt);
}

// The figure adds copied and skipped files, 10 + 2 = 12, and the line below it names only counts
// above zero. Reports come in a fixed order, and those without a path are left out. A listed
// destination that has no result shows a dash and has no outcome.
TEST_F(RouteModelTest, ResultDestinationsGiveTheirVerdictLineAndReportsInOrder) {
    window.destinationPaths = {"/mnt/d1", "/mnt/d2", "/mnt/d3", "/mnt/none"};
    DestinationResult failed = result("/mnt/d1", 10, 2, 3);
    failed.recoveredCount = 2;
    failed.targetFolder = "/mnt/d1/job";
    failed.mhlPath = "/mnt/d1/job/a.mhl";
    failed.csvPath = "/mnt/d1/job/a.csv";
    failed.pdfPath = "/mnt/d1/job/a.pdf";
    failed.htmlPath = "/mnt/d1/job/a.html";
    DestinationResult csvOnly = result("/mnt/d2", 4, 0, 0);
    csvOnly.csvPath = "/mnt/d2/a.csv";
    // A file that needed a retry is enough to turn a result without failures into
    // verifiedWithWarnings.
    csvOnly.recoveredCount = 1;
    DestinationResult cancelled = result("/mnt/d3", 1, 0, 0);
    cancelled.cancelled = true;
    runner.lastResults = {failed, csvOnly, cancelled};
    const auto d = buildDestinationEndpoints(inputs(RouteStage::result));
    EXPECT_EQ(d[0].figure, "12");
    EXPECT_EQ(d[0].figureCaption, "files confirmed");
    EXPECT_EQ(d[0].secondary, "3 not confirmed · 2 recovered on retry");
    EXPECT_EQ(d[0].outcome, DestinationOutcome::failed);
    EXPECT_EQ(d[0].reports, (std::vector<RouteReport>{{"Open folder", "/mnt/d1/job"},
                                                       {"PDF", "/mnt/d1/job/a.pdf"},
                                                       {"HTML", "/mnt/d1/job/a.html"},
                                                       {"CSV", "/mnt/d1/job/a.csv"},
                                                       {"MHL", "/mnt/d1/job/a.mhl"}}));
    EXPECT_EQ(d[1].reports, (std::vector<RouteReport>{{"CSV", "/mnt/d2/a.csv"}}));
    EXPECT_EQ(d[1].secondary, "1 recovered on retry");
    EXPECT_EQ(d[1].outcome, DestinationOutcome::verifiedWithWarnings);
    EXPECT_EQ(d[2].outcome, DestinationOutcome::cancelled);
    EXPECT_EQ(d[3].figure, "—");
    EXPECT_EQ(d[3].outcome, std::nullopt);
}

// A destination whose disk stopped answering, after every copy it counts was confirmed or before:
// its badge says it stopped answering beside its count, never "Not confirmed" beside none
// unconfirmed, and the documents it lacks are named; its verdict stays failed.
TEST_F(RouteModelTest, ADestinationGivenUpSaysSoAndNamesTheDocumentsItLacks) {
    window.destinationPaths = {"/mnt/d1", "/mnt/d2"};
    // Three files confirmed and none failed: the failed outcome comes from notAnswering alone.
    DestinationResult after = result("/mnt/d1", 3, 0, 0);
    after.notAnswering = true;
    after.missingDocuments = {"CSV", "MHL", "HTML", "PDF", "Tallyport-metadata.json"};
    // Here two files also failed, so the line gives that count first and then the missing
    // documents.
    DestinationResult before = result("/mnt/d2", 1, 0, 2);
    before.notAnswering = true;
    before.missingDocuments = {"CSV", "HTML", "PDF"};
    runner.lastResults = {after, before};
    const auto d = buildDestinationEndpoints(inputs(RouteStage::result));
    EXPECT_EQ(d[0].figure, "3");
    EXPECT_EQ(d[0].outcome, DestinationOutcome::failed);
    EXPECT_EQ(d[0].outcomeLabelKey, "destOutcome.notAnswering");
    EXPECT_EQ(L::t(d[0].outcomeLabelKey), "Stopped answering");
    EXPECT_EQ(d[0].secondary, "missing: CSV, MHL, HTML, PDF, Tallyport-metadata.json");
    EXPECT_EQ(d[1].outcome, DestinationOutcome::failed);
    EXPECT_EQ(d[1].outcomeLabelKey, "destOutcome.notAnswering");
    EXPECT_EQ(d[1].secondary, "2 not confirmed · missing: CSV, HTML, PDF");
    // Not given up: the outcome's own words, and its documents are named by its incident.
    runner.lastResults[0].notAnswering = false;
    // The same counts and missing documents with the flag off: the label follows the outcome
    // again, and the missing documents leave the secondary line, which is then empty.
    EXPECT_EQ(buildDestinationEndpoints(inputs(RouteStage::result))[0].outcomeLabelKey,
              "destOutcome.verifiedWithWarnings");
    EXPECT_EQ(buildDestinationEndpoints(inputs(RouteStage::result))[0].secondary, "");
}

TEST_F(RouteModelTest, TheNodeByStage) {
    runner.progressPercent = 42;
    runner.phase = TransferPhase::copying;
    // Differs from the fixture's chosen depth on purpose. During a transfer the method text comes
    // from the depth the runner recorded, and while preparing it comes from the chosen one.
    runner.lastVerificationDepth = VerificationDepth::readBack;
    // An outcome left in the runner must not show during a transfer, whose status stays active.
    runner.lastOutcome = TransferOutcome::partialFailure;
    RouteInputs in = inputs(RouteStage::transfer);
    in.readBytesPerSecond = 200'500'000.7;
    in.writeBytesPerSecond = 400'000'000;
    // Large enough to test the hours: 1e13 seconds is 2777777777 hours and 2800 seconds, and those
    // 2800 seconds are 46:40.
    in.etaSeconds = 1e13;
    const RouteNodeModel transfer = buildRouteNode(in);
    EXPECT_EQ(transfer.method, "xxHash64 · checksum + re-read");
    EXPECT_EQ(transfer.phaseText, "Copying and verifying");
    EXPECT_EQ(transfer.percent, 42);
    // A rate never breaks between its number and its unit, nor inside "MB/s".
    EXPECT_EQ(transfer.rateText, "read 200.5\u00A0MB/\u2060s · write 400\u00A0MB/\u2060s");
    // Checks the joining characters by their effect: Qt's own line-break rules are applied to each
    // half of the text.
    for (const QString& part : QString::fromStdString(*transfer.rateText).split(QStringLiteral(" · "))) {
        QTextBoundaryFinder lines(QTextBoundaryFinder::Line, part);
        // The end of the text is a boundary as well, so the loop below counts only positions
        // before it.
        int breaks = 0;
        while (lines.toNextBoundary() != -1 && lines.position() < part.size()) ++breaks;
        EXPECT_EQ(breaks, 1) << part.toStdString() << ": a line may break only after its first word";
    }
    EXPECT_EQ(transfer.etaText, "estimate: 2777777777:46:40 left");
    EXPECT_EQ(transfer.status, RouteStatus::active);

    model = VerificationModel::sizeOnly;
    depth = VerificationDepth::sizeOnly;
    const RouteNodeModel prepare = buildRouteNode(inputs(RouteStage::prepare));
    EXPECT_EQ(prepare.method, "byte count only · byte count only");
    EXPECT_EQ(prepare.phaseText, "In-stream verification");
    // The runner still holds 42 percent here, but a route being prepared shows none.
    EXPECT_EQ(prepare.percent, std::nullopt);
    EXPECT_EQ(prepare.status, RouteStatus::neutral);

    const std::pair<TransferOutcome, RouteStatus> statuses[] = {
        {TransferOutcome::success, RouteStatus::verified},
        {TransferOutcome::successWithWarnings, RouteStatus::warning},
        {TransferOutcome::partialFailure, RouteStatus::failure},
        {TransferOutcome::failure, RouteStatus::failure},
        {TransferOutcome::cancelled, RouteStatus::neutral},
    };
    for (const auto& [outcome, status] : statuses) {
        runner.lastOutcome = outcome;
        const RouteNodeModel result = buildRouteNode(inputs(RouteStage::result));
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.verdict, outcome);
        EXPECT_EQ(result.phaseText, L::t(labelKey(outcome)));
    }
}

// The need is 1000 + 104,857,600 = 104,858,600 bytes. "/d1" has exactly that free and passes.
TEST_F(RouteModelTest, PassedChecksCountEqualSpaceAsEnough) {
    window.sourcePaths = {"/a"};
    window.destinationPaths = {"/d1", "/d2"};
    window.sourceBytes = 1000;
    // Enough is the need the start checks: the files and the 100 MiB margin it keeps free.
    window.capacities = {{"/d1", VolumeCapacity{200'000'000, 1000 + 104'857'600}},
                         {"/d2", VolumeCapacity{200'000'000, 4000 + 104'857'600}}};
    const std::vector<std::string> all = {"Source and destinations do not overlap", "Enough space at every destination",
                                          "Every copy is compared with the source by checksum"};
    EXPECT_EQ(buildPreparePassed(inputs(RouteStage::prepare)), all);

    // One byte below the need, which takes the space line out. The nested destinations and the
    // size-only depth take out the other two, so the list ends up empty.
    window.capacities["/d1"].free = 999 + 104'857'600;
    PreflightIssue nested;
    nested.code = PreflightIssue::Code::nestedDestinations;
    window.preflightIssues = {nested};
    depth = VerificationDepth::sizeOnly;
    EXPECT_TRUE(buildPreparePassed(inputs(RouteStage::prepare)).empty());

    // With no destinations and no issues, the overlap and space checks would hold trivially, yet
    // nothing may be listed as passed.
    window.destinationPaths.clear();
    window.preflightIssues.clear();
    EXPECT_TRUE(buildPreparePassed(inputs(RouteStage::prepare)).empty());
}

// The files are counted once, in the copies that confirmed every one of them: a copy with a
// failed file is not one.
TEST_F(RouteModelTest, ResultFiguresCountEachFileOnceInTheConfirmedCopies) {
    // Before there are results there are no figures, not lines with zeros.
    EXPECT_TRUE(buildResultFigures(inputs(RouteStage::result)).empty());
    // Confirms 10 + 2 = 12 files but has one failure, so it does not count as a complete copy, and
    // only the second destination does.
    DestinationResult a = result("/d1", 10, 2, 1);
    a.mhlPath = "/d1/x.mhl";
    DestinationResult b = result("/d2", 12, 0, 0);
    b.mhlPath = "/d2/x.mhl";
    runner.lastResults = {a, b};
    // 3 GB written to two destinations means 1.5 GB read from the source.
    runner.bytesDone = 3'000'000'000;
    runner.destinationCount = 2;
    runner.elapsedSeconds = 3725;
    EXPECT_EQ(buildResultFigures(inputs(RouteStage::result)),
              (std::vector<std::string>{"12 files confirmed in one copy", "1.5 GB read once from the source",
                                        "took 1:02:05", "MHL written at every copy"}));
    // With no failure left both copies are complete, and the 12 files are still counted once, not
    // as 24.
    runner.lastResults[0] = result("/d1", 10, 2, 0);
    runner.lastResults[0].mhlPath = "/d1/x.mhl";
    EXPECT_EQ(buildResultFigures(inputs(RouteStage::result)).front(), "12 files confirmed across 2 copies");
    // A destination that stopped answering is not counted as a complete copy, even with no failed
    // file.
    runner.lastResults[0].notAnswering = true;
    EXPECT_EQ(buildResultFigures(inputs(RouteStage::result)).front(), "12 files confirmed in one copy");
    runner.lastResults[0].notAnswering = false;
    // The MHL line needs a file at each copy, so removing one path drops that line and leaves
    // three of the four.
    runner.lastResults[1].mhlPath.reset();
    EXPECT_EQ(buildResultFigures(inputs(RouteStage::result)).size(), 3u);
    // No copy holds every file: the files confirmed where most were, never "0 ... across 0 copies",
    // and nothing confirmed anywhere is no figure.
    runner.lastResults = {result("/d1", 5, 0, 295), result("/d2", 3, 0, 297)};
    EXPECT_EQ(buildResultFigures(inputs(RouteStage::result)).front(), "5 files confirmed in one copy");
    // With no file confirmed the first line disappears, so the line about the bytes read moves to
    // the front.
    runner.lastResults = {result("/d1", 0, 0, 300), result("/d2", 0, 0, 300)};
    EXPECT_EQ(buildResultFigures(inputs(RouteStage::result)).front(), "1.5 GB read once from the source");
}

// What the figures say of a job that ran a retry pass, was paused, or lost a destination, as a
// table of the runner's states.
TEST_F(RouteModelTest, FiguresStayTrueThroughARetryAPauseAndAGoneDestination) {
    window.sourcePaths = {"/media/u/A001"};
    window.destinationPaths = {"/mnt/d1", "/mnt/d2"};
    struct Row {
        const char* what;
        RouteStage stage;
        RunnerState runner;
        // The read rate is set to half of this below, as one read feeds two copies.
        double writeRate;
        std::optional<double> eta;
        // What the node and the figures must say.
        std::optional<int> percent;
        // Covers the rate and the time estimate together; the rows expect both or neither.
        bool rateShown;
        std::vector<std::string> copyPercents;  // transfer: each destination's figure
        std::string readOnce;                   // result: the read-once line, empty to skip
        std::vector<bool> online;
    };
    // Starts each state with two destinations and 1.2 GB in total, so one copy is 600 MB, and lets
    // the row fill in the rest.
    auto state = [](auto&& fill) {
        RunnerState s;
        s.destinationCount = 2;
        s.totalBytes = 1'200'000'000;
        fill(s);
        return s;
    };
    // In the first row each copy has 300 of its 600 MB, so both read 50%, as the node does. The
    // paused row lists no destination states, and its destinations then show 0% and count as
    // online. In the retry row 1.2 GB / 2 gives 600 MB read once; the 300 MB of retries is kept
    // apart and must not change it.
    const std::vector<Row> rows = {
        {"halfway, both copies level: the node's percent is the copies' percent, by bytes", RouteStage::transfer,
         state([](RunnerState& s) {
             s.isRunning = true;
             s.bytesDone = 600'000'000;
             s.progressPercent = 50;
             s.destinationStates = {{"/mnt/d1", 300'000'000, 1, 0, true, std::nullopt},
                                    {"/mnt/d2", 300'000'000, 1, 0, true, std::nullopt}};
         }),
         100e6, 6.0, 50, true, {"50%", "50%"}, "", {true, true}},
        {"paused: no live rate and no estimate", RouteStage::transfer, state([](RunnerState& s) {
             s.isRunning = true;
             s.isPaused = true;
             s.bytesDone = 600'000'000;
             s.progressPercent = 50;
         }),
         100e6, 6.0, 50, false, {"0%", "0%"}, "", {true, true}},
        {"the retry pass read 300 MB again: read once stays 600 MB", RouteStage::result, state([](RunnerState& s) {
             s.bytesDone = 1'200'000'000;
             s.retryBytesDone = 300'000'000;
             s.lastResults = {result("/mnt/d1", 2, 0, 0), result("/mnt/d2", 2, 0, 0)};
             s.lastResults[1].recoveredCount = 1;
             s.destinationStates = {{"/mnt/d1", 600'000'000, 2, 0, true, std::nullopt},
                                    {"/mnt/d2", 600'000'000, 2, 1, true, std::nullopt}};
         }),
         0, std::nullopt, std::nullopt, false, {}, "600 MB read once from the source", {true, true}},
        {"the second destination went away during the job", RouteStage::result, state([](RunnerState& s) {
             s.bytesDone = 1'200'000'000;
             s.lastResults = {result("/mnt/d1", 2, 0, 0), result("/mnt/d2", 1, 0, 1)};
             s.lastResults[1].csvPath = "/mnt/d2/job/a.csv";
             s.lastResults[1].targetFolder = "/mnt/d2/job";
             s.destinationStates = {{"/mnt/d1", 600'000'000, 2, 0, true, std::nullopt},
                                    {"/mnt/d2", 300'000'000, 1, 1, false, std::nullopt}};
         }),
         0, std::nullopt, std::nullopt, false, {}, "600 MB read once from the source", {true, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        runner = row.runner;
        RouteInputs in = inputs(row.stage);
        in.writeBytesPerSecond = row.writeRate;
        in.readBytesPerSecond = row.writeRate / 2;
        in.etaSeconds = row.eta;
        const RouteNodeModel node = buildRouteNode(in);
        EXPECT_EQ(node.percent, row.percent);
        EXPECT_EQ(node.rateText.has_value(), row.rateShown);
        EXPECT_EQ(node.etaText.has_value(), row.rateShown);
        const auto destinations = buildDestinationEndpoints(in);
        // Result rows leave this list empty, so the loop checks nothing for them.
        for (std::size_t i = 0; i < row.copyPercents.size(); ++i) EXPECT_EQ(destinations[i].figure, row.copyPercents[i]);
        for (std::size_t i = 0; i < row.online.size(); ++i) {
            EXPECT_EQ(destinations[i].online, row.online[i]) << i;
            // A document of a destination that is not there says so, and one that is opens.
            for (const RouteReport& report : destinations[i].reports) {
                // Only the last row has reports, the folder and the CSV of the destination that
                // went away, and both are still listed but carry the offline text.
                EXPECT_EQ(report.unavailable, row.online[i] ? "" : L::t("result.reportsOffline")) << report.label;
            }
        }
        if (!row.readOnce.empty()) {
            // Index 1 because the line of confirmed files comes first in these rows.
            EXPECT_EQ(buildResultFigures(in).at(1), row.readOnce);
        }
    }
}

// Seconds are rounded before they are split: 59.5 becomes 60 and reads 01:00, while 3599.4 becomes
// 3599 and reads 59:59. Hours appear from 3600 on. 1e300 is held at the largest 64-bit signed
// number of seconds, since converting it directly would be undefined. NaN, infinity and negative
// values read 00:00.
TEST(DurationTest, RoundsAndNeverOverflows) {
    const std::pair<double, const char*> rows[] = {
        {0, "00:00"},
        {59.5, "01:00"},
        {75, "01:15"},
        {3599.4, "59:59"},
        {3600, "1:00:00"},
        {3725, "1:02:05"},
        {1e13, "2777777777:46:40"},
        {1e300, "2562047788015215:30:07"},
        {std::nan(""), "00:00"},
        {std::numeric_limits<double>::infinity(), "00:00"},
        {-5, "00:00"},
    };
    for (const auto& [seconds, text] : rows) EXPECT_EQ(duration(seconds), text) << seconds;
}

// Trailing slashes are ignored, and a path made only of slashes gives "/". A byte that is not
// valid UTF-8 is shown as U+FFFD. The right-to-left override is spelled out as text, because left
// in place it would reverse how the rest of the name is drawn.
TEST(DisplayNameTest, LastComponentRootAndBadBytes) {
    const std::pair<std::string, std::string> rows[] = {
        {"/media/u/A001", "A001"},
        {"/media/u/A001/", "A001"},
        {"/", "/"},
        {"//", "/"},
        {std::string("/tmp/caf\xE9"), "caf\xEF\xBF\xBD"},
        {"/media/u/\u202EDRAC", "⟨U+202E⟩DRAC"},
    };
    for (const auto& [path, name] : rows) EXPECT_EQ(displayName(path), name) << path;
}

}  // namespace
