/*
 * Checks the diagnostic text log at two levels. The LineFormat and LogFileRotation tests drive
 * LogFile directly with a fixed time and temporary folders, so expected lines and sizes are exact.
 * The SharedLogs tests write through DiagnosticLog and look for the same message in the text file,
 * the structured log and a recording system-log sink. Those outputs belong to the whole process,
 * so the fixture marks a start point in both files, the messages carry a marker to search for, and
 * the files are read after a flush.
 */
#include "Tallyport/records/DiagnosticLog.h"

#include "Tallyport/records/StructuredLog.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "tests/records/RecordingSink.h"
#include "tests/support/AppendedLines.h"
#include "tests/support/InAChild.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tallyport::DiagnosticLog;
using tallyport::LogFile;
using testsupport::TempDir;
using Level = DiagnosticLog::Level;

namespace {

using namespace std::chrono_literals;

const auto callTime = std::chrono::system_clock::time_point(1'700'000'000s + 250ms);  // 22:13:20.250 UTC

// A missing file gives no lines rather than an error. A last line without its newline still counts
// as a line.
std::vector<std::string> diagnosticLines(const fs::path& file) {
    std::vector<std::string> out;
    if (!fs::exists(file)) return out;
    std::istringstream in(testsupport::readFile(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The time zone for the lines of one test, put back afterwards.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// Level names are padded to five characters so the categories line up, and a message is kept on
// one line by folding its newlines.
TEST(LineFormat, TimeLevelCategoryAndFoldedLines) {
    struct Row {
        const char* zone;
        Level level;
        std::string message;
        std::string expected;
    };
    // POSIX zone strings count hours west of UTC, so EET-2 lies two hours east: 22:13:20 becomes
    // 00:13:20 on the next day with +02:00. 3:30 lies west and gives 18:43:20 with -03:30. A zero
    // offset is written as Z. Each newline becomes the return symbol with a space on both sides,
    // even when the message is nothing else, while a carriage return stays as it is.
    const std::vector<Row> rows = {
        {"UTC0", Level::info, "two\nlines", "2023-11-14T22:13:20.250Z INFO  [appmover] two \u23CE lines\n"},
        {"EET-2", Level::debug, "x", "2023-11-15T00:13:20.250+02:00 DEBUG [appmover] x\n"},
        {"<-0330>3:30", Level::warning, "\n", "2023-11-14T18:43:20.250-03:30 WARN  [appmover]  \u23CE \n"},
        {"UTC0", Level::error, "a\r\nb", "2023-11-14T22:13:20.250Z ERROR [appmover] a\r \u23CE b\n"},
    };
    // Each in its zone, which only a child of this program may set: the shared logs' writers of
    // other tests may be stamping lines here.
    testsupport::expectInAChild([&] {
        for (const auto& row : rows) {
            testsupport::useTimeZone(row.zone);
            EXPECT_EQ(LogFile::formatLine(callTime, row.level, "appmover", row.message), row.expected) << row.zone;
        }
    });
}

TEST(LineFormat, LevelsByExactRawText) {
    EXPECT_STREQ(DiagnosticLog::rawValue(Level::warning), "WARN");
    // The text of each level must lead back to the same level, so a change to one direction needs
    // the other changed too.
    for (Level level : {Level::debug, Level::info, Level::warning, Level::error})
        EXPECT_EQ(DiagnosticLog::levelFromRaw(DiagnosticLog::rawValue(level)), level);
    // Case and length must match exactly. The padded form used in the file is not a raw value
    // either, so "ERROR " with its space is refused.
    for (const char* raw : {"warn", "WARNING", "Info", "", "ERROR "})
        EXPECT_EQ(DiagnosticLog::levelFromRaw(raw), std::nullopt) << raw;
}

// The size is checked before a line is written, not after, so a file just under the limit may grow
// past it by one line.
TEST(LogFileRotation, FiveMebibytesMovesToTheOneBackupBeforeTheLine) {
    struct Row {
        std::uintmax_t initial;
        bool rotatesFirst;
    };
    // The limit is 5 * 1024 * 1024 = 5,242,880 bytes and is inclusive: one byte less still takes
    // the line, exactly that size rotates first.
    for (const Row row : {Row{5'242'879, false}, Row{5'242'880, true}, Row{6'000'000, true}}) {
        TempDir dir;
        const fs::path file = dir / "Logs/Tallyport.log";
        testsupport::writeFile(file, "");
        // Growing an existing file fills it with zero bytes, which reaches the size without
        // writing megabytes of text. The file must exist first, hence the empty write above.
        fs::resize_file(file, row.initial);
        testsupport::writeFile(dir / "Logs/Tallyport.log.1", "older backup\n");
        {
            LogFile writer(file, [] { return callTime; });
            writer.append(Level::info, "appmover", "first");
            writer.flush();
            const auto line = LogFile::formatLine(callTime, Level::info, "appmover", "first");
            if (row.rotatesFirst) {
                // The backup has exactly the old size, so the line went into the new file. Had it
                // been written before the move, the backup would be longer by line.size().
                EXPECT_EQ(fs::file_size(dir / "Logs/Tallyport.log.1"), row.initial);
                EXPECT_EQ(testsupport::readFile(file), line);
            } else {
                EXPECT_EQ(testsupport::readFile(dir / "Logs/Tallyport.log.1"), "older backup\n");
                EXPECT_EQ(fs::file_size(file), row.initial + line.size());
                // Now past the limit: the next line starts a new file and the backup is replaced.
                writer.append(Level::info, "appmover", "second");
                writer.flush();
                EXPECT_EQ(fs::file_size(dir / "Logs/Tallyport.log.1"), row.initial + line.size());
                EXPECT_EQ(diagnosticLines(file).size(), 1u);
            }
        }
        // Rotation replaces the single backup instead of numbering further ones.
        EXPECT_FALSE(fs::exists(dir / "Logs/Tallyport.log.2"));
    }
}

TEST(LogFileRotation, CreatesItsFolderAndKeepsWritingToADeletedFile) {
    TempDir dir;
    const fs::path file = dir / "deep/Logs/Tallyport.log";
    LogFile writer(file, [] { return callTime; });
    writer.append(Level::info, "c", "one");
    writer.flush();
    // Without this check the missing file at the end would prove nothing, as the writer might not
    // have created it at all.
    ASSERT_EQ(diagnosticLines(file).size(), 1u);
    // Removing the file takes away its name, but a handle already open stays valid. The writer
    // does not look the path up again for the next line.
    fs::remove(file);
    writer.append(Level::info, "c", "two");
    writer.flush();
    EXPECT_FALSE(fs::exists(file)) << "the open handle keeps writing to the deleted file";
}

// The shared writers behind DiagnosticLog live in this test process's private home.
struct SharedLogs : ::testing::Test {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    // Both files are the process's: only what this test writes to them is looked at.
    std::optional<testsupport::AppendedLines> textWritten;
    // Both are empty until SetUp, because the start points can be taken only after the flush
    // there.
    std::optional<testsupport::AppendedLines> recordsWritten;

    // The order matters: lines still waiting from earlier tests are flushed before the start
    // points are taken, or they would count as written by this test.
    void SetUp() override {
        tallyport::SystemLogSink::setCurrent(sink);
        flushAll();
        textWritten.emplace(DiagnosticLog::fileURL());
        recordsWritten.emplace(tallyport::StructuredLog::shared().currentFile());
    }
    // Undoes each process-wide change a test may have made, even after a failed assertion, so the
    // next test starts with verbose and structured debug off.
    void TearDown() override {
        tallyport::SystemLogSink::setCurrent(nullptr);
        platform::Settings::shared().remove("Tallyport.verboseLog");
        tallyport::StructuredLog::shared().setDebugUntilRelaunch(false);
        flushAll();
    }
    static void flushAll() {
        LogFile::shared().flush();
        tallyport::StructuredLog::shared().flush();
    }
    // Text-log lines that hold `needle`.
    std::vector<std::string> textLines(const std::string& needle) const {
        std::vector<std::string> out;
        for (const auto& line : textWritten->lines())
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }
    // Structured records whose message holds `needle`.
    std::vector<nlohmann::json> records(const std::string& needle) const {
        // A line that is not valid JSON, or has no text under msg, throws here and fails the test,
        // so the format of every record written since SetUp is checked as well.
        std::vector<nlohmann::json> out;
        for (const auto& line : recordsWritten->lines()) {
            auto r = nlohmann::json::parse(line);
            if (r["msg"].get<std::string>().find(needle) != std::string::npos) out.push_back(r);
        }
        return out;
    }
    // The sink receives messages from the whole process, so the category is matched along with the
    // marker.
    std::vector<RecordingSink::Entry> sinkEntries(const std::string& needle) const {
        std::vector<RecordingSink::Entry> out;
        for (const auto& e : sink->entries())
            if (e.category == "appmover" && e.message.find(needle) != std::string::npos) out.push_back(e);
        return out;
    }
};

TEST_F(SharedLogs, FileLivesInTheLogsFolder) {
    EXPECT_EQ(DiagnosticLog::fileURL(), platform::paths::logsDir() / "Tallyport.log");
    // The fixture reads fileURL() while the shared writer writes to file(). If the two differed,
    // the text checks below would look at the wrong file.
    EXPECT_EQ(LogFile::shared().file(), DiagnosticLog::fileURL());
}

TEST_F(SharedLogs, InfoGoesEverywhereRedactedAsOneLine) {
    const DiagnosticLog log("appmover");
    // The marker stands after the newline and the password, so finding it also shows that
    // redaction stops at the end of the secret and the second line is not lost.
    log.write(Level::info, "moved /Users/alice/Tallyport.app\npassword=hunter2 mark-info");
    flushAll();

    const auto text = textLines("mark-info");
    ASSERT_EQ(text.size(), 1u);
    // The time stamp is left out of the comparison because the shared writer is not given the
    // fixed time. The newline is folded here, while the system log and the record below keep it.
    EXPECT_NE(text[0].find(" INFO  [appmover] moved ~/Tallyport.app \u23CE password=<redacted> mark-info"),
              std::string::npos)
        << text[0];

    const auto sys = sinkEntries("mark-info");
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_EQ(sys[0].type, tallyport::SystemLogType::info);
    EXPECT_EQ(sys[0].subsystem, "dev.velmar.tallyport");
    EXPECT_EQ(sys[0].message, "moved ~/Tallyport.app\npassword=<redacted> mark-info");

    const auto rec = records("mark-info");
    ASSERT_EQ(rec.size(), 1u);
    // The event name is the category followed by ".message".
    EXPECT_EQ(rec[0]["event"], "appmover.message");
    EXPECT_EQ(rec[0]["component"], "appmover");
    EXPECT_EQ(rec[0]["level"], "info");
    EXPECT_EQ(rec[0]["msg"], "moved ~/Tallyport.app\npassword=<redacted> mark-info");
    // Without fields or a job the keys are absent, not present with an empty value.
    EXPECT_FALSE(rec[0].contains("fields"));
    EXPECT_FALSE(rec[0].contains("job"));
}

TEST_F(SharedLogs, WarningIsAnErrorToTheSystemLogAndWarnInTheFile) {
    DiagnosticLog("appmover").write(Level::warning, "mark-warn");
    flushAll();
    const auto text = textLines("mark-warn");
    ASSERT_EQ(text.size(), 1u);
    EXPECT_NE(text[0].find(" WARN  [appmover] mark-warn"), std::string::npos);
    ASSERT_EQ(sinkEntries("mark-warn").size(), 1u);
    // One warning has three names: error for the system log, WARN in the text file and "warning"
    // in the record.
    EXPECT_EQ(sinkEntries("mark-warn")[0].type, tallyport::SystemLogType::error);
    ASSERT_EQ(records("mark-warn").size(), 1u);
    EXPECT_EQ(records("mark-warn")[0]["level"], "warning");
}

// The switches add up from one write to the next: d1 and d2 run with both off, d3 with verbose on,
// d4 with both on. The system log gets all four regardless.
TEST_F(SharedLogs, DebugNeedsVerboseForTheFileAndDebuggingForTheMirror) {
    const DiagnosticLog log("appmover");
    log.write(Level::debug, "mark-d1");
    platform::Settings::shared().setString("Tallyport.verboseLog", "true");  // not a Boolean: still off
    log.write(Level::debug, "mark-d2");
    platform::Settings::shared().setBool("Tallyport.verboseLog", true);
    log.write(Level::debug, "mark-d3");
    tallyport::StructuredLog::shared().setDebugUntilRelaunch(true);
    log.write(Level::debug, "mark-d4");
    // The flush comes after both switches are on, yet d1 must stay out of the files: whether a
    // message is logged is settled when it is written, not when it is flushed.
    flushAll();

    for (const char* mark : {"mark-d1", "mark-d2", "mark-d3", "mark-d4"}) {
        ASSERT_EQ(sinkEntries(mark).size(), 1u) << mark;
        EXPECT_EQ(sinkEntries(mark)[0].type, tallyport::SystemLogType::debug) << mark;
    }
    EXPECT_TRUE(textLines("mark-d1").empty());
    EXPECT_TRUE(textLines("mark-d2").empty());
    EXPECT_EQ(textLines("mark-d3").size(), 1u);
    EXPECT_EQ(textLines("mark-d4").size(), 1u);
    EXPECT_TRUE(records("mark-d1").empty());
    EXPECT_TRUE(records("mark-d3").empty()) << "verbose file logging does not switch on structured debug";
    ASSERT_EQ(records("mark-d4").size(), 1u);
    EXPECT_EQ(records("mark-d4")[0]["level"], "debug");
}

TEST_F(SharedLogs, LinesOfOneWriterKeepTheirOrder) {
    const DiagnosticLog log("appmover");
    for (int i = 0; i < 50; ++i) log.write(Level::error, "mark-order " + std::to_string(i));
    flushAll();
    const auto text = textLines("mark-order ");
    ASSERT_EQ(text.size(), 50u);
    // The position is checked by the end of the line, since "mark-order 1" is also found inside
    // "mark-order 10".
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(text[i].ends_with("mark-order " + std::to_string(i))) << text[i];
}

}  // namespace
