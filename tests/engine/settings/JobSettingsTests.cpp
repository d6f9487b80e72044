/*
 * Exercises JobSettings against real settings files in temporary folders. A settings object is
 * built over a store, read or changed through its setters, and the file is then read back by a
 * second store to see what lasted. Three rules run through the tests: a missing or mistyped value
 * gives the default, an assignment is written and announced even when nothing changes, and the
 * cloud remote, its folder and the shoot notes do not outlive the object. The parser of the
 * exclusion list is tested apart, without a store.
 */
#include "Tallyport/engine/settings/JobSettings.h"

#include "platform/Settings.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace tallyport;
using testsupport::TempDir;

namespace {

class JobSettingsTest : public ::testing::Test {
protected:
    platform::Settings& store() { return store_; }
    TempDir dir_;
    // Must stay declared after dir_: its path is built from dir_, and members are destroyed in
    // reverse order, so the store goes before its folder.
    platform::Settings store_{dir_ / "settings.json"};
};

TEST_F(JobSettingsTest, DefaultsAtFirstLaunch) {
    JobSettings settings(store());
    EXPECT_EQ(settings.verificationModel(), VerificationModel::xxhash64);
    EXPECT_FALSE(settings.readBackVerification());
    EXPECT_EQ(settings.exclusionsText(), "");
    EXPECT_TRUE(settings.exclusions().empty());
    EXPECT_TRUE(settings.resumeEnabled());
    EXPECT_FALSE(settings.extractMetadata());
    EXPECT_FALSE(settings.metadataCSV());
    EXPECT_EQ(settings.cloudRemote(), "");
    EXPECT_EQ(settings.cloudRemoteFolder(), "");
    EXPECT_EQ(settings.shootNotes(), "");
    // Follows from the two defaults above, xxhash64 with read-back off, and is not stored by
    // itself.
    EXPECT_EQ(settings.depth(), VerificationDepth::streamChecksum);
    EXPECT_FALSE(store().contains("tp_verificationModel"));  // nothing written at creation
}

// The fallback cases use values that a lenient reader would get wrong: the string "false" for
// resume, whose default is true, and the string "true" for read-back, whose default is false.
// Model names match by exact case, so "SHA1" gives xxhash64, not sha1.
TEST_F(JobSettingsTest, ReadsStoredValuesAndFallsBackOnWrongTypes) {
    struct Case {
        std::function<void(platform::Settings&)> store;
        std::function<bool(const JobSettings&)> holds;
        const char* what;
    } cases[] = {
        {[](auto& s) { s.setString("tp_verificationModel", "marime"); },
         [](const auto& j) { return j.verificationModel() == VerificationModel::sizeOnly; }, "marime"},
        {[](auto& s) { s.setString("tp_verificationModel", "SHA1"); },
         [](const auto& j) { return j.verificationModel() == VerificationModel::xxhash64; }, "upper case model"},
        {[](auto& s) { s.setInteger("tp_verificationModel", 2); },
         [](const auto& j) { return j.verificationModel() == VerificationModel::xxhash64; }, "model of wrong type"},
        {[](auto& s) { s.setString("tp_verificationModel", "sha256"); },
         [](const auto& j) { return j.verificationModel() == VerificationModel::sha256; }, "sha256"},
        {[](auto& s) { s.setBool("tp_resumeEnabled", false); }, [](const auto& j) { return !j.resumeEnabled(); },
         "resume false"},
        {[](auto& s) { s.setString("tp_resumeEnabled", "false"); }, [](const auto& j) { return j.resumeEnabled(); },
         "resume of wrong type"},
        {[](auto& s) { s.setBool("tp_readBackVerification", true); },
         [](const auto& j) { return j.readBackVerification(); }, "read-back"},
        {[](auto& s) { s.setString("tp_readBackVerification", "true"); },
         [](const auto& j) { return !j.readBackVerification(); }, "read-back of wrong type"},
        {[](auto& s) { s.setBool("tp_extractMetadata", true); }, [](const auto& j) { return j.extractMetadata(); },
         "extraction"},
        {[](auto& s) { s.setBool("tp_metadataCSV", true); }, [](const auto& j) { return j.metadataCSV(); }, "CSV"},
        {[](auto& s) { s.setString("tp_exclusions", ".xml, .thm"); },
         [](const auto& j) { return j.exclusionsText() == ".xml, .thm"; }, "exclusions"},
        {[](auto& s) { s.setInteger("tp_exclusions", 3); }, [](const auto& j) { return j.exclusionsText().empty(); },
         "exclusions of wrong type"},
    };
    for (const auto& c : cases) {
        // A new folder and store for each case, so a key stored by one case cannot decide the
        // next. The value goes in before JobSettings is built, as it would be at a launch.
        TempDir dir;
        platform::Settings s(dir / "settings.json");
        c.store(s);
        JobSettings settings(s);
        EXPECT_TRUE(c.holds(settings)) << c.what;
    }
}

TEST_F(JobSettingsTest, DepthFollowsModelAndReadBack) {
    JobSettings settings(store());
    settings.setReadBackVerification(true);
    EXPECT_EQ(settings.depth(), VerificationDepth::readBack);
    // Read-back is still on here: the size-only model overrides it, since there is no checksum to
    // compare.
    settings.setVerificationModel(VerificationModel::sizeOnly);
    EXPECT_EQ(settings.depth(), VerificationDepth::sizeOnly);
    // Read-back goes off before the model changes, so the depth expected for md5 comes from the
    // model alone.
    settings.setReadBackVerification(false);
    settings.setVerificationModel(VerificationModel::md5);
    EXPECT_EQ(settings.depth(), VerificationDepth::streamChecksum);
}

TEST_F(JobSettingsTest, EveryAssignmentIsWrittenAndTheProcessOnlyValuesNever) {
    JobSettings settings(store());
    int notified = 0;
    const auto handle = settings.addObserver([&] { ++notified; });
    // This call also counts towards the ten notifications below: nine more setters follow before
    // the count is read.
    settings.setVerificationModel(VerificationModel::xxhash64);  // equal to the old value: written all the same
    EXPECT_EQ(store().stringValue("tp_verificationModel").valueOr(""), "xxhash64");
    settings.setVerificationModel(VerificationModel::sizeOnly);
    settings.setReadBackVerification(true);
    settings.setExclusionsText(" .thm ,");
    settings.setResumeEnabled(false);
    settings.setExtractMetadata(true);
    settings.setMetadataCSV(true);
    settings.setCloudRemote("remote");
    settings.setCloudRemoteFolder("folder");
    settings.setShootNotes("notes");
    EXPECT_EQ(notified, 10);
    // The handle from addObserver is what ends the notifications; the assignment after it must
    // leave the count at 10.
    settings.removeObserver(handle);
    settings.setShootNotes("more");
    EXPECT_EQ(notified, 10);

    // A second store on the same file, so these checks see what reached the disk and not what the
    // first store holds in memory.
    platform::Settings reread(store().file());
    EXPECT_EQ(reread.stringValue("tp_verificationModel").valueOr(""), "marime");
    EXPECT_TRUE(reread.boolValue("tp_readBackVerification").valueOr(false));
    // The exclusions are stored as typed, spaces and trailing comma included; they are parsed only
    // when the list is asked for.
    EXPECT_EQ(reread.stringValue("tp_exclusions").valueOr(""), " .thm ,");
    EXPECT_FALSE(reread.boolValue("tp_resumeEnabled").valueOr(true));
    EXPECT_TRUE(reread.boolValue("tp_extractMetadata").valueOr(false));
    EXPECT_TRUE(reread.boolValue("tp_metadataCSV").valueOr(false));

    JobSettings relaunched(reread);
    EXPECT_EQ(relaunched.verificationModel(), VerificationModel::sizeOnly);
    // " .thm ," splits into " .thm " and an empty piece; the first is trimmed and the second
    // dropped.
    EXPECT_EQ(relaunched.exclusions(), (std::vector<std::string>{".thm"}));
    EXPECT_EQ(relaunched.cloudRemote(), "");
    EXPECT_EQ(relaunched.cloudRemoteFolder(), "");
    EXPECT_EQ(relaunched.shootNotes(), "");
}

// Splits at commas, trims each piece and drops the empty ones. " .XML , Thumbs.db,,   , .thm,"
// gives six pieces, of which three are blank, so three remain in their order. Case and duplicates
// are kept. Trimming takes tabs and Unicode spaces such as U+00A0 and U+2003, but not a line
// break: ".xml\n" keeps its own.
TEST(JobSettingsExclusions, ParsesTheCommaList) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {}},
        {" , ,\t, ", {}},
        {" .XML , Thumbs.db,,   , .thm,", {".XML", "Thumbs.db", ".thm"}},
        {".a,.a", {".a", ".a"}},
        {"\u00a0.mxf\u2003", {".mxf"}},
        {" .xml\n, x", {".xml\n", "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(JobSettings::parseExclusions(c.text), c.expected) << c.text;
}

}  // namespace
