#include "platform/ExitRelay.h"

#include "platform/Process.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// The program's end of the status pipe; -1 without a relay, or once told.
int statusPipe = -1;

// What the program writes to the relay: its status, and whether it ends now.
struct StatusWord {
    unsigned char status;
    unsigned char ending;
};

// How long the relay waits, once told a status, for a program that ends normally.
constexpr std::chrono::milliseconds normalEndWait{2000};

// Shares the relay's descriptor table, so that the relay's exit is not the table's last user and
// closes nothing (a close of a standard stream on a disk that does not answer would hold the
// relay's exit). It ends with the relay and closes the table then, as no one waits for it.
// System calls only: it was made with a plain clone.
[[noreturn]] void keepTable(pid_t relay) {
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::syscall(SYS_getppid) != relay) ::syscall(SYS_exit_group, 0);
    for (;;) ::syscall(SYS_pause);
}

// Ends the relay as the program ended: the same exit code, or the same signal.
[[noreturn]] void endAs(int waitStatus) {
    if (WIFEXITED(waitStatus)) ::_exit(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) {
        const int signal = WTERMSIG(waitStatus);
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        ::sigaction(signal, &byDefault, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), signal);
        ::_exit(128 + signal);
    }
    ::_exit(1);
}

[[noreturn]] void relay(pid_t program, int statusRead, const sigset_t& passedOn) {
    sigset_t watched = passedOn;
    sigaddset(&watched, SIGCHLD);
    const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
    std::optional<std::chrono::steady_clock::time_point> toldAt;
    int told = 0;
    int waitStatus = 0;
    for (;;) {
        if (::waitpid(program, &waitStatus, WNOHANG) == program) {
            // Told first and then ended: what the end says wins (a sanitizer's verdict, say).
            endAs(waitStatus);
        }
        int timeoutMs = -1;
        if (toldAt) {
            const auto left = *toldAt + normalEndWait - std::chrono::steady_clock::now();
            timeoutMs =
                static_cast<int>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            if (timeoutMs == 0) ::_exit(told);
        }
        pollfd fds[2] = {{statusRead, POLLIN, 0}, {signals, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            // Nothing left to watch with: wait for the program's end itself.
            while (::waitpid(program, &waitStatus, 0) < 0 && errno == EINTR) {
            }
            endAs(waitStatus);
        }
        if (ready <= 0) continue;
        if (fds[0].revents) {
            StatusWord word{};
            const ssize_t n = ::read(statusRead, &word, sizeof word);
            if (n == static_cast<ssize_t>(sizeof word)) {
                if (word.ending) ::_exit(word.status);
                told = word.status;
                toldAt = std::chrono::steady_clock::now();
            } else if (n == 0 || (n < 0 && errno != EINTR)) {
                // The program's table is gone: its end is near; SIGCHLD says it.
                ::close(statusRead);
                statusRead = -1;
            }
        }
        if (fds[1].revents) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
                static_cast<int>(info.ssi_signo) != SIGCHLD)
                ::kill(program, static_cast<int>(info.ssi_signo));
        }
    }
}

}  // namespace

void runBehindExitRelay(const sigset_t& passedOn) {
    settleInheritedDescriptors();
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    sigset_t all, previous;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, &previous);
    const pid_t relayPid = ::getpid();
    const pid_t keeper =
        static_cast<pid_t>(::syscall(SYS_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (keeper == 0) keepTable(relayPid);
    const pid_t program = ::fork();
    if (program < 0) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return;
    }
    if (program == 0) {
        ::close(pipeFds[0]);
        statusPipe = pipeFds[1];
        ::setpgid(0, 0);
        // The relay ends only once told, or killed: the program goes with it as it would have
        // gone without one.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (::getppid() != relayPid) ::_exit(1);
        return;
    }
    ::close(pipeFds[1]);
    ::setpgid(program, program);
    relay(program, pipeFds[0], passedOn);
}

void tellExitStatus(int status, bool ending) {
    if (statusPipe < 0) return;
    const StatusWord word{static_cast<unsigned char>(status & 0xff), static_cast<unsigned char>(ending ? 1 : 0)};
    while (::write(statusPipe, &word, sizeof word) < 0 && errno == EINTR) {
    }
    if (ending) {
        ::close(statusPipe);
        statusPipe = -1;
    }
}

}  // namespace platform
