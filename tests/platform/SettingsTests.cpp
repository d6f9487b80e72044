/*
 * Checks the settings store both by what it answers from memory and by what it leaves on disk. A
 * test typically points a store at settings.json in a fresh temporary folder, changes it, then
 * opens a second store on the same file, which can answer only from the disk. Failing disks are
 * played by replacing single steps of the SharedFileIO handed to the store, and ReportedFailures
 * collects what the store says about them. The failure handler belongs to the Settings class, not
 * to one store, so a collector must be in place before the call whose failure it should catch.
 */
#include "platform/Settings.h"

#include "platform/AtomicFile.h"
#include "platform/Fd.h"
#include "platform/Paths.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <optional>
#include <utility>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <filesystem>
#include <set>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::Settings;
using platform::ValueState;

namespace {

// Returns bare file names in sorted order. A directory iterator gives entries in no fixed order,
// so without the sort a comparison with a literal list could fail at random.
std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Settings, ValuesSurviveAReopenAndTheFolderIsCreated) {
    testsupport::TempDir dir;
    const auto file = dir / "deep/er/settings.json";
    {
        // The inner scope ends this store before the next one opens the file, so the values read
        // below cannot come from its memory. The empty string inside the list is there to show
        // that empty items keep their place.
        Settings store(file);
        store.setBool("tp_flag", true);
        store.setInteger("tp_count", -42);
        store.setDouble("tp_ratio", 0.25);
        store.setString("tallyport_name", "Caf\xc3\xa9");
        store.setStringList("Tallyport.list", {"a", "", "c"});
    }
    Settings again(file);
    EXPECT_EQ(again.boolValue("tp_flag").valueOr(false), true);
    EXPECT_EQ(again.integerValue("tp_count").valueOr(0), -42);
    EXPECT_DOUBLE_EQ(again.doubleValue("tp_ratio").valueOr(0), 0.25);
    EXPECT_EQ(again.stringValue("tallyport_name").valueOr(""), "Caf\xc3\xa9");
    EXPECT_EQ(again.stringListValue("Tallyport.list").valueOr({}),
              (std::vector<std::string>{"a", "", "c"}));
    // No temporary is left beside the file; the lock file that writers share stays.
    EXPECT_EQ(filesIn(file.parent_path()), (std::vector<fs::path>{"settings.json", "settings.json.lock"}));

    // The removal is checked twice, in this store's memory and through a third store that reads
    // the file. tp_count has to survive, because removing one key must leave the others in the
    // file.
    again.remove("tp_flag");
    EXPECT_FALSE(again.contains("tp_flag"));
    Settings third(file);
    EXPECT_EQ(third.boolValue("tp_flag").state, ValueState::absent);
    EXPECT_TRUE(third.contains("tp_count"));
}

TEST(Settings, AbsentAndWrongTypeAreTold) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "settings.json", R"({
        "b": true, "i": 7, "big": 18446744073709551615, "f": 1.5, "s": "text",
        "l": ["x", "y"], "mixed": ["x", 1], "n": null, "o": {}
    })");
    Settings store(dir / "settings.json");

    // One row gives the expected state for each typed getter, in the order the loop asks them:
    // bool, integer, double, string, list.
    struct Case {
        const char* key;
        ValueState asBool, asInteger, asDouble, asString, asList;
    };
    constexpr auto A = ValueState::absent, W = ValueState::wrongType, P = ValueState::present;
    // Integers also read as doubles, but not the other way round: 7 is present for both getters,
    // while 1.5 is present only as a double. 18446744073709551615 is 2^64 - 1, above the int64
    // maximum of 9223372036854775807, so it too is only a double. One number among strings spoils
    // the whole list, and a stored null counts as the wrong type, not as absent.
    const Case cases[] = {
        {"missing", A, A, A, A, A},
        {"b", P, W, W, W, W},
        {"i", W, P, P, W, W},
        {"big", W, W, P, W, W},  // beyond int64
        {"f", W, W, P, W, W},    // a floating value is not an integer
        {"s", W, W, W, P, W},
        {"l", W, W, W, W, P},
        {"mixed", W, W, W, W, W},
        {"n", W, W, W, W, W},
        {"o", W, W, W, W, W},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(store.boolValue(c.key).state, c.asBool);
        EXPECT_EQ(store.integerValue(c.key).state, c.asInteger);
        EXPECT_EQ(store.doubleValue(c.key).state, c.asDouble);
        EXPECT_EQ(store.stringValue(c.key).state, c.asString);
        EXPECT_EQ(store.stringListValue(c.key).state, c.asList);
    }
    EXPECT_EQ(store.integerValue("i").value, 7);
    EXPECT_DOUBLE_EQ(store.doubleValue("i").value, 7.0);
    // valueOr falls back for a value of the wrong type as well as for an absent one: "s" holds
    // text, so the integer getter yields the fallback 3.
    EXPECT_EQ(store.integerValue("s").valueOr(3), 3);
}

TEST(Settings, TextOfAStoredValueWhateverItsTypeAndLocale) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "settings.json", R"({
        "b1": true, "b0": false, "i": -7, "big": 18446744073709551615, "f": 2.5, "whole": 64.0,
        "s": "xxhash64", "empty": "", "l": ["x"], "o": {}, "n": null
    })");
    Settings store(dir / "settings.json");
    // This value goes in through the setter, not the file. 0.1 has no exact binary form, so the
    // expected text "0.1" also shows that no stray digits are printed.
    store.setDouble("set", 0.1);
    // A locale with a decimal comma, where one is installed: the text keeps its point.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // The locale belongs to the whole process. Its old name was copied into a string first,
    // because a later setlocale call may overwrite the storage the returned pointer refers to.
    std::setlocale(LC_ALL, "ro_RO.UTF-8");
    // Booleans become 1 and 0, and 64.0 loses its fraction. An empty string is still a text, so it
    // gives "" where a list, an object, a null or a missing key gives no text at all.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"b1", "1"},     {"b0", "0"},         {"i", "-7"},           {"big", "18446744073709551615"},
        {"f", "2.5"},    {"whole", "64"},     {"set", "0.1"},        {"s", "xxhash64"},
        {"empty", ""},   {"l", std::nullopt}, {"o", std::nullopt},   {"n", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& [key, want] : cases) EXPECT_EQ(store.textValue(key), want) << key;
    // Puts the locale back for the tests that run later in this process. The checks above are
    // EXPECTs, which do not leave the test, so a mismatch still reaches this line.
    std::setlocale(LC_ALL, before.c_str());
}

TEST(Settings, UnparseableFileIsMovedAsideNeverOverwritten) {
    // Three ways to be unusable: broken syntax, valid JSON whose root is not an object, and an
    // empty file. Even the empty one must be kept aside.
    for (const std::string& bad : {std::string("{ not json"), std::string("[1, 2]"), std::string("")}) {
        SCOPED_TRACE(bad);
        testsupport::TempDir dir;
        const auto file = dir / "settings.json";
        testsupport::writeFile(file, bad);
        Settings store(file);
        EXPECT_FALSE(store.contains("anything"));
        store.setString("tp_key", "value");

        std::vector<fs::path> aside;
        // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
        // the name is left open, since the test relies only on the "settings.json.bad-" part.
        for (const auto& name : filesIn(dir.path()))
            if (name.string().rfind("settings.json.bad-", 0) == 0) aside.push_back(dir / name.string());
        ASSERT_EQ(aside.size(), 1u);
        // The file set aside must hold the very bytes that were there, while the new settings.json
        // holds the key set after the move.
        EXPECT_EQ(testsupport::readFile(aside[0]), bad);
        EXPECT_EQ(Settings(file).stringValue("tp_key").valueOr(""), "value");
    }
}

// The constructor sets the first bad file aside and reload() the second, moments later. If both
// got the same name, the second would replace the first. Contents are compared instead of names,
// so the test does not depend on how the names are kept apart.
TEST(Settings, TwoBadFilesInTheSameSecondBothSurvive) {
    testsupport::TempDir dir;
    const auto file = dir / "settings.json";
    testsupport::writeFile(file, "first bad");
    Settings first(file);
    testsupport::writeFile(file, "second bad");
    first.reload();
    std::set<std::string> kept;
    for (const auto& name : filesIn(dir.path())) kept.insert(testsupport::readFile(dir / name.string()));
    EXPECT_TRUE(kept.count("first bad"));
    EXPECT_TRUE(kept.count("second bad"));
}

// The failures a store reports, for as long as it lives.
class ReportedFailures {
public:
    // The handler captures this object, so the destructor must clear it before the object goes
    // away. Each failure is recorded before `also` runs, and the list has no lock, so the failures
    // must arrive on the test's own thread.
    explicit ReportedFailures(std::function<void(const platform::SettingsWriteFailure&)> also = {}) {
        Settings::setWriteFailureHandler([this, also](const platform::SettingsWriteFailure& failure) {
            failures.push_back(failure);
            if (also) also(failure);
        });
    }
    ~ReportedFailures() { Settings::setWriteFailureHandler({}); }
    std::vector<platform::SettingsWriteFailure> failures;
};

TEST(Settings, ADamagedFileThatCannotBeMovedAsideIsNeverReplacedAndTheChangeWaits) {
    testsupport::TempDir dir;
    const auto file = dir / "settings.json";
    testsupport::writeFile(file, "{ damaged");
    platform::SharedFileIO stuck;
    // An empty path tells the caller that the move failed, and errno carries the reason, which
    // must come back as the reported error.
    stuck.moveAside = [](const fs::path&) {
        errno = EPERM;
        return fs::path();
    };
    // Must exist before the store does: the constructor already meets the damaged file and reports
    // the first failure.
    ReportedFailures reported;
    Settings store(file, stuck);
    store.setString("tp_key", "value");
    EXPECT_EQ(testsupport::readFile(file), "{ damaged");
    EXPECT_EQ(store.stringValue("tp_key").valueOr(""), "value") << "the change stays in memory";
    // The first failure comes from loading the file and has no key, since no change was being
    // made. The second comes from setString and names the key whose write was refused.
    ASSERT_EQ(reported.failures.size(), 2u);
    EXPECT_EQ(reported.failures[0].key, "");
    EXPECT_EQ(reported.failures[1].key, "tp_key");
    for (const auto& failure : reported.failures) {
        EXPECT_EQ(failure.step, platform::SharedFileStep::moveAside);
        EXPECT_EQ(failure.error, EPERM);
        EXPECT_EQ(failure.file, file);
    }

    // Once the file reads again, the next change writes the one that waited as well.
    testsupport::writeFile(file, R"({"tp_other": 1})");
    store.setBool("tp_flag", true);
    Settings reopened(file);
    EXPECT_EQ(reopened.stringValue("tp_key").valueOr(""), "value");
    EXPECT_EQ(reopened.boolValue("tp_flag").valueOr(false), true);
    EXPECT_EQ(reopened.integerValue("tp_other").valueOr(0), 1);
    // Still two: the write that carried both the waiting key and the new one reported nothing.
    EXPECT_EQ(reported.failures.size(), 2u);
}

// The handler is the program's log, which reads the settings itself: it is called with the
// store's lock released.
TEST(Settings, AFailedWriteIsReportedOutsideTheStoresLock) {
    testsupport::TempDir dir;
    platform::SharedFileIO full;
    // Zero bytes written together with an error number is how a write step reports failure; ENOSPC
    // stands for a full disk.
    full.write.write = [](int, const void*, std::size_t) { return platform::IoResult{0, ENOSPC}; };
    Settings store(dir / "settings.json", full);
    std::string seenInHandler;
    // Declared after the store and the string it captures, so it is destroyed first and the
    // handler is cleared while both still exist. Reading the store from inside the handler is the
    // point of the test.
    ReportedFailures reported([&](const platform::SettingsWriteFailure&) {
        seenInHandler = store.stringValue("tp_language").valueOr("<none>");
    });
    store.setString("tp_language", "ro");
    ASSERT_EQ(reported.failures.size(), 1u);
    EXPECT_EQ(reported.failures[0].step, platform::SharedFileStep::write);
    EXPECT_EQ(reported.failures[0].error, ENOSPC);
    EXPECT_EQ(reported.failures[0].key, "tp_language");
    EXPECT_EQ(seenInHandler, "ro");
    // A failed first write must not leave an empty or partial settings.json behind. The handler
    // still read "ro", because the change had already been made in memory.
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

TEST(Settings, APlantedLinkAtTheTemporaryNameIsNotWrittenThrough) {
    testsupport::TempDir dir;
    const auto file = dir / "settings.json";
    const auto victim = dir / "victim";
    testsupport::writeFile(victim, "keep me");
    // Plant links at the names this process would use for its next temporaries.
    for (int i = 0; i < 256; ++i)
        fs::create_symlink(victim, file.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    // The store writes through platform::writeFileAtomically, whose temporaries are named after
    // atomicTemporaryPath, this process's id and a counter.
    for (int i = 0; i < 4096; ++i)
        fs::create_symlink(victim, platform::atomicTemporaryPath(file).string() + "-" + std::to_string(::getpid()) +
                                       "-" + std::to_string(i));
    Settings store(file);
    store.setString("tp_key", "value");
    // Had a temporary been opened through one of the links, the settings text would have landed in
    // this file. The next check shows that the taken names did not stop the write either.
    EXPECT_EQ(testsupport::readFile(victim), "keep me");
    EXPECT_EQ(Settings(file).stringValue("tp_key").valueOr(""), "value");
}

// Four threads each write 25 keys of their own, 100 in all, through one store. Each write replaces
// the whole file, so a write built from an older state would drop another thread's keys. The
// fallback of -1 tells a lost key from the stored value 0.
TEST(Settings, ConcurrentWritersLoseNothing) {
    testsupport::TempDir dir;
    Settings store(dir / "settings.json");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) store.setInteger("k" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    for (auto& w : writers) w.join();
    Settings reopened(dir / "settings.json");
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(reopened.integerValue("k" + std::to_string(t) + "_" + std::to_string(i)).valueOr(-1), i);
}

// The window's thread changes a setting in memory and leaves its write to another thread.
TEST(Settings, ADeferredChangeIsReadAndToldAtOnceAndWrittenByWritePending) {
    testsupport::TempDir dir;
    const auto file = dir / "settings.json";
    // Captured by reference, so the test can fill the disk and free it again while the store keeps
    // using the same write step.
    bool full = false;
    platform::SharedFileIO io;
    io.write.write = [&full](int fd, const void* data, std::size_t size) {
        if (full) return platform::IoResult{0, ENOSPC};
        return platform::writeFull(fd, data, size);
    };
    Settings store(file, io);
    store.setString("tp_client", "old");
    std::vector<std::string> heard;
    store.addChangeObserver([&heard](const std::string& key) { heard.push_back(key); });
    {
        // Deferral lasts as long as this object, and its end does not write anything: after the
        // block the file still holds "old", until writePending is called.
        const Settings::DeferWrites deferred;
        store.setString("tp_client", "new");
        store.setBool("tp_flag", true);
    }
    EXPECT_EQ(store.stringValue("tp_client").valueOr(""), "new");
    EXPECT_EQ(heard, (std::vector<std::string>{"tp_client", "tp_flag"}));
    EXPECT_EQ(Settings(file).stringValue("tp_client").valueOr(""), "old") << "written while deferred";

    // A failed write is reported with the key changed last and waits for the next.
    ReportedFailures reported;
    full = true;
    // Two changes are waiting, but they go out as one write, so there is one failure. It names
    // tp_flag because that key was changed after tp_client.
    store.writePending();
    ASSERT_EQ(reported.failures.size(), 1u);
    EXPECT_EQ(reported.failures[0].key, "tp_flag");
    full = false;
    store.writePending();
    const Settings reopened(file);
    EXPECT_EQ(reopened.stringValue("tp_client").valueOr(""), "new");
    EXPECT_TRUE(reopened.boolValue("tp_flag").valueOr(false));
    EXPECT_EQ(reported.failures.size(), 1u);
}

// Needs XDG_CONFIG_HOME to be set in the test environment, since a path cannot be built from the
// null that getenv gives otherwise.
TEST(Settings, SharedStoreLivesUnderTheConfigFolder) {
    EXPECT_EQ(Settings::shared().file(), platform::paths::settingsFile());
    EXPECT_EQ(platform::paths::settingsFile(),
              fs::path(std::getenv("XDG_CONFIG_HOME")) / "Tallyport" / "settings.json");
}

// Clearing every setting (the uninstall) is one write of an empty object, which takes the keys
// another program wrote meanwhile too; observers hear the keys the store held.
TEST(Settings, RemoveAllEmptiesTheFileInOneWrite) {
    testsupport::TempDir dir;
    const auto file = dir / "settings.json";
    int renames = 0;
    platform::SharedFileIO counting;
    counting.write.rename = [&renames](const fs::path& from, const fs::path& to) {
        ++renames;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    Settings store(file, counting);
    store.setBool("tp_flag", true);
    store.setString("tp_client", "Studio");
    Settings(file).setInteger("tallyport_chunk_size_mb", 16);  // the job driver, unseen by `store`
    std::vector<std::string> heard;
    store.addChangeObserver([&heard](const std::string& key) { heard.push_back(key); });

    // The two setters above already put files in place, so the count starts again here to cover
    // removeAll alone.
    renames = 0;
    store.removeAll();
    EXPECT_EQ(renames, 1);
    EXPECT_EQ(testsupport::readFile(file), "{}\n");
    EXPECT_FALSE(store.contains("tp_flag"));
    // Sorted because the order in which observers hear the cleared keys is not part of the
    // promise. The key written by the other store is missing from the list, yet the file loses it
    // too.
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"tp_client", "tp_flag"}));

    // A setting written afterwards is the file's only one.
    store.setString("tp_language", "en");
    EXPECT_EQ(nlohmann::json::parse(testsupport::readFile(file)), nlohmann::json({{"tp_language", "en"}}));
}

// Setting a value creates missing folders, but clearing an empty store must not: neither the
// folder nor the file may appear.
TEST(Settings, RemoveAllWithNothingStoredMakesNoFile) {
    testsupport::TempDir dir;
    Settings store(dir / "Tallyport/settings.json");
    store.removeAll();
    EXPECT_FALSE(fs::exists(dir / "Tallyport"));
}

// A clearing that could not be written waits, like any change, for the next write that succeeds:
// the file then loses every old key, not only the ones this store knew.
TEST(Settings, AFailedRemoveAllIsReportedAndCarriedByTheNextWrite) {
    testsupport::TempDir dir;
    const auto file = dir / "settings.json";
    testsupport::writeFile(file, R"({"tp_old": 1, "tp_flag": true})");
    bool full = false;
    platform::SharedFileIO io;
    io.write.write = [&full](int fd, const void* data, std::size_t size) {
        if (full) return platform::IoResult{0, ENOSPC};
        return platform::writeFull(fd, data, size);
    };
    Settings store(file, io);
    ReportedFailures reported;
    full = true;
    store.removeAll();
    ASSERT_EQ(reported.failures.size(), 1u);
    EXPECT_EQ(reported.failures[0].step, platform::SharedFileStep::write);
    // A clearing concerns no single key, so the key is empty. From here memory and disk differ:
    // the store no longer knows tp_old, while the file still has it.
    EXPECT_EQ(reported.failures[0].key, "");
    EXPECT_FALSE(store.contains("tp_old"));
    EXPECT_TRUE(Settings(file).contains("tp_old")) << "the file is kept as it was";

    full = false;
    // This write has to carry the clearing as well as its own key. If it only added tp_new, the
    // file would still hold tp_old and tp_flag.
    store.setBool("tp_new", true);
    EXPECT_EQ(nlohmann::json::parse(testsupport::readFile(file)), nlohmann::json({{"tp_new", true}}));
}

}  // namespace
