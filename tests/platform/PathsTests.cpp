/*
 * Pins how the per-user folders are derived: from the XDG variables when they hold absolute paths,
 * otherwise from HOME, with the password database supplying the user name and the home when USER
 * or HOME is unset. The tests set the environment through ScopedEnv and then ask for paths, so
 * they rely on the variables being read at call time. Paths are compared as values, so the folders
 * need not exist.
 */
#include "platform/Paths.h"

#include "tests/support/ScopedEnv.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace paths = platform::paths;

namespace {

using testsupport::ScopedEnv;

TEST(Paths, XdgVariablesAreReadOnEveryCall) {
    ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
    ScopedEnv data("XDG_DATA_HOME", "/x/data");
    ScopedEnv state("XDG_STATE_HOME", "/x/state");
    ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
    EXPECT_EQ(paths::configDir(), fs::path("/x/config/Tallyport"));
    EXPECT_EQ(paths::settingsFile(), fs::path("/x/config/Tallyport/settings.json"));
    EXPECT_EQ(paths::dataDir(), fs::path("/x/data/Tallyport"));
    EXPECT_EQ(paths::logsDir(), fs::path("/x/state/Tallyport/Logs"));
    EXPECT_EQ(paths::cacheDir(), fs::path("/x/cache/Tallyport"));
    // Bundles go beside the structured log, which is in logsDir()/Tallyport.
    EXPECT_EQ(paths::diagnosticExportsDir(), fs::path("/x/state/Tallyport/Logs/Tallyport/Exports"));
}

TEST(Paths, DefaultsUnderHomeWhenUnsetEmptyOrRelative) {
    // With HOME fixed, each fallback can be spelled out. Config and cache cover the unset case,
    // data the empty one and state the relative one.
    ScopedEnv home("HOME", "/h");
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", "");
    ScopedEnv state("XDG_STATE_HOME", "relative/state");  // not absolute: ignored
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(paths::configDir(), fs::path("/h/.config/Tallyport"));
    EXPECT_EQ(paths::dataDir(), fs::path("/h/.local/share/Tallyport"));
    EXPECT_EQ(paths::logsDir(), fs::path("/h/.local/state/Tallyport/Logs"));
    EXPECT_EQ(paths::cacheDir(), fs::path("/h/.cache/Tallyport"));
}

TEST(Paths, UserAndHomeComeFromThePasswordDatabase) {
    // The returned entry lives in static storage that a later getpwuid may overwrite, so keep
    // using the same uid while it is read.
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(paths::userName(), entry->pw_name);
    EXPECT_EQ(paths::passwdHome(), fs::path(entry->pw_dir));
    {
        ScopedEnv user("USER", std::nullopt);
        EXPECT_EQ(paths::userName(), entry->pw_name);
    }
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(paths::home(), fs::path(entry->pw_dir));
}

}  // namespace
