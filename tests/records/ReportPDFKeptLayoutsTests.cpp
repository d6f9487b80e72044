// Runs under ThreadSanitizer
// A PDF report drawn with the layouts kept from the reports drawn before it is the same document,
// byte for byte but for its creation date, as the one drawn with none kept: the rows' texts at
// other widths, in other styles or in another language never stand in for its own, and rows laid
// out ahead while other reports are drawn are the rows the report would lay out itself, and fonts
// looked up meanwhile change nothing.
#include "Tallyport/records/DeliveryReport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

using namespace tallyport;
namespace fs = std::filesystem;

namespace {

// The document's bytes without the line cairo dates it by.
std::string undatedBytes(const fs::path& pdf) {
    std::ifstream in(pdf, std::ios::binary);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (line.find("/CreationDate") == std::string::npos) kept += line + "\n";
    }
    return kept;
}

// Rows no other report of this program shows: long names broken over many lines, errors, media
// lines, every status.
DeliveryReport keptLayoutsReport(const std::string& tag, ReportLang lang, bool failing) {
    DeliveryReport r;
    r.lang = lang;
    r.appVersion = "1.2.3 (45)";
    r.folderName = "kept-" + tag;
    r.destination = "/media/raid/kept-" + tag;
    r.jobID = "J-" + tag;
    r.notes = "Notes of " + tag;
    std::string folder = tag;
    for (int i = 0; i < 60; ++i) {
        folder += "/level-" + std::to_string(i);
        ReportRow row;
        row.file = folder + "/clip_" + std::to_string(i) + ".mov";
        row.sizeBytes = 1000 * (i + 1);
        row.srcHash = "0123456789abcdef";
        row.dstHash = row.srcHash;
        row.destPath = r.destination + "/" + row.file;
        if (failing && i % 4 == 1) {
            row.status = RowStatus::error(i % 8 == 1);
            row.dstHash.clear();
            row.error = "Nu pot scrie " + row.file + ": No space left on device (errno 28)";
            ++r.failCount;
        } else if (failing && i % 4 == 2) {
            row.status = RowStatus::mismatch();
            row.dstHash = "fedcba9876543210";
            row.error = "Sumele diferă pentru " + tag;
            ++r.failCount;
        } else {
            row.status = i % 5 == 0 ? RowStatus::skipped() : RowStatus::ok();
            ++(i % 5 == 0 ? r.skipCount : r.okCount);
        }
        r.rows.push_back(row);
    }
    r.mediaLine = [](const ReportRow& row) -> std::optional<std::string> {
        if (row.sizeBytes % 3000 != 0) return std::nullopt;
        return "1920×1080 · 25.00 fps · h264 · TC 01:00:00:00 · 2ch audio";
    };
    return r;
}

}  // namespace

TEST(ReportPDFKeptLayouts, AReportDrawnFromKeptLayoutsIsTheDocumentDrawnWithoutThem) {
    testsupport::TempDir dir;
    // As a job keeps them for its reports.
    const KeptReportLayouts keeping;
    // This test's own texts, laid out by no report before: the first drawing makes every layout.
    const std::string tag = dir.path().filename().string();
    const DeliveryReport report = keptLayoutsReport(tag, ReportLang::ro, true);
    const fs::path fresh = dir / "fresh.pdf";
    ASSERT_TRUE(report.writePDF(fresh.string(), nullptr).ok);

    // The same names at the same widths, with other statuses and errors, in other languages,
    // drawn while the rows are laid out ahead as a job does, and the fonts looked up again as the
    // driver does at a job's start.
    {
        const std::jthread fonts([] { prepareReportTextSetting(); });
        ReportRowsAhead ahead(ReportLang::ro);
        for (std::size_t i = 0; i < report.rows.size(); ++i) ahead.add(report.rows[i], i);
        for (const auto& [lang, failing] : {std::pair{ReportLang::en, false}, std::pair{ReportLang::es, true}}) {
            const ReportWriteResult other =
                keptLayoutsReport(tag, lang, failing).writePDF((dir / "other.pdf").string(), nullptr);
            ASSERT_TRUE(other.ok) << other.error.value_or("");
        }
    }

    const fs::path kept = dir / "kept.pdf";
    ASSERT_TRUE(report.writePDF(kept.string(), nullptr).ok);
    const std::string freshBytes = undatedBytes(fresh);
    ASSERT_GT(freshBytes.size(), 10000u);
    EXPECT_TRUE(freshBytes == undatedBytes(kept)) << "the report drawn again differs from its first drawing";
}

// The layouts a job's reports keep for one another are the job's: after a report of 6,000 failure
// rows they all go with the job, and the small jobs after it keep only their own, and none once
// they end. A report drawn with no job keeping layouts keeps none.
TEST(ReportPDFKeptLayouts, TheLayoutsKeptGoWithTheJobThatKeptThem) {
    testsupport::TempDir dir;
    const auto failures = [](const std::string& tag, int count) {
        DeliveryReport r;
        r.folderName = tag;
        r.destination = "/media/raid/" + tag;
        for (int i = 0; i < count; ++i) {
            ReportRow row;
            row.file = tag + "/A" + std::to_string(1000 + i) + "/clip_" + std::to_string(i) + ".mov";
            row.sizeBytes = 1000 + i;
            row.srcHash = "0123456789abcdef";
            row.status = RowStatus::error(false);
            row.error = "Nu pot scrie " + row.file + ": Input/output error (errno 5)";
            row.destPath = r.destination + "/" + row.file;
            r.rows.push_back(row);
            ++r.failCount;
        }
        return r;
    };
    ASSERT_TRUE(failures("alone", 20).writePDF((dir / "alone.pdf").string(), nullptr).ok);
    EXPECT_EQ(KeptReportLayouts::count(), 0u);

    std::size_t keptByTheLargeJob = 0;
    {
        const KeptReportLayouts job;
        const ReportWriteResult written = failures("large", 6000).writePDF((dir / "large.pdf").string(), nullptr);
        ASSERT_TRUE(written.ok) << written.error.value_or("");
        keptByTheLargeJob = KeptReportLayouts::count();
        EXPECT_GT(keptByTheLargeJob, 1000u);
    }
    EXPECT_EQ(KeptReportLayouts::count(), 0u);
    for (int job = 0; job < 3; ++job) {
        {
            const KeptReportLayouts small;
            {
                ReportRowsAhead ahead(ReportLang::ro);
                const DeliveryReport report = failures("small" + std::to_string(job), 5);
                for (std::size_t i = 0; i < report.rows.size(); ++i) ahead.add(report.rows[i], i);
                ASSERT_TRUE(report.writePDF((dir / "small.pdf").string(), nullptr).ok);
            }
            const std::size_t kept = KeptReportLayouts::count();
            EXPECT_GT(kept, 0u);
            EXPECT_LT(kept * 20, keptByTheLargeJob);
        }
        EXPECT_EQ(KeptReportLayouts::count(), 0u);
    }
}
