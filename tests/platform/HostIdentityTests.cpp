/*
 * Checks that the computer's name is the unquoted PRETTY_HOSTNAME of a machine-info file, or the
 * network name when that value is empty, the key is missing or the file is absent, and that a user
 * known to the password database has a non-empty full name.
 */
#include "platform/HostIdentity.h"

#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::string networkName() {
    char name[256] = {};
    // A name cut to fit may come back without its ending zero; holding back one byte of the zeroed
    // buffer keeps it a valid string.
    gethostname(name, sizeof name - 1);
    return name;
}

}  // namespace

TEST(HostIdentity, ComputerNameIsThePrettyHostNameElseTheNetworkName) {
    TempDir tmp;
    struct Case { std::string file, expected; };
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Ana's Edit Bay\"\nCHASSIS=desktop\n", "Ana's Edit Bay"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME='Suite \"2\"'\n", "Suite \"2\""},
        {"PRETTY_HOSTNAME=Plain\\ Name\n", "Plain Name"},
        {"PRETTY_HOSTNAME=\n", networkName()},
        {"CHASSIS=vm\n", networkName()},
    };
    for (const auto& c : cases) {
        writeFile(tmp / "machine-info", c.file);
        EXPECT_EQ(platform::host::computerName((tmp / "machine-info").string()), c.expected) << c.file;
    }
    EXPECT_EQ(platform::host::computerName((tmp / "absent").string()), networkName());
}

TEST(HostIdentity, TheUserHasAFullNameOrAtLeastTheLoginName) {
    if (platform::paths::userName().empty()) GTEST_SKIP() << "this user has no entry in the password database";
    EXPECT_FALSE(platform::host::userFullName().empty());
}
