// A PDF report drawn after the first starts no thread: the reports share the process's one font
// map, whose font lookups start short-lived threads of their own the first time only. The threads
// this program starts are counted where they start (every thread of the process, also those the
// drawing libraries start, is made through `pthread_create`).
#include "Tallyport/records/DeliveryReport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <string>

using namespace tallyport;
namespace fs = std::filesystem;

namespace {

std::atomic<long> threadsStarted{0};

DeliveryReport fontMapReport(const std::string& folderName, int rows) {
    DeliveryReport r;
    r.lang = ReportLang::en;
    r.appVersion = "1.2.3 (45)";
    r.folderName = folderName;
    r.destination = "/media/raid/" + folderName;
    r.okCount = rows;
    r.jobID = "J-" + folderName;
    for (int i = 0; i < rows; ++i) {
        ReportRow row;
        row.file = "CLIPS/A001C" + std::to_string(1000 + i) + ".mov";
        row.sizeBytes = 1000 + i;
        row.srcHash = row.dstHash = "0123456789abcdef";
        row.status = RowStatus::ok();
        r.rows.push_back(row);
    }
    return r;
}

}  // namespace

// Every thread this program starts passes here on its way to the system's `pthread_create` (or the
// sanitizer's, which comes before it).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    threadsStarted.fetch_add(1, std::memory_order_relaxed);
    return next(thread, attributes, start, argument);
}

TEST(ReportPDFFontMap, ReportsAfterTheFirstStartNoThread) {
    testsupport::TempDir dir;
    const ReportWriteResult first = fontMapReport("first", 40).writePDF((dir / "first.pdf").string(), nullptr);
    ASSERT_TRUE(first.ok) << first.error.value_or("");
    const long before = threadsStarted.load();
    for (const char* name : {"second", "third"}) {
        const ReportWriteResult written =
            fontMapReport(name, 40).writePDF((dir / (std::string(name) + ".pdf")).string(), nullptr);
        ASSERT_TRUE(written.ok) << written.error.value_or("");
    }
    EXPECT_EQ(threadsStarted.load(), before);
}
