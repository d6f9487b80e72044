/*
 * Exercises the structured log from a call to the bytes on disk: the keys and redaction of a
 * record, which levels are written, rotation by size and age, and recovery from failed writes.
 * Most tests build a private log in a temporary folder, with a manual clock and a recording sink
 * in place of the system log. They call `log`, then `flush`, and only then read the file, since a
 * record is not promised to be there earlier. The last test uses the process's shared log, its
 * state folder and the real system log instead.
 */
#include "Tallyport/records/StructuredLog.h"

#include "Tallyport/core/Version.h"
#include "platform/Clock.h"
#include "tests/records/RecordingSink.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tallyport::LogLevel;
using tallyport::StructuredLog;
using testsupport::TempDir;

namespace {

using namespace std::chrono_literals;

// 2023-11-14T22:13:20.250Z
const platform::Clock::TimePoint start = platform::Clock::TimePoint(1'700'000'000s + 250ms);

// The default limits equal the standard ones, so a test names a limit only when it depends on it.
// What is not set here, such as the age limit, stays standard.
StructuredLog::Config configIn(const fs::path& dir, std::int64_t maxBytes = 5'242'880, int maxFiles = 5) {
    StructuredLog::Config c = StructuredLog::Config::standard();
    c.directory = dir;
    c.maxBytes = maxBytes;
    c.maxFiles = maxFiles;
    return c;
}

// `getline` drops the newline and also returns a last line that lacks one, so the count alone does
// not show that the file ends cleanly. An empty file gives no lines.
std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(testsupport::readFile(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Plain `nlohmann::json` sorts its keys on parsing and would hide the order in the file;
// `ordered_json` keeps it.
std::vector<std::string> keysInFileOrder(const std::string& line) {
    std::vector<std::string> keys;
    const auto object = nlohmann::ordered_json::parse(line);
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// The clock stands at `start` until a test advances it, which makes timestamps and file ages
// exact. The logs read it through a captured `this`, so none may outlive the fixture. Logs made by
// the same fixture also share one sink, whose entries add up.
struct Fixture : ::testing::Test {
    TempDir dir;
    platform::ManualClock clock{start};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    std::unique_ptr<StructuredLog> makeLog(StructuredLog::Config config) {
        return std::make_unique<StructuredLog>(std::move(config), "0a1b2c3d", [this] { return clock.now(); }, sink);
    }
    std::unique_ptr<StructuredLog> makeLog() { return makeLog(configIn(dir.path())); }

    // For tests that log exactly once. A wrong count is reported without ending the test, and an
    // empty file gives a null value, so that `front()` is not called on an empty vector.
    nlohmann::json onlyRecord(StructuredLog& log) {
        log.flush();
        const auto all = lines(log.currentFile());
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? nlohmann::json() : nlohmann::json::parse(all.front());
    }
};

using RecordShape = Fixture;

// The optional arguments are left out, and their keys are then missing from the record, not
// written as null.
TEST_F(RecordShape, BareCallHasNineSortedKeys) {
    auto log = makeLog();
    log->log(LogLevel::info, "app", "app.launched", "Aplicație pornită");
    log->flush();
    const auto all = lines(log->currentFile());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(keysInFileOrder(all[0]), (std::vector<std::string>{"app", "build", "component", "event", "level", "msg",
                                                                "platform", "session", "ts"}));
    const auto r = nlohmann::json::parse(all[0]);
    EXPECT_EQ(r["ts"], "2023-11-14T22:13:20.250Z");
    EXPECT_EQ(r["level"], "info");
    EXPECT_EQ(r["component"], "app");
    EXPECT_EQ(r["event"], "app.launched");
    EXPECT_EQ(r["msg"], "Aplicație pornită");
    EXPECT_EQ(r["session"], "0a1b2c3d");
    EXPECT_EQ(r["app"], tallyport::productVersion());
    EXPECT_EQ(r["build"], tallyport::buildNumber());
    EXPECT_EQ(r["platform"], tallyport::platformText());
    // `rfind` with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r["platform"].get<std::string>().rfind("Linux ", 0), 0u);
}

// Job, destination, fields and error add five keys to the nine of a bare call: `dest`,
// `errorCode`, `errorDomain`, `fields` and `job`. The error's text gets no key of its own at the
// top level; it goes into `fields` as `error`.
TEST_F(RecordShape, FullCallHasFourteenSortedKeys) {
    auto log = makeLog();
    // The fields are given with zeta before alpha, so that the sorted order checked below is not
    // just the order of the call.
    log->log(LogLevel::error, "reporting", "report.pdf.failed", "PDF failed", std::string("job-1"),
             tallyport::destinationLogID("/Volumes/RAID"), tallyport::LogFields{{"zeta", "1"}, {"alpha", "2"}},
             tallyport::Error("Tallyport", 7, "disk full"));
    log->flush();
    const auto all = lines(log->currentFile());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(keysInFileOrder(all[0]),
              (std::vector<std::string>{"app", "build", "component", "dest", "errorCode", "errorDomain", "event",
                                        "fields", "job", "level", "msg", "platform", "session", "ts"}));
    const auto r = nlohmann::json::parse(all[0]);
    EXPECT_EQ(r["job"], "job-1");
    EXPECT_EQ(r["dest"], tallyport::destinationLogID("/Volumes/RAID"));
    EXPECT_EQ(r["errorDomain"], "Tallyport");
    EXPECT_EQ(r["errorCode"], 7);
    EXPECT_TRUE(r["errorCode"].is_number_integer());
    EXPECT_EQ(r["fields"], (nlohmann::json{{"alpha", "2"}, {"error", "disk full"}, {"zeta", "1"}}));
    // The comparison above ignores key order, so the inner object is read once more with its order
    // kept.
    EXPECT_EQ(keysInFileOrder(nlohmann::ordered_json::parse(all[0])["fields"].dump()),
              (std::vector<std::string>{"alpha", "error", "zeta"}));
}

// An error's description is added to the fields as `error` unless the caller has already set that
// key. The domain and code are written in all three cases, also when the caller's own text wins.
TEST_F(RecordShape, ErrorFieldsFollowTheCaller) {
    struct Row {
        const char* name;
        std::optional<tallyport::LogFields> fields;
        nlohmann::json expectedFields;
    };
    const std::vector<Row> rows = {
        {"no fields: a new set with the redacted description", std::nullopt,
         nlohmann::json{{"error", "open ~/x: password=<redacted>"}}},
        {"fields without error gain it", tallyport::LogFields{{"file", "a.mov"}},
         nlohmann::json{{"error", "open ~/x: password=<redacted>"}, {"file", "a.mov"}}},
        {"the caller's own error field stays", tallyport::LogFields{{"error", "mine"}},
         nlohmann::json{{"error", "mine"}}},
    };
    for (const auto& row : rows) {
        // A folder for each row, because `onlyRecord` expects a single line in the file.
        TempDir rowDir;
        auto log = makeLog(configIn(rowDir.path()));
        // The description holds a home folder and a password. The first becomes `~` and the value
        // of the second `<redacted>`, so the expected text is "open ~/x: password=<redacted>".
        log->log(LogLevel::warning, "copy", "copy.failed", "m", std::nullopt, std::nullopt, row.fields,
                 tallyport::LogError("POSIX", 28, "open /home/alice/x: password=hunter2"));
        const auto r = onlyRecord(*log);
        EXPECT_EQ(r["fields"], row.expectedFields) << row.name;
        EXPECT_EQ(r["errorDomain"], "POSIX") << row.name;
        EXPECT_EQ(r["errorCode"], 28) << row.name;
    }
}

TEST_F(RecordShape, MessagesAndFieldsAreRedactedButNamesAndPathsStay) {
    auto log = makeLog();
    // The value "abc" looks like no secret: it is masked because of its key, `authToken`. The
    // other two values are changed for what they contain, and the path under /Volumes passes
    // untouched.
    log->log(LogLevel::info, "engine", "job.started", "from /Users/alice/Movies to /Volumes/CARD/A001.MOV",
             std::nullopt, std::nullopt,
             tallyport::LogFields{{"authToken", "abc"}, {"bundle", "/home/bob/Tallyport"}, {"seen", "x@y.org"}});
    const auto r = onlyRecord(*log);
    EXPECT_EQ(r["msg"], "from ~/Movies to /Volumes/CARD/A001.MOV");
    EXPECT_EQ(r["fields"],
              (nlohmann::json{{"authToken", "<redacted>"}, {"bundle", "~/Tallyport"}, {"seen", "<email>"}}));
    EXPECT_FALSE(r.contains("errorDomain"));
    EXPECT_FALSE(r.contains("errorCode"));
}

// A path is made of folder names, which the long-token rule takes for a secret: a field that holds
// a path keeps them (only a home folder and an address are masked), free text does not.
TEST_F(RecordShape, APathFieldKeepsItsFolderNamesWhereFreeTextLosesThem) {
    // Written as free text, this path loses everything between its first slash and ".MOV": the
    // folder names and the slashes joining them count as one long token.
    const std::string clip = "/media/ana/CARD_2026-12-17/Proiect_Zi01_Camera_A/DCIM/C0001.MOV";
    auto log = makeLog();
    // The same path is passed under `path` and inside `reason`, so the key alone decides which
    // rule applies. `destPath` shows what is still masked in a path field: /home/bob becomes `~`
    // and the folder named like an address becomes `<email>`, while the long dated folder between
    // them stays.
    log->log(LogLevel::warning, "metadata", "metadata.csvExcluded", "Clip " + clip, std::string("job"),
             std::string("d-1"),
             tallyport::LogFields{{"path", clip},
                                  {"relPath", "Proiect_Zi01_Camera_A/DCIM/C0001.MOV"},
                                  {"destPath", "/home/bob/Footage_2026_12_17_Day01/ana@example.com/A.MOV"},
                                  {"reason", "Nu pot scrie " + clip}});
    const auto r = onlyRecord(*log);
    EXPECT_EQ(r["fields"], (nlohmann::json{{"path", clip},
                                           {"relPath", "Proiect_Zi01_Camera_A/DCIM/C0001.MOV"},
                                           {"destPath", "~/Footage_2026_12_17_Day01/<email>/A.MOV"},
                                           {"reason", "Nu pot scrie /<secret>.MOV"}}));
    EXPECT_EQ(r["msg"], "Clip /<secret>.MOV");
}

// An empty set of fields differs from no fields: it writes an empty object, where a bare call
// leaves the key out.
TEST_F(RecordShape, EmptyFieldsStayAnEmptyObject) {
    auto log = makeLog();
    log->log(LogLevel::info, "c", "e", "m", std::nullopt, std::nullopt, tallyport::LogFields{});
    const auto r = onlyRecord(*log);
    ASSERT_TRUE(r.contains("fields"));
    EXPECT_TRUE(r["fields"].is_object());
    EXPECT_TRUE(r["fields"].empty());
}

// The byte C3 opens a two-byte character, but 28 is "(" and cannot continue it. So C3 alone
// becomes the replacement character U+FFFD, in UTF-8 the bytes EF BF BD, and the bracket stays. By
// default the JSON library throws on such text when it writes it out.
TEST_F(RecordShape, SlashUnescapedAndBadUTF8ReplacedNotThrown) {
    auto log = makeLog();
    log->log(LogLevel::info, "comp\xff", "e", "a/b \xc3\x28 end");
    log->flush();
    const auto all = lines(log->currentFile());
    ASSERT_EQ(all.size(), 1u);
    // Searched in the raw line, because a parser would turn an escaped slash back into a plain one
    // and hide the difference.
    EXPECT_NE(all[0].find("\"msg\":\"a/b \xEF\xBF\xBD( end\""), std::string::npos) << all[0];
    EXPECT_EQ(nlohmann::json::parse(all[0])["component"], "comp\xEF\xBF\xBD");
    // Replacing bad bytes does not count as a failed write.
    EXPECT_EQ(log->lastWriteError(), std::nullopt);
}

TEST(LogRecordJSON, RoundTripsAndRejectsWrongTypes) {
    // One optional member is left empty, so the round trip covers an absent value too.
    tallyport::LogRecord r{"t", "info", "c", "e", "a", "b", "p", "s", "j", std::nullopt, "m",
                           tallyport::LogFields{{"k", "v"}}, "D", 3};
    EXPECT_EQ(tallyport::LogRecord::fromJSON(r.toJSON()), r);
    auto bad = r.toJSON();
    // The text "3" is not taken for the number 3: a wrong type makes the whole record unreadable,
    // as does the missing `msg` below.
    bad["errorCode"] = "3";
    EXPECT_EQ(tallyport::LogRecord::fromJSON(bad), std::nullopt);
    bad = r.toJSON();
    bad.erase("msg");
    EXPECT_EQ(tallyport::LogRecord::fromJSON(bad), std::nullopt);

    // Raw level 5 is the highest; the numbers just outside the range give no level instead of the
    // nearest one.
    EXPECT_EQ(tallyport::logLevelFromRaw(5), LogLevel::critical);
    EXPECT_EQ(tallyport::logLevelFromRaw(6), std::nullopt);
    EXPECT_EQ(tallyport::logLevelFromRaw(-1), std::nullopt);
}

using LevelGating = Fixture;

TEST_F(LevelGating, DebugOnlyWhileDebuggingTraceNever) {
    auto log = makeLog();
    log->log(LogLevel::trace, "c", "t.before", "m");
    log->log(LogLevel::debug, "c", "d.before", "m");
    log->flush();
    // Not even an empty file is made: dropped calls never reach the append that would create it.
    EXPECT_FALSE(fs::exists(log->currentFile()));
    EXPECT_TRUE(sink->entries().empty()) << "a dropped call leaves no trace in the system log either";

    // Switching debugging on or off logs an info record of its own. Of the calls in this test the
    // file therefore holds three records: the switch on, `d.after` and the switch off. The trace
    // call is dropped even while debugging is on.
    log->setDebugUntilRelaunch(true);
    EXPECT_TRUE(log->debugUntilRelaunch());
    log->log(LogLevel::trace, "c", "t.after", "m");
    log->log(LogLevel::debug, "c", "d.after", "m");
    log->setDebugUntilRelaunch(false);
    log->log(LogLevel::debug, "c", "d.off", "m");
    log->flush();

    std::vector<std::string> events, levels;
    for (const auto& line : lines(log->currentFile())) {
        const auto r = nlohmann::json::parse(line);
        events.push_back(r["event"]);
        levels.push_back(r["level"]);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"diagnostics.debug.enabled", "d.after", "diagnostics.debug.disabled"}));
    EXPECT_EQ(levels, (std::vector<std::string>{"info", "debug", "info"}));
    const auto first = nlohmann::json::parse(lines(log->currentFile())[0]);
    EXPECT_EQ(first["component"], "diagnostics");
    EXPECT_EQ(first["msg"], "Jurnal detaliat activat până la repornire");
    EXPECT_EQ(nlohmann::json::parse(lines(log->currentFile())[2])["msg"], "Jurnal detaliat dezactivat");

    // A new process starts with debugging off.
    EXPECT_FALSE(makeLog(configIn(dir / "other"))->debugUntilRelaunch());
}

// Warning maps to notice, and error and critical share one type. The system log's text is the
// event, a space and the message, already redacted.
TEST_F(LevelGating, SystemLogTypeByLevelWithEventAndRedactedMessage) {
    auto log = makeLog();
    log->setDebugUntilRelaunch(true);
    log->log(LogLevel::debug, "c", "e.debug", "password=x");
    log->log(LogLevel::info, "c", "e.info", "m");
    log->log(LogLevel::warning, "c", "e.warning", "m");
    log->log(LogLevel::error, "c", "e.error", "m");
    log->log(LogLevel::critical, "c", "e.critical", "m");
    // Read before any flush: the sink is expected to have an entry as soon as `log` returns,
    // unlike the file. The six entries are the one for switching debugging on and the five calls.
    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 6u);
    using T = tallyport::SystemLogType;
    const std::vector<std::pair<T, std::string>> expected = {
        {T::info, "diagnostics.debug.enabled Jurnal detaliat activat până la repornire"},
        {T::debug, "e.debug password=<redacted>"},
        {T::info, "e.info m"},
        {T::notice, "e.warning m"},
        {T::error, "e.error m"},
        {T::error, "e.critical m"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].type, expected[i].first) << i;
        EXPECT_EQ(entries[i].message, expected[i].second) << i;
        EXPECT_EQ(entries[i].subsystem, "dev.velmar.tallyport");
        EXPECT_EQ(entries[i].category, "structured");
    }
    log->flush();
}

using Rotation = Fixture;

// Size of one line of the call below, measured on a scratch log (same clock and session).
std::size_t lineSize(Fixture& f) {
    // A folder of its own keeps the measured line out of the folder the test is about to check.
    // The size includes the line's newline.
    TempDir scratch;
    auto log = f.makeLog(configIn(scratch.path()));
    log->log(LogLevel::info, "c", "e", "the same line");
    log->flush();
    return static_cast<std::size_t>(fs::file_size(log->currentFile()));
}

TEST_F(Rotation, FileMayGrowToExactlyMaxBytes) {
    const std::size_t line = lineSize(*this);
    const std::int64_t max = 5'242'880;
    auto log = makeLog(configIn(dir.path(), max));
    fs::create_directories(dir.path());
    testsupport::writeFile(log->currentFile(), "");
    // Growing the file fills it with zero bytes, so no content has to be written. The room left is
    // one line exactly, and the append ends at 5,242,880 bytes: a file that reaches the limit
    // without passing it is kept.
    fs::resize_file(log->currentFile(), max - line);

    log->log(LogLevel::info, "c", "e", "the same line");
    log->flush();
    EXPECT_EQ(fs::file_size(log->currentFile()), static_cast<std::uintmax_t>(max));
    EXPECT_FALSE(fs::exists(log->rotatedFile(1)));
    EXPECT_EQ(log->logFiles(), std::vector<fs::path>{log->currentFile()});
}

TEST_F(Rotation, OneByteMoreRotatesFirst) {
    const std::size_t line = lineSize(*this);
    const std::int64_t max = 5'242'880;
    auto log = makeLog(configIn(dir.path(), max));
    EXPECT_TRUE(log->logFiles().empty()) << "nothing written yet";
    testsupport::writeFile(log->currentFile(), "");
    // The line would now end at `max` + 1. The full file is moved aside before the append, so it
    // keeps its size of `max - line + 1` and the new current file holds the line alone.
    fs::resize_file(log->currentFile(), max - line + 1);

    log->log(LogLevel::info, "c", "e", "the same line");
    log->flush();
    EXPECT_EQ(fs::file_size(log->rotatedFile(1)), static_cast<std::uintmax_t>(max - line + 1));
    EXPECT_EQ(fs::file_size(log->currentFile()), line);
    EXPECT_EQ(log->logFiles(), (std::vector<fs::path>{log->currentFile(), log->rotatedFile(1)}));
}

// Rotating an empty file would gain no room and leave an empty numbered file behind. A line longer
// than the limit is therefore written whole.
TEST_F(Rotation, EmptyCurrentFileNeverRotatesEvenForAnOversizedLine) {
    auto log = makeLog(configIn(dir.path(), 10));
    testsupport::writeFile(log->currentFile(), "");
    log->log(LogLevel::info, "c", "e", "longer than ten bytes");
    log->flush();
    EXPECT_FALSE(fs::exists(log->rotatedFile(1)));
    EXPECT_EQ(lines(log->currentFile()).size(), 1u);
}

TEST_F(Rotation, ShiftsNumberedFilesAndDropsTheOldest) {
    // The limit of five files counts the current one, so the numbers run from 1 to 4. The current
    // file already holds its 100 bytes, and a line of any length forces a rotation.
    auto log = makeLog(configIn(dir.path(), 100, 5));
    testsupport::writeFile(log->currentFile(), std::string(100, 'c'));
    for (int n = 1; n <= 4; ++n) testsupport::writeFile(log->rotatedFile(n), "old" + std::to_string(n));

    log->log(LogLevel::info, "c", "e", "m");
    log->flush();
    // Each file moves up by one: the current one becomes 1, "old1" moves to 2, "old2" to 3 and
    // "old3" to 4. "old4" had the last number and is gone.
    EXPECT_EQ(testsupport::readFile(log->rotatedFile(1)), std::string(100, 'c'));
    EXPECT_EQ(testsupport::readFile(log->rotatedFile(2)), "old1");
    EXPECT_EQ(testsupport::readFile(log->rotatedFile(3)), "old2");
    EXPECT_EQ(testsupport::readFile(log->rotatedFile(4)), "old3");
    EXPECT_FALSE(fs::exists(log->rotatedFile(5)));
    EXPECT_EQ(lines(log->currentFile()).size(), 1u);
    // The current file and four numbered ones; a leftover under some other name would raise the
    // count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5);
}

// Sets access and modification time to the nanosecond, since one test tells ages apart by a single
// one. The assertion ends only this helper on failure, and the calling test goes on.
void setModified(const fs::path& file, platform::Clock::TimePoint t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const timespec times[2] = {{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)},
                               {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_F(Rotation, PrunesRotatedFilesStrictlyOlderThanMaxAge) {
    auto log = makeLog();
    const auto fourteenDays = std::chrono::seconds(14 * 86'400);
    testsupport::writeFile(log->currentFile(), "");
    for (int n = 1; n <= 3; ++n) testsupport::writeFile(log->rotatedFile(n), "x\n");
    setModified(log->currentFile(), start - fourteenDays - 3600s);  // the current file is never pruned
    // Around the limit of 14 days, 1,209,600 seconds: file 1 is a second past it, file 2 exactly
    // on it and file 3 a nanosecond past it. Only file 2 may stay, so the age must not be rounded
    // to seconds before it is compared.
    setModified(log->rotatedFile(1), start - fourteenDays - 1s);
    setModified(log->rotatedFile(2), start - fourteenDays);
    setModified(log->rotatedFile(3), start - fourteenDays - 1ns);

    // The current file is empty, so this append rotates nothing: old files are pruned without a
    // rotation.
    log->log(LogLevel::info, "c", "e", "m");
    log->flush();
    EXPECT_TRUE(fs::exists(log->currentFile()));
    EXPECT_FALSE(fs::exists(log->rotatedFile(1)));
    EXPECT_TRUE(fs::exists(log->rotatedFile(2)));
    EXPECT_FALSE(fs::exists(log->rotatedFile(3)));

    clock.advance(1s);  // now rotated file 2 is 14 days and a second old
    // The same log object prunes again on a later append, so pruning is not a step done once at
    // its start.
    log->log(LogLevel::info, "c", "e", "m");
    log->flush();
    EXPECT_FALSE(fs::exists(log->rotatedFile(2)));
}

using WriteErrors = Fixture;

// The log object that failed must also be the one that recovers: no new one is made after the
// obstacle is removed.
TEST_F(WriteErrors, RecordedNeverThrownAndClearedByTheNextGoodAppend) {
    struct Row {
        const char* name;
        const char* logFolder;  // below the row's folder
        std::function<void(const fs::path& root)> block;
        std::function<void(const fs::path& root)> unblock;
    };
    // The first obstacle stops the log folder from being created, the second lets the folder exist
    // but stops the file from being opened.
    const std::vector<Row> rows = {
        {"a file where the folder should be", "blocker/logs",
         [](const fs::path& root) { testsupport::writeFile(root / "blocker", "x"); },
         [](const fs::path& root) { fs::remove(root / "blocker"); }},
        {"a folder where the file should be", "logs",
         [](const fs::path& root) { fs::create_directories(root / "logs/tallyport.jsonl"); },
         [](const fs::path& root) { fs::remove(root / "logs/tallyport.jsonl"); }},
    };
    for (const auto& row : rows) {
        TempDir rowDir;
        const fs::path logDir = rowDir / row.logFolder;
        row.block(rowDir.path());
        auto log = makeLog(configIn(logDir));
        EXPECT_NO_THROW(log->log(LogLevel::error, "c", "e", "lost"));
        log->flush();
        // A fatal check, because the next line dereferences the value.
        ASSERT_TRUE(log->lastWriteError().has_value()) << row.name;
        EXPECT_NE(log->lastWriteError()->find("errno"), std::string::npos) << *log->lastWriteError();

        row.unblock(rowDir.path());
        log->log(LogLevel::error, "c", "e", "kept");
        log->flush();
        EXPECT_EQ(log->lastWriteError(), std::nullopt) << row.name;
        const auto all = lines(log->currentFile());
        // The lost record is not kept for another try: after the recovery the file holds the
        // second message alone.
        ASSERT_EQ(all.size(), 1u) << row.name;
        EXPECT_EQ(nlohmann::json::parse(all[0])["msg"], "kept");
    }
}

// A small tmpfs, unmounted again however the test ends.
class SmallDisk {
public:
    // Mounting needs privileges that a test run may not have, so a failure is kept as a reason and
    // the test can skip itself. With pages of 4 KiB, the 8 KiB are two pages.
    explicit SmallDisk(fs::path at) : at_(std::move(at)) {
        fs::create_directories(at_);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=8k") == 0)
            mounted_ = true;
        else
            reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~SmallDisk() {
        // A detached unmount succeeds even while a file on the disk is still open. It happens
        // before the fixture's temporary folder, which holds the mount point, is destroyed.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string reason_;
};

// A line that fits only in part must be taken back whole, or the next append would continue the
// torn piece and spoil both records.
TEST_F(WriteErrors, FullDiskLeavesNoTornLine) {
    SmallDisk disk(dir / "disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    auto log = makeLog(configIn(dir / "disk"));
    log->log(LogLevel::info, "c", "e", "first");
    log->flush();
    ASSERT_EQ(log->lastWriteError(), std::nullopt);
    const auto before = fs::file_size(log->currentFile());

    // Fill every free page, so the next line fits only partly into the log file's last page.
    {
        const std::string page(4096, 'f');
        std::ofstream filler(dir / "disk/filler", std::ios::binary);
        // Four pages are more than the whole disk holds, so the stream fails and ends the loop
        // early. The flush after each page sends it to the disk at once; otherwise the failure
        // would show late.
        for (int i = 0; i < 4 && filler; ++i) filler.write(page.data(), page.size()), filler.flush();
    }
    // These 6,000 bytes cannot fit in what is left of one 4 KiB page. The spaces matter: an
    // unbroken run could be masked as a long token and shrink to a few bytes.
    std::string big;
    for (int i = 0; i < 2000; ++i) big += "ab ";
    log->log(LogLevel::info, "c", "e", big);
    log->flush();
    ASSERT_TRUE(log->lastWriteError().has_value());
    EXPECT_NE(log->lastWriteError()->find("No space left"), std::string::npos) << *log->lastWriteError();
    // Back at the size it had after the first line, so nothing of the failed line remains.
    EXPECT_EQ(fs::file_size(log->currentFile()), before);

    fs::remove(dir / "disk/filler");
    log->log(LogLevel::info, "c", "e", "after");
    log->flush();
    EXPECT_EQ(log->lastWriteError(), std::nullopt);
    const auto all = lines(log->currentFile());
    // Two lines that both parse show that the new record began on a line of its own.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(all[0])["msg"], "first");
    EXPECT_EQ(nlohmann::json::parse(all[1])["msg"], "after");
}

TEST(SharedLog, LivesUnderTheStateFolderWithStandardLimits) {
    auto& log = StructuredLog::shared();
    EXPECT_EQ(&log, &StructuredLog::shared());
    // `XDG_STATE_HOME` must be set for this program, since a path cannot be built from the null
    // that `getenv` gives otherwise.
    EXPECT_EQ(log.currentFile(), fs::path(std::getenv("XDG_STATE_HOME")) / "Tallyport/Logs/Tallyport/tallyport.jsonl");
    EXPECT_EQ(log.rotatedFile(4).filename(), "tallyport.jsonl.4");
    EXPECT_EQ(log.config().maxBytes, 5'242'880);
    EXPECT_EQ(log.config().maxFiles, 5);
    EXPECT_EQ(log.config().maxAgeDays, 14);
    EXPECT_EQ(log.sessionID().size(), 8u);
    // Finding no character outside the set means that all eight are lowercase hexadecimal digits.
    EXPECT_EQ(log.sessionID().find_first_not_of("0123456789abcdef"), std::string::npos);

    // End to end through the real system-log sink (syslog) and the state folder, which the first append creates.
    log.log(LogLevel::info, "app", "app.launched", "Aplicație pornită", std::nullopt, std::nullopt,
            tallyport::LogFields{{"bundle", "/home/alice/Tallyport"}});
    log.flush();
    EXPECT_EQ(log.lastWriteError(), std::nullopt);
    const auto all = lines(log.currentFile());
    ASSERT_FALSE(all.empty());
    // The shared file may already hold records of other tests, so the last line is the one to
    // check.
    const auto r = nlohmann::json::parse(all.back());
    EXPECT_EQ(r["session"], log.sessionID());
    EXPECT_EQ(r["fields"]["bundle"], "~/Tallyport");
}

}  // namespace
