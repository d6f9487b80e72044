/*
 * Drives the exiftool wrapper with a fake program whose output is set per run under "numeric",
 * "printed" and "ver", and which records its calls. A batch read starts the program twice, then
 * merges both JSON answers into a table from file name to either a list of tags or an error text.
 * The tests follow that path: the command lines, failures, merging, the matching of reported names
 * to requested ones, and last the version query and the search for the program.
 */
#include "kivo-metadata-core/src/exiftool.h"

#include "tests/kivo-metadata-core/ExtractorTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace kivo::exiftool {
namespace {

using kivo::testing::FakeExiftool;
using kivo::testing::ScopedEnv;
using testsupport::TempDir;

// The UTF-8 form of U+FFFD. Table keys are valid UTF-8, with each bad byte of a file name replaced
// by this, so "b\xFF.mov" has to be looked up with it.
const std::string replacement = "\xEF\xBF\xBD";

// The tags of `key` in `table`, or a failure of the test.
const std::vector<model::RawTag>& tagsOf(const BatchTable& table, const std::string& key) {
    // Static because the function returns a reference, and a local vector would be gone by the
    // time the caller used it. ADD_FAILURE does not end the test, so something valid must still be
    // returned.
    static const std::vector<model::RawTag> none;
    const auto entry = table.find(key);
    if (entry == table.end()) {
        ADD_FAILURE() << "no entry for " << key;
        return none;
    }
    if (const auto* error = std::get_if<std::string>(&entry->second)) {
        ADD_FAILURE() << key << " failed: " << *error;
        return none;
    }
    return std::get<std::vector<model::RawTag>>(entry->second);
}

// The two command lines differ only in -n, which asks exiftool for unconverted values. Without the
// "--" the file "-x.mov" would be read as an option.
TEST(Exiftool, BothRunsInOrderWithTheFilesAfterTheEndOfOptions) {
    FakeExiftool fake;
    fake.set("numeric", "not json");  // a failed first run does not spare the second
    read_batch(fake.program(), {"-x.mov", "b c.mov"});
    const std::vector<std::string> expected{
        "[-json][-G1][-a][-u][-q][-q][-api][largefilesupport=1][-n][--][-x.mov][b c.mov]",
        "[-json][-G1][-a][-u][-q][-q][-api][largefilesupport=1][--][-x.mov][b c.mov]"};
    EXPECT_EQ(fake.calls(), expected);
}

TEST(Exiftool, AFailedRunGivesEveryFileOfTheBatchItsErrorText) {
    struct Case {
        const char* what;
        std::string numericOut, numericErr, printedOut, printedErr;
        std::string expected;  // the whole error text, or its beginning when it ends in "*"
    };
    // A valid answer for the run that is not under test, so the failure can only come from the
    // other one.
    const std::string good = R"([{"SourceFile":"a.mov","QuickTime:Duration":1}])";
    // One outer bracket and 64 inner ones make 65 levels, one more than is accepted.
    const std::string deep = "[" + std::string(64, '[') + std::string(64, ']') + "]";
    // A run without usable output fails even if it printed no error: the text is then empty, but
    // the entry is still an error and not an empty list of tags. The number 1e999 is valid JSON
    // yet too large for a double. In the last case the good numeric answer is thrown away, since
    // tags need both runs.
    const std::vector<Case> cases{
        {"empty output: standard error, trimmed", "", "  Error: disk gone \n", good, "", "Error: disk gone"},
        {"only white space and no standard error", " \n\t", "", good, "", ""},
        {"not JSON", "Warning: something", "", good, "", "exiftool json: *"},
        {"JSON but not an array", R"({"SourceFile":"a.mov"})", "", good, "", "exiftool json: *"},
        {"a number beyond a double", R"([{"SourceFile":"a.mov","X:Y":1e999}])", "", good, "", "exiftool json: *"},
        {"nested deeper than 64 levels", deep, "", good, "", "exiftool json: *"},
        {"the numeric run's error wins", "", "first", "", "second", "first"},
        {"the printed run failing fails the batch", good, "", "", "second", "second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeExiftool fake;
        fake.set("numeric", c.numericOut, c.numericErr);
        fake.set("printed", c.printedOut, c.printedErr);
        const BatchTable table = read_batch(fake.program(), {"a.mov", "b\xFF.mov"});
        // Each file gets its own entry with the same text, so a caller can look up any file of a
        // failed batch.
        ASSERT_EQ(table.size(), 2u);
        for (const auto& key : {std::string("a.mov"), "b" + replacement + ".mov"}) {
            ASSERT_TRUE(table.contains(key)) << key;
            const auto* error = std::get_if<std::string>(&table.at(key));
            ASSERT_NE(error, nullptr);
            if (c.expected.ends_with('*'))
                EXPECT_TRUE(error->starts_with(c.expected.substr(0, c.expected.size() - 1))) << *error;
            else
                EXPECT_EQ(*error, c.expected);
        }
    }
}

TEST(Exiftool, AFolderAsExiftoolCannotBeStarted) {
    TempDir folder;
    const BatchTable table = read_batch(folder.path().string(), {"a.mov"});
    ASSERT_TRUE(table.contains("a.mov"));
    // The folder exists but cannot be executed, so the system's reason ends up in the table as for
    // any failed run. The version query reports the same failure as nullopt, without a reason.
    EXPECT_EQ(std::get<std::string>(table.at("a.mov")), "exiftool: Permission denied");
    EXPECT_EQ(version(folder.path().string()), std::nullopt);
}

TEST(Exiftool, TagsMergeTheNumericAndThePrintedRun) {
    FakeExiftool fake;
    // The number 7 and the string "text" are not objects and are skipped without failing the
    // batch.
    fake.set("numeric",
             R"([7, "text", {"SourceFile":"a.mov","QuickTime:Duration":1.5,"QuickTime:Duration":2.5,)"
             R"("NoGroup":true,"Composite:ImageSize":"64 64","Sony:List":[1,2],"X:Only":null},)"
             R"({"SourceFile":"b.mov","File:FileSize":10},)"
             R"({"SourceFile":"stray.mov","File:FileSize":1}])");
    fake.set("printed",
             R"([{"SourceFile":"a.mov","QuickTime:Duration":"2.50 s","NoGroup":"Yes",)"
             R"("Composite:ImageSize":"64x64","Sony:List":[1,{"k":"v"}]}])");
    const BatchTable table = read_batch(fake.program(), {"a.mov", "b.mov", "c.mov"});

    const auto& a = tagsOf(table, "a.mov");
    // The object has six members that are tags, but QuickTime:Duration occurs twice, which leaves
    // five. The order is Composite, NoGroup, QuickTime, Sony, X, so the indexes below depend on
    // the full names and not on the order in the JSON.
    ASSERT_EQ(a.size(), 5u);
    // In byte order of the full names; "SourceFile" is no tag.
    EXPECT_EQ(a[0].group, "Composite");
    EXPECT_EQ(a[0].name, "ImageSize");
    EXPECT_EQ(a[0].raw, "64 64");
    EXPECT_EQ(a[0].printed, "64x64");
    EXPECT_EQ(a[1].group, "");
    EXPECT_EQ(a[1].name, "NoGroup");
    EXPECT_EQ(a[1].raw, true);
    EXPECT_EQ(a[2].name, "Duration");
    EXPECT_EQ(a[2].raw, 2.5) << "the later of two equal members";
    EXPECT_EQ(a[2].printed, "2.50 s");
    EXPECT_EQ(a[3].name, "List");
    EXPECT_EQ(a[3].printed, R"([1,{"k":"v"}])") << "a printed value that is no string, as compact JSON";
    EXPECT_EQ(a[4].name, "Only");
    // A null value is still a tag. It has no printed form because the printed run did not report
    // that member.
    EXPECT_TRUE(a[4].raw.is_null());
    EXPECT_EQ(a[4].printed, std::nullopt);

    const auto& b = tagsOf(table, "b.mov");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].printed, std::nullopt) << "a file the printed run left out";

    EXPECT_FALSE(table.contains("c.mov")) << "a file no object reported";
    EXPECT_TRUE(table.contains("stray.mov")) << "an object that stands for no file of the batch";
}

TEST(Exiftool, FilesThatDifferOnlyInCaseOrByBadBytesKeepTheirOwnTags) {
    // exiftool prints each byte of a name that is not UTF-8 as "?", and reports every file under
    // the spelling it was given; the folded match is only for a spelling it changed.
    FakeExiftool fake;
    const std::string numeric = R"([{"SourceFile":"d/A.MOV","T:N":"upper"},{"SourceFile":"d/a.mov","T:N":"lower"},)"
                                R"({"SourceFile":"d/b??.mov","T:N":"bytes"},)"
                                R"({"SourceFile":"C:\\Clips\\A001.MOV","T:N":"folded"}])";
    fake.set("numeric", numeric);
    fake.set("printed", numeric);
    // The bytes C3 and FF are both invalid here, since FF cannot continue the sequence C3 begins.
    // That gives two question marks in exiftool's answer and two replacement characters in the
    // key. The last name matches only after case and the direction of the slashes are ignored.
    const BatchTable table = read_batch(fake.program(), {"d/a.mov", "d/A.MOV", "d/b\xC3\xFF.mov", "c:/clips/a001.mov"});
    EXPECT_EQ(tagsOf(table, "d/a.mov").at(0).raw, "lower");
    EXPECT_EQ(tagsOf(table, "d/A.MOV").at(0).raw, "upper");
    EXPECT_EQ(tagsOf(table, "d/b" + replacement + replacement + ".mov").at(0).raw, "bytes");
    EXPECT_EQ(tagsOf(table, "c:/clips/a001.mov").at(0).raw, "folded");
    // Four files and four entries: no object was also filed under the spelling exiftool reported.
    EXPECT_EQ(table.size(), 4u);
}

// "x/A.mov" equals neither of the first two names but folds to both, and the earlier one in the
// list is taken. A name that matches nothing comes back unchanged.
TEST(Exiftool, CanonicalKeyPrefersTheExactSpelling) {
    const std::vector<std::string> files{"x/A.MOV", "x/a.mov", "x/\xEF\xBF\xBD.mov"};
    EXPECT_EQ(canonical_key("x/a.mov", files), "x/a.mov");
    EXPECT_EQ(canonical_key("x/A.mov", files), "x/A.MOV");
    EXPECT_EQ(canonical_key("x/?.mov", files), "x/\xEF\xBF\xBD.mov");
    EXPECT_EQ(canonical_key("x\\A.MOV", files), "x/A.MOV");
    EXPECT_EQ(canonical_key("elsewhere.mov", files), "elsewhere.mov");
}

TEST(Exiftool, ExiftoolRunsInTheExtractorsProcessGroup) {
    // Whoever ends the extractor by its group (the application's cancel, a Ctrl-C) ends exiftool.
    TempDir dir;
    const auto program = dir / "exiftool";
    // The fifth field of /proc/PID/stat is the process group. The unquoted expansion splits the
    // line at blanks, which works because the program's name has none that would shift the fields.
    // The script prints no JSON, so the results of the calls below are ignored.
    testsupport::writeFile(program, "#!/bin/sh\nset -- $(cat /proc/$$/stat)\necho \"$5\" >> \"$(dirname \"$0\")/groups\"\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    version(program.string());
    read_batch(program.string(), {"a.mov"});
    const std::string ours = std::to_string(::getpgrp());
    // Three lines, one from the version query and two from the batch, which starts the program
    // once per run.
    EXPECT_EQ(testsupport::readFile(dir / "groups"), ours + "\n" + ours + "\n" + ours + "\n");
}

TEST(Exiftool, VersionIsTheTrimmedAnswer) {
    FakeExiftool fake;
    fake.set("ver", "\n 12.57 \n");
    EXPECT_EQ(version(fake.program()), "12.57");
    fake.set("ver", "");
    EXPECT_EQ(version(fake.program()), "") << "printing nothing is not being unavailable";
    // Each version query starts the program again; the first answer is not kept for the second.
    ASSERT_EQ(fake.calls().size(), 2u);
    EXPECT_EQ(fake.calls()[0], "[-ver]");
}

TEST(Exiftool, LocateTakesTheVariableMadeAbsoluteElseTheList) {
    TempDir dir;
    const auto listed = dir / "listed-exiftool";
    testsupport::writeFile(listed, "");
    // The absent entry comes first, so the search has to go on past a path that does not exist.
    const std::vector<std::string> list{(dir / "absent").string(), listed.string()};
    {
        ScopedEnv unset("KIVO_EXIFTOOL", std::nullopt);
        EXPECT_EQ(locate(list), listed.string());
        EXPECT_EQ(locate({(dir / "absent").string()}), std::nullopt);
    }
    {
        // A variable that names nothing does not end the search; the list is used as if it were
        // not set.
        ScopedEnv missing("KIVO_EXIFTOOL", (dir / "nothing-here").string());
        EXPECT_EQ(locate(list), listed.string());
    }
    {
        ScopedEnv notText("KIVO_EXIFTOOL", (dir / "bad\xFF").string());
        // The file is created so that it does exist, and its name is the only reason left to turn
        // it down.
        testsupport::writeFile(dir / "bad\xFF", "");
        EXPECT_EQ(locate(list), listed.string()) << "a name that is not UTF-8 is not taken";
    }
    {
        // A bare name is made absolute: started as it is, it would be looked up in PATH.
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        ScopedEnv bare("KIVO_EXIFTOOL", "listed-exiftool");
        const auto found = locate(list);
        // The working directory belongs to the whole process, so it is put back before the check.
        // The lookup has to come before this, since the bare name is resolved against the folder
        // set above.
        std::filesystem::current_path(cwd);
        EXPECT_EQ(found, listed.string());
        ScopedEnv folder("KIVO_EXIFTOOL", dir.path().string());
        EXPECT_EQ(locate(list), dir.path().string()) << "anything that exists is taken";
    }
}

}  // namespace
}  // namespace kivo::exiftool
