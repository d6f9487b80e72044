/*
 * Splits lists of words into the command word, paths, value options and flags by calling parse
 * directly, without starting a program. A table gives the words and the expected fields, and every
 * row is checked field by field. A second test covers the empty list and the two options the table
 * has no column for.
 */
#include "kivo-metadata-core/src/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo::command_line {
namespace {

using Words = std::vector<std::string>;

// There is no column for the command word, because it is the first word in every row.
struct CommandLineCase {
    const char* what;
    Words words;
    Words paths;
    std::optional<std::string> out;
    std::optional<std::string> out_dir;
    Words also;
    Words keep;
    bool share = false;
};

// Paths and options are found by separate searches over the same words, so one word can count
// twice. In "scan --also --out o x" the word --out is the value of --also and so is no path, yet
// the search for --out still finds it and takes "o", which is also listed as a path.
TEST(CommandLine, WordsBecomePathsOptionsAndFlags) {
    const auto none = std::nullopt;
    // what, words, paths, --out, --out-dir, --also values, --keep values, --share
    const std::vector<CommandLineCase> cases{
        {"a value option consumes the next word", {"scan", "--out", "a.mov", "b.mov"}, {"b.mov"}, "a.mov", none, {},
         {}, false},
        {"even a word that looks like an option", {"scan", "--out", "--share", "x.mov"}, {"x.mov"}, "--share", none,
         {}, {}, true},
        {"an unread flag is skipped", {"scan", "--verbose", "x.mov"}, {"x.mov"}, none, none, {}, {}, false},
        {"'-', '' and one character are paths", {"scan", "-", "", "x", "-x.mov"}, {"-", "", "x", "-x.mov"}, none,
         none, {}, {}, false},
        {"a bare '--' is an unread flag too", {"scan", "--", "x.mov"}, {"x.mov"}, none, none, {}, {}, false},
        {"a value option as the last word is absent", {"resolve-csv", "a", "--out"}, {"a"}, none, none, {}, {},
         false},
        {"the first --out and --out-dir win",
         {"export", "--out-dir", "d1", "a", "--out-dir", "d2", "--out", "o1", "--out", "o2"}, {"a"}, "o1", "d1", {},
         {}, false},
        {"every --also and --keep, in order; a last one adds nothing",
         {"extract", "--also", "b.mov", "a.mov", "--keep", "k1", "--also", "c.mov", "--keep", "k2", "--also"},
         {"a.mov"}, none, none, {"b.mov", "c.mov"}, {"k1", "k2"}, false},
        {"values are searched too", {"scan", "--also", "--out", "o", "x"}, {"o", "x"}, "o", none, {"--out"}, {},
         false},
        {"the command word is searched too", {"--out", "o", "x"}, {"x"}, "o", none, {}, {}, false},
        {"a flag anywhere, the command word included", {"--share", "x"}, {"x"}, none, none, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Arguments a = parse(c.words);
        // front() needs at least one word, which every row has. The empty list is tested on its
        // own below.
        EXPECT_EQ(a.command, c.words.front());
        EXPECT_EQ(a.paths, c.paths);
        EXPECT_EQ(a.out, c.out);
        EXPECT_EQ(a.out_dir, c.out_dir);
        EXPECT_EQ(a.also, c.also);
        EXPECT_EQ(a.keep, c.keep);
        EXPECT_EQ(a.share, c.share);
    }
}

TEST(CommandLine, NoWordsNoCommand) {
    const Arguments a = parse({});
    EXPECT_FALSE(a.command);
    EXPECT_TRUE(a.paths.empty());
    EXPECT_TRUE(parse({"resolve-csv", "a", "--unique-only"}).unique_only);
    EXPECT_EQ(parse({"extract", "--confirm", "c.json", "a"}).confirm, "c.json");
}

}  // namespace
}  // namespace kivo::command_line
