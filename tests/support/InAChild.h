#pragma once

#include "tests/support/TestSupport.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>

namespace testsupport {

// The child's part: runs `body` and exits, 0 when none of its assertions failed.
[[noreturn]] inline void runAsTheChild(const std::function<void()>& body) {
    ::testing::TestPartResultArray results;
    {
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        body();
    }
    bool failed = false;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& result = results.GetTestPartResult(i);
        if (!result.failed()) continue;
        failed = true;
        std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                     result.message());
    }
    std::fflush(stderr);
    removePrivateRoot();
    std::_Exit(failed ? 1 : 0);
}

// Runs `body` in a child of this test program, started afresh to run nothing else, and expects
// its assertions to pass there; the child tells those that failed on its standard error, which
// the failure here shows. For what changes the process's environment or locale (TZ for local
// times): a setenv races every other thread that reads the environment, as the shared logs'
// writers do when they stamp a line, and only a child started afresh has no such thread.
inline void expectInAChild(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runAsTheChild(body), ::testing::ExitedWithCode(0), "");
}

// Sets the time zone of the process the body runs in.
inline void useTimeZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

}  // namespace testsupport
