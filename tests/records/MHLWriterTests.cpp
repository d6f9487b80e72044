#include "Tallyport/records/MHLWriter.h"

#include "Tallyport/records/StructuredLog.h"
#include "platform/Process.h"
#include "tests/support/InAChild.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using tallyport::MHLCreator;
using tallyport::MHLWriter;
using tallyport::VerificationModel;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

MHLWriter::Date at(std::int64_t seconds) { return MHLWriter::Date(std::chrono::seconds(seconds)); }
MHLWriter::FileDate modifiedAt(std::int64_t seconds) { return MHLWriter::FileDate(std::chrono::seconds(seconds)); }

// A case's file name: "file" as text, or "fileHex" for bytes that JSON cannot carry.
std::string caseFileName(const nlohmann::json& entry) {
    if (!entry.contains("fileHex")) return entry["file"];
    const std::string hex = entry["fileHex"];
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

MHLWriter::Options fixedCreator() {
    MHLWriter::Options options;
    options.creator = MHLCreator{"Ana Pop", "ana", "edit-bay-2"};
    return options;
}

// xmllint's verdict on a file against the published MHL 1.1 schema.
platform::ProcessResult validate(const fs::path& mhl) {
    platform::ProcessOptions options;
    options.program = "xmllint";
    options.arguments = {"--noout", "--schema", std::string(TP_TEST_DATA_DIR) + "/mhl/MediaHashList_v1_1.offline.xsd",
                         mhl.string()};
    options.timeout = std::chrono::seconds(60);
    return platform::Process::run(options);
}

std::vector<fs::path> leftovers(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    return names;
}

}  // namespace

// Each folder under cases/mhl holds the writer's input and the exact bytes it must produce.
TEST(MHLWriterCases, ProduceTheExpectedBytesAndValidateAgainstTheSchema) {
    const fs::path cases = fs::path(TP_SOURCE_DIR) / "tests/records/cases/mhl";
    int seen = 0;
    for (const auto& dir : fs::directory_iterator(cases)) {
        SCOPED_TRACE(dir.path().filename().string());
        ++seen;
        const auto input = nlohmann::json::parse(readFile(dir.path() / "input.json"));
        TempDir tmp;
        const fs::path target = tmp / "Job_2024-05-01_14-03-09.mhl";
        MHLWriter::Options options;
        options.creator = MHLCreator{input["creator"]["name"], input["creator"]["username"],
                                     input["creator"]["hostname"]};
        const auto model = tallyport::verificationModelFromRaw(input["model"].get<std::string>());
        ASSERT_TRUE(model);
        auto writer = MHLWriter::create(target.string(), *model, input["tool"], at(input["startedAt"]), options);
        ASSERT_TRUE(writer);
        for (const auto& e : input["entries"]) {
            std::optional<MHLWriter::FileDate> modified;
            if (!e["modified"].is_null()) modified = modifiedAt(e["modified"]);
            writer->add(caseFileName(e), e["size"], modified, e["hash"], at(e["hashedAt"]));
        }
        EXPECT_EQ(writer->entryCount(), static_cast<std::int64_t>(input["entries"].size()));
        const auto written = writer->close(at(input["finishedAt"]));
        ASSERT_EQ(written, target.string());
        EXPECT_EQ(readFile(target), readFile(dir.path() / "expected.mhl"));
        EXPECT_EQ(leftovers(tmp.path()), std::vector<fs::path>{target.filename()});

        const auto verdict = validate(target);
        ASSERT_TRUE(verdict.launched) << "xmllint could not be started";
        EXPECT_EQ(verdict.succeeded(), input["schemaValid"].get<bool>()) << verdict.standardError;
    }
    EXPECT_GE(seen, 3);
}

TEST(MHLWriter, NoWriterAndNoPartFileForModelsTheFormatCannotCarry) {
    TempDir tmp;
    for (auto model : {VerificationModel::sha256, VerificationModel::sha512, VerificationModel::sizeOnly}) {
        EXPECT_EQ(MHLWriter::create((tmp / "a.mhl").string(), model, "t", at(0)), nullptr);
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(MHLWriter, NoWriterWhenThePartFileCannotBeCreated) {
    TempDir tmp;
    EXPECT_EQ(MHLWriter::create((tmp / "missing/a.mhl").string(), VerificationModel::md5, "t", at(0)), nullptr);
}

TEST(MHLWriter, WithoutEntriesThereIsNoListAndThePartFileIsGone) {
    TempDir tmp;
    auto writer = MHLWriter::create((tmp / "a.mhl").string(), VerificationModel::xxhash64, "t", at(0), fixedCreator());
    ASSERT_TRUE(writer);
    EXPECT_TRUE(fs::exists(tmp / "a.mhl.part"));
    writer->add("x.mov", 5, modifiedAt(1), "", at(2));  // an empty hash text is no entry
    EXPECT_EQ(writer->entryCount(), 0);
    EXPECT_EQ(writer->close(at(3)), std::nullopt);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(MHLWriter, AddAfterCloseIsIgnoredAndTheCountStaysReadable) {
    TempDir tmp;
    auto writer = MHLWriter::create((tmp / "a.mhl").string(), VerificationModel::xxhash64, "t", at(0), fixedCreator());
    writer->add("x.mov", 5, modifiedAt(1), "0123456789abcdef", at(2));
    const std::string path = writer->close(at(3)).value();
    const std::string bytes = readFile(path);
    writer->add("y.mov", 5, modifiedAt(1), "0123456789abcdef", at(2));
    EXPECT_EQ(writer->entryCount(), 1);
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_FALSE(fs::exists(tmp / "a.mhl.part"));
}

TEST(MHLWriter, APartFileLargerThanOneCopyChunkIsCopiedWhole) {
    TempDir tmp;
    auto writer = MHLWriter::create((tmp / "big.mhl").string(), VerificationModel::xxhash64, "t", at(0), fixedCreator());
    const int entries = 5000;  // about 200 bytes each: several 256 KiB chunks
    for (int i = 0; i < entries; ++i) {
        writer->add("DCIM/CLIP" + std::to_string(i) + ".MOV", 1000 + i, modifiedAt(1700000000 + i), "00112233445566ff",
                    at(1700000000));
    }
    EXPECT_GT(fs::file_size(tmp / "big.mhl.part"), 3 * MHLWriter::copyChunkSize);
    ASSERT_TRUE(writer->close(at(1700001000)));
    const std::string text = readFile(tmp / "big.mhl");
    std::size_t count = 0;
    for (auto p = text.find("  <hash>\n"); p != std::string::npos; p = text.find("  <hash>\n", p + 1)) ++count;
    EXPECT_EQ(count, static_cast<std::size_t>(entries));
    const std::string lastEntry = "<file>DCIM/CLIP" + std::to_string(entries - 1) + ".MOV</file>";
    EXPECT_NE(text.find(lastEntry), std::string::npos);
    EXPECT_TRUE(text.ends_with("    <hashdate>2023-11-14T22:13:20Z</hashdate>\n  </hash>\n</hashlist>\n"));
    const auto verdict = validate(tmp / "big.mhl");
    EXPECT_TRUE(verdict.succeeded()) << verdict.standardError;
}

// A list that silently lacks a verified file would certify less than it claims.
TEST(MHLWriter, AnEntryThatCouldNotBeWrittenMeansNoListAtAll) {
    TempDir tmp;
    const fs::path target = tmp / "a.mhl";
    writeFile(target, "an earlier list\n");
    int calls = 0;
    MHLWriter::Options options = fixedCreator();
    options.logJob = "0badcafe";
    options.write = [&calls](int fd, const void* data, std::size_t size) {
        if (++calls == 2) return platform::IoResult{0, ENOSPC};
        return platform::writeFull(fd, data, size);
    };
    auto writer = MHLWriter::create(target.string(), VerificationModel::md5, "t", at(0), options);
    writer->add("a.mov", 1, modifiedAt(1), "d41d8cd98f00b204e9800998ecf8427e", at(2));
    writer->add("b.mov", 1, modifiedAt(1), "d41d8cd98f00b204e9800998ecf8427e", at(2));
    writer->add("c.mov", 1, modifiedAt(1), "d41d8cd98f00b204e9800998ecf8427e", at(2));
    EXPECT_EQ(writer->entryCount(), 3);
    EXPECT_TRUE(writer->entryWriteFailed());
    EXPECT_EQ(writer->close(at(3)), std::nullopt);
    EXPECT_EQ(readFile(target), "an earlier list\n");
    EXPECT_EQ(leftovers(tmp.path()), std::vector<fs::path>{"a.mhl"});

    auto& log = tallyport::StructuredLog::shared();
    log.flush();
    bool warned = false;
    std::istringstream lines(readFile(log.currentFile()));
    for (std::string line; std::getline(lines, line);) {
        const auto record = nlohmann::json::parse(line);
        if (record["event"] == "mhl.incomplete" && record["job"] == "0badcafe") {
            warned = record["level"] == "warning" && record["fields"]["entries"] == "3";
        }
    }
    EXPECT_TRUE(warned);
}

// The final name appears only once the whole list is on disk.
TEST(MHLWriter, AFailureWhileAssemblingLeavesNoFinalFileAndNoTemporary) {
    TempDir tmp;
    const fs::path target = tmp / "a.mhl";
    bool failFooter = false;
    MHLWriter::Options options = fixedCreator();
    options.write = [&failFooter](int fd, const void* data, std::size_t size) {
        if (failFooter && std::string_view(static_cast<const char*>(data), size) == "</hashlist>\n") {
            return platform::IoResult{0, EIO};
        }
        return platform::writeFull(fd, data, size);
    };
    auto writer = MHLWriter::create(target.string(), VerificationModel::sha1, "t", at(0), options);
    writer->add("a.mov", 1, modifiedAt(1), "da39a3ee5e6b4b0d3255bfef95601890afd80709", at(2));
    failFooter = true;
    EXPECT_EQ(writer->close(at(3)), std::nullopt);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The documents-missing line names the MHL; the log keeps why it could not be written.
TEST(MHLWriter, AListThatCouldNotBeAssembledIsLoggedWithItsError) {
    TempDir tmp;
    MHLWriter::Options options = fixedCreator();
    // The process's log holds what every test before this one wrote (and this one's own, when the
    // tests are repeated): the job is this run's alone.
    const std::string job = "feedc0de-" + tmp.path().filename().string();
    options.logJob = job;
    bool diskFull = false;
    options.write = [&diskFull](int fd, const void* data, std::size_t size) {
        if (diskFull) return platform::IoResult{0, ENOSPC};
        return platform::writeFull(fd, data, size);
    };
    auto writer = MHLWriter::create((tmp / "a.mhl").string(), VerificationModel::md5, "t", at(0), options);
    writer->add("a.mov", 1, modifiedAt(1), "d41d8cd98f00b204e9800998ecf8427e", at(2));
    diskFull = true;
    EXPECT_EQ(writer->close(at(3)), std::nullopt);
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    auto& log = tallyport::StructuredLog::shared();
    log.flush();
    int warnings = 0;
    std::istringstream lines(readFile(log.currentFile()));
    for (std::string line; std::getline(lines, line);) {
        const auto record = nlohmann::json::parse(line);
        if (record.value("event", "") != "mhl.writeFailed" || record.value("job", "") != job) continue;
        ++warnings;
        EXPECT_EQ(record["level"], "warning");
        EXPECT_EQ(record["errorCode"], ENOSPC);
    }
    EXPECT_EQ(warnings, 1);
}

TEST(MHLWriter, LeftoversAtThePartAndFinalPathsAreReplacedNotWrittenThrough) {
    TempDir tmp;
    const fs::path victim = tmp / "victim.txt";
    writeFile(victim, "keep me");
    fs::create_symlink(victim, tmp / "a.mhl.part");
    fs::create_symlink(victim, tmp / "a.mhl.tmp");
    writeFile(tmp / "a.mhl", "old list");
    auto writer = MHLWriter::create((tmp / "a.mhl").string(), VerificationModel::xxhash64, "t", at(0), fixedCreator());
    ASSERT_TRUE(writer);
    writer->add("a.mov", 1, modifiedAt(1), "0123456789abcdef", at(2));
    ASSERT_TRUE(writer->close(at(3)));
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_NE(readFile(tmp / "a.mhl").find("<file>a.mov</file>"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "a.mhl.part")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "a.mhl.tmp")));
}

TEST(MHLWriter, DatesAreUtcWithWholeSecondsWhateverTheTimeZone) {
    // In a zone east of UTC, which only a child of this program may set.
    testsupport::expectInAChild([] {
        testsupport::useTimeZone("Europe/Bucharest");
        EXPECT_EQ(MHLWriter::iso(at(1714572189) + std::chrono::milliseconds(999)), "2024-05-01T14:03:09Z");
        EXPECT_EQ(MHLWriter::iso(at(0)), "1970-01-01T00:00:00Z");
        // Modification dates: counted in seconds, so no year a file system holds wraps around.
        struct Case {
            std::int64_t seconds;
            std::string text;
        };
        const Case cases[] = {
            {-11644473600, "1601-01-01T00:00:00Z"},  // NTFS's zero date
            {-62135596800, "0001-01-01T00:00:00Z"},
            {-62135596801, "-0001-12-31T23:59:59Z"},  // XML Schema has no year zero
            {253402300799, "9999-12-31T23:59:59Z"},
            {253402300800, "10000-01-01T00:00:00Z"},
            {-1, "1969-12-31T23:59:59Z"},
            {951782400, "2000-02-29T00:00:00Z"},
            {std::numeric_limits<std::int64_t>::max(), "292277026596-12-04T15:30:07Z"},
            {std::numeric_limits<std::int64_t>::min(), "-292277022658-01-27T08:29:52Z"},
        };
        for (const auto& c : cases) EXPECT_EQ(MHLWriter::iso(modifiedAt(c.seconds)), c.text) << c.seconds;
        // A moment before 1970 with nanoseconds lies in the second it begins.
        EXPECT_EQ(MHLWriter::iso(MHLWriter::fileDate(timespec{-1, 999'999'999})), "1969-12-31T23:59:59Z");
    });
}

TEST(MHLWriter, TextThatXmlCannotCarryBecomesTheReplacementCharacter) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"plain/ăîşţ.mov", "plain/ăîşţ.mov"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
        {"&lt;", "&amp;lt;"},
        {std::string("bad\xff" "byte"), "bad\xEF\xBF\xBD" "byte"},
        {std::string("over\xC0\xAFlong"), "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},
        {std::string("ctl\x01x"), "ctl\xEF\xBF\xBDx"},
        {"tab\there", "tab\there"},
        {"cr\rlf\n", "cr&#13;lf\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(MHLWriter::escape(c.in), c.out) << c.in;
}

// A withdrawn file's entries added before the withdrawal are left out of the list, one added after
// it (the file copied again) stays, and the others are untouched; a list whose every entry was
// withdrawn is no list.
TEST(MHLWriter, WithdrawnEntriesAreLeftOutAndLaterOnesKept) {
    TempDir tmp;
    auto writer = MHLWriter::create((tmp / "a.mhl").string(), VerificationModel::xxhash64, "t", at(0), fixedCreator());
    ASSERT_TRUE(writer);
    const std::string names[] = {"DCIM/100CAM/A001.MOV", "DCIM/100CAM/a<b>&.MOV", "DCIM/100CAM2/A001.MOV"};
    for (const auto& name : names) writer->add(name, 5, modifiedAt(1), "0123456789abcdef", at(2));
    writer->withdraw(names[0]);
    writer->withdraw(names[1]);
    writer->add(names[0], 5, modifiedAt(1), "00112233445566ff", at(3));
    const auto path = writer->close(at(4));
    ASSERT_TRUE(path);
    EXPECT_EQ(writer->entryCount(), 2);
    const std::string text = readFile(*path);
    EXPECT_EQ(text.find("a&lt;b&gt;&amp;.MOV"), std::string::npos);
    EXPECT_NE(text.find("<file>DCIM/100CAM2/A001.MOV</file>"), std::string::npos);
    const auto first = text.find("<file>DCIM/100CAM/A001.MOV</file>");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("<file>DCIM/100CAM/A001.MOV</file>", first + 1), std::string::npos);
    EXPECT_NE(text.find("00112233445566ff"), std::string::npos);
    const auto verdict = validate(*path);
    EXPECT_TRUE(verdict.succeeded()) << verdict.standardError;

    auto none = MHLWriter::create((tmp / "b.mhl").string(), VerificationModel::xxhash64, "t", at(0), fixedCreator());
    none->add(names[0], 5, modifiedAt(1), "0123456789abcdef", at(2));
    none->withdraw(names[0]);
    EXPECT_EQ(none->close(at(4)), std::nullopt);
    EXPECT_FALSE(fs::exists(tmp / "b.mhl.part"));
}
