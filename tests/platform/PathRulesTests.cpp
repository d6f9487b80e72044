/*
 * Checks how paths are brought to one canonical spelling and how one path is found to be the same
 * as another or inside it. Both canonical() and resolved() give absolute paths without a trailing
 * slash, but only canonical() gives a leading "~" a meaning. Containment is decided on the parts
 * that components() shows, compared byte for byte unless the caller passes a comparison of its
 * own. Expected paths are built from the temporary folder, the current user and the working
 * folder.
 */
#include "platform/PathRules.h"

#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

TEST(PathRules, CanonicalForms) {
    TempDir dir;
    fs::create_directories(dir / "real/sub");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The temporary folder may itself lie behind a symlink, so the expected prefix has to be
    // resolved as well.
    const std::string real = fs::canonical(dir / "real").string();
    EXPECT_EQ(platform::paths::canonical((dir / "link/sub/").string()), real + "/sub");
    EXPECT_EQ(platform::paths::canonical((dir / "real/./sub/../sub//").string()), real + "/sub");
    // The part that exists is resolved, link to real, and the missing rest "not-yet/x" is kept as
    // it is.
    EXPECT_EQ(platform::paths::canonical((dir / "link/not-yet/x").string()), real + "/not-yet/x");
    EXPECT_EQ(platform::paths::canonical("/"), "/");
    EXPECT_EQ(platform::paths::canonical("~"), fs::canonical(platform::paths::home()).string());
}

TEST(PathRules, TildeOfAUserAndOnlyInTheCanonicalForm) {
    const struct passwd* me = ::getpwuid(::getuid());
    ASSERT_TRUE(me);
    const std::string cwd = fs::current_path().string();
    EXPECT_EQ(platform::paths::canonical("~" + std::string(me->pw_name) + "/x"),
              platform::paths::resolved(std::string(me->pw_dir) + "/x"));
    // An unknown user's "~name" and any "~" given to resolved() are ordinary names in the working folder.
    EXPECT_EQ(platform::paths::canonical("~no-such-user-tp/x"), cwd + "/~no-such-user-tp/x");
    // No home folder is put in here: "~" becomes a file name under the working folder.
    EXPECT_EQ(platform::paths::resolved("~"), cwd + "/~");
    EXPECT_EQ(platform::paths::resolved("~/x/"), cwd + "/~/x");
}

TEST(PathRules, WholeComponents) {
    // The leading slash is a component of its own, which keeps "media/A" apart from "/media/A";
    // doubled and trailing slashes add none.
    EXPECT_EQ(platform::paths::components("/media/op//CARD/"),
              (std::vector<std::string>{"/", "media", "op", "CARD"}));
    EXPECT_EQ(platform::paths::components("a/b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(platform::paths::components("/"), (std::vector<std::string>{"/"}));
    EXPECT_TRUE(platform::paths::components("").empty());

    // Whole components are compared, not text: "/media/AB" starts with the characters of
    // "/media/A", but its last component "AB" is not "A". Every path is inside "/" as long as it
    // is absolute.
    struct Case {
        std::string a, b;
        bool inside;
    } cases[] = {
        {"/media/A/B", "/media/A", true},          {"/media/A", "/media/A", true},
        {"/media/AB", "/media/A", false},          {"/media/A", "/media/A/B", false},
        {"/media/A//B/", "/media/A/", true},       {"/anything", "/", true},
        {"media/A", "/media", false},              {"/x/cafe", "/x/CAFE", false},
        // Byte for byte, a composed and a decomposed name are two names.
        {"/x/Caf\u00e9/y", "/x/Cafe\u0301", false}, {"/x/BAD\xff/y", "/x/BAD\xff", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::paths::isSameOrInside(c.a, c.b), c.inside) << c.a << " in " << c.b;
}

TEST(PathRules, ComponentsComparedByTheCallersEquivalence) {
    const platform::paths::SameComponent ignoringAsciiCase = [](std::string_view a, std::string_view b) {
        // Equal sizes are required first, which also keeps b[i] within its range in the loop.
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    };
    // The comparison accepts X for x and cafe for CAFE, and the extra "y" makes it inside. "cafes"
    // has one letter too many, and "/x" has fewer components than the folder it is tested against.
    EXPECT_TRUE(platform::paths::isSameOrInside("/X/cafe/y", "/x/CAFE", ignoringAsciiCase));
    EXPECT_FALSE(platform::paths::isSameOrInside("/X/cafes", "/x/CAFE", ignoringAsciiCase));
    EXPECT_FALSE(platform::paths::isSameOrInside("/x", "/x/CAFE", ignoringAsciiCase));
}

}  // namespace
