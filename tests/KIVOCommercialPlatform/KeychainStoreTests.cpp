// The keychain store and the manifest sequence over the private file store (no bus needed); the
// same store cases against a real Secret Service are in tests/platform/SecretStoreTests.cpp.
#include "KIVOCommercialPlatform/KeychainStore.h"

#include "platform/SecretStore.h"

#include "tests/support/AsNobody.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using kivo::KeychainManifestSequence;
using kivo::KeychainStore;

namespace {

// Runs the keychain store and the manifest sequence over one secrets file in a temporary folder. A
// sequence is kept as decimal text in the same store as other values, under an account named after
// its channel, so the tests write through one object and read through another. The service name
// separates one store's entries from another's within the file. The last test takes away write
// access and then damages the file, to see what is reported when the store cannot be used.
constexpr const char* service = "dev.velmar.tallyport.commercial";

// The members depend on each other in declaration order: the folder gives the path, the path opens
// the secrets, and the keychain is built on them. Moving one up would use a member before it is
// initialised.
class KeychainTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    fs::path file = dir / "Tallyport/secrets.json";
    std::unique_ptr<platform::SecretStore> secrets = platform::openSecretFile(file);
    KeychainStore keychain{service, *secrets};
};

// The value comes first and the account second, and an empty optional in place of the value
// deletes the entry.
TEST_F(KeychainTest, ValuesAreReadWrittenReplacedAndDeleted) {
    EXPECT_EQ(keychain.data("never-written"), std::nullopt);
    EXPECT_TRUE(keychain.set("first", "acct"));
    EXPECT_EQ(keychain.data("acct"), "first");
    EXPECT_TRUE(keychain.set("second", "acct"));
    EXPECT_EQ(keychain.data("acct"), "second");
    EXPECT_TRUE(keychain.set(std::nullopt, "acct"));
    EXPECT_EQ(keychain.data("acct"), std::nullopt);
    EXPECT_TRUE(keychain.set(std::nullopt, "acct"));  // nothing to delete is a success

    // Integers are stored as plain decimal text, so the text reader sees "-3" for the same
    // account.
    EXPECT_TRUE(keychain.setInt64(-3, "n"));
    EXPECT_EQ(keychain.data("n"), "-3");
    // The smallest value has no positive counterpart in 64 bits, so code that parsed the digits
    // first and negated afterwards would fail here.
    EXPECT_TRUE(keychain.setInt64(std::numeric_limits<std::int64_t>::min(), "n"));
    EXPECT_EQ(keychain.int64("n"), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(keychain.setInt64(std::nullopt, "n"));
    EXPECT_EQ(keychain.data("n"), std::nullopt);
}

// Accepted is one optional sign followed by ASCII digits up to the end of the text, within the
// 64-bit range. Leading zeros do not mean octal: "007" is 7.
TEST_F(KeychainTest, OnlyWholeSignedDecimalTextsReadAsIntegers) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // The limits are tried from both sides: 9223372036854775807 is read, and one more gives no
    // value instead of wrapping or being clamped.
    const Case cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-3", -3},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {" 42", std::nullopt},
        {"4 2", std::nullopt},
        {"42 ", std::nullopt},
        {"42\n", std::nullopt},
        {"42a", std::nullopt},
        {"0x2a", std::nullopt},
        {"4.2", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-3", std::nullopt},
        {"--3", std::nullopt},
        {"\xd9\xa4\xd9\xa2", std::nullopt},  // Arabic-Indic 42
        {"\xff\xfe", std::nullopt},          // not UTF-8
        {std::string("42\0", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        // All rows reuse one account, so a write that failed unnoticed would leave the previous
        // row's text to be read.
        ASSERT_TRUE(keychain.set(c.text, "n"));
        EXPECT_EQ(keychain.int64("n"), c.value);
    }
    EXPECT_EQ(keychain.int64("never-written"), std::nullopt);
}

// Both stores use the account "licence" over the same secrets, so only the service name can keep
// the other entry alive. The sequence belongs to the emptied service and goes with it.
TEST_F(KeychainTest, RemoveAllEmptiesTheServiceAndNoOther) {
    KeychainStore other("dev.velmar.other", *secrets);
    KeychainManifestSequence stable(keychain, "stable");
    EXPECT_TRUE(stable.setHighestSeenSequence(12));
    ASSERT_TRUE(keychain.set("x", "licence"));
    ASSERT_TRUE(other.set("kept", "licence"));

    EXPECT_TRUE(keychain.removeAll());
    EXPECT_EQ(stable.highestSeenSequence(), std::nullopt);
    EXPECT_EQ(keychain.data("licence"), std::nullopt);
    EXPECT_EQ(other.data("licence"), "kept");
}

TEST_F(KeychainTest, SequencesAreSharedWithinAChannelAndNeverAcross) {
    KeychainManifestSequence stable(keychain, "stable");
    // A separate store object with the same service, so agreement with the first sequence has to
    // come through the shared secrets.
    KeychainManifestSequence stableAgain(KeychainStore(service, *secrets), "stable");
    KeychainManifestSequence beta(keychain, "beta");
    EXPECT_EQ(stable.account(), "manifest-seq-stable");
    EXPECT_EQ(stable.highestSeenSequence(), std::nullopt);

    EXPECT_TRUE(stable.setHighestSeenSequence(7));
    EXPECT_EQ(stableAgain.highestSeenSequence(), 7);
    EXPECT_EQ(beta.highestSeenSequence(), std::nullopt);
    EXPECT_EQ(keychain.data("manifest-seq-stable"), "7");

    EXPECT_TRUE(beta.setHighestSeenSequence(2));
    EXPECT_TRUE(stableAgain.setHighestSeenSequence(9));
    // The first object wrote 7 and must now see the 9 written by the other, so it may not answer
    // from a remembered value.
    EXPECT_EQ(stable.highestSeenSequence(), 9);
    EXPECT_EQ(beta.highestSeenSequence(), 2);

    // A restart: a store opened afresh over the same file finds the value.
    const auto reopened = platform::openSecretFile(file);
    EXPECT_EQ(KeychainManifestSequence(KeychainStore(service, *reopened), "stable").highestSeenSequence(), 9);

    // Clearing one channel makes it look never used and leaves the other at 2.
    EXPECT_TRUE(stable.setHighestSeenSequence(std::nullopt));
    EXPECT_EQ(stableAgain.highestSeenSequence(), std::nullopt);
    EXPECT_EQ(beta.highestSeenSequence(), 2);
}

TEST_F(KeychainTest, AnUnreadableStoreIsAFirstRunAndARefusedWriteKeepsTheOldValue) {
    ASSERT_TRUE(KeychainManifestSequence(keychain, "stable").setHighestSeenSequence(7));
    // A user who may read the store but not replace it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Others may pass through the folder but not create or rename anything in it, while the file
    // itself stays readable to them.
    fs::permissions(file.parent_path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // Root would not be held back by these permissions, so the write is tried as another user. The
    // value is read again in the same run, and "refused 7" shows both answers.
    const auto run = testsupport::runAsNobody([&] {
        KeychainManifestSequence sequence(keychain, "stable");
        const bool stored = sequence.setHighestSeenSequence(8);
        const auto after = sequence.highestSeenSequence();
        return (stored ? "stored " : "refused ") + (after ? std::to_string(*after) : std::string("none"));
    });
    if (run.privilegesRefused) GTEST_SKIP() << run.reason;
    ASSERT_TRUE(run.ran) << run.reason;
    EXPECT_EQ(run.output, "refused 7");

    // The hex escape ends before "g", which is no hex digit, so the file starts with a single byte
    // 1. Unusable contents read as no value, just like an account never written.
    testsupport::writeFile(file, "\x01garbage");
    EXPECT_EQ(KeychainManifestSequence(keychain, "stable").highestSeenSequence(), std::nullopt);
}

}  // namespace
