#pragma once

// Runs a part of a test in a child process that has dropped root's privileges (user and group
// nobody, 65534), so that permission failures happen even though the suite runs as root.

#include "tests/support/TestSupport.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testsupport {

struct ChildRun {
    bool ran = false;
    std::string output;      // what the body returned
    bool privilegesRefused = false;  // setuid was refused: skip, with `reason`
    std::string reason;              // why it did not run
};

inline ChildRun runAsNobody(const std::function<std::string()>& body) {
    ChildRun run;
    // The test root is private (0700); nobody must be able to walk down to the fixture.
    ::chmod(testRoot().c_str(), 0711);
    int fds[2];
    if (::pipe(fds) != 0) {
        run.reason = "pipe failed";
        return run;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        run.reason = "fork failed";
        return run;
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        }
        const std::string text = body();
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) ::_exit(4);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        run.privilegesRefused = true;
        run.reason = "could not drop privileges to nobody (setuid refused in this environment)";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        run.reason = "the unprivileged child failed";
    } else {
        run.ran = true;
    }
    return run;
}

}  // namespace testsupport
