#include "platform/Process.h"

#include "platform/Fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Once the child is gone and SIGKILL has been sent, output pipes still held open by a
// process that left the child's group are given up after this long.
constexpr std::chrono::milliseconds pipeAbandonDelay{1000};
// Without a pidfd (kernels before 5.3) the child's exit is looked for this often.
constexpr std::chrono::milliseconds exitPollInterval{20};

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int pidfdSendSignal(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
    (void)pidfd;
    (void)signal;
    errno = ENOSYS;
    return -1;
#endif
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Blocks SIGPIPE on this thread while stdin is fed, so a child that closes its input early
// makes write() fail with EPIPE instead of killing us; a SIGPIPE left pending is consumed.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &previous_);
        wasBlocked_ = sigismember(&previous_, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (wasBlocked_) return;
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t previous_{};
    bool wasBlocked_ = false;
};

// The program as posix_spawn and execve take it: a path as given, or a name looked up in the PATH
// of the child's environment (else ours, else a fixed list); "" when the name is found nowhere.
std::string executablePath(const ProcessOptions& o) {
    if (o.program.find('/') != std::string::npos) return o.program;
    std::string pathList;
    if (o.environment) {
        if (auto it = o.environment->find("PATH"); it != o.environment->end()) pathList = it->second;
    } else if (const char* path = std::getenv("PATH")) {
        pathList = path;
    }
    if (pathList.empty()) pathList = "/usr/local/bin:/usr/bin:/bin";
    return findExecutable(o.program, pathList);
}

// What the children of spawnDetached tell the caller through their report pipe; one write of
// one report is atomic (far below PIPE_BUF).
struct DetachedReport {
    enum Kind : int { started = 1, failed = 2 };
    int kind;
    int value;  // the child's pid, or the errno of what failed
};

void sendReport(int fd, DetachedReport::Kind kind, int value) {
    const DetachedReport report{kind, value};
    while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
    }
}

// Moves a descriptor above the standard three, so that setting up the child's standard streams
// never overwrites it. False when that fails (errno is set).
bool keepAboveStandardStreams(UniqueFd& fd) {
    if (fd.get() > STDERR_FILENO) return true;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return false;
    fd.reset(moved);
    return true;
}

// Closes every descriptor from `from` up, except `keep`.
void closeDescriptorsFrom(int from, int keep) {
#ifdef SYS_close_range
    const bool closed =
        (keep <= from || ::syscall(SYS_close_range, from, keep - 1, 0) == 0) &&
        ::syscall(SYS_close_range, std::max(from, keep + 1), ~0U, 0) == 0;
    if (closed) return;
#endif
    for (int fd = from; fd < 65536; ++fd) {
        if (fd != keep) ::close(fd);
    }
}

// Runs in the intermediate child of spawnDetached, between fork and exec: only async-signal-safe
// calls from here on. The intermediate leaves our session and exits as soon as it has started
// the real child, which it reports with its pid; the real child reports only a failure.
[[noreturn]] void runDetachedChild(const char* executable, char* const* argv, char* const* envp,
                                   const char* workingDirectory, int devNull, int report) {
    ::setsid();
    const pid_t child = ::fork();
    if (child != 0) {
        if (child < 0)
            sendReport(report, DetachedReport::failed, errno);
        else
            sendReport(report, DetachedReport::started, child);
        ::_exit(child < 0 ? 1 : 0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(devNull, stream);
    if (workingDirectory && ::chdir(workingDirectory) != 0) {
        sendReport(report, DetachedReport::failed, errno);
        ::_exit(127);
    }
    closeDescriptorsFrom(STDERR_FILENO + 1, report);
    ::execve(executable, argv, envp);
    sendReport(report, DetachedReport::failed, errno);
    ::_exit(127);
}

}  // namespace

DetachedLaunch spawnDetached(const ProcessOptions& options) {
    DetachedLaunch launch;
    const std::string executable = executablePath(options);
    if (executable.empty()) {
        launch.launchError = ENOENT;
        return launch;
    }

    // Everything the children use is made here: after fork they may only make async-signal-safe calls.
    std::vector<std::string> argvStore;
    argvStore.push_back(options.program);
    argvStore.insert(argvStore.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    char** envPointer = environ;
    if (options.environment) {
        for (const auto& [key, value] : *options.environment) envStore.push_back(key + "=" + value);
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        envPointer = envp.data();
    }
    const char* workingDirectory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int reportPipe[2];
    if (!devNull || !keepAboveStandardStreams(devNull) || ::pipe2(reportPipe, O_CLOEXEC) != 0) {
        launch.launchError = errno;
        return launch;
    }
    UniqueFd reportRead(reportPipe[0]), reportWrite(reportPipe[1]);
    if (!keepAboveStandardStreams(reportWrite)) {
        launch.launchError = errno;
        return launch;
    }

    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        launch.launchError = errno;
        return launch;
    }
    if (intermediate == 0)
        runDetachedChild(executable.c_str(), argv.data(), envPointer, workingDirectory, devNull.get(),
                         reportWrite.get());
    reportWrite.close();
    while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
    }

    // The pipe closes when the intermediate has exited and the child has executed the program
    // (the pipe is close-on-exec) or has exited after reporting why it could not.
    DetachedReport report{};
    for (;;) {
        if (readFull(reportRead.get(), &report, sizeof report).bytes != sizeof report) break;
        if (report.kind == DetachedReport::started) launch.pid = report.value;
        if (report.kind == DetachedReport::failed) launch.launchError = report.value;
    }
    launch.launched = launch.pid > 0 && launch.launchError == 0;
    return launch;
}

struct Process::State {
    ProcessOptions options;
    ProcessResult result;
    bool started = false;
    bool waited = false;

    UniqueFd stdinWrite;
    UniqueFd stdoutRead;
    UniqueFd stderrRead;
    UniqueFd pidfd;   // invalid where the kernel has no pidfd_open
    UniqueFd wakeFd;  // eventfd written by terminate() to wake the poll loop

    // Signalling and reaping are serialised by `signalMutex`, so that no signal is sent to
    // a pid after it has been reaped (and could be reused). The child is its own process
    // group leader; until it is reaped its pid (and so the group id) cannot be reused.
    std::mutex signalMutex;
    pid_t pid = -1;
    bool reaped = false;
    bool exited = false;  // exit observed (not yet reaped)
    std::optional<SteadyClock::time_point> termSentAt;
    std::optional<SteadyClock::time_point> killSentAt;

    // Callers hold signalMutex.
    void signalLocked(int signal) {
        if (pid <= 0 || reaped) return;
        if (pidfd) {
            pidfdSendSignal(pidfd.get(), signal);
        } else {
            ::kill(pid, signal);
        }
        // The group holds what the child started (a shell's sleep, say); the leader is not
        // reaped yet, so the group id is still ours.
        ::kill(-pid, signal);
    }

    void sendTerm() {
        std::lock_guard lock(signalMutex);
        if (termSentAt || reaped) return;
        termSentAt = SteadyClock::now();
        if (!exited) result.terminated = true;
        signalLocked(SIGTERM);
    }

    void sendKill() {
        std::lock_guard lock(signalMutex);
        if (killSentAt || reaped) return;
        killSentAt = SteadyClock::now();
        signalLocked(SIGKILL);
    }

    // Looks for the child's exit without reaping it (WNOWAIT), so the pid stays ours.
    bool pollExit(bool block) {
        siginfo_t info{};
        int rc;
        do {
            const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
            rc = pidfd ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, flags)
                       : ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0 || info.si_pid == 0) return false;
        std::lock_guard lock(signalMutex);
        exited = true;
        if (info.si_code == CLD_EXITED) {
            result.exitStatus = info.si_status;
            result.termSignal = 0;
        } else {
            result.exitStatus = -1;
            result.termSignal = info.si_status;
        }
        return true;
    }

    void reap() {
        std::lock_guard lock(signalMutex);
        if (reaped || pid <= 0) return;
        siginfo_t info{};
        int rc;
        do {
            rc = pidfd ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED)
                       : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
        } while (rc < 0 && errno == EINTR);
        reaped = true;
    }
};

Process::Process(ProcessOptions options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
}

Process::~Process() {
    State& s = *state_;
    if (!s.started) return;
    {
        std::lock_guard lock(s.signalMutex);
        if (!s.reaped) s.signalLocked(SIGKILL);
    }
    s.reap();
}

int Process::pid() const { return state_->pid; }

std::string trimmedOutput(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

std::string findExecutable(const std::string& name, const std::string& pathList) {
    if (name.empty() || name.find('/') != std::string::npos) return "";
    std::size_t begin = 0;
    while (begin <= pathList.size()) {
        std::size_t end = pathList.find(':', begin);
        if (end == std::string::npos) end = pathList.size();
        const std::string folder = pathList.substr(begin, end - begin);
        // An empty entry would mean the working folder; a program is never looked up there.
        if (!folder.empty()) {
            const std::string candidate = folder + (folder.back() == '/' ? "" : "/") + name;
            if (isExecutableFile(candidate)) return candidate;
        }
        begin = end + 1;
    }
    return "";
}

bool Process::start() {
    State& s = *state_;
    if (s.started) return s.result.launched;
    s.started = true;
    const ProcessOptions& o = s.options;

    const std::string executable = executablePath(o);
    if (executable.empty()) {
        s.result.launchError = ENOENT;
        return false;
    }

    std::vector<std::string> argvStore;
    argvStore.reserve(o.arguments.size() + 1);
    argvStore.push_back(o.program);
    argvStore.insert(argvStore.end(), o.arguments.begin(), o.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    std::vector<char*> envp;
    char** envPointer = environ;
    if (o.environment) {
        for (const auto& [key, value] : *o.environment) envStore.push_back(key + "=" + value);
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        envPointer = envp.data();
    }

    int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        s.result.launchError = errno;
        return false;
    }
    UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        s.result.launchError = errno;
        return false;
    }
    UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
    UniqueFd inRead, inWrite;
    if (o.standardInput) {
        if (::pipe2(inPipe, O_CLOEXEC) != 0) {
            s.result.launchError = errno;
            return false;
        }
        inRead.reset(inPipe[0]);
        inWrite.reset(inPipe[1]);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inRead)
        posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    // Descriptors the rest of the application opened without O_CLOEXEC stay ours.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!o.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, o.workingDirectory.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Its own process group, so terminate() reaches what the child starts as well.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETPGROUP);

    pid_t child = -1;
    const int rc = ::posix_spawn(&child, executable.c_str(), &actions, &attributes, argv.data(),
                                 envPointer);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        s.result.launchError = rc;
        return false;
    }

    {
        std::lock_guard lock(s.signalMutex);
        s.pid = child;
        // The child is unreaped, so its pid cannot have been reused yet.
        s.pidfd.reset(pidfdOpen(child));
    }
    s.result.launched = true;
    s.stdoutRead = std::move(outRead);
    s.stderrRead = std::move(errRead);
    s.stdinWrite = std::move(inWrite);
    s.wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return true;
}

void Process::terminate() {
    State& s = *state_;
    {
        std::lock_guard lock(s.signalMutex);
        if (!s.started || s.pid <= 0 || s.reaped) return;
    }
    s.sendTerm();
    if (s.wakeFd) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(s.wakeFd.get(), &one, sizeof one);
    }
}

ProcessResult Process::wait() {
    State& s = *state_;
    if (!s.started || !s.result.launched || s.waited) return s.result;
    s.waited = true;
    const ProcessOptions& o = s.options;

    SigpipeGuard sigpipeGuard;
    const std::string input = o.standardInput.value_or("");
    std::size_t inputOffset = 0;
    if (s.stdinWrite) {
        setNonBlocking(s.stdinWrite.get());
        if (input.empty()) s.stdinWrite.close();
    }

    const auto started = SteadyClock::now();
    const std::optional<SteadyClock::time_point> deadline =
        o.timeout ? std::optional(started + *o.timeout) : std::nullopt;
    std::optional<SteadyClock::time_point> exitSeenAt;
    std::vector<char> buffer(65536);

    auto deliver = [&](bool isOut, const char* data, std::size_t size) {
        const std::string_view chunk(data, size);
        const auto& callback = isOut ? o.onStandardOutput : o.onStandardError;
        if (callback) callback(chunk);
        if (o.keepOutput) (isOut ? s.result.standardOutput : s.result.standardError).append(chunk);
    };

    for (;;) {
        const auto now = SteadyClock::now();
        // termSentAt is also written by terminate() on another thread.
        auto termSent = [&s] {
            std::lock_guard lock(s.signalMutex);
            return s.termSentAt;
        };
        if (deadline && now >= *deadline && !termSent() && !s.exited) {
            s.result.timedOut = true;
            s.sendTerm();
        }
        const std::optional<SteadyClock::time_point> termAt = termSent();
        if (termAt && !s.killSentAt && now >= *termAt + o.killGrace) s.sendKill();

        const bool outputsOpen = s.stdoutRead.valid() || s.stderrRead.valid();
        if (s.exited && !outputsOpen) break;
        if (s.exited && s.killSentAt && now >= std::max(*exitSeenAt, *s.killSentAt) + pipeAbandonDelay)
            break;

        // The next moment something is due: the time-out, the kill, giving pipes up.
        std::optional<SteadyClock::time_point> next;
        auto consider = [&](SteadyClock::time_point t) { next = next ? std::min(*next, t) : t; };
        if (deadline && !termAt && !s.exited) consider(*deadline);
        if (termAt && !s.killSentAt) consider(*termAt + o.killGrace);
        if (s.exited && s.killSentAt) consider(std::max(*exitSeenAt, *s.killSentAt) + pipeAbandonDelay);
        if (!s.exited && !s.pidfd) consider(now + exitPollInterval);

        pollfd fds[5];
        int count = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1, pidIndex = -1, wakeIndex = -1;
        if (s.stdoutRead) { outIndex = count; fds[count++] = {s.stdoutRead.get(), POLLIN, 0}; }
        if (s.stderrRead) { errIndex = count; fds[count++] = {s.stderrRead.get(), POLLIN, 0}; }
        if (s.stdinWrite) { inIndex = count; fds[count++] = {s.stdinWrite.get(), POLLOUT, 0}; }
        if (!s.exited && s.pidfd) { pidIndex = count; fds[count++] = {s.pidfd.get(), POLLIN, 0}; }
        if (s.wakeFd) { wakeIndex = count; fds[count++] = {s.wakeFd.get(), POLLIN, 0}; }

        int timeoutMs = -1;
        if (next) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
            timeoutMs = static_cast<int>(std::clamp<long long>(wait.count(), 0, 60'000));
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            if (!s.exited && !s.pidfd && s.pollExit(false)) exitSeenAt = SteadyClock::now();
            continue;
        }

        if (wakeIndex >= 0 && fds[wakeIndex].revents) {
            std::uint64_t value;
            [[maybe_unused]] const auto n = ::read(s.wakeFd.get(), &value, sizeof value);
        }
        for (const auto& [index, isOut] : {std::pair{outIndex, true}, std::pair{errIndex, false}}) {
            if (index < 0 || !fds[index].revents) continue;
            UniqueFd& fd = isOut ? s.stdoutRead : s.stderrRead;
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n > 0) {
                deliver(isOut, buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.close();
            }
        }
        if (inIndex >= 0 && fds[inIndex].revents) {
            if (fds[inIndex].revents & (POLLERR | POLLHUP)) {
                s.stdinWrite.close();  // the child closed its input; the rest is not wanted
            } else {
                const ssize_t n = ::write(s.stdinWrite.get(), input.data() + inputOffset,
                                          input.size() - inputOffset);
                if (n > 0) {
                    inputOffset += static_cast<std::size_t>(n);
                    if (inputOffset >= input.size()) s.stdinWrite.close();
                } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                    s.stdinWrite.close();
                }
            }
        }
        if (pidIndex >= 0 && fds[pidIndex].revents && s.pollExit(false))
            exitSeenAt = SteadyClock::now();
    }

    if (!s.exited) s.pollExit(true);
    s.stdinWrite.close();
    s.stdoutRead.close();
    s.stderrRead.close();
    s.reap();
    return s.result;
}

ProcessResult Process::run(ProcessOptions options) {
    Process process(std::move(options));
    if (!process.start()) return process.state_->result;
    return process.wait();
}

}  // namespace platform
