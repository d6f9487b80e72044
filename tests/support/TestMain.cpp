// Every test program starts here: before any test runs, HOME and the XDG folders are pointed
// at a private temporary root, so that nothing a test does can touch the real home.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

// fontconfig (reached through pango by the PDF report) leaks a few bytes, once per process, while
// it parses its configuration; that is the library's, and LeakSanitizer is told so here, for
// every test program.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// The races ThreadSanitizer cannot judge inside uninstrumented libraries; the file says which. Test
// programs read them here; the programs they start (the job driver) through TSAN_OPTIONS below.
extern "C" const char* __tsan_default_suppressions() { return "race:libfontconfig.so\n"; }

int main(int argc, char** argv) {
    if (!testsupport::enterPrivateRoot("tallyport-test")) return 70;

#if defined(__SANITIZE_ADDRESS__)
    // The programs the tests start (the job driver) reach fontconfig too.
    const char* lsanOptions = std::getenv("LSAN_OPTIONS");
    const std::string childLeakOptions = std::string(lsanOptions ? lsanOptions : "") +
                                         " suppressions=" TP_TEST_DATA_DIR "/lsan-suppressions.txt";
    setenv("LSAN_OPTIONS", childLeakOptions.c_str(), 1);
#endif
#if defined(__SANITIZE_THREAD__)
    const char* tsanOptions = std::getenv("TSAN_OPTIONS");
    const std::string childOptions = std::string(tsanOptions ? tsanOptions : "") +
                                     " suppressions=" TP_TEST_DATA_DIR "/tsan-suppressions.txt";
    setenv("TSAN_OPTIONS", childOptions.c_str(), 1);
#endif

    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    testsupport::removePrivateRoot();
    return rc;
}
