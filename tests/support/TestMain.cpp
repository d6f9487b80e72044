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

namespace testsupport {

namespace {
std::filesystem::path rootPath;
}

const std::filesystem::path& testRoot() { return rootPath; }

}  // namespace testsupport

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "tallyport-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 70;
    testsupport::rootPath = pattern;
    const fs::path home = testsupport::rootPath / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);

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
    std::error_code ec;
    fs::remove_all(testsupport::rootPath, ec);
    return rc;
}
