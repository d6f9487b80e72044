/*
 * Checks that resident memory is the second statm field times the page size (25 pages of 4096
 * bytes give 102400), and that unparsable or missing files yield no value.
 */
#include "platform/ProcessMemory.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using platform::readResidentMemory;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

TEST(ResidentMemory, ReadsStatm) {
    TempDir dir;
    writeFile(dir / "statm", "1000 25 3 4 0 5 0\n");
    EXPECT_EQ(readResidentMemory(dir / "statm"), 25u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    writeFile(dir / "statm", "garbage");
    EXPECT_FALSE(readResidentMemory(dir / "statm"));
    EXPECT_FALSE(readResidentMemory(dir / "missing"));
    auto own = readResidentMemory();
    ASSERT_TRUE(own);
    EXPECT_GT(*own, 0u);
}

}  // namespace
