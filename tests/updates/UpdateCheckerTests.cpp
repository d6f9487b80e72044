// The update check with a fake fetcher and sequence store, and its fetch against a loopback server.

#include "Tallyport/updates/UpdateChecker.h"
#include "tests/support/HttpsTestServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/updates/UpdateTestSupport.h"

#include <gtest/gtest.h>

using tallyport::UpdateCheckResult;
using tallyport::UpdateCheckSetup;
namespace UpdateChecker = tallyport::UpdateChecker;

namespace {

// Nothing is contacted at these addresses: they are the keys the fake fetcher looks up, in the
// order in which the check tries them.
const std::string first = "https://127.0.0.1/first.json";
const std::string second = "https://127.0.0.1/second.json";

// Stands in for the network: it answers from bodies and notes every address asked for, in order.
// The setup it returns points back to this object and to the store, so both must outlive the
// check.
struct Endpoints {
    std::map<std::string, std::optional<std::string>> bodies;  // absent from the map: unreachable
    std::vector<std::string> fetched;

    UpdateCheckSetup setup(const testsupport::ReleaseSigner& signer, testsupport::MemorySequence& store) {
        UpdateCheckSetup s;
        s.manifestURLs = {first, second};
        s.policy = signer.policy();
        s.installedVersion = "1.0.0";
        s.sequenceStore = &store;
        s.fetch = [this](const std::string& url) -> std::optional<std::string> {
            fetched.push_back(url);
            const auto found = bodies.find(url);
            // An address missing from the map and one mapped to nothing both come back as no body,
            // which the check treats as unreachable.
            return found == bodies.end() ? std::nullopt : found->second;
        };
        s.now = [] { return 1767225600.0 + 3600; };  // an hour after the manifests were issued
        return s;
    }
};

TEST(UpdateCheck, TriesTheEndpointsInOrderUntilOneIsAccepted) {
    const testsupport::ReleaseSigner signer;
    // A freshly generated key under the id "release-test": its envelopes are well formed but fail
    // on the signature, which is the refusal the forged cases expect.
    const testsupport::ReleaseSigner outsider{testsupport::SigningKey::generate(), "release-test"};
    const auto newer = signer.envelope(testsupport::releaseManifest("1.1.0", 5));
    const auto same = signer.envelope(testsupport::releaseManifest("1.0.0", 5));
    // Sequence 3 is below the 10 stored in the cases that use it, so it counts as replayed
    // although its version is newer than the installed one.
    const auto old = signer.envelope(testsupport::releaseManifest("1.1.0", 3));
    const auto forged = outsider.envelope(testsupport::releaseManifest("1.1.0", 5));

    struct Case {
        const char* name;
        // The highest sequence seen before the check; nullopt means none was ever stored.
        std::optional<std::int64_t> stored;
        std::map<std::string, std::optional<std::string>> bodies;
        UpdateCheckResult::Kind kind;
        std::string reason;
        std::vector<std::string> fetched;
        std::optional<std::int64_t> storedAfter;
    };
    // The first accepted manifest ends the search, even when it only says "up to date" and the
    // next endpoint has something newer. If none is accepted, the reason comes from the last
    // endpoint that answered: replayed and then unreachable still gives replayed_sequence, and
    // "unreachable" is left for when nobody answered. A refused manifest never changes the stored
    // sequence.
    const std::vector<Case> cases = {
        {"first missing, second newer", std::nullopt, {{second, newer}}, UpdateCheckResult::Kind::newVersion, "", {first, second}, 5},
        {"first up to date, second never asked", std::nullopt, {{first, same}, {second, newer}}, UpdateCheckResult::Kind::upToDate,
         "", {first}, 5},
        {"replayed, then unreachable", 10, {{first, old}}, UpdateCheckResult::Kind::error, "replayed_sequence", {first, second}, 10},
        {"unreachable, then forged", std::nullopt, {{second, forged}}, UpdateCheckResult::Kind::error, "envelope:bad_signature",
         {first, second}, std::nullopt},
        {"forged, then replayed: the last word", 10, {{first, forged}, {second, old}}, UpdateCheckResult::Kind::error,
         "replayed_sequence", {first, second}, 10},
        {"forged, then newer", std::nullopt, {{first, forged}, {second, newer}}, UpdateCheckResult::Kind::newVersion, "",
         {first, second}, 5},
        {"nothing at all", std::nullopt, {}, UpdateCheckResult::Kind::error, "unreachable", {first, second}, std::nullopt},
        {"not a manifest", std::nullopt, {{first, std::string("<html>")}, {second, std::string("{}")}}, UpdateCheckResult::Kind::error,
         "envelope:malformed", {first, second}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::MemorySequence store;
        store.value = c.stored;
        Endpoints endpoints{c.bodies, {}};
        const auto result = UpdateChecker::check(endpoints.setup(signer, store));
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.reason, c.reason);
        if (c.kind == UpdateCheckResult::Kind::newVersion) {
            ASSERT_TRUE(result.manifest);
            EXPECT_EQ(result.manifest->version, "1.1.0");
        }
        // Comparing the whole list proves the order and also that no endpoint was asked after an
        // accepted answer.
        EXPECT_EQ(endpoints.fetched, c.fetched);
        EXPECT_EQ(store.value, c.storedAfter);
    }
}

TEST(UpdateCheck, WithoutAUsableKeyNothingIsFetched) {
    testsupport::ReleaseSigner signer;
    testsupport::MemorySequence store;
    Endpoints endpoints;
    // No key at all and a single unusable key must end the same way, before any endpoint is asked.
    for (const auto& keys : {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"k", "c2hvcnQ="}}}) {
        auto setup = endpoints.setup(signer, store);
        setup.policy = tallyport::CommercialConfig::updatePolicy(keys);
        EXPECT_EQ(UpdateChecker::check(setup), UpdateCheckResult::error("no_pinned_release_key"));
    }
    // Here the key is usable and the addresses are missing, so the check gets past the key and
    // reports "unreachable".
    auto none = endpoints.setup(signer, store);
    none.manifestURLs.clear();
    EXPECT_EQ(UpdateChecker::check(none), UpdateCheckResult::error("unreachable"));
    // The same Endpoints served all three checks, so this covers each of them.
    EXPECT_TRUE(endpoints.fetched.empty());
}

TEST(UpdateCheck, TheStoredSequenceOnlyEverRises) {
    const testsupport::ReleaseSigner signer;
    struct Case {
        std::optional<std::int64_t> stored;
        std::int64_t sequence;
        const char* version;
        std::optional<std::int64_t> after;
        // Counts the writes separately from the value, because writing 5 over 5 would look the
        // same in the store.
        int writes;
    };
    // The first row shows that "nothing stored" is not the same as 0: a sequence of 0 is still
    // written.
    const Case cases[] = {
        {std::nullopt, 0, "1.1.0", 0, 1},
        {5, 5, "1.1.0", 5, 0},   // the same sequence is accepted and leaves the store alone
        {3, 7, "1.0.0", 7, 1},   // an up-to-date answer still raises a lower one
        {3, 7, "0.9.0", 7, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sequence);
        testsupport::MemorySequence store;
        store.value = c.stored;
        Endpoints endpoints{{{first, signer.envelope(testsupport::releaseManifest(c.version, c.sequence))}}, {}};
        const auto result = UpdateChecker::check(endpoints.setup(signer, store));
        // The last case offers 0.9.0, older than the installed 1.0.0. That is no error, and its
        // sequence still counts.
        EXPECT_NE(result.kind, UpdateCheckResult::Kind::error) << result.reason;
        EXPECT_EQ(store.value, c.after);
        EXPECT_EQ(store.writes, c.writes);
    }
}

// A keyring that refuses the new sequence leaves an older manifest acceptable again: it is
// logged, with the sequence, and only when the store did refuse.
TEST(UpdateCheck, ASequenceTheStoreDidNotKeepIsLogged) {
    for (const bool refuses : {false, true}) {
        SCOPED_TRACE(refuses ? "refused" : "kept");
        testsupport::TestLog log;
        testsupport::MemorySequence store;
        store.value = 3;
        store.refuses = refuses;
        UpdateChecker::raiseSequence(store, 7, &log.log);
        // 2 is below both the old 3 and the new 7, so it is lower whether or not the store kept 7.
        UpdateChecker::raiseSequence(store, 2, &log.log);  // lower: not written, nothing to tell
        // The refused attempt counts as a write as well, so the number is 1 in both rounds and a
        // second write would show.
        EXPECT_EQ(store.writes, 1);
        const std::vector<std::string> expected =
            refuses ? std::vector<std::string>{"warning update update.sequenceNotStored "
                                               "Secvența manifestului acceptat nu a putut fi păstrată sequence=7"}
                    : std::vector<std::string>{};
        EXPECT_EQ(log.records(), expected);
    }
}

TEST(UpdateCheck, ABuildWithoutReleaseSettingsRefusesAtOnce) {
    // The test tree is configured without them, as every build is unless a release sets them.
    EXPECT_TRUE(tallyport::CommercialConfig::releaseKeys().empty());
    EXPECT_TRUE(tallyport::CommercialConfig::manifestURLs().empty());
    // Keys and addresses are both missing here; the answer names the key because that is checked
    // before the endpoints.
    EXPECT_EQ(UpdateChecker::check(UpdateChecker::standardSetup()), UpdateCheckResult::error("no_pinned_release_key"));

    // Even without keys the policy carries the remaining limits, so they can be checked in a build
    // that has no release settings.
    const auto policy = tallyport::CommercialConfig::updatePolicy({});
    EXPECT_EQ(policy.platform, "linux");
    EXPECT_EQ(policy.productID, "kivo-tallyport");
    EXPECT_EQ(policy.channel, "stable");
    EXPECT_EQ(policy.allowedKinds, (std::set<std::string>{"deb"}));
    EXPECT_EQ(policy.maxArtifactBytes, 500'000'000);
    EXPECT_EQ(tallyport::CommercialConfig::keychain().service(), "dev.velmar.tallyport.commercial");
}

TEST(UpdateCheck, NotesFallBackToEnglishThenRomanian) {
    using tallyport::AppLanguage;
    auto m = testsupport::releaseManifest("1.1.0", 1);
    EXPECT_EQ(UpdateChecker::notes(m, AppLanguage::en), std::nullopt);
    m.notes = std::map<std::string, std::string>{};
    // An empty map of notes gives the same answer as no map.
    EXPECT_EQ(UpdateChecker::notes(m, AppLanguage::en), std::nullopt);
    m.notes = std::map<std::string, std::string>{{"ro", "note ro"}};
    EXPECT_EQ(UpdateChecker::notes(m, AppLanguage::en), "note ro");
    m.notes = std::map<std::string, std::string>{{"ro", "note ro"}, {"en", "notes en"}};
    // Spanish is missing, and English is preferred although Romanian is there too.
    EXPECT_EQ(UpdateChecker::notes(m, AppLanguage::es), "notes en");
    m.notes = std::map<std::string, std::string>{{"ro", "note ro"}, {"es", "notas"}};
    EXPECT_EQ(UpdateChecker::notes(m, AppLanguage::es), "notas");
    m.notes = std::map<std::string, std::string>{{"fr", "notes fr"}};
    // A language outside the fallback order is not offered just because it is the only one
    // present.
    EXPECT_EQ(UpdateChecker::notes(m, AppLanguage::ro), std::nullopt);
}

TEST(ManifestFetch, TakesOnlyASmallBodyOfStatus200) {
    testsupport::ScopedEnv noProxy("no_proxy", "127.0.0.1");
    testsupport::ScopedEnv noProxyUpper("NO_PROXY", "127.0.0.1");
    const testsupport::HttpsTestServer server;
    // Each request goes to the test server with its own CA file, so the certificate is accepted
    // and only the status and size decide.
    const auto fetch = [&](const std::string& path) { return UpdateChecker::fetchManifest(server.url(path), "9.8.7", server.caFile()); };
    EXPECT_EQ(fetch("/echo-agent"), "Tallyport/9.8.7");
    // The limit is 256 KiB, 262144 bytes, and a body must stay below it: 262143 passes and one
    // byte more is refused.
    EXPECT_EQ(fetch("/bytes/262143")->size(), 262143u);
    EXPECT_EQ(fetch("/bytes/262143?unsized")->size(), 262143u);
    EXPECT_EQ(fetch("/bytes/262144"), std::nullopt);
    EXPECT_EQ(fetch("/bytes/262144?unsized"), std::nullopt);
    EXPECT_EQ(fetch("/status/404"), std::nullopt);
    // 204 is a success status too, but only 200 is taken.
    EXPECT_EQ(fetch("/status/204"), std::nullopt);
    // Three bytes are well within the limit; what fails here is the certificate, because no CA
    // file is passed.
    EXPECT_EQ(UpdateChecker::fetchManifest(server.url("/bytes/3"), "9.8.7"), std::nullopt);  // not a CA the system knows
}

}  // namespace
