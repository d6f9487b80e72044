// Runs under ThreadSanitizer
// Reports drawn for several destinations at once share the process's one font map and are each
// whole, read back from outside with poppler's pdftotext.
#include "Tallyport/records/DeliveryReport.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace tallyport;
namespace fs = std::filesystem;

namespace {

// The folder name is part of each row's file name, so the text read back from a PDF tells whose
// rows it holds.
DeliveryReport threadsReport(const std::string& folderName, int rows) {
    DeliveryReport r;
    r.lang = ReportLang::ro;
    r.appVersion = "1.2.3 (45)";
    r.folderName = folderName;
    r.destination = "/media/raid/" + folderName;
    r.project = "Noapte";
    r.okCount = rows;
    r.bytesConfirmed = 123456789;
    r.jobID = "J-" + folderName;
    for (int i = 0; i < rows; ++i) {
        ReportRow row;
        // Counting from 1000 keeps the numbers four digits wide: 60 rows run from A001C1000 to
        // A001C1059, the two ends the test looks for.
        row.file = folderName + "/CLIPS/A001C" + std::to_string(1000 + i) + ".mov";
        row.sizeBytes = 1000 + i;
        row.srcHash = row.dstHash = "0123456789abcdef";
        row.status = RowStatus::ok();
        r.rows.push_back(row);
    }
    return r;
}

// The argument "-" sends pdftotext's text to standard output. A failed run is reported but does
// not stop the caller, which then searches whatever text came out.
std::string textOfPdf(const fs::path& pdf) {
    platform::ProcessOptions options;
    options.program = "pdftotext";
    options.arguments = {pdf.string(), "-"};
    options.timeout = std::chrono::seconds(60);
    const platform::ProcessResult result = platform::Process::run(options);
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    return result.standardOutput;
}

}  // namespace

TEST(ReportPDFThreads, ReportsDrawnSideBySideAreEachWhole) {
    testsupport::TempDir dir;
    const std::vector<std::string> names = {"DEST_A", "DEST_B", "DEST_C", "DEST_D"};
    // Sized before the threads start: each drawer writes its own element and the vector never
    // grows, so no lock is needed.
    std::vector<ReportWriteResult> results(names.size());
    std::vector<std::thread> drawers;
    for (std::size_t i = 0; i < names.size(); ++i)
        drawers.emplace_back([&, i] {
            results[i] = threadsReport(names[i], 60).writePDF((dir / (names[i] + ".pdf")).string(), nullptr);
        });
    // The joins make the results and the files complete before they are read, and keep the
    // assertions on the test's own thread.
    for (auto& drawer : drawers) drawer.join();

    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(results[i].ok) << results[i].error.value_or("");
        const std::string text = textOfPdf(dir / (names[i] + ".pdf"));
        // Its own rows, first and last, and none of another report's.
        EXPECT_NE(text.find(names[i] + "/CLIPS/A001C1000.mov"), std::string::npos);
        EXPECT_NE(text.find(names[i] + "/CLIPS/A001C1059.mov"), std::string::npos);
        for (const auto& other : names) {
            // One row of another destination is enough to show that two drawings mixed.
            if (other != names[i]) {
                EXPECT_EQ(text.find(other + "/CLIPS"), std::string::npos) << other;
            }
        }
    }
}
