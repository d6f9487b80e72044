// The build-time generator: a well-formed table becomes C++, a malformed one fails the build
// and names the file and line.
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kHeader = "key\tro\ten\tes\n";

// The table's file name matters, because the refusal cases look for "table.tsv:" followed by a
// line number in the error text.
platform::ProcessResult generate(const testsupport::TempDir& dir, const std::string& table) {
    testsupport::writeFile(dir / "table.tsv", table);
    platform::ProcessOptions options;
    options.program = TP_CATALOGUE_GENERATOR;
    options.arguments = {(dir / "out.cpp").string(), "testCatalogue", (dir / "table.tsv").string()};
    options.timeout = std::chrono::seconds(60);
    return platform::Process::run(options);
}

TEST(CatalogueGenerator, AcceptsAWellFormedTableWithCommentsAndEscapes) {
    testsupport::TempDir dir;
    const auto result = generate(dir, "# comment before the header\n" + kHeader +
                                          "\n# a comment\n"
                                          "a.key\tDouă\\nrânduri\tTwo\\tcolumns\tUna \\\\ barra\n");
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    const std::string code = testsupport::readFile(dir / "out.cpp");
    EXPECT_NE(code.find("testCatalogue()"), std::string::npos);
    EXPECT_NE(code.find("\"a.key\""), std::string::npos);
    // Line break, tab and backslash reach the C++ source as the bytes they stand for.
    EXPECT_NE(code.find("\\012r"), std::string::npos);
    // An octal escape ends after three digits. A hexadecimal one would run on into the "c" of
    // "columns", which is itself a hex digit.
    EXPECT_NE(code.find("Two\\011columns"), std::string::npos);
    EXPECT_NE(code.find("Una \\\\ barra"), std::string::npos);
}

TEST(CatalogueGenerator, RefusesMalformedTablesNamingTheLine) {
    struct Case {
        const char* what;
        std::string table;
        const char* message;
    };
    const Case cases[] = {
        {"three fields", kHeader + "a.key\tro\ten\n", "table.tsv:2: expected 4"},
        {"five fields", kHeader + "a.key\tro\ten\tes\textra\n", "table.tsv:2: expected 4"},
        {"empty text", kHeader + "a.key\tro\t\tes\n", "table.tsv:2: empty text"},
        {"empty key", kHeader + "\tro\ten\tes\n", "table.tsv:2: empty key"},
        {"duplicate key", kHeader + "a.key\tro\ten\tes\na.key\tro\ten\tes\n", "table.tsv:3: duplicate key"},
        {"unknown escape", kHeader + "a.key\tro\\q\ten\tes\n", "table.tsv:2: unknown escape"},
        {"trailing backslash", kHeader + "a.key\tro\ten\tes\\\n", "table.tsv:2: backslash at the end"},
        {"carriage return", kHeader + "a.key\tro\ten\tes\r\n", "table.tsv:2: carriage return"},
        {"bad UTF-8", kHeader + "a.key\tro\xC3\ten\tes\n", "table.tsv:2: not valid UTF-8"},
        {"wrong header", "key\ten\tro\tes\n", "table.tsv:1: header"},
        {"no header", "# only a comment\n", "no header"},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        const auto result = generate(dir, c.table);
        // A generator that never started would also count as not succeeded, so the launch is
        // checked first.
        ASSERT_TRUE(result.launched) << c.what;
        EXPECT_FALSE(result.succeeded()) << c.what;
        EXPECT_NE(result.standardError.find(c.message), std::string::npos)
            << c.what << ": " << result.standardError;
    }
}

}  // namespace
