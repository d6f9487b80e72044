#include "Tallyport/records/CSVReport.h"
#include "platform/Process.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using tallyport::CSVReport;
using tallyport::ReportRow;
using tallyport::RowStatus;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// One row of each status, with names a spreadsheet or a strict reader would trip on.
std::vector<ReportRow> sampleRows() {
    return {
        {"A001/C0001.MXF", 1048576, "0123456789abcdef", "0123456789abcdef", RowStatus::ok(), "", "/d/A001/C0001.MXF"},
        {"A001/C0002.MXF", 0, "", "", RowStatus::skipped(), "", ""},
        {"take,2 \"best\".mov", 42, "aa", "bb", RowStatus::mismatch(true), "Sumele de control nu coincid", ""},
        {"=HYPERLINK(\"x\").mov", 7, "", "", RowStatus::error(), "line one\nline two", ""},
        {std::string("bad\xff.wav"), 3, "cc", "cc", RowStatus::ok(true), "", ""},
    };
}

}  // namespace

// cases/csv/expected.csv holds the exact bytes a destination's CSV carries for sampleRows().
TEST(CSVReport, WritesTheExpectedBytes) {
    TempDir dir;
    const std::string path = (dir.path() / "offload_report.csv").string();
    CSVReport csv;
    ASSERT_EQ(csv.create(path), 0);
    ASSERT_EQ(csv.append(CSVReport::head()), 0);
    for (const auto& row : sampleRows()) ASSERT_EQ(csv.append(CSVReport::line(row)), 0);
    const CSVReport::Closed closed = csv.close(platform::FlushPrimitives::system());
    EXPECT_FALSE(closed.failedFlush);
    EXPECT_EQ(closed.closeError, 0);
    EXPECT_FALSE(csv.incomplete());
    EXPECT_EQ(readFile(path), readFile(fs::path(TP_SOURCE_DIR) / "tests/records/cases/csv/expected.csv"));
}

TEST(CSVReport, FieldsAreQuotedOnlyWhereAReaderNeedsIt) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"plain.mov", "plain.mov"},          {"A001,take2.mov", "\"A001,take2.mov\""},
        {"a\"b", "\"a\"\"b\""},              {"a\nb", "\"a\nb\""},
        {"a\rb", "\"a\rb\""},                {"ăîşţâ ñ 日本", "ăîşţâ ñ 日本"},
        {"", ""},                            {"tab\there;semi", "tab\there;semi"},
        // What a spreadsheet would run as a formula is written as text.
        {"=HYPERLINK(\"evil.example\",\"open me\").MOV", "\"'=HYPERLINK(\"\"evil.example\"\",\"\"open me\"\").MOV\""},
        {"+1", "'+1"},                       {"-take.mov", "'-take.mov"},
        {"@SUM(A1)", "'@SUM(A1)"},           {"\tlead.mov", "'\tlead.mov"},
        {"\rlead.mov", "\"'\rlead.mov\""},   {"a=b+c.mov", "a=b+c.mov"},
        // The file is UTF-8: bytes that are not become U+FFFD.
        {std::string("bad\xff.mov"), "bad\xEF\xBF\xBD.mov"},
        {std::string("ctl\x01.mov"), std::string("ctl\x01.mov")},
    };
    for (const auto& c : cases) EXPECT_EQ(CSVReport::field(c.in), c.out);
}

// Two names that differ only in bytes that are not UTF-8 read alike in the name cell; their bytes,
// added to the error cell (after any error), tell them apart for a crew's tool reading the CSV,
// which still finds six cells a row.
TEST(CSVReport, NamesThatAreNotUTF8CarryTheirBytesInTheErrorCell) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    const fs::path path = dir.path() / "offload_report.csv";
    CSVReport csv;
    ASSERT_EQ(csv.create(path.string()), 0);
    ASSERT_EQ(csv.append(CSVReport::head()), 0);
    const std::vector<ReportRow> rows = {
        {std::string("A\xff.mov"), 1, "aa", "aa", RowStatus::ok(), "", ""},
        {std::string("A\xfe.mov"), 1, "", "", RowStatus::error(), "Citire eșuată", ""},
        {"A.mov", 1, "aa", "aa", RowStatus::ok(), "", ""},
    };
    for (const auto& row : rows) ASSERT_EQ(csv.append(CSVReport::line(row)), 0);
    ASSERT_EQ(csv.close(platform::FlushPrimitives::system()).closeError, 0);

    platform::ProcessOptions read;
    read.program = "/usr/bin/python3";
    read.arguments = {"-c",
                      "import csv, sys\n"
                      "for row in csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline='')):\n"
                      "    print(len(row), row[0], row[5], sep='|')\n",
                      path.string()};
    const auto result = platform::Process::run(read);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput,
              "6|fisier|eroare\n"
              "6|A\xEF\xBF\xBD.mov|numele nu poate fi scris exact în CSV; octeții lui (hex): 41 ff 2e 6d 6f 76\n"
              "6|A\xEF\xBF\xBD.mov|Citire eșuată — numele nu poate fi scris exact în CSV; octeții lui (hex): 41 fe 2e 6d 6f 76\n"
              "6|A.mov|\n");
}

// A link planted under the report's name is replaced, never written through.
TEST(CSVReport, ReplacesALinkPlantedUnderItsName) {
    TempDir dir;
    const fs::path victim = dir.path() / "victim.txt";
    testsupport::writeFile(victim, "keep");
    const fs::path path = dir.path() / "offload_report.csv";
    fs::create_symlink(victim, path);
    CSVReport csv;
    ASSERT_EQ(csv.create(path.string()), 0);
    ASSERT_EQ(csv.append(CSVReport::head()), 0);
    (void)csv.close(platform::FlushPrimitives::system());
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(readFile(path), CSVReport::head());
}

// A flush that fails makes the report incomplete: it is said once, and the close after it is not
// taken for a second failure.
TEST(CSVReport, AFailedFlushMakesItIncomplete) {
    TempDir dir;
    CSVReport csv;
    ASSERT_EQ(csv.create((dir.path() / "r.csv").string()), 0);
    ASSERT_EQ(csv.append(CSVReport::head()), 0);
    platform::FlushPrimitives failing;
    failing.fullFsync = [](int) { return EIO; };
    failing.fsync = [](int) { return EIO; };
    const CSVReport::Closed closed = csv.close(failing);
    ASSERT_TRUE(closed.failedFlush);
    EXPECT_EQ(closed.failedFlush->error, EIO);
    EXPECT_EQ(closed.closeError, 0);
    EXPECT_TRUE(csv.incomplete());
    EXPECT_FALSE(csv.isOpen());
    EXPECT_TRUE(csv.path());
    csv.abandon();
    EXPECT_FALSE(csv.path());
}

// Rows taken out are every row of the files named, whatever their names hold (commas, quotes, a
// line feed in a cell); the head and the other rows stay byte for byte, and what is appended after
// goes into the file at the CSV's name, which is left alone beside no temporary.
TEST(CSVReport, RowsTakenOutLeaveTheOthersWholeAndLaterRowsFollowThem) {
    TempDir dir;
    const std::string path = (dir.path() / "offload_report.csv").string();
    CSVReport csv;
    ASSERT_EQ(csv.create(path), 0);
    ASSERT_EQ(csv.append(CSVReport::head()), 0);
    const auto rows = sampleRows();
    for (const auto& row : rows) ASSERT_EQ(csv.append(CSVReport::line(row)), 0);
    // The same file again, as a retry writes it: both its rows go.
    ASSERT_EQ(csv.append(CSVReport::line(rows[2])), 0);
    platform::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    ASSERT_EQ(
        csv.dropRows(folder.get(), {rows[2].file, rows[3].file, "not/there.mov"}, platform::FlushPrimitives::system()),
        0);
    const ReportRow later{rows[2].file, 42, "aa", "", RowStatus::error(), "gone", ""};
    ASSERT_EQ(csv.append(CSVReport::line(later)), 0);
    ASSERT_FALSE(csv.close(platform::FlushPrimitives::system()).failedFlush);
    EXPECT_FALSE(csv.incomplete());
    EXPECT_EQ(readFile(path), CSVReport::head() + CSVReport::line(rows[0]) + CSVReport::line(rows[1]) +
                                  CSVReport::line(rows[4]) + CSVReport::line(later));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
