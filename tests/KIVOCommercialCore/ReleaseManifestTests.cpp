// The release-manifest decision, driven by folders of cases (tests/KIVOCommercialCore/cases/
// manifest/<case>/): "payload.json" is the manifest as published, signed here with a key made for
// this run (so no private key is checked in), or "envelope.txt" the downloaded bytes themselves;
// "case.json" holds the policy, the installed version, the highest sequence seen, now, and the
// expected decision ("update", "up_to_date") or refusal code with what it carries.
#include "KIVOCommercialCore/Base64.h"
#include "KIVOCommercialCore/KIVOTime.h"
#include "KIVOCommercialCore/ReleaseManifestVerifier.h"

#include "tests/KIVOCommercialCore/SigningKey.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using kivo::ManifestDecision;
using kivo::ReleaseManifest;
using kivo::UpdateTrustPolicy;
namespace Verifier = kivo::ReleaseManifestVerifier;

namespace {

// Built from TP_SOURCE_DIR, a macro the build has to define, rather than from the working
// directory of the test run.
const fs::path casesRoot = fs::path(TP_SOURCE_DIR) / "tests/KIVOCommercialCore/cases/manifest";

// The function-local static makes the pair on the first call and returns the same one afterwards.
// policyOf puts its public half in the ring and downloadedBytes signs with its private half; two
// different pairs would turn the accepted cases into signature refusals.
const testsupport::SigningKey& releaseKey() {
    static const testsupport::SigningKey key = testsupport::SigningKey::generate();
    return key;
}

// Fields are read with at(), which throws when one is absent, so a policy with a forgotten or
// misspelt field stops the test instead of running with a default.
UpdateTrustPolicy policyOf(const nlohmann::json& given) {
    UpdateTrustPolicy policy;
    policy.productID = given.at("product_id");
    policy.platform = given.at("platform");
    policy.channel = given.at("channel");
    // The ring does not come from the case: it holds the run's public key under "release-1". A
    // case gets a signer the policy does not know by naming another id in "sign_with".
    policy.keyRing = kivo::KeyRing({{"release-1", kivo::encodeBase64(releaseKey().publicKey)}});
    for (const auto& kind : given.at("allowed_kinds")) policy.allowedKinds.insert(kind.get<std::string>());
    for (const auto& host : given.at("allowed_hosts")) policy.allowedHosts.insert(host.get<std::string>());
    policy.maxArtifactBytes = given.at("max_artifact_bytes");
    policy.clockSkew = given.at("clock_skew");
    return policy;
}

// The downloaded bytes of a case: the payload signed as the case says, or the bytes given.
std::string downloadedBytes(const fs::path& folder, const nlohmann::json& given) {
    // A case with "envelope.txt" is passed through untouched, so the signing options below have no
    // effect on it.
    if (fs::exists(folder / "envelope.txt")) return testsupport::readFile(folder / "envelope.txt");
    const std::string payload = testsupport::readFile(folder / "payload.json");
    const std::string context = given.value("sign_context", "release-manifest");
    // "outsider" changes two things: a fresh key signs, and the envelope carries the id
    // "outsider", which the ring lacks. Another value changes the id alone and still signs with
    // the run's release key.
    const auto signer = given.value("sign_with", "") == "outsider" ? testsupport::SigningKey::generate() : releaseKey();
    auto envelope = kivo::SignedEnvelope::sign(payload, context, given.value("sign_with", "release-1"), signer.privateKey);
    if (!envelope) throw std::runtime_error("signing failed");
    // Done after signing, so the signature still covers the old bytes. The added space leaves the
    // base64 canonical and the JSON equal in meaning, which means the signature check is what has
    // to notice the change.
    if (given.value("swap_payload", false)) envelope->payload = kivo::encodeBase64(payload + " ");
    auto json = nlohmann::json::parse(envelope->toJSON());
    if (given.contains("envelope_drop")) json.erase(given.at("envelope_drop").get<std::string>());
    return json.dump();
}

// Runs the verifier once per folder and compares with "expected". A failed ASSERT leaves the whole
// test, so later folders are not run after it; a failed EXPECT lets the loop go on. The trace
// names the folder in either case.
TEST(ReleaseManifestCases, EachCaseGivesItsDecisionOrRefusal) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(casesRoot)) {
        const fs::path folder = entry.path();
        SCOPED_TRACE("case " + folder.filename().string());
        ++count;
        const auto given = nlohmann::json::parse(testsupport::readFile(folder / "case.json"));
        const auto policy = policyOf(given.at("policy"));
        // Null in "highest_seen" stands for no sequence seen so far, which is kept apart from a
        // number such as 0. The member itself has to be present, since at() throws without it.
        std::optional<std::int64_t> highestSeen;
        if (!given.at("highest_seen").is_null()) highestSeen = given.at("highest_seen").get<std::int64_t>();
        const auto now = kivo::KIVOTime::parse(given.at("now").get<std::string>());
        ASSERT_TRUE(now);
        const std::string data = downloadedBytes(folder, given);

        const auto result = Verifier::evaluate(data, policy, given.at("installed").get<std::string>(), highestSeen, *now);
        const std::string expected = given.at("expected");
        if (expected == "update" || expected == "up_to_date") {
            ASSERT_TRUE(result) << "refused: " << result.error().code();
            const auto& decision = result.value();
            EXPECT_EQ(decision.kind, expected == "update" ? ManifestDecision::Kind::update : ManifestDecision::Kind::upToDate);
            // The reference is parsed from "payload.json" directly, past the envelope, so an
            // accepted case needs that file even when its bytes come from "envelope.txt".
            const auto published = ReleaseManifest::fromJSON(testsupport::readFile(folder / "payload.json"));
            ASSERT_TRUE(published);
            EXPECT_EQ(decision.manifest, *published);
            // Writing keeps every field it read and leaves absent optionals out.
            EXPECT_EQ(ReleaseManifest::fromJSON(decision.manifest.toJSON()), decision.manifest);
            continue;
        }
        ASSERT_FALSE(result) << "accepted, expected " << expected;
        const auto& error = result.error();
        EXPECT_EQ(error.code(), expected);
        // What the error carries is compared where the case states it: a string against text, an
        // object against the two numbers seen and got. Without "carried" the code alone is
        // checked.
        if (given.contains("carried")) {
            const auto& carried = given.at("carried");
            if (carried.is_string()) {
                EXPECT_EQ(error.text, carried.get<std::string>());
            } else {
                EXPECT_EQ(error.seen, carried.at("seen").get<std::int64_t>());
                EXPECT_EQ(error.got, carried.at("got").get<std::int64_t>());
            }
        }
    }
    // Guards against a loop that passes because it found few or no folders. Removing cases until
    // fewer than 80 remain fails here.
    EXPECT_GE(count, 80u) << "the case folders were not found under " << casesRoot;
}

TEST(ReleaseManifest, ReadingAndWritingKeepEveryFieldAndLeaveAbsentOnesOut) {
    const auto manifest = ReleaseManifest::fromJSON(testsupport::readFile(casesRoot / "update-offered/payload.json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->build, 130);
    EXPECT_EQ(manifest->notes->at("en"), "Faster offloads.");
    EXPECT_EQ(manifest->artifact.signerThumbprints, (std::vector<std::string>{"ab12", "cd34"}));

    // Starts from a manifest that has these optionals and clears them, so a writer that emitted
    // null for an empty one would fail the contains checks. Reading the result back must give
    // empty optionals again, not defaults.
    ReleaseManifest bare = *manifest;
    bare.build.reset();
    bare.expiresAt.reset();
    bare.notes.reset();
    bare.artifact.innerPath.reset();
    bare.artifact.signerThumbprints.reset();
    const auto written = nlohmann::json::parse(bare.toJSON());
    for (const char* key : {"build", "expires_at", "notes"}) EXPECT_FALSE(written.contains(key)) << key;
    EXPECT_FALSE(written.at("artifact").contains("inner_path"));
    EXPECT_FALSE(written.at("artifact").contains("signer_thumbprints"));
    EXPECT_EQ(ReleaseManifest::fromJSON(bare.toJSON()), bare);
}

TEST(ReleaseManifestVerifier, TextTests) {
    EXPECT_TRUE(Verifier::isSHA256Hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    // Each text breaks one rule of 64 lowercase hex digits: one too short, one too long, capitals,
    // a letter just past "f", a byte outside ASCII (negative where char is signed), and nothing at
    // all.
    for (const std::string& text : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), std::string(63, 'a') + "g",
                                    std::string(63, 'a') + "\xd9", std::string()}) {
        EXPECT_FALSE(Verifier::isSHA256Hex(text)) << text;
    }

    struct Case {
        std::string path;
        bool safe;
    };
    // Refused are empty parts (a leading, doubled or trailing slash), "." and ".." as whole parts,
    // a colon, a backslash and a NUL byte. The NUL row passes its length, 3, because a plain
    // literal would end at the NUL and test just "a".
    const Case cases[] = {
        {"Installer.pkg", true},
        {"Tallyport.app/Contents/Installer.pkg", true},
        {"..pkg/...", true},  // dots inside a name are no "." or ".." part
        {"", false},
        {"/Installer.pkg", false},
        {"a//b", false},
        {"a/", false},
        {".", false},
        {"a/./b", false},
        {"a/../b", false},
        {"..", false},
        {"C:x", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(Verifier::isSafeRelativePath(c.path), c.safe) << c.path;
}

}  // namespace
