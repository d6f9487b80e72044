// The user's secret stores. The file store runs everywhere; the Secret Service cases run for real
// under tests/platform/with-keyring.sh (a private session bus with an unlocked gnome-keyring),
// which CTest starts as entries of their own, and are skipped with that reason elsewhere.
#include "platform/SecretStore.h"

#include "platform/Paths.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;
using platform::SecretStore;

namespace {

constexpr const char* keyringReason =
    "needs the Secret Service of tests/platform/with-keyring.sh (dbus-run-session + gnome-keyring-daemon); "
    "CTest runs these cases through it";

bool underKeyring() { return std::getenv("TP_TEST_SECRET_SERVICE") != nullptr; }

std::string serviceFor(const char* name) {
    return std::string("dev.velmar.tallyport.test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." + name;
}

class SecretStoreContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "secretService") {
            if (!underKeyring()) GTEST_SKIP() << keyringReason;
            store = platform::openSecretService();
            ASSERT_TRUE(store) << "no Secret Service answered inside the keyring session";
        } else {
            store = platform::openSecretFile(dir / "store/secrets.json");
        }
    }

    testsupport::TempDir dir;
    std::unique_ptr<SecretStore> store;
};

TEST_P(SecretStoreContract, StoresReplacesAndDeletesByServiceAndAccount) {
    const std::string service = serviceFor("a");
    const std::string bytes("seq\0\xff\n42", 8);
    EXPECT_EQ(store->read(service, "never-written"), std::nullopt);

    ASSERT_TRUE(store->write(service, "one", bytes));
    EXPECT_EQ(store->read(service, "one"), bytes);
    ASSERT_TRUE(store->write(service, "one", "replaced"));
    EXPECT_EQ(store->read(service, "one"), "replaced");
    ASSERT_TRUE(store->write(service, "empty", ""));
    EXPECT_EQ(store->read(service, "empty"), "");

    ASSERT_TRUE(store->write(service, "two", "2"));
    EXPECT_TRUE(store->remove(service, "one"));
    EXPECT_EQ(store->read(service, "one"), std::nullopt);
    EXPECT_EQ(store->read(service, "two"), "2");
    // Deleting what is not there counts as done.
    EXPECT_TRUE(store->remove(service, "one"));
    EXPECT_TRUE(store->remove(serviceFor("never-used"), "one"));
}

TEST_P(SecretStoreContract, RemoveAllClearsOneServiceOnly) {
    const std::string service = serviceFor("cleared");
    const std::string other = serviceFor("kept");
    ASSERT_TRUE(store->write(service, "manifest-seq-stable", "7"));
    ASSERT_TRUE(store->write(service, "manifest-seq-beta", "3"));
    ASSERT_TRUE(store->write(other, "manifest-seq-stable", "9"));

    EXPECT_TRUE(store->removeAll(service));
    EXPECT_EQ(store->read(service, "manifest-seq-stable"), std::nullopt);
    EXPECT_EQ(store->read(service, "manifest-seq-beta"), std::nullopt);
    EXPECT_EQ(store->read(other, "manifest-seq-stable"), "9");
    // A service with nothing left in it clears as a success.
    EXPECT_TRUE(store->removeAll(service));
}

INSTANTIATE_TEST_SUITE_P(Stores, SecretStoreContract, ::testing::Values("file", "secretService"),
                         [](const auto& param) { return param.param; });

TEST(SecretFileStore, IsPrivateMadeOnlyByAWriteAndSurvivesAnUndecodableFile) {
    testsupport::TempDir dir;
    const fs::path file = dir / "Tallyport/secrets.json";
    auto store = platform::openSecretFile(file);
    // Clearing where nothing was ever stored succeeds and leaves no file behind.
    EXPECT_TRUE(store->removeAll("svc"));
    EXPECT_TRUE(store->remove("svc", "acct"));
    EXPECT_FALSE(fs::exists(file.parent_path()));
    ASSERT_TRUE(store->write("svc", "acct", "v1"));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A second store over the same file sees the value at once: nothing is cached.
    EXPECT_EQ(platform::openSecretFile(file)->read("svc", "acct"), "v1");

    testsupport::writeFile(file, "{ not json");
    EXPECT_EQ(store->read("svc", "acct"), std::nullopt);
    ASSERT_TRUE(store->write("svc", "acct", "v2"));
    EXPECT_EQ(store->read("svc", "acct"), "v2");
    bool movedAside = false;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().rfind("secrets.json.bad-", 0) == 0) movedAside = true;
    }
    EXPECT_TRUE(movedAside) << "the undecodable file was not kept aside";

    testsupport::writeFile(file, R"({"svc": {"acct": "not base64!", "n": 5}, "list": [1]})");
    EXPECT_EQ(store->read("svc", "acct"), std::nullopt);
    EXPECT_EQ(store->read("svc", "n"), std::nullopt);
    EXPECT_EQ(store->read("list", "acct"), std::nullopt);
}

TEST(SecretServiceAbsent, NoSessionBusMeansNoService) {
    testsupport::TempDir dir;
    // A bus address where nothing listens, as on a machine without a desktop session.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    unsetenv("DISPLAY");
    EXPECT_EQ(platform::openSecretService(), nullptr);

    // The user's store is then the file of the data folder.
    SecretStore& user = platform::userSecretStore();
    ASSERT_TRUE(user.write("svc", "acct", "v"));
    EXPECT_EQ(platform::userSecretFile(), platform::paths::dataDir() / "secrets.json");
    EXPECT_EQ(platform::openSecretFile(platform::userSecretFile())->read("svc", "acct"), "v");
}

TEST(SecretServiceSession, UserStoreIsTheKeyringAndItsRemoveAllClearsTheFileToo) {
    if (!underKeyring()) GTEST_SKIP() << keyringReason;
    const std::string service = serviceFor("both");
    auto file = platform::openSecretFile(platform::userSecretFile());
    ASSERT_TRUE(file->write(service, "left-by-a-session-without-keyring", "1"));
    ASSERT_TRUE(file->write(serviceFor("other"), "acct", "kept"));

    SecretStore& user = platform::userSecretStore();
    ASSERT_TRUE(user.write(service, "acct", "in keyring"));
    EXPECT_EQ(platform::openSecretService()->read(service, "acct"), "in keyring");
    EXPECT_EQ(file->read(service, "acct"), std::nullopt);

    EXPECT_TRUE(user.removeAll(service));
    EXPECT_EQ(user.read(service, "acct"), std::nullopt);
    EXPECT_EQ(file->read(service, "left-by-a-session-without-keyring"), std::nullopt);
    EXPECT_EQ(file->read(serviceFor("other"), "acct"), "kept");
}

// Runs in a keyring session of its own: the collection stays locked afterwards.
TEST(SecretServiceLocked, ALockedCollectionReadsAbsentAndRefusesWritesWithoutAPrompt) {
    if (!underKeyring()) GTEST_SKIP() << keyringReason;
    const std::string service = serviceFor("locked");
    auto store = platform::openSecretService();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->write(service, "acct", "before"));
    ASSERT_EQ(store->read(service, "acct"), "before");

    GError* error = nullptr;
    SecretService* connection = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(connection) << (error ? error->message : "");
    SecretCollection* collection =
        secret_collection_for_alias_sync(connection, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, collection);
    const gint locked = secret_service_lock_sync(connection, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(connection);
    ASSERT_EQ(locked, 1) << (error ? error->message : "");

    // Were an unlock prompt started, these calls would wait for it; the test's time-out ends that.
    EXPECT_EQ(store->read(service, "acct"), std::nullopt);
    EXPECT_FALSE(store->write(service, "acct", "after"));
    EXPECT_FALSE(store->write(service, "new", "x"));
}

}  // namespace
