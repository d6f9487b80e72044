#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform {

struct ProcessOptions {
    // An absolute path, or a name looked up in the PATH of `environment` (else of this process).
    std::string program;
    std::vector<std::string> arguments;  // argv[1...]; argv[0] is the program
    // The child's whole environment; absent: this process's environment.
    std::optional<std::map<std::string, std::string>> environment;
    std::string workingDirectory;  // "" keeps ours
    std::optional<std::string> standardInput;  // absent: /dev/null
    // After this long the child is asked to end (SIGTERM), then killed after `killGrace`.
    std::optional<std::chrono::milliseconds> timeout;
    std::chrono::milliseconds killGrace{std::chrono::seconds(3)};
    // Called on the waiting thread with each chunk of output as it arrives; the text is
    // collected in the result as well unless `keepOutput` is false.
    std::function<void(std::string_view)> onStandardOutput;
    std::function<void(std::string_view)> onStandardError;
    bool keepOutput = true;
    // A child leads a process group of its own, so terminate() reaches whatever it starts as well.
    // False keeps it in ours: a signal sent to our group (a Ctrl-C in a terminal, or a parent that
    // ends us with our group) then reaches it too, and terminate() signals the child alone.
    bool ownProcessGroup = true;
};

struct [[nodiscard]] ProcessResult {
    bool launched = false;
    int launchError = 0;        // errno when the program could not be started
    int exitStatus = -1;        // the exit code when the child exited normally
    int termSignal = 0;         // the signal that ended it, 0 when it exited
    bool timedOut = false;
    bool terminated = false;    // ended by terminate() or by the time-out
    std::string standardOutput;
    std::string standardError;

    bool succeeded() const { return launched && termSignal == 0 && exitStatus == 0; }
};

// A child process started from an argument vector (never a shell line). It holds none of our
// descriptors but its standard streams, and its start never waits on a disk (see Process.cpp);
// a program its exec could not run is told by wait() (`launched` false, `launchError`).
// Both pipes are drained together with poll(2), so a chatty child never stalls; the child is
// signalled through a pidfd, so a reused pid is never hit. terminate() may be called from any
// thread while another waits.
class Process {
public:
    explicit Process(ProcessOptions options);
    ~Process();  // a child still running is killed and reaped
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts the child; false when it could not be started (see result().launchError). Returns once
    // the child runs, before its exec: an exec that fails is told by wait().
    bool start();
    // Feeds standard input, drains the outputs until both close and the child ends, and
    // returns the result. Call once, after start().
    ProcessResult wait();
    // Asks the child to end (SIGTERM), then kills it (SIGKILL) after the kill grace.
    void terminate();
    int pid() const;

    // start() + wait().
    static ProcessResult run(ProcessOptions options);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// What came of starting a child that outlives this application.
struct DetachedLaunch {
    bool launched = false;
    int launchError = 0;  // errno when the program could not be started
    pid_t pid = -1;       // the child's, when launched; it is not a child of this process
};

// Starts a child that must outlive this application on purpose (the relaunch after an update, a
// clean-up after uninstall, a file manager or viewer it opens), and is the only way to start one:
// every other child is owned and reaped by its Process. The child runs in a session of its own,
// started by an intermediate child that exits at once and is reaped here, so the system reaps the
// child and no zombie of it stays with us. Its standard streams are /dev/null, its signal mask
// empty and its signal actions the defaults. Of the options only `program` (looked up as
// Process does), `arguments`, `environment` and `workingDirectory` are used. Returns once the
// program has been executed or has failed to be.
DetachedLaunch spawnDetached(const ProcessOptions& options);

// How a detached program ended, as far as spawnDetachedAndWait saw.
struct DetachedEnd {
    DetachedLaunch launch;
    bool ended = false;    // it ended within the limit: `exitStatus` or `termSignal` says how
    bool unknown = false;  // its watcher went without saying (killed): how it ended is not known
    int exitStatus = -1;   // the exit code when it exited normally
    int termSignal = 0;    // the signal that ended it, 0 when it exited

    // Launched and ended with exit code 0.
    bool succeeded() const { return launch.launched && ended && termSignal == 0 && exitStatus == 0; }
};

// spawnDetached for a program whose answer matters (an opener that says it found no application):
// it still outlives this application, but a watcher between (also detached) waits for it and hands
// over its exit status, which this waits for at most `limit`. A program still running then is
// reported launched and not ended; its status is not waited for any longer. The calling thread
// waits, so this never runs on a window's thread.
DetachedEnd spawnDetachedAndWait(const ProcessOptions& options, std::chrono::milliseconds limit);

// Puts /dev/null on a standard stream closed at our start, and marks close-on-exec every
// descriptor above them that we were started holding. Runs before main, and again from
// startChildSpawner.
void settleInheritedDescriptors();

// Starts the spawner, the process that starts every child of ours from then on (see Process.cpp):
// first thing in main, while the program has one thread and has opened no file of its own, so
// that no child ever holds, or closes, a file of a disk. A process without one (a test program,
// a process forked from ours) starts its children itself, as Process.cpp describes. False when
// it could not be started.
bool startChildSpawner();
// The spawner's pid, a child of ours; -1 without one.
pid_t childSpawnerPid();

// A child's output without the white space and line breaks at either end (for a failure
// message made of its standard error).
std::string trimmedOutput(std::string_view text);

// The first executable file named `name` in the ':'-separated `pathList`; "" when none.
std::string findExecutable(const std::string& name, const std::string& pathList);

}  // namespace platform
