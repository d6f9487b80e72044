// The package verifier on .debs built here with dpkg-deb.

#include "KIVOCommercialPlatform/DebPackageVerifier.h"
#include "tests/KIVOCommercialPlatform/DebFixture.h"
#include "tests/support/AsNobody.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using kivo::DebPackagePins;
using kivo::PackageTrustError;
using kivo::ReleaseManifest;
namespace verifier = kivo::DebPackageVerifier;
namespace fs = std::filesystem;

namespace {

// Builds real packages with dpkg-deb, announces each one in a manifest, then alters the file or
// the manifest and checks the verifier's answer. Most of this runs through one table, where each
// row goes through build, announce, change, verify and compare. The remaining tests cover a file
// that is no package, the digest, a run without root, the error texts and the reading of a package
// listing. The pins are shared and constant, and the program path starts with "./" as in the
// listing lines tested at the end.
const DebPackagePins pins{"TEAM123456", "tallyport", "./usr/bin/tallyport"};

// A row builds its package from the recipe, and the change runs only after the manifest was made,
// so it can set the two at odds.
struct VerifierCase {
    const char* name;
    // The manifest always announces 1.2.0 build 7, so a recipe that departs from this gives a
    // package whose size and digest still match and whose contents do not.
    testsupport::DebRecipe recipe;
    // Changes the manifest and the file after the package was built and announced.
    std::function<void(ReleaseManifest&, const fs::path&)> change;
    // Two rows leave this empty although they must fail, because their sizes are known only once
    // the package exists; the loop fills them in.
    std::optional<PackageTrustError> expected;  // none: accepted
};

// Cuts off the last byte. The file must not be empty, since the unsigned size minus one would wrap
// around.
std::string truncatedByOne(const fs::path& deb) {
    fs::resize_file(deb, fs::file_size(deb) - 1);
    return {};
}

// Order is shown by rows with two faults: with a foreign team and no file, the team mismatch must
// be reported and not the missing file.
TEST(DebPackageVerifier, DecidesInOrderTheFirstFailureWinning) {
    using Kind = PackageTrustError::Kind;
    // The file name and the program stay as usual, so only the Package field can give this one
    // away.
    testsupport::DebRecipe other;
    other.name = "tallyport-other";
    // Keeps revision 7, so the build number agrees and only the part before the dash differs from
    // 1.2.0.
    testsupport::DebRecipe newer;
    newer.version = "1.3.0-7";
    // The reverse case: 1.2.0 agrees and revision 8 stands against build 7. The same package is
    // accepted once the manifest names no build.
    testsupport::DebRecipe rebuilt;
    rebuilt.version = "1.2.0-8";
    testsupport::DebRecipe noRevision;
    noRevision.version = "1.2.0";
    testsupport::DebRecipe noProgram;
    noProgram.program = "";
    testsupport::DebRecipe programLink;
    programLink.programAsLink = true;
    // Same file name in another folder, so a check of the last path component alone would wrongly
    // accept it.
    testsupport::DebRecipe elsewhere;
    elsewhere.program = "usr/local/bin/tallyport";

    const auto none = [](ReleaseManifest&, const fs::path&) {};
    const std::vector<VerifierCase> cases = {
        {"good", {}, none, std::nullopt},
        {"the pinned team is welcome", {}, [](ReleaseManifest& m, const fs::path&) { m.artifact.teamID = "TEAM123456"; }, std::nullopt},
        // The two manifest checks come before the file is even looked at.
        {"another team, file missing", {},
         [](ReleaseManifest& m, const fs::path& deb) { m.artifact.teamID = "OTHERTEAM1"; fs::remove(deb); },
         PackageTrustError::manifestTeamMismatch("OTHERTEAM1")},
        {"another identity, file missing", {},
         [](ReleaseManifest& m, const fs::path& deb) { m.artifact.bundleID = "dev.other"; fs::remove(deb); },
         PackageTrustError::wrongBundleID("dev.other")},
        {"missing", {}, [](ReleaseManifest&, const fs::path& deb) { fs::remove(deb); }, std::nullopt /* set below */},
        {"one byte short", {}, [](ReleaseManifest&, const fs::path& deb) { truncatedByOne(deb); }, std::nullopt /* set below */},
        {"one byte changed", {},
         [](ReleaseManifest&, const fs::path& deb) {
             // Flipping the lowest bit always changes the byte and keeps the length, so the size
             // check passes and the digest has to catch it.
             std::string bytes = testsupport::readFile(deb);
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
             testsupport::writeFile(deb, bytes);
         },
         PackageTrustError::of(Kind::checksumMismatch)},
        {"another package name", other, none, PackageTrustError::wrongBundleID("tallyport-other")},
        {"another version", newer, none, PackageTrustError::wrongVersion("1.2.0", "1.3.0-7")},
        {"another revision than the build", rebuilt, none, PackageTrustError::wrongBuild(7, "8")},
        {"no revision while the manifest names a build", noRevision, none, PackageTrustError::wrongBuild(7, std::nullopt)},
        {"any revision without a build", rebuilt, [](ReleaseManifest& m, const fs::path&) { m.build.reset(); }, std::nullopt},
        {"no program", noProgram, none, PackageTrustError::of(Kind::payloadMissingApp)},
        {"the program is a link", programLink, none, PackageTrustError::of(Kind::payloadMissingApp)},
        {"the program elsewhere", elsewhere, none, PackageTrustError::of(Kind::payloadMissingApp)},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row keeps a removed or altered package from reaching the next one.
        const testsupport::TempDir folder;
        const auto deb = testsupport::buildDeb(folder.path(), c.recipe, "u.deb");
        // Must come before the change, because the size and digest are read from the file as it is
        // now.
        ReleaseManifest manifest = testsupport::manifestFor(deb);
        const auto announced = manifest.artifact.size;
        c.change(manifest, deb);
        auto expected = c.expected;
        // A missing file is reported with a received size of -1, which no real file can have.
        if (std::string(c.name) == "missing") expected = PackageTrustError::sizeMismatch(announced, -1);
        if (std::string(c.name) == "one byte short") expected = PackageTrustError::sizeMismatch(announced, announced - 1);

        const auto result = verifier::verify(deb.string(), manifest, pins);
        if (!expected) {
            // The message after the macro is evaluated only on failure, so error() is not asked of
            // an accepted result.
            EXPECT_TRUE(result.ok()) << result.error().debugText();
        } else {
            // Stops the whole test, later rows included, because the next line needs a result that
            // holds an error.
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), *expected) << result.error().debugText();
        }
    }
}

// The manifest is made from the junk file itself, so size and digest agree and dpkg-deb is the
// first to object.
TEST(DebPackageVerifier, AFileThatIsNoPackageIsRefusedWithDpkgDebsWords) {
    const testsupport::TempDir folder;
    const auto file = folder / "u.deb";
    testsupport::writeFile(file, testsupport::patternBytes(5000));
    const auto result = verifier::verify(file.string(), testsupport::manifestFor(file), pins);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, PackageTrustError::Kind::toolFailed);
    EXPECT_NE(result.error().text.find("dpkg-deb"), std::string::npos) << result.error().text;
    // Finding the text backwards from position 0 can match only at the start, so this is a prefix
    // check.
    EXPECT_EQ(result.error().description().rfind("verificarea nu a putut rula: ", 0), 0u);
}

// The digest the manifest's pin is compared with: the standard vectors (among them a million
// bytes) and a missing file with its reason.
TEST(DebPackageVerifier, TheFilesDigestIsLowerCaseSHA256) {
    testsupport::TempDir dir;
    // The empty content covers a file with no data at all, and the million bytes cover one too
    // large for a small read buffer.
    const struct {
        std::string content;
        std::string hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "package.deb";
        testsupport::writeFile(file, c.content);
        EXPECT_EQ(verifier::sha256Hex(file.string()), c.hex) << c.content.size();
    }
    std::string error;
    // Failure is an empty result, with the reason written through the optional second argument.
    EXPECT_EQ(verifier::sha256Hex((dir / "missing.deb").string(), &error), std::nullopt);
    EXPECT_NE(error.find("missing.deb"), std::string::npos);
}

// Package and manifest are made with the test's own rights, and only the verification runs as the
// other user. The folder is opened to everyone first, or that user could not reach the file.
TEST(DebPackageVerifier, NeedsNoPrivilege) {
    const testsupport::TempDir folder;
    ::chmod(folder.path().c_str(), 0755);
    const auto deb = testsupport::buildDeb(folder.path(), {}, "u.deb");
    const auto manifest = testsupport::manifestFor(deb);
    const auto run = testsupport::runAsNobody([&] {
        // Without this a run that kept its root rights would also report "accepted" and prove
        // nothing.
        if (::geteuid() == 0) return std::string("still root");
        const auto result = verifier::verify(deb.string(), manifest, pins);
        return result.ok() ? std::string("accepted") : result.error().debugText();
    });
    // Being unable to give up root says nothing about the verifier, so it skips the test; any
    // other failure to run is an error.
    if (run.privilegesRefused) GTEST_SKIP() << run.reason;
    ASSERT_TRUE(run.ran) << run.reason;
    EXPECT_EQ(run.output, "accepted");
}

TEST(DebPackageVerifier, DescriptionsAreTheFixedTexts) {
    using Kind = PackageTrustError::Kind;
    // Expected values come first in the calls, but version and build texts print the found value
    // first: ("1.2.0", "1.3.0-7") reads "1.3.0-7 ≠ 1.2.0". An absent value is shown as "lipsă".
    const std::pair<PackageTrustError, std::string> cases[] = {
        {PackageTrustError::sizeMismatch(5, -1), "mărime diferită (așteptat 5, primit -1)"},
        {PackageTrustError::wrongBundleID(std::nullopt), "identitate de aplicație greșită (lipsă)"},
        {PackageTrustError::wrongBundleID("x"), "identitate de aplicație greșită (x)"},
        {PackageTrustError::wrongVersion("1.2.0", "1.3.0-7"), "versiune din pachet 1.3.0-7 ≠ 1.2.0"},
        {PackageTrustError::wrongBuild(7, std::nullopt), "build din pachet lipsă ≠ 7"},
        {PackageTrustError::manifestTeamMismatch("T2"), "manifestul declară alt Team ID (T2)"},
        {PackageTrustError::toolFailed("boom"), "verificarea nu a putut rula: boom"},
        {PackageTrustError::of(Kind::checksumMismatch), "SHA-256 diferit de manifestul semnat"},
        {PackageTrustError::of(Kind::payloadMissingApp), "pachetul nu conține aplicația așteptată"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

// The type letter that opens a line must be "-", and the name must match in full. The second row
// also has a folder line before the match and no newline at the end.
TEST(DebPackageVerifier, OnlyARegularFileOfExactlyThatNameCounts) {
    const std::pair<const char*, bool> cases[] = {
        {"-rwxr-xr-x root/root        24 2026-01-01 00:00 ./usr/bin/tallyport\n", true},
        {"drwxr-xr-x root/root         0 2026-01-01 00:00 ./usr/bin/\n-rwxr-xr-x root/root 24 2026-01-01 00:00 ./usr/bin/tallyport", true},
        {"lrwxrwxrwx root/root         0 2026-01-01 00:00 ./usr/bin/tallyport -> /bin/true\n", false},
        // A name that merely ends in the path, spaces and all, is another file.
        {"-rw-r--r-- root/root         0 2026-01-01 00:00 ./a ./usr/bin/tallyport\n", false},
        {"-rwxr-xr-x root/root        24 2026-01-01 00:00 ./usr/bin/tallyport2\n", false},
        {"", false},
    };
    for (const auto& [listing, found] : cases) {
        SCOPED_TRACE(listing);
        EXPECT_EQ(verifier::listsRegularFile(listing, "./usr/bin/tallyport"), found);
    }
}

}  // namespace
