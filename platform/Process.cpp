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
#include <pthread.h>
#include <linux/close_range.h>
#include <sched.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Once the child is gone, output pipes still held open by a process it started (a viewer an
// opener launched, a daemon that kept our pipes) are given up after this long: the child's own
// output is in the pipes by its exit and is read at once, and its exit status is what was asked.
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

// Closes every descriptor from `from` up, except the `count` descriptors of `keep` (ascending).
// Async-signal-safe.
void closeDescriptorsExcept(int from, const int* keep, int count) {
    int next = from;
    for (int i = 0; i <= count; ++i) {
        const bool last = i == count;
        const int upTo = last ? -1 : keep[i];  // close [next, upTo - 1], or [next, end] at the last
        if (!last && upTo < next) continue;
#ifdef SYS_close_range
        const bool closed = last ? ::syscall(SYS_close_range, next, ~0U, 0) == 0
                                 : (upTo == next || ::syscall(SYS_close_range, next, upTo - 1, 0) == 0);
        if (!closed)
#endif
        {
            for (int fd = next; fd < (last ? 65536 : upTo); ++fd) ::close(fd);
        }
        if (!last) next = upTo + 1;
    }
}

// Closes every descriptor from `from` up, except `keep`.
void closeDescriptorsFrom(int from, int keep) { closeDescriptorsExcept(from, &keep, 1); }

// A fork for a child that was itself made without the C library's fork (below): plain system
// calls, no fork handlers, which could wait on a lock some other thread of ours held at the clone.
pid_t forkInChild() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr)); }

// Runs in the intermediate child of spawnDetached, between its clone and exec: only
// async-signal-safe calls from here on. It holds only the first 64 descriptors (see SpawnSlots),
// so none of it ever closes a descriptor of a disk. The intermediate leaves our session and exits
// as soon as it has started the real child, which it reports with its pid; the real child reports
// only a failure.
//
// With `exitReport` (not -1) a watcher stands between them: the intermediate forks the watcher and
// exits at once, as without one; the watcher, adopted by the system, starts the real child, waits
// for it and writes its wait status (an int) to `exitReport`, so the caller learns how the program
// ended without the program being its child.
[[noreturn]] void runDetachedChild(const char* executable, char* const* argv, char* const* envp,
                                   const char* workingDirectory, int devNull, int report, int exitReport) {
    ::setsid();
    if (exitReport >= 0) {
        const pid_t watcher = forkInChild();
        if (watcher < 0) {
            sendReport(report, DetachedReport::failed, errno);
            ::_exit(1);
        }
        if (watcher > 0) ::_exit(0);
        // It lives as long as the program: descriptors it took over from another launch of ours
        // made at the same moment would keep that launch's pipes open as long.
        int keep[3] = {devNull, report, exitReport};
        for (int i = 0; i < 3; ++i) {
            for (int j = i + 1; j < 3; ++j) {
                if (keep[j] < keep[i]) {
                    const int lower = keep[j];
                    keep[j] = keep[i];
                    keep[i] = lower;
                }
            }
        }
        closeDescriptorsExcept(STDERR_FILENO + 1, keep, 3);
        // The watcher must see its child end, whatever we do with SIGCHLD; a caller that stopped
        // listening must not kill it with SIGPIPE.
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGCHLD, &action, nullptr);
    }
    const pid_t child = forkInChild();
    if (child != 0) {
        if (child < 0)
            sendReport(report, DetachedReport::failed, errno);
        else
            sendReport(report, DetachedReport::started, child);
        if (exitReport < 0 || child < 0) ::_exit(child < 0 ? 1 : 0);
        // The caller reads the report pipe until it closes: the watcher's end must not keep it open.
        ::close(report);
        struct sigaction ignore {};
        sigemptyset(&ignore.sa_mask);
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, nullptr);
        int status = 0;
        pid_t waited = -1;
        while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited == child) {
            while (::write(exitReport, &status, sizeof status) < 0 && errno == EINTR) {
            }
        }
        ::_exit(0);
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

// The argument vector and environment as posix_spawn and execve take them, with the strings
// their pointers point into. It stays where it was made: the pointers would not follow a move.
class ChildArguments {
public:
    explicit ChildArguments(const ProcessOptions& options) {
        strings_.reserve(options.arguments.size() + 1);
        strings_.push_back(options.program);
        strings_.insert(strings_.end(), options.arguments.begin(), options.arguments.end());
        for (auto& a : strings_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        if (options.environment) {
            for (const auto& [key, value] : *options.environment) environmentStrings_.push_back(key + "=" + value);
            for (auto& e : environmentStrings_) envp_.push_back(e.data());
            envp_.push_back(nullptr);
            environment_ = envp_.data();
        }
    }
    ChildArguments(const ChildArguments&) = delete;
    ChildArguments& operator=(const ChildArguments&) = delete;

    char* const* argv() const { return argv_.data(); }
    // Ours when the options give no environment.
    char* const* envp() const { return environment_; }

private:
    std::vector<std::string> strings_;
    std::vector<char*> argv_;
    std::vector<std::string> environmentStrings_;
    std::vector<char*> envp_;
    char** environment_ = environ;
};

// The pipes of a child's standard streams; standard input's only when the options give input.
struct ChildPipes {
    UniqueFd outRead, outWrite;
    UniqueFd errRead, errWrite;
    UniqueFd inRead, inWrite;

    // 0, or the errno of the pipe that could not be made.
    int open(bool withInput) {
        int outPipe[2], errPipe[2], inPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0) return errno;
        outRead.reset(outPipe[0]);
        outWrite.reset(outPipe[1]);
        if (::pipe2(errPipe, O_CLOEXEC) != 0) return errno;
        errRead.reset(errPipe[0]);
        errWrite.reset(errPipe[1]);
        if (withInput) {
            if (::pipe2(inPipe, O_CLOEXEC) != 0) return errno;
            inRead.reset(inPipe[0]);
            inWrite.reset(inPipe[1]);
        }
        return 0;
    }
};

// Where no spawner serves the process (below: a program that started none, a process forked from
// ours), children are started from our own table, as follows.
// Descriptors reserved as the program starts, before it opens any file: every free one below 64.
// A child is made sharing our descriptor table and at once takes a private table of those first 64
// only (`close_range` with CLOSE_RANGE_UNSHARE above them: the kernel copies the first 64 whatever
// it is asked), with its pipes put beforehand into four of them, the slots. Every file the program
// opens later is numbered above, so a child never holds, and neither it nor its exec ever closes, a
// descriptor of a disk: each close of a file on a FUSE or network disk asks that disk to flush,
// and one that stopped answering would hold the child, and whoever waits for its start, until it
// answers. The rest hold /dev/null for good; the slots hold it between starts, and one start at a
// time uses them.
struct SpawnSlots {
    static constexpr int count = 4;  // the child's standard input, output, error and its report pipe
    static constexpr int copiedWhole = 64;
    int fd[count] = {-1, -1, -1, -1};
    int devNull = -1;  // put back into a slot once a child has taken its table
    int highest = copiedWhole - 1;
    bool reserved = false;
    std::mutex mutex;
};

}  // namespace

void settleInheritedDescriptors() {
    // A standard stream closed at our start would be given to the first file we open, which would
    // then take what is printed.
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (::fcntl(stream, F_GETFD) >= 0 || errno != EBADF) continue;
        const int fd = ::open("/dev/null", O_RDWR);
        if (fd >= 0 && fd != stream) {
            ::dup2(fd, stream);
            ::close(fd);
        }
    }
    // Marked, not closed: a close would wait on the disk of a file we were started holding.
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

namespace {

// /dev/null above the standard streams, close-on-exec; -1 when it cannot be opened.
int devNullAboveStandardStreams() {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

SpawnSlots& spawnSlots() {
    // Never destroyed: a child may be started while statics are torn down.
    static SpawnSlots* const slots = [] {
        auto* made = new SpawnSlots;
        int filled = 0;
        for (;;) {
            const int fd = devNullAboveStandardStreams();
            if (fd < 0) break;
            if (fd >= SpawnSlots::copiedWhole) {
                // The program was started holding most of the first 64: the slots are taken above,
                // and a child then also holds, and closes, what sits below them.
                if (filled < SpawnSlots::count) {
                    made->fd[filled++] = fd;
                    made->highest = std::max(made->highest, fd);
                    continue;
                }
                if (made->devNull < 0)
                    made->devNull = fd;
                else
                    ::close(fd);
                break;
            }
            if (filled < SpawnSlots::count)
                made->fd[filled++] = fd;
            else if (made->devNull < 0)
                made->devNull = fd;
            // Else it stays open, only so that no file of a disk is ever given its number.
        }
        made->reserved = filled == SpawnSlots::count && made->devNull >= 0;
        return made;
    }();
    return *slots;
}

// Before the slots are reserved, so that a standard stream closed at our start is not given to one.
[[maybe_unused]] const bool descriptorsSettledAtStart = (settleInheritedDescriptors(), true);

// Reserved before main, while no file of a disk is open yet.
[[maybe_unused]] const bool spawnSlotsReservedAtStart = (spawnSlots(), true);

// A process made like fork, but sharing our descriptor table until it takes its own (above).
// Neither the C library's fork handlers nor the sanitizers' run: the child makes only system
// calls until it executes its program or exits.
pid_t cloneSharingDescriptors() {
    return static_cast<pid_t>(::syscall(SYS_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// In the child: a private descriptor table of the descriptors up to `highest` only; the rest
// of ours are never closed by it. False where that could not be made (errno is set).
bool takeLowDescriptorsOnly(int highest) {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_UNSHARE)
    if (::syscall(SYS_close_range, highest + 1, ~0U, CLOSE_RANGE_UNSHARE) == 0) return true;
#endif
    // Kernels before 5.9: a private copy of the whole table, whose descriptors above are closed
    // here (each a flush of its disk, which the parent does not wait for).
    if (::syscall(SYS_unshare, CLONE_FILES) != 0) return false;
    for (int fd = highest + 1; fd < 65536; ++fd) ::syscall(SYS_close, fd);
    return true;
}

[[noreturn]] void exitChild(int status) {
    for (;;) ::syscall(SYS_exit_group, status);
}

void writeInChild(int fd, const void* data, std::size_t size) {
    while (::syscall(SYS_write, fd, data, size) < 0 && errno == EINTR) {
    }
}

// The child starts with no signal blocked and every action the default, whatever ours are. The
// kernel's sigaction with every field zero is SIG_DFL on every architecture.
void defaultSignalsInChild() {
    const unsigned long byDefault[4] = {0, 0, 0, 0};
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        ::syscall(SYS_rt_sigaction, signal, byDefault, nullptr, NSIG / 8);
    }
    const unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, NSIG / 8);
}

// What a child of Process needs after the clone, all made before it.
struct ChildStart {
    const char* executable;
    char* const* argv;
    char* const* envp;
    const char* workingDirectory;  // nullptr keeps ours
    const SpawnSlots* slots;       // standard input, output, error and the report pipe, in order
    bool ownProcessGroup;
};

// The report pipe's word that the child has its own descriptor table and the slots are free.
// Its first word, before anything else: it has its own descriptor table (and the slots are free),
// or it could not have one (its errno follows).
constexpr char childTookItsTable = 'T';
constexpr char childCouldNotStart = 'F';

// Runs in the child of Process::start: system calls only. It takes its own descriptor table, says
// so, puts its streams in place, and executes the program; a failure is reported as its errno
// through the report pipe, which closes at the exec.
[[noreturn]] void runChild(const ChildStart& c) {
    const int report = c.slots->fd[3];
    if (!takeLowDescriptorsOnly(c.slots->highest)) {
        const int error = errno;
        writeInChild(report, &childCouldNotStart, 1);
        writeInChild(report, &error, sizeof error);
        exitChild(127);
    }
    writeInChild(report, &childTookItsTable, 1);
    for (int stream = 0; stream < 3; ++stream) {
        if (::syscall(SYS_dup3, c.slots->fd[stream], stream, 0) < 0) {
            const int error = errno;
            writeInChild(report, &error, sizeof error);
            exitChild(127);
        }
    }
    for (int fd = STDERR_FILENO + 1; fd <= c.slots->highest; ++fd)
        if (fd != report) ::syscall(SYS_close, fd);
    if (c.ownProcessGroup) ::syscall(SYS_setpgid, 0, 0);
    defaultSignalsInChild();
    if (c.workingDirectory && ::syscall(SYS_chdir, c.workingDirectory) != 0) {
        const int error = errno;
        writeInChild(report, &error, sizeof error);
        exitChild(127);
    }
    ::syscall(SYS_execve, c.executable, c.argv, c.envp);
    const int error = errno;
    writeInChild(report, &error, sizeof error);
    exitChild(127);
}

// Blocks every signal on this thread while it lives, so that no handler of ours runs in a child
// between its clone and its own signal set-up.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_{};
};

struct Spawned {
    pid_t pid = -1;
    int error = 0;  // 0 when the child runs (its exec may still fail: see the report pipe)
};

// Starts the child with the slots holding its streams; returns once it has its own descriptor
// table, which never waits on a disk. Whether its program was executed comes through
// `reportRead` later: a closed pipe, or its errno.
Spawned spawnChild(const std::string& executable, const ChildArguments& arguments, const ChildPipes& pipes,
                   int reportWrite, int reportRead, const std::string& workingDirectory, bool ownProcessGroup) {
    Spawned spawned;
    SpawnSlots& slots = spawnSlots();
    if (!slots.reserved) {
        spawned.error = EMFILE;
        return spawned;
    }
    std::lock_guard lock(slots.mutex);
    const int streams[SpawnSlots::count] = {pipes.inRead ? pipes.inRead.get() : slots.devNull, pipes.outWrite.get(),
                                            pipes.errWrite.get(), reportWrite};
    const auto putBack = [&slots] {
        for (const int fd : slots.fd) ::dup3(slots.devNull, fd, O_CLOEXEC);
    };
    for (int i = 0; i < SpawnSlots::count; ++i) {
        if (::dup3(streams[i], slots.fd[i], O_CLOEXEC) < 0) {
            spawned.error = errno;
            putBack();
            return spawned;
        }
    }
    const ChildStart start{executable.c_str(), arguments.argv(), arguments.envp(),
                           workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &slots, ownProcessGroup};
    {
        const SignalsBlocked blocked;
        spawned.pid = cloneSharingDescriptors();
        if (spawned.pid == 0) runChild(start);
        if (spawned.pid < 0) spawned.error = errno;
    }
    if (spawned.pid > 0) {
        // Also here, so that a signal sent to the group right after the start reaches it.
        if (ownProcessGroup) ::setpgid(spawned.pid, spawned.pid);
        // The slots are free once the child has its own table; a child gone before that has
        // not started.
        char word = 0;
        const IoResult read = readFull(reportRead, &word, 1);
        if (read.bytes != 1 || word != childTookItsTable) {
            int error = read.error != 0 ? read.error : ECHILD;
            if (read.bytes == 1 && readFull(reportRead, &error, sizeof error).bytes != sizeof error) error = ECHILD;
            spawned.error = error;
            while (::waitpid(spawned.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            spawned.pid = -1;
        }
    }
    putBack();
    return spawned;
}

// The spawner: a process forked as the program starts, before it opens any file, that starts
// every child of ours from then on. Its descriptor table holds /dev/null, its end of the request
// socket and, for one start at a time, the pipes it is sent; so neither a child nor its exec ever
// holds, duplicates or closes a file of a disk, whatever the program inherited or opens later (each
// close of a file on a FUSE or network disk asks the disk to flush, and one that stopped answering
// would hold the child until it answers). An owned child is made with CLONE_PARENT, so it is our
// child: we wait for it, signal it and reap it as if we had forked it. A detached launch is made as
// spawnDetached describes, by an intermediate the spawner reaps.
struct Spawner {
    pid_t pid = -1;
    pid_t parent = -1;  // the process whose children it makes
    int socket = -1;
    std::mutex mutex;  // one request and its answer at a time
};

Spawner& theSpawner() {
    // Never destroyed: a child may be started while statics are torn down.
    static Spawner* const spawner = new Spawner;
    return *spawner;
}

struct SpawnRequestHead {
    enum Kind : std::uint32_t { owned = 1, detached = 2 };
    std::uint32_t kind;
    std::uint32_t ownProcessGroup;
    std::uint32_t fdCount;
    std::uint32_t argumentCount;
    std::uint32_t environmentCount;
    std::uint32_t hasWorkingDirectory;
    std::uint64_t bodyBytes;  // the executable, the working folder, the arguments and the environment
};

struct SpawnAnswer {
    std::int32_t pid;    // the owned child's
    std::int32_t error;  // 0, or the errno of what could not be done
};

constexpr int maxSpawnFds = 4;

bool sendAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, bytes, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Runs in an owned child of the spawner: system calls only. Its streams are put in place, every
// other descriptor but the report pipe closed (none is a disk's), and the program executed; a
// failure is reported as its errno through the report pipe, which closes at the exec.
[[noreturn]] void runSpawnedChild(const char* executable, char* const* argv, char* const* envp,
                                  const char* workingDirectory, const int* fds, bool ownProcessGroup) {
    const int report = fds[3];
    for (int stream = 0; stream < 3; ++stream) {
        if (::syscall(SYS_dup3, fds[stream], stream, 0) < 0) {
            const int error = errno;
            writeInChild(report, &error, sizeof error);
            exitChild(127);
        }
    }
    closeDescriptorsFrom(STDERR_FILENO + 1, report);
    if (ownProcessGroup) ::syscall(SYS_setpgid, 0, 0);
    defaultSignalsInChild();
    if (workingDirectory && ::syscall(SYS_chdir, workingDirectory) != 0) {
        const int error = errno;
        writeInChild(report, &error, sizeof error);
        exitChild(127);
    }
    ::syscall(SYS_execve, executable, argv, envp);
    const int error = errno;
    writeInChild(report, &error, sizeof error);
    exitChild(127);
}

// The spawner lets go of what it was forked holding: the standard streams become /dev/null and
// every other descriptor but `keep` is closed. Each on a thread of its own: a descriptor leaves
// the table before its close asks its disk to flush, so a disk that does not answer holds only
// that thread, and the table is clean at once.
void leaveInheritedDescriptors(int devNull, int keep) {
    std::vector<int> open;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(listing);
        while (const dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own && fd != devNull && fd != keep) open.push_back(fd);
        }
        ::closedir(listing);
    } else {
        for (int fd = 0; fd < 1024; ++fd)
            if (fd != devNull && fd != keep && ::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
    }
    struct stat null {};
    ::fstat(devNull, &null);
    const auto isNull = [&null](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && st.st_dev == null.st_dev && st.st_ino == null.st_ino;
    };
    for (const int fd : open) {
        if (fd <= STDERR_FILENO && isNull(fd)) continue;
        auto letGo = [fd, devNull] {
            if (fd <= STDERR_FILENO)
                ::dup2(devNull, fd);
            else
                ::close(fd);
        };
        // Only a file or folder of a filesystem asks a disk at its close; a pipe, socket or device
        // (the slots' /dev/null among them) goes at once.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            letGo();
            continue;
        }
        try {
            std::thread(letGo).detach();
        } catch (const std::system_error&) {
            letGo();
        }
    }
    for (const int fd : open) {
        while (fd <= STDERR_FILENO ? !isNull(fd) : ::fcntl(fd, F_GETFD) >= 0) ::sched_yield();
    }
}

// Reads one request and its descriptors; false at the end of the socket (the program is gone).
bool receiveRequest(int socket, SpawnRequestHead& head, std::vector<int>& fds, std::string& body) {
    fds.clear();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxSpawnFds)];
    iovec part{&head, sizeof head};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    if (static_cast<std::size_t>(n) < sizeof head &&
        !receiveAll(socket, reinterpret_cast<char*>(&head) + n, sizeof head - static_cast<std::size_t>(n)))
        return false;
    body.resize(head.bodyBytes);
    return receiveAll(socket, body.data(), body.size());
}

[[noreturn]] void serveSpawnRequests(int socket, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    const int devNull = devNullAboveStandardStreams();
    if (devNull < 0) ::_exit(1);
    leaveInheritedDescriptors(devNull, socket);

    SpawnRequestHead head{};
    std::vector<int> fds;
    std::string body;
    std::vector<char*> strings;
    while (receiveRequest(socket, head, fds, body)) {
        strings.clear();
        for (std::size_t at = 0; at < body.size();) {
            strings.push_back(body.data() + at);
            at += std::strlen(body.data() + at) + 1;
        }
        SpawnAnswer answer{-1, 0};
        const bool wellFormed = strings.size() == 2 + std::size_t{head.argumentCount} + head.environmentCount &&
                                fds.size() == head.fdCount &&
                                (head.kind == SpawnRequestHead::owned ? fds.size() == 4 : fds.size() >= 1);
        if (!wellFormed) {
            answer.error = EINVAL;
        } else {
            const char* executable = strings[0];
            const char* workingDirectory = head.hasWorkingDirectory ? strings[1] : nullptr;
            std::vector<char*> argv(strings.begin() + 2, strings.begin() + 2 + head.argumentCount);
            argv.push_back(nullptr);
            std::vector<char*> envp(strings.begin() + 2 + head.argumentCount, strings.end());
            envp.push_back(nullptr);
            char* const* environment = envp.data();
            if (head.kind == SpawnRequestHead::owned) {
                const pid_t child = static_cast<pid_t>(
                    ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
                if (child == 0)
                    runSpawnedChild(executable, argv.data(), environment, workingDirectory, fds.data(),
                                    head.ownProcessGroup != 0);
                answer.pid = child;
                if (child < 0) answer.error = errno;
            } else {
                const int report = fds[0], exitReport = fds.size() > 1 ? fds[1] : -1;
                const pid_t intermediate = forkInChild();
                if (intermediate == 0)
                    runDetachedChild(executable, argv.data(), environment, workingDirectory, devNull, report,
                                     exitReport);
                if (intermediate < 0) {
                    answer.error = errno;
                } else {
                    while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
                    }
                }
            }
        }
        for (const int fd : fds) ::close(fd);
        if (!sendAll(socket, &answer, sizeof answer)) break;
    }
    ::_exit(0);
}

// Whether children are started by the spawner: it runs, and this is the process it serves (a
// process forked from ours without an exec has no spawner of its own).
bool spawnerServesUs() {
    const Spawner& spawner = theSpawner();
    return spawner.pid > 0 && spawner.parent == ::getpid();
}

// Asks the spawner for a start; the answer, or an errno as the answer's error when the spawner
// could not be asked (EPIPE: it is gone).
SpawnAnswer askSpawner(SpawnRequestHead::Kind kind, const std::string& executable, const ChildArguments& arguments,
                       const std::string& workingDirectory, bool ownProcessGroup, const std::vector<int>& fds) {
    SpawnRequestHead head{};
    head.kind = kind;
    head.ownProcessGroup = ownProcessGroup ? 1 : 0;
    head.fdCount = static_cast<std::uint32_t>(fds.size());
    head.hasWorkingDirectory = workingDirectory.empty() ? 0 : 1;
    std::string body = executable;
    body.push_back('\0');
    body += workingDirectory;
    body.push_back('\0');
    for (char* const* a = arguments.argv(); *a; ++a) {
        body += *a;
        body.push_back('\0');
        ++head.argumentCount;
    }
    // Ours as it is now, which may differ from the spawner's, a copy of it at our start.
    for (char* const* e = arguments.envp(); *e; ++e) {
        body += *e;
        body.push_back('\0');
        ++head.environmentCount;
    }
    head.bodyBytes = body.size();

    Spawner& spawner = theSpawner();
    std::lock_guard lock(spawner.mutex);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxSpawnFds)] = {};
    iovec part{&head, sizeof head};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    ssize_t n;
    while ((n = ::sendmsg(spawner.socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    SpawnAnswer answer{-1, EPIPE};
    if (n <= 0) return answer;
    if (static_cast<std::size_t>(n) < sizeof head &&
        !sendAll(spawner.socket, reinterpret_cast<const char*>(&head) + n, sizeof head - static_cast<std::size_t>(n)))
        return answer;
    if (!sendAll(spawner.socket, body.data(), body.size())) return answer;
    if (!receiveAll(spawner.socket, &answer, sizeof answer)) return SpawnAnswer{-1, EPIPE};
    return answer;
}

}  // namespace

namespace {

// What the intermediate and the real child of a detached launch report, once it is made.
DetachedLaunch readDetachedReports(const UniqueFd& reportRead, UniqueFd& reportWrite) {
    DetachedLaunch launch;
    reportWrite.close();
    // The pipe closes when the intermediate (and the watcher) let go of it and the child has
    // executed the program (the pipe is close-on-exec) or has exited after reporting why it could not.
    DetachedReport report{};
    for (;;) {
        if (readFull(reportRead.get(), &report, sizeof report).bytes != sizeof report) break;
        if (report.kind == DetachedReport::started) launch.pid = report.value;
        if (report.kind == DetachedReport::failed) launch.launchError = report.value;
    }
    launch.launched = launch.pid > 0 && launch.launchError == 0;
    return launch;
}

// spawnDetached, and with `exitReport` (the write end of a pipe, above the standard streams) its
// watcher, which writes there how the program ended.
DetachedLaunch launchDetached(const ProcessOptions& options, int exitReport) {
    DetachedLaunch launch;
    const std::string executable = executablePath(options);
    if (executable.empty()) {
        launch.launchError = ENOENT;
        return launch;
    }

    // Everything the children use is made here: after fork they may only make async-signal-safe calls.
    const ChildArguments arguments(options);
    const char* workingDirectory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
        launch.launchError = errno;
        return launch;
    }
    UniqueFd reportRead(reportPipe[0]), reportWrite(reportPipe[1]);
    if (spawnerServesUs()) {
        std::vector<int> fds = {reportWrite.get()};
        if (exitReport >= 0) fds.push_back(exitReport);
        const SpawnAnswer answer =
            askSpawner(SpawnRequestHead::detached, executable, arguments, options.workingDirectory, false, fds);
        if (answer.error != EPIPE) {
            if (answer.error != 0) {
                launch.launchError = answer.error;
                return launch;
            }
            return readDetachedReports(reportRead, reportWrite);
        }
    }
    SpawnSlots& slots = spawnSlots();
    if (!slots.reserved) {
        launch.launchError = EMFILE;
        return launch;
    }
    {
        // The intermediate takes the slots (/dev/null, the report pipe and the exit report) as its
        // only descriptors; they are free again once it has exited, which it does at once.
        std::lock_guard lock(slots.mutex);
        const auto putBack = [&slots] {
            for (const int fd : slots.fd) ::dup3(slots.devNull, fd, O_CLOEXEC);
        };
        if (::dup3(reportWrite.get(), slots.fd[1], O_CLOEXEC) < 0 ||
            (exitReport >= 0 && ::dup3(exitReport, slots.fd[2], O_CLOEXEC) < 0)) {
            launch.launchError = errno;
            putBack();
            return launch;
        }
        const int devNull = slots.fd[0], report = slots.fd[1], exitSlot = exitReport >= 0 ? slots.fd[2] : -1;
        const int highest = slots.highest;
        pid_t intermediate = -1;
        {
            const SignalsBlocked blocked;
            intermediate = cloneSharingDescriptors();
            if (intermediate == 0) {
                if (!takeLowDescriptorsOnly(highest)) {
                    sendReport(report, DetachedReport::failed, errno);
                    exitChild(1);
                }
                runDetachedChild(executable.c_str(), arguments.argv(), arguments.envp(), workingDirectory, devNull,
                                 report, exitSlot);
            }
        }
        if (intermediate < 0) {
            launch.launchError = errno;
            putBack();
            return launch;
        }
        while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
        }
        putBack();
    }
    return readDetachedReports(reportRead, reportWrite);
}

}  // namespace

DetachedLaunch spawnDetached(const ProcessOptions& options) { return launchDetached(options, -1); }

pid_t childSpawnerPid() { return spawnerServesUs() ? theSpawner().pid : -1; }

bool startChildSpawner() {
    Spawner& spawner = theSpawner();
    if (spawnerServesUs()) return true;
    settleInheritedDescriptors();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pair[0]);
        serveSpawnRequests(pair[1], parent);
    }
    ::close(pair[1]);
    if (pid < 0) {
        ::close(pair[0]);
        return false;
    }
    spawner.pid = pid;
    spawner.parent = parent;
    spawner.socket = pair[0];
    return true;
}

DetachedEnd spawnDetachedAndWait(const ProcessOptions& options, std::chrono::milliseconds limit) {
    DetachedEnd end;
    int exitPipe[2];
    if (::pipe2(exitPipe, O_CLOEXEC) != 0) {
        end.launch.launchError = errno;
        return end;
    }
    UniqueFd exitRead(exitPipe[0]), exitWrite(exitPipe[1]);
    if (!keepAboveStandardStreams(exitWrite)) {
        end.launch.launchError = errno;
        return end;
    }
    end.launch = launchDetached(options, exitWrite.get());
    // Ours goes, so the pipe reads as closed once the watcher has written or is gone.
    exitWrite.close();
    if (!end.launch.launched) return end;

    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return end;  // still running
        pollfd watched{exitRead.get(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return end;
    }
    int status = 0;
    if (readFull(exitRead.get(), &status, sizeof status).bytes != sizeof status) {
        // The watcher went without a word: how the program ended is not known.
        end.unknown = true;
        return end;
    }
    end.ended = true;
    if (WIFEXITED(status)) end.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.termSignal = WTERMSIG(status);
    return end;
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
    // Closes once the child has executed its program; an errno on it says why it could not.
    UniqueFd reportRead;
    std::size_t reportBytes = 0;
    int reportedError = 0;

    // Signalling and reaping are serialised by `signalMutex`, so that no signal is sent to
    // a pid after it has been reaped (and could be reused). A child with a group of its own is
    // its leader; until it is reaped its pid (and so the group id) cannot be reused.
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
        // reaped yet, so the group id is still ours. A child left in our group has none to signal.
        if (options.ownProcessGroup) ::kill(-pid, signal);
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

    // A child that a kill has not ended within the kill grace waits where no signal reaches (a call
    // its disk does not answer): it is given up, and reaped by a thread of its own whenever it ends.
    bool givenUp = false;

    void leaveToReaper() {
        std::lock_guard lock(signalMutex);
        if (reaped || pid <= 0) return;
        reaped = true;
        auto reap = [pid = pid, fd = pidfd.release()] {
            siginfo_t info{};
            int rc;
            do {
                rc = fd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED)
                             : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
            } while (rc < 0 && errno == EINTR);
            if (fd >= 0) ::close(fd);
        };
        try {
            std::thread(reap).detach();
        } catch (const std::system_error&) {
            // No thread: the child stays a zombie of ours once it ends.
        }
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

    // Takes over the child just started: its pid and pidfd, the pipe ends this side keeps, and
    // the eventfd that terminate() wakes the wait with.
    void adoptChild(pid_t child, ChildPipes& pipes) {
        {
            std::lock_guard lock(signalMutex);
            pid = child;
            // The child is unreaped, so its pid cannot have been reused yet.
            pidfd.reset(pidfdOpen(child));
        }
        result.launched = true;
        stdoutRead = std::move(pipes.outRead);
        stderrRead = std::move(pipes.errRead);
        stdinWrite = std::move(pipes.inWrite);
        wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }

    // After the poll loop: the exit is waited for if it was not seen, our pipe ends are closed and
    // the child is reaped.
    void endWait() {
        if (!exited && !givenUp) pollExit(true);
        if (!exited) leaveToReaper();
        stdinWrite.close();
        stdoutRead.close();
        stderrRead.close();
        reap();
        // The child is gone, so the pipe has all it will ever hold.
        while (reportRead) readReport();
        if (reportBytes == sizeof reportedError) {
            result.launched = false;
            result.launchError = reportedError;
            result.exitStatus = -1;
            result.termSignal = 0;
            result.terminated = false;
            result.timedOut = false;
        }
    }

    // Reads what the report pipe holds; closes it at its end.
    void readReport() {
        auto* bytes = reinterpret_cast<char*>(&reportedError);
        const ssize_t n = reportBytes < sizeof reportedError
                              ? ::read(reportRead.get(), bytes + reportBytes, sizeof reportedError - reportBytes)
                              : ::read(reportRead.get(), &reportedError, 0);
        if (n > 0) {
            reportBytes += static_cast<std::size_t>(n);
            if (reportBytes < sizeof reportedError) return;
        } else if (n < 0 && errno == EINTR) {
            return;
        }
        reportRead.close();
    }

    class Waiter;
};

// One wait(): feeds standard input and drains both outputs, and watches for the child's exit, the
// time-out, the end of the kill grace and the moment to give the pipes up, all in one poll loop
// on the waiting thread.
class Process::State::Waiter {
public:
    explicit Waiter(State& state);
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Until the child has exited and its outputs are closed or given up.
    void run();

private:
    // The descriptors of one turn of the loop and where each sits in `fds` (-1: not polled).
    struct PollSet {
        pollfd fds[6];
        int count = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1, pidIndex = -1, wakeIndex = -1, reportIndex = -1;
    };

    std::optional<SteadyClock::time_point> termSent() const;
    // The time-out's SIGTERM and, a kill grace after any SIGTERM, the SIGKILL; returns when
    // SIGTERM was sent, if it was.
    std::optional<SteadyClock::time_point> sendSignalsDue(SteadyClock::time_point now);
    bool finished(SteadyClock::time_point now) const;
    // When pipes still open after the child's exit are given up.
    SteadyClock::time_point abandonPipesAt() const;
    int pollTimeoutMs(SteadyClock::time_point now, std::optional<SteadyClock::time_point> termAt) const;
    PollSet watched() const;
    void handleReady(const PollSet& set);
    void readOutput(bool isOut);
    void writeInput(short revents);
    void deliver(bool isOut, std::string_view chunk);

    State& s_;
    const ProcessOptions& o_;
    const std::string input_;
    std::size_t inputOffset_ = 0;
    std::optional<SteadyClock::time_point> deadline_;
    std::optional<SteadyClock::time_point> exitSeenAt_;
    std::vector<char> buffer_;
};

Process::State::Waiter::Waiter(State& state)
    : s_(state), o_(state.options), input_(state.options.standardInput.value_or("")) {
    if (s_.stdinWrite) {
        setNonBlocking(s_.stdinWrite.get());
        if (input_.empty()) s_.stdinWrite.close();
    }
    const auto started = SteadyClock::now();
    if (o_.timeout) deadline_ = started + *o_.timeout;
    buffer_.resize(65536);
}

void Process::State::Waiter::run() {
    for (;;) {
        const auto now = SteadyClock::now();
        const std::optional<SteadyClock::time_point> termAt = sendSignalsDue(now);
        if (finished(now)) break;

        const int timeoutMs = pollTimeoutMs(now, termAt);
        PollSet set = watched();
        const int ready = ::poll(set.fds, static_cast<nfds_t>(set.count), timeoutMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            if (!s_.exited && !s_.pidfd && s_.pollExit(false)) exitSeenAt_ = SteadyClock::now();
            continue;
        }
        handleReady(set);
    }
}

// termSentAt is also written by terminate() on another thread.
std::optional<SteadyClock::time_point> Process::State::Waiter::termSent() const {
    std::lock_guard lock(s_.signalMutex);
    return s_.termSentAt;
}

std::optional<SteadyClock::time_point> Process::State::Waiter::sendSignalsDue(SteadyClock::time_point now) {
    if (deadline_ && now >= *deadline_ && !termSent() && !s_.exited) {
        s_.result.timedOut = true;
        s_.sendTerm();
    }
    const std::optional<SteadyClock::time_point> termAt = termSent();
    if (termAt && !s_.killSentAt && now >= *termAt + o_.killGrace) s_.sendKill();
    return termAt;
}

bool Process::State::Waiter::finished(SteadyClock::time_point now) const {
    const bool outputsOpen = s_.stdoutRead.valid() || s_.stderrRead.valid();
    if (s_.exited && !outputsOpen) return true;
    if (!s_.exited && s_.killSentAt && now >= *s_.killSentAt + o_.killGrace) {
        s_.givenUp = true;
        return true;
    }
    return s_.exited && now >= abandonPipesAt();
}

SteadyClock::time_point Process::State::Waiter::abandonPipesAt() const {
    const SteadyClock::time_point exitAt = exitSeenAt_.value_or(SteadyClock::now());
    return (s_.killSentAt ? std::max(exitAt, *s_.killSentAt) : exitAt) + pipeAbandonDelay;
}

// Until the next moment something is due: the time-out, the kill, giving pipes up, or (without a
// pidfd) the next look for the child's exit. -1 when nothing is.
int Process::State::Waiter::pollTimeoutMs(SteadyClock::time_point now,
                                          std::optional<SteadyClock::time_point> termAt) const {
    std::optional<SteadyClock::time_point> next;
    auto consider = [&](SteadyClock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (deadline_ && !termAt && !s_.exited) consider(*deadline_);
    if (termAt && !s_.killSentAt) consider(*termAt + o_.killGrace);
    if (s_.killSentAt && !s_.exited) consider(*s_.killSentAt + o_.killGrace);
    if (s_.exited) consider(abandonPipesAt());
    if (!s_.exited && !s_.pidfd) consider(now + exitPollInterval);
    if (!next) return -1;
    const auto untilNext = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    return static_cast<int>(std::clamp<long long>(untilNext.count(), 0, 60'000));
}

Process::State::Waiter::PollSet Process::State::Waiter::watched() const {
    PollSet set{};
    auto add = [&set](int fd, short events) {
        set.fds[set.count] = {fd, events, 0};
        return set.count++;
    };
    if (s_.stdoutRead) set.outIndex = add(s_.stdoutRead.get(), POLLIN);
    if (s_.stderrRead) set.errIndex = add(s_.stderrRead.get(), POLLIN);
    if (s_.stdinWrite) set.inIndex = add(s_.stdinWrite.get(), POLLOUT);
    if (!s_.exited && s_.pidfd) set.pidIndex = add(s_.pidfd.get(), POLLIN);
    if (s_.wakeFd) set.wakeIndex = add(s_.wakeFd.get(), POLLIN);
    if (s_.reportRead) set.reportIndex = add(s_.reportRead.get(), POLLIN);
    return set;
}

void Process::State::Waiter::handleReady(const PollSet& set) {
    if (set.wakeIndex >= 0 && set.fds[set.wakeIndex].revents) {
        std::uint64_t value;
        [[maybe_unused]] const auto n = ::read(s_.wakeFd.get(), &value, sizeof value);
    }
    for (const auto& [index, isOut] : {std::pair{set.outIndex, true}, std::pair{set.errIndex, false}})
        if (index >= 0 && set.fds[index].revents) readOutput(isOut);
    if (set.inIndex >= 0 && set.fds[set.inIndex].revents) writeInput(set.fds[set.inIndex].revents);
    if (set.reportIndex >= 0 && set.fds[set.reportIndex].revents) s_.readReport();
    if (set.pidIndex >= 0 && set.fds[set.pidIndex].revents && s_.pollExit(false))
        exitSeenAt_ = SteadyClock::now();
}

void Process::State::Waiter::readOutput(bool isOut) {
    UniqueFd& fd = isOut ? s_.stdoutRead : s_.stderrRead;
    const ssize_t n = ::read(fd.get(), buffer_.data(), buffer_.size());
    if (n > 0) {
        deliver(isOut, std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.close();
    }
}

void Process::State::Waiter::writeInput(short revents) {
    if (revents & (POLLERR | POLLHUP)) {
        s_.stdinWrite.close();  // the child closed its input; the rest is not wanted
        return;
    }
    const ssize_t n = ::write(s_.stdinWrite.get(), input_.data() + inputOffset_, input_.size() - inputOffset_);
    if (n > 0) {
        inputOffset_ += static_cast<std::size_t>(n);
        if (inputOffset_ >= input_.size()) s_.stdinWrite.close();
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        s_.stdinWrite.close();
    }
}

void Process::State::Waiter::deliver(bool isOut, std::string_view chunk) {
    const auto& callback = isOut ? o_.onStandardOutput : o_.onStandardError;
    if (callback) callback(chunk);
    if (o_.keepOutput) (isOut ? s_.result.standardOutput : s_.result.standardError).append(chunk);
}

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
    // As wait() does: a child the kill does not end within the kill grace is left to a reaper.
    const auto giveUpAt = SteadyClock::now() + s.options.killGrace;
    while (!s.reaped && !s.exited && !s.pollExit(false)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - SteadyClock::now()).count();
        if (left <= 0) {
            s.leaveToReaper();
            return;
        }
        if (s.pidfd) {
            pollfd watched{s.pidfd.get(), POLLIN, 0};
            (void)::poll(&watched, 1, static_cast<int>(left));
        } else {
            ::usleep(static_cast<useconds_t>(exitPollInterval.count() * 1000));
        }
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
    // What can be told before the start is told by it; what only the exec finds (a folder that
    // cannot be entered, a file the system will not run) comes through the report pipe.
    if (::access(executable.c_str(), X_OK) != 0) {
        s.result.launchError = errno;
        return false;
    }
    const ChildArguments arguments(o);
    ChildPipes pipes;
    int reportPipe[2];
    if (const int error = pipes.open(o.standardInput.has_value())) {
        s.result.launchError = error;
        return false;
    }
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
        s.result.launchError = errno;
        return false;
    }
    UniqueFd reportRead(reportPipe[0]);
    const UniqueFd reportWrite(reportPipe[1]);
    Spawned spawned;
    if (spawnerServesUs()) {
        const UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        const std::vector<int> fds = {pipes.inRead ? pipes.inRead.get() : devNull.get(), pipes.outWrite.get(),
                                      pipes.errWrite.get(), reportWrite.get()};
        const SpawnAnswer answer =
            askSpawner(SpawnRequestHead::owned, executable, arguments, o.workingDirectory, o.ownProcessGroup, fds);
        spawned.pid = answer.pid;
        spawned.error = answer.pid > 0 ? 0 : (answer.error != 0 ? answer.error : ECHILD);
        // Also here, so that a signal sent to the group right after the start reaches it.
        if (answer.pid > 0 && o.ownProcessGroup) ::setpgid(answer.pid, answer.pid);
    } else {
        spawned = spawnChild(executable, arguments, pipes, reportWrite.get(), reportRead.get(), o.workingDirectory,
                             o.ownProcessGroup);
    }
    if (spawned.error != 0) {
        s.result.launchError = spawned.error;
        return false;
    }
    s.adoptChild(spawned.pid, pipes);
    s.reportRead = std::move(reportRead);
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

    SigpipeGuard sigpipeGuard;
    State::Waiter waiter(s);
    waiter.run();
    s.endWait();
    return s.result;
}

ProcessResult Process::run(ProcessOptions options) {
    Process process(std::move(options));
    if (!process.start()) return process.state_->result;
    return process.wait();
}

}  // namespace platform
