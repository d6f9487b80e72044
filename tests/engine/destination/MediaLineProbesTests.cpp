// Runs under ThreadSanitizer
// The report rows' copies probed while a job runs: the lines are those of a probe at the end, a
// copy replaced in a folder made again is probed again, and the probes stop with their owner.
#include "Tallyport/engine/destination/MediaLineProbes.h"

#include "Tallyport/media/MediaInspector.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using testsupport::TempDir;
using testsupport::writeFile;

// A short clip made by ffmpeg; false where ffmpeg cannot make one.
bool makeClip(const fs::path& path, const std::string& size) {
    platform::ProcessOptions options;
    options.program = "ffmpeg";
    options.arguments = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=size=" + size + ":rate=25", "-t", "0.2", "-c:v", "mpeg4", path.string()};
    options.timeout = std::chrono::seconds(120);
    return platform::Process::run(options).succeeded();
}

ReportRow rowOf(const fs::path& path) {
    ReportRow row;
    row.file = path.filename().string();
    row.destPath = path.string();
    row.status = RowStatus::ok();
    return row;
}

std::vector<const ReportRow*> pointers(const std::vector<ReportRow>& rows) {
    std::vector<const ReportRow*> out;
    for (const ReportRow& row : rows) out.push_back(&row);
    return out;
}

}  // namespace

TEST(MediaLineProbes, SubmittedOrNotEveryCopyGetsTheLineOfAProbeAtTheEnd) {
    TempDir dir;
    fs::create_directories(dir / "job/CLIPS");
    for (const char* size : {"64x48", "96x64", "128x96"}) {
        if (!makeClip(dir / "job/CLIPS" / (std::string("C") + size + ".MP4"), size)) {
            GTEST_SKIP() << "ffmpeg could not make a test clip";
        }
    }
    for (int i = 0; i < 20; ++i) writeFile(dir / "job" / ("S" + std::to_string(i) + ".XML"), "<clip/>\n");
    std::vector<ReportRow> rows;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "job")) {
        if (entry.is_regular_file()) rows.push_back(rowOf(entry.path()));
    }
    // The same copy twice, as a failed row and its retried row share a copy.
    for (const ReportRow& row : rows) {
        if (row.destPath.ends_with(".MP4")) {
            rows.push_back(row);
            break;
        }
    }

    MediaLineProbes probes(3);
    // Half submitted while "the job runs", the rest only asked for at the end.
    for (std::size_t i = 0; i < rows.size(); i += 2) probes.submit(rows[i]);
    const auto lines = probes.lines(pointers(rows));

    ASSERT_EQ(lines.size(), rows.size() - 1);
    int clips = 0;
    for (const ReportRow& row : rows) {
        const auto line = lines.at(row.destPath);
        EXPECT_EQ(line, reportMediaLine(row)) << row.destPath;
        if (line) ++clips;
    }
    EXPECT_EQ(clips, 4);  // three clips, one of them listed twice
    // Asked again, nothing changes: what was probed is kept.
    EXPECT_EQ(probes.lines(pointers(rows)), lines);
}

TEST(MediaLineProbes, ACopyReplacedInAFolderMadeAgainIsProbedAgain) {
    TempDir dir;
    fs::create_directories(dir / "job");
    fs::create_directories(dir / "other");
    const fs::path copy = dir / "job/C0001.MP4";
    const fs::path beside = dir / "other/C0002.MP4";
    if (!makeClip(copy, "64x48") || !makeClip(beside, "96x64")) GTEST_SKIP() << "ffmpeg could not make a test clip";
    const std::vector<ReportRow> rows{rowOf(copy), rowOf(beside)};

    MediaLineProbes probes(2);
    for (const ReportRow& row : rows) probes.submit(row);
    const auto before = probes.lines(pointers(rows));
    ASSERT_TRUE(before.at(copy.string()));
    ASSERT_TRUE(before.at(beside.string()));

    // The job folder went and was made again; its copy now holds other bytes.
    writeFile(copy, "not a clip any more");
    EXPECT_EQ(probes.lines(pointers(rows)), before) << "kept until told";
    probes.forgetUnder((dir / "job").string());
    probes.submit(rows.front());
    const auto after = probes.lines(pointers(rows));
    EXPECT_FALSE(after.at(copy.string()));
    EXPECT_EQ(after.at(beside.string()), before.at(beside.string())) << "another folder's copy is kept";
}

TEST(MediaLineProbes, ProbesLeftWaitingEndWithTheirOwner) {
    TempDir dir;
    std::vector<ReportRow> rows;
    for (int i = 0; i < 200; ++i) {
        // Named as clips, so that each is really probed (and found to be none).
        const fs::path path = dir / ("F" + std::to_string(i) + ".MOV");
        writeFile(path, std::string(4096, static_cast<char>(i)));
        rows.push_back(rowOf(path));
    }
    {
        MediaLineProbes probes(4);
        for (const ReportRow& row : rows) probes.submit(row);
        probes.forgetUnder(dir.path().string());
    }  // gone with probes waiting and running: nothing is left behind, nothing hangs
    SUCCEED();
}

// A card of sidecars, notes and stills: none of its copies is opened for a line, submitted while
// the job runs or asked for at the end, and none gets one.
TEST(MediaLineProbes, CopiesNamedAsNoMediaAreNeverProbed) {
    TempDir dir;
    std::vector<ReportRow> rows;
    const char* const names[] = {"C0001M01.XML", "MEDIAPRO.XML", "notes.txt", "C0001.MP4.kivo-metadata.json",
                                 "IMG_0001.JPG", "GH010001.THM", "INDEX.BDM", "AUTOEXEC"};
    for (const char* name : names) {
        writeFile(dir / name, std::string(8192, 'x'));
        rows.push_back(rowOf(dir / name));
    }
    const std::uint64_t before = MediaInspector::probesStarted();
    MediaLineProbes probes(2);
    for (std::size_t i = 0; i < rows.size(); i += 2) probes.submit(rows[i]);
    const auto lines = probes.lines(pointers(rows));
    ASSERT_EQ(lines.size(), rows.size());
    for (const auto& [path, line] : lines) EXPECT_FALSE(line) << path;
    EXPECT_EQ(MediaInspector::probesStarted(), before);
}
