// Every test program starts here: before any test runs, HOME and the XDG folders are pointed
// at a private temporary root, so that nothing a test does can touch the real home. What the
// sanitizers pass over in others' libraries is compiled into every program of a sanitizer tree
// (cmake/SanitizerSuppressions.c), this one and the programs it starts alike.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!testsupport::enterPrivateRoot("tallyport-test")) return 70;

    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    testsupport::removePrivateRoot();
    return rc;
}
