/*
 * Tests the store of named transfer profiles, which keeps its list in memory and rewrites a JSON
 * file on each change. Profiles go in through upsert and out through deleteProfile, and a second
 * store opened on the same path shows what was really saved. Other tests write the file by hand,
 * to load content that upsert would not produce, or spoil the save to see what is kept and logged.
 * The file has to be in place before a store is built on it, since the loaded list is checked
 * straight after construction.
 */
#include "Tallyport/engine/settings/TransferProfiles.h"

#include "Tallyport/records/StructuredLog.h"
#include "platform/Paths.h"
#include "tests/support/AppendedLines.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using namespace tallyport;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A complete profile, differing from call to call only in its name and remote. The remote's folder
// is set only with a remote, so a profile without one leaves both optionals empty.
TransferProfile profile(std::string name, std::optional<std::string> remote = std::nullopt) {
    TransferProfile p;
    p.name = std::move(name);
    p.sourcePaths = {"/media/op/CARD"};
    p.destinationPaths = {"/srv/raid/Jobs", "/media/op/Backup"};
    p.verificationModel = VerificationModel::sha1;
    p.exclusionsText = ".xml, .thm";
    p.chunkSizeMB = 8;
    p.ramLimitMB = 4096;
    p.cloudRemote = remote;
    if (remote) p.cloudRemoteFolder = "shoots/2025";
    return p;
}

// Keeps the store's order, which the tests rely on to tell a replacement in place from an append.
std::vector<std::string> names(const TransferProfileStore& store) {
    std::vector<std::string> out;
    for (const auto& p : store.profiles()) out.push_back(p.name);
    return out;
}

// Finds the files set aside after a failed decode, by the start of their names: rfind with
// position 0 matches only at the beginning. Subfolders are not searched.
std::vector<fs::path> badFiles(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("transfer_profiles.json.bad-", 0) == 0) out.push_back(e.path());
    return out;
}

// The inner scope ends the first store before the file is read, so what follows depends on the
// file alone.
TEST(TransferProfiles, RoundTripThroughTheFile) {
    TempDir dir;
    const fs::path file = dir / "Tallyport/transfer_profiles.json";
    {
        TransferProfileStore store(file);
        EXPECT_TRUE(store.profiles().empty());
        // Opening a store on a missing file is not an error and does not create it; the first
        // upsert does, along with its folder.
        EXPECT_FALSE(fs::exists(file));
        int notified = 0;
        store.addObserver([&] { ++notified; });
        store.upsert(profile("Nunta", "gdrive"));
        store.upsert(profile("Studio"));
        store.upsert(profile("nunta"));  // differs only in case: a new profile
        auto replaced = profile("Nunta");
        replaced.chunkSizeMB = 64;
        store.upsert(replaced);  // replaced in place
        EXPECT_EQ(names(store), (std::vector<std::string>{"Nunta", "Studio", "nunta"}));
        EXPECT_EQ(store.profiles()[0].chunkSizeMB, 64);
        // One notification for each of the four upserts, the replacement included.
        EXPECT_EQ(notified, 4);
    }
    const std::string text = readFile(file);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The file holds each slash as a backslash and a slash; the doubled backslash here is C++
    // escaping.
    EXPECT_NE(text.find("\\/srv\\/raid\\/Jobs"), std::string::npos) << text;
    // The first "Nunta" had a remote, but its replacement has none. The new profile takes the old
    // one's place whole, so nothing of the earlier remote may remain.
    EXPECT_EQ(text.find("cloudRemote"), std::string::npos) << "absent remotes are omitted";

    TransferProfileStore reloaded(file);
    ASSERT_EQ(reloaded.profiles().size(), 3u);
    EXPECT_EQ(reloaded.profiles()[1], profile("Studio"));

    // The opposite case: a remote and its folder, when present, must survive the file, and a new
    // name goes to the end.
    reloaded.upsert(profile("Cloud", "b2"));
    TransferProfileStore third(file);
    EXPECT_EQ(third.profiles().back(), profile("Cloud", "b2"));
}

// The same word with U+00E9 and with "e" followed by U+0301 counts as one name. The second upsert
// therefore replaces the first, and the name is kept in its latest spelling, not normalised.
TEST(TransferProfiles, NamesCompareByCanonicalEquivalence) {
    TempDir dir;
    TransferProfileStore store(dir / "p.json");
    store.upsert(profile("Caf\u00e9"));
    store.upsert(profile("Cafe\u0301"));
    EXPECT_EQ(store.profiles().size(), 1u);
    EXPECT_EQ(store.profiles()[0].name, "Cafe\u0301");
}

TEST(TransferProfiles, DeleteRemovesEveryProfileOfTheNameAndAlwaysSaves) {
    TempDir dir;
    const fs::path file = dir / "p.json";
    nlohmann::json twice = nlohmann::json::array();
    for (const char* name : {"A", "B", "A"})
        twice.push_back({{"name", name}, {"sourcePaths", {"/s"}}, {"destinationPaths", {"/d"}},
                         {"verificationModel", "marime"}, {"exclusionsText", ""}, {"chunkSizeMB", 8.0},
                         {"ramLimitMB", 0}, {"cloudRemote", nullptr}, {"cloudRemoteFolder", nullptr}});
    // Written by hand because upsert replaces a profile of the same name and would not leave two
    // called "A". The content also shows what loading accepts: indented text, 8.0 as a whole
    // number, and null for an absent remote.
    writeFile(file, twice.dump(2));
    TransferProfileStore store(file);
    ASSERT_EQ(names(store), (std::vector<std::string>{"A", "B", "A"}));
    EXPECT_FALSE(store.profiles()[0].cloudRemote);
    EXPECT_EQ(store.profiles()[0].verificationModel, VerificationModel::sizeOnly);
    // Only the name counts: this "A" has other paths and another model than the two in the file,
    // and both go.
    store.deleteProfile(profile("A"));
    EXPECT_EQ(names(store), (std::vector<std::string>{"B"}));

    // Overwriting the file behind the store's back makes the next save visible. Had the delete
    // skipped it, the new store below would find text that does not decode and load no profiles.
    writeFile(file, "stale");
    store.deleteProfile(profile("missing"));  // nothing removed, the file is rewritten
    EXPECT_EQ(TransferProfileStore(file).profiles().size(), 1u);
}

// Decoding is all or nothing: one entry with an unknown model, a missing field, a value of the
// wrong type or a fraction such as 8.5 for the chunk size rejects the list, even when the entry
// before it is valid.
TEST(TransferProfiles, AFileThatDoesNotDecodeLoadsEmptyAndIsKeptAside) {
    const std::string valid = R"({"name":"N","sourcePaths":["\/s"],"destinationPaths":["/d"],"verificationModel":"md5","exclusionsText":"","chunkSizeMB":8,"ramLimitMB":1024})";
    struct Case {
        std::string content;
        bool decodes;
    } cases[] = {
        {"[" + valid + "]", true},
        {"[]", true},
        {"{}", false},
        {"not json", false},
        {"[" + valid + "," + R"({"name":"X","sourcePaths":[],"destinationPaths":[],"verificationModel":"crc32","exclusionsText":"","chunkSizeMB":8,"ramLimitMB":1})" + "]", false},
        {R"([{"name":"X","sourcePaths":[],"destinationPaths":[],"verificationModel":"md5","exclusionsText":"","chunkSizeMB":8.5,"ramLimitMB":1}])", false},
        {R"([{"name":"X","sourcePaths":[],"destinationPaths":[],"verificationModel":"md5","exclusionsText":"","chunkSizeMB":8}])", false},
        {R"([{"name":"X","sourcePaths":[1],"destinationPaths":[],"verificationModel":"md5","exclusionsText":"","chunkSizeMB":8,"ramLimitMB":1}])", false},
        {R"([{"name":"X","sourcePaths":[],"destinationPaths":[],"verificationModel":"md5","exclusionsText":"","chunkSizeMB":8,"ramLimitMB":1,"cloudRemote":5}])", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path file = dir / "transfer_profiles.json";
        writeFile(file, c.content);
        TransferProfileStore store(file);
        // decode() is asked directly because the store alone cannot tell the two apart: "[]" and a
        // rejected file both leave it empty.
        EXPECT_EQ(TransferProfileStore::decode(c.content).has_value(), c.decodes) << c.content;
        if (c.decodes) continue;
        EXPECT_TRUE(store.profiles().empty()) << c.content;
        store.upsert(profile("New"));
        auto kept = badFiles(dir.path());
        // Asserted, not just expected, because front() below needs an element. The kept file must
        // hold the old content byte for byte, so a user's profiles are not lost to the new save.
        ASSERT_EQ(kept.size(), 1u) << c.content;
        EXPECT_EQ(readFile(kept.front()), c.content);
        EXPECT_EQ(names(TransferProfileStore(file)), (std::vector<std::string>{"New"}));
        store.upsert(profile("Second"));  // only the bad file is moved aside, once
        EXPECT_EQ(badFiles(dir.path()).size(), 1u);
    }
}

// The list stays in memory for this process; the log keeps why the file could not follow.
TEST(TransferProfiles, ASaveThatCannotBeWrittenIsLogged) {
    struct Case {
        const char* name;
        // Runs between opening the store and saving, so that it is the save that fails and not the
        // load.
        std::function<void(const fs::path& folder)> spoil;
        TransferProfile profile;
        int errorCode;
    };
    // The two cases fail at different stages: with the folder gone the file cannot be created, and
    // the byte 0xFF, which never occurs in UTF-8, cannot be written as JSON text.
    const Case cases[] = {
        {"folder gone", [](const fs::path& folder) { fs::remove_all(folder); }, profile("Nunta"), ENOENT},
        {"name not UTF-8", [](const fs::path&) {}, profile("Nunt\xff"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "data/transfer_profiles.json";
        TransferProfileStore store(file);
        c.spoil(file.parent_path());
        // The log is the process's: only what this save writes to it is looked at.
        auto& log = StructuredLog::shared();
        // Puts records still pending into the file before `written` is created, so that they are
        // not counted as this save's.
        log.flush();
        const testsupport::AppendedLines written(log.currentFile());
        store.upsert(c.profile);
        EXPECT_EQ(store.profiles().size(), 1u);
        EXPECT_FALSE(fs::exists(file));

        // Flushed again, since the warning may not be in the file yet when its lines are read.
        log.flush();
        int warnings = 0;
        for (const std::string& line : written.lines()) {
            const auto record = nlohmann::json::parse(line);
            // The default "" lets a record without an event be skipped instead of throwing.
            if (record.value("event", "") != "profiles.saveFailed") continue;
            ++warnings;
            EXPECT_EQ(record["level"], "warning");
            EXPECT_EQ(record["errorCode"], c.errorCode);
        }
        // Exactly one: a failed save must neither pass in silence nor be logged twice.
        EXPECT_EQ(warnings, 1);
    }
}

TEST(TransferProfiles, TheSharedStoreLivesInTheDataFolder) {
    EXPECT_EQ(TransferProfileStore::shared().fileURL(), platform::paths::dataDir() / "transfer_profiles.json");
    // Checked after shared() has been called, so the folder must exist once the store is in use,
    // even when no profile has been saved.
    EXPECT_TRUE(fs::is_directory(platform::paths::dataDir()));
}

}  // namespace
