/*
 * Compares error, version and byte-count functions with exact expected texts, so a change of
 * wording, rounding or punctuation fails here. The error tests build errors and read back their
 * domain, code, description and cause. The version test sets the platform text against what uname
 * reports at run time, and the byte counts run through a table of boundary values. Two tests
 * switch the process-wide locale, which later tests in the same process would inherit, so they
 * restore the saved one at their end.
 */
#include "Tallyport/core/ByteCountText.h"
#include "Tallyport/core/Error.h"
#include "Tallyport/core/Version.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <limits>
#include <regex>
#include <stdexcept>
#include <sys/utsname.h>

using namespace tallyport;

TEST(Error, PosixErrorCarriesTheCodeAndTheFixedTextForm) {
    const Error e = posixError(ENOENT, "Finalizarea (redenumirea) a eșuat");
    EXPECT_EQ(e.domain(), "POSIX");
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.description(), "Finalizarea (redenumirea) a eșuat: No such file or directory (errno 2)");
    EXPECT_STREQ(e.what(), e.description().c_str());
    EXPECT_EQ(e.underlying(), nullptr);

    EXPECT_EQ(posixError(EIO, "Flush").description(), "Flush: Input/output error (errno 5)");
    EXPECT_EQ(posixError(EBADF, "x").description(), "x: Bad file descriptor (errno 9)");
    // An errno the system has no message for still gives a complete text.
    EXPECT_EQ(posixError(9999, "x").description(), "x: Unknown error 9999 (errno 9999)");
}

TEST(Error, PosixErrorTextDoesNotFollowTheProcessLocale) {
    const std::string before = posixError(ENOSPC, "Scriere").description();
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // A later setlocale call may overwrite the string this pointer refers to, so the name is
    // copied before the locale changes.
    const std::string saved = previous ? previous : "C";
    for (const char* name : {"ro_RO.UTF-8", "es_ES.UTF-8", "C.UTF-8"}) {
        // setlocale returns null and changes nothing when a locale is not installed, so that name
        // is skipped.
        if (!std::setlocale(LC_ALL, name)) continue;
        EXPECT_EQ(posixError(ENOSPC, "Scriere").description(), before) << name;
    }
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(before, "Scriere: No space left on device (errno 28)");
}

TEST(Error, TransferIssueAndDescribe) {
    const TransferIssueError issue("Nu pot reciti /x");
    EXPECT_EQ(issue.domain(), "Tallyport");
    EXPECT_EQ(issue.code(), 1);
    EXPECT_EQ(issue.message(), "Nu pot reciti /x");
    EXPECT_EQ(describe(issue), "Nu pot reciti /x");

    // The cause is held by shared pointer, so the outer error can hand it back with its own code,
    // EIO, beside the outer code 2.
    auto inner = std::make_shared<const Error>(posixError(EIO, "citire"));
    const Error outer("Tallyport", 2, "Nu pot citi /y", inner);
    EXPECT_EQ(outer.underlying()->code(), EIO);
    EXPECT_EQ(describe(std::runtime_error("plain")), "plain");
}

TEST(Version, ComesFromTheBuildAndTheKernel) {
    // regex_match must cover the whole string, so a suffix such as "1.2.3-beta" fails.
    EXPECT_TRUE(std::regex_match(productVersion(), std::regex(R"(\d+\.\d+\.\d+)"))) << productVersion();
    EXPECT_TRUE(std::regex_match(buildNumber(), std::regex(R"(\d+)"))) << buildNumber();
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(platformText(), std::string(names.sysname) + " " + names.release + " " + names.machine);
}

TEST(ByteCountText, FileStyleInDecimalUnits) {
    // Kilobytes show no decimals, megabytes up to one and larger units up to two, with trailing
    // zeros dropped. 1'049'999 is 1.049999 MB and gives "1 MB", while 1'050'000 gives "1.1 MB".
    // 999'950'000 rounds to 1000.0 MB and so moves on to "1 GB". The int64 minimum has no positive
    // counterpart in its own type.
    const std::vector<std::pair<std::int64_t, std::string>> table{
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},       // rounds up across the unit, never "1000 KB"
        {1'000'000, "1 MB"},
        {1'049'999, "1 MB"},
        {1'050'000, "1.1 MB"},
        {1'500'000, "1.5 MB"},
        {104'857'600, "104.9 MB"},
        {999'950'000, "1 GB"},
        {1'000'000'000, "1 GB"},
        {1'500'000'000, "1.5 GB"},
        {12'345'678'901, "12.35 GB"},
        {10'485'760'000, "10.49 GB"},
        {1'000'000'000'000, "1 TB"},
        {2'500'000'000'000'000, "2.5 PB"},
        {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
        {-1, "-1 byte"},
        {-1500, "-2 KB"},
        {std::numeric_limits<std::int64_t>::min(), "-9.22 EB"},
    };
    for (const auto& [bytes, text] : table) EXPECT_EQ(byteCountText(bytes), text) << bytes;
}

TEST(ByteCountText, DoesNotFollowTheProcessLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_ALL, "ro_RO.UTF-8") && !std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    EXPECT_EQ(byteCountText(1'500'000), "1.5 MB");
    std::setlocale(LC_ALL, saved.c_str());
}
