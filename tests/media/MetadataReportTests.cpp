// The metadata report and the Resolve CSV request, as folders of cases: each case holds the job's
// results and listed files, the job folders as they were before, and every file expected in them
// after (the report byte for byte), with the summary's entries and the extractor's runs.
// TP_UPDATE_GOLDEN=1 writes what the writer produced over the expected files, for review.
#include "Tallyport/media/MetadataReport.h"

#include "Tallyport/core/UTF8.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace tallyport {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

const fs::path casesRoot = fs::path(TP_SOURCE_DIR) / "tests/media/cases/metadata-report";

// Maps each regular file's path relative to the root to its content, so trees under different
// roots compare equal. A missing root gives an empty map, which lets a case expect no files
// without having a folder for it; empty folders go unnoticed.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) files[fs::relative(item.path(), root).string()] = readFile(item.path());
    }
    return files;
}

// The resolve-csv side of the extractor: logs its arguments, writes a stand-in CSV at "--out" and
// prints the case's answer with "{job}" as the job folder of its first copy.
std::string fakeExtractor(const TempDir& dir) {
    const fs::path path = dir / "kivo";
    // The loop leaves the last argument in "out", so the CSV's path has to come last on the
    // command line. The second argument is the first copy: "/t/dest A/Job/x/A001.MOV" is cut at
    // its last "/Job/" to "/t/dest A", and "/Job" is put back. sed separates with "|" because the
    // folder contains slashes. Without an "answer" file nothing is printed, and the status is
    // still 0.
    writeFile(path, "#!/bin/sh\n"
                    "D='" + dir.path().string() + "'\n"
                    "printf '%s\\n' \"$*\" >> \"$D/runs.log\"\n"
                    "for a in \"$@\"; do out=$a; done\n"
                    "printf 'KIVO CSV\\r\\n' > \"$out\"\n"
                    "first=$2; job=\"${first%/Job/*}/Job\"\n"
                    "[ -f \"$D/answer\" ] && sed \"s|{job}|$job|g\" \"$D/answer\"\n"
                    "exit 0\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
}

class MetadataReportCase : public ::testing::TestWithParam<std::string> {};

// Builds the destinations and clip results of one case folder, writes the report to each
// destination, then compares the summary, the extractor's runs and the job folders with what the
// case expects.
TEST_P(MetadataReportCase, WritesTheExpectedFolders) {
    const fs::path caseDir = casesRoot / GetParam();
    const json testCase = json::parse(readFile(caseDir / "case.json"));
    TempDir dir;
    const std::string helperPath = fakeExtractor(dir);
    if (testCase.contains("csvAnswer")) writeFile(dir / "answer", testCase["csvAnswer"].get<std::string>() + "\n");

    std::map<std::string, std::string> roots;  // "A" -> the destination root
    std::vector<JobDestination> destinations;
    for (const auto& name : testCase["destinations"]) {
        // The space in "dest A" makes each path in the test one that must survive being passed as
        // a single argument.
        const fs::path root = dir / ("dest " + name.get<std::string>());
        fs::create_directories(root / "Job");
        if (fs::exists(caseDir / "before" / name.get<std::string>())) {
            fs::copy(caseDir / "before" / name.get<std::string>(), root / "Job", fs::copy_options::recursive);
        }
        roots[name] = root.string();
        destinations.push_back({root.string(), "Job", (root / "Job").string()});
    }

    std::map<std::string, MetadataClipResult> results;
    // The case names destinations by short names such as "A", since the real roots exist only once
    // the temporary folder does. Each result is copied and its names are replaced by roots before
    // parsing; at() throws for a name that "destinations" does not list.
    for (json coded : testCase["results"]) {
        json sidecars = json::object();
        // Kept in a variable because items() refers to the object it was called on, and a
        // temporary could be gone before the loop reads it.
        const json byName = coded.value("sidecars", json::object());
        for (const auto& [name, result] : byName.items()) sidecars[roots.at(name)] = result;
        coded["sidecars"] = sidecars;
        json verified = json::array();
        const json verifiedByName = coded.value("copiesVerified", json::array());
        for (const auto& name : verifiedByName) verified.push_back(roots.at(name));
        coded["copiesVerified"] = verified;
        auto result = metadataClipResultFromJson(coded);
        ASSERT_TRUE(result) << coded.dump();
        results[result->relPath] = *result;
    }

    MetadataHelper helper{helperPath};
    MetadataHelper::Slot slot;
    MetadataReportJob job;
    job.jobID = "job-1";
    job.wantCSV = testCase["wantCSV"];
    // The set holds name keys, not the paths as listed, so each path goes through nameKey() first.
    for (const auto& p : testCase["listed"]) job.listedKeys.insert(unicode::nameKey(p.get<std::string>()));
    // The job only points to the helper and the slot, so both must outlive the calls below.
    job.helper = &helper;
    job.slot = &slot;
    MetadataSummary summary;
    // One summary collects the entries of all destinations, keyed by root, as the loop that reads
    // it back shows.
    for (const auto& d : destinations) writeMetadataReport(d, results, job, summary);

    // The summary's entries and the runs, with the temporary folder and the roots by name.
    json got = {{"reportFiles", json::object()}, {"csvFiles", json::object()}, {"excludedFromCSV", summary.excludedFromCSV}};
    for (const auto& [name, root] : roots) {
        // Asked with contains() first, because operator[] would add an empty entry for a root
        // without a report. Only the file name is kept, as the folder differs from run to run.
        if (summary.reportFiles.contains(root)) got["reportFiles"][name] = fs::path(summary.reportFiles[root]).filename();
        if (summary.csvFiles.contains(root)) got["csvFiles"][name] = fs::path(summary.csvFiles[root]).filename();
    }
    std::string runs = fs::exists(dir / "runs.log") ? readFile(dir / "runs.log") : "";
    // Turns "/t/dest A/Job" into "@/dest A/Job" wherever the temporary folder "/t" occurs. The
    // search starts over each time and ends because "@" cannot contain the folder's path.
    for (std::size_t at; (at = runs.find(dir.path().string())) != std::string::npos;) {
        runs.replace(at, dir.path().string().size(), "@");
    }
    // The CSV's path leads through this process's descriptor of the job folder: "@held".
    runs = std::regex_replace(runs, std::regex("/proc/[0-9]+/fd/[0-9]+/"), "@held/");

    // Setting the variable to any value, even an empty one, turns updating on.
    const bool update = std::getenv("TP_UPDATE_GOLDEN") != nullptr;
    if (update) {
        // Removed first, so that files the writer no longer produces do not stay among the
        // expected ones.
        fs::remove_all(caseDir / "expected");
        for (const auto& [name, root] : roots) {
            fs::create_directories(caseDir / "expected" / name);
            fs::copy(fs::path(root) / "Job", caseDir / "expected" / name, fs::copy_options::recursive);
        }
        writeFile(caseDir / "expected/summary.json", got.dump(2) + "\n");
        writeFile(caseDir / "expected/runs.txt", runs);
        // An updating run compares nothing and passes, so it says nothing about whether the output
        // is right.
        return;
    }
    EXPECT_EQ(got, json::parse(readFile(caseDir / "expected/summary.json")));
    EXPECT_EQ(runs, readFile(caseDir / "expected/runs.txt"));
    for (const auto& [name, root] : roots) {
        // Whole maps are compared, so an extra file fails as surely as a missing or changed one.
        EXPECT_EQ(filesBelow(fs::path(root) / "Job"), filesBelow(caseDir / "expected" / name)) << name;
    }
}

std::vector<std::string> caseNames() {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(casesRoot)) names.push_back(item.path().filename().string());
    // A directory is listed in no fixed order; sorting gives the cases the same order on each run.
    std::sort(names.begin(), names.end());
    return names;
}

INSTANTIATE_TEST_SUITE_P(Cases, MetadataReportCase, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             std::string name = param.param;
                             // GoogleTest does not take dashes in a test name. They are dropped,
                             // so "a-b" and "ab" would both become "ab", and parameter names must
                             // be unique: case folders may not differ in dashes alone.
                             std::erase(name, '-');
                             return name;
                         });

// Which name an earlier report's "csv" makes the CSV take, where the plain name is taken by an
// earlier CSV: only our own names are used again, anything else gets the first free name.
TEST(MetadataReport, OnlyAResolveCSVNameOfOursIsUsedAgain) {
    // Each pair is the name recorded in the earlier report and the name the CSV must get. "-7" is
    // taken over as it stands, though 2 to 6 are free. Numbers start at 2 and have no leading
    // zero, so "-1" and "-07" are refused, as are a number too long for 32 bits, another letter
    // case and trailing text. The refused ones get "-2", the first free name, since the plain one
    // is occupied below.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"KIVO-Metadata-Resolve.csv", "KIVO-Metadata-Resolve.csv"},
        {"KIVO-Metadata-Resolve-7.csv", "KIVO-Metadata-Resolve-7.csv"},
        {"KIVO-Metadata-Resolve-1.csv", "KIVO-Metadata-Resolve-2.csv"},
        {"KIVO-Metadata-Resolve-07.csv", "KIVO-Metadata-Resolve-2.csv"},
        {"KIVO-Metadata-Resolve-.csv", "KIVO-Metadata-Resolve-2.csv"},
        {"KIVO-Metadata-Resolve-2x.csv", "KIVO-Metadata-Resolve-2.csv"},
        {"KIVO-Metadata-Resolve-2.csv.bak", "KIVO-Metadata-Resolve-2.csv"},
        {"KIVO-Metadata-Resolve-99999999999.csv", "KIVO-Metadata-Resolve-2.csv"},
        {"kivo-metadata-resolve.csv", "KIVO-Metadata-Resolve-2.csv"},
        {"offload_checkpoint.json", "KIVO-Metadata-Resolve-2.csv"},
        {"..", "KIVO-Metadata-Resolve-2.csv"},
        {"", "KIVO-Metadata-Resolve-2.csv"},
    };
    for (const auto& [recorded, used] : cases) {
        SCOPED_TRACE(recorded);
        TempDir dir;
        MetadataHelper helper{fakeExtractor(dir)};
        MetadataHelper::Slot slot;
        writeFile(dir / "answer", "{\"event\":\"csv\"}\n");
        writeFile(dir / "Job/KIVO-Metadata-Resolve.csv", "earlier");
        writeFile(dir / "Job/Tallyport-metadata.json", json{{"schema", "tallyport-metadata/1"}, {"csv", recorded}}.dump());
        MetadataClipResult result;
        result.relPath = "A001.MOV";
        result.verdict = MetadataVerdict::found;
        result.copiesVerified = {dir.path().string()};
        MetadataSummary summary;
        writeMetadataReport({dir.path().string(), "Job", (dir / "Job").string()}, {{result.relPath, result}},
                            MetadataReportJob{"job-1", true, {"a001.mov"}, &helper, &slot}, summary);
        ASSERT_TRUE(summary.csvFiles.contains(dir.path().string()));
        EXPECT_EQ(fs::path(summary.csvFiles[dir.path().string()]).filename(), used);
        // The report must record the name really used, because that entry is what decides the name
        // at the next run.
        EXPECT_EQ(json::parse(readFile(dir / "Job/Tallyport-metadata.json"))["csv"], used);
    }
}

TEST(MetadataReport, TextThatIsNotUTF8IsWrittenWithReplacementCharacters) {
    TempDir dir;
    fs::create_directories(dir / "Job");
    MetadataClipResult result;
    // The literal is split because a hex escape takes every hex digit that follows: "\xffd" would
    // swallow the "d" of "dinta".
    result.relPath = "Se\xff" "dinta/A001.MOV";
    result.verdict = MetadataVerdict::found;
    result.fields.push_back({"reel", std::string("R\xfe"), "ok", std::nullopt, std::nullopt});
    MetadataSummary summary;
    writeMetadataReport({dir.path().string(), "Job", (dir / "Job").string()}, {{result.relPath, result}},
                        MetadataReportJob{"job-1", false, {}, nullptr, nullptr}, summary);
    ASSERT_TRUE(summary.reportFiles.contains(dir.path().string()));
    const std::string text = readFile(dir / "Job/Tallyport-metadata.json");
    // The report writes "/" as "\/", and the single byte FF has become the three bytes of U+FFFD.
    // The clip's path and the field's value are both repaired this way.
    EXPECT_NE(text.find("\"Se\xEF\xBF\xBD" "dinta\\/A001.MOV\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"R\xEF\xBF\xBD\""), std::string::npos) << text;
    EXPECT_TRUE(isOurMetadataReport((dir / "Job/Tallyport-metadata.json").string()));
}

TEST(MetadataReport, OnlyAnObjectWithOurSchemaIsOurs) {
    TempDir dir;
    // What counts is a string "schema" that starts with "tallyport-metadata/" in a top-level
    // object; the version after the slash may be a later one. A number, an array or text that does
    // not parse gives false instead of an exception.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"schema":"tallyport-metadata/1"})", true},
        {R"({"schema":"tallyport-metadata/9","clips":[]})", true},
        {R"({"schema":"tallyport-metadata"})", false},
        {R"({"schema":1})", false},
        {R"(["tallyport-metadata/1"])", false},
        {R"({"clips":[]})", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& [text, ours] : cases) {
        writeFile(dir / "r.json", text);
        EXPECT_EQ(isOurMetadataReport((dir / "r.json").string()), ours) << text;
    }
    // A file that cannot be read is not ours either, and asking about it does not throw.
    EXPECT_FALSE(isOurMetadataReport((dir / "missing.json").string()));
}

}  // namespace
}  // namespace tallyport
