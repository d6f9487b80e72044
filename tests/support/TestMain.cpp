// Every test program starts here: before any test runs, HOME and the XDG folders are pointed
// at a private temporary root, so that nothing a test does can touch the real home. What the
// sanitizers pass over in others' libraries is compiled into every program of a sanitizer tree
// (cmake/SanitizerSuppressions.c), this one and the programs it starts alike.
#include "tests/support/TestSupport.h"
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

int main(int argc, char** argv) {
    // As each of the programs does, so that the tests' children start as theirs do.
    platform::startChildSpawner();
    if (!testsupport::enterPrivateRoot("tallyport-test")) return 70;
    // As each of the programs does (keepDigestsThroughExit): a thread a test left ending, on a
    // disk it held, may still hash a path for the log while this program exits.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    testsupport::removePrivateRoot();
    return rc;
}
