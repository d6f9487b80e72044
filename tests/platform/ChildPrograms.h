#pragma once

// Programs run as child processes, for what two programs do to one file at the same time.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace testsupport {

// Each program runs in a child process of its own and is set up before any of them starts its
// work: `prepare` runs in every child, and only when all are prepared does each run its `work`
// (pipes, not waiting, hold them). A child exits 0 when its work returned true.
class Programs {
public:
    struct Program {
        std::function<void()> prepare;
        std::function<bool()> work;
    };

    // Runs them and gives each child's exit status (-1 when it did not exit normally).
    static std::vector<int> run(const std::vector<Program>& programs) {
        struct Child {
            pid_t pid = -1;
            int ready = -1;  // read end: a byte once prepared, end of file if it died
            int go = -1;     // write end: a byte lets it work
        };
        std::vector<Child> children;
        for (const auto& program : programs) {
            int ready[2], go[2];
            if (::pipe(ready) != 0) break;
            if (::pipe(go) != 0) {
                ::close(ready[0]);
                ::close(ready[1]);
                break;
            }
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Only the parent may hold the other children's ends, or a child that died
                // would never be seen to.
                for (const auto& other : children) {
                    ::close(other.ready);
                    ::close(other.go);
                }
                ::close(ready[0]);
                ::close(go[1]);
                program.prepare();
                char byte = 'r';
                if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
                if (::read(go[0], &byte, 1) != 1) ::_exit(4);
                ::_exit(program.work() ? 0 : 1);
            }
            ::close(ready[1]);
            ::close(go[0]);
            if (pid < 0) {
                ::close(ready[0]);
                ::close(go[1]);
                break;
            }
            children.push_back({pid, ready[0], go[1]});
        }
        for (const auto& child : children) {
            char byte;
            [[maybe_unused]] const auto got = ::read(child.ready, &byte, 1);
            ::close(child.ready);
        }
        for (const auto& child : children) {
            const char byte = 'g';
            [[maybe_unused]] const auto sent = ::write(child.go, &byte, 1);
            ::close(child.go);
        }
        std::vector<int> statuses;
        for (const auto& child : children) {
            int status = 0;
            ::waitpid(child.pid, &status, 0);
            statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        return statuses;
    }
};

}  // namespace testsupport
