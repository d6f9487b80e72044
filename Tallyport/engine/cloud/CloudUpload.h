#pragma once

#include "platform/SerialQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Process;
}

namespace tallyport {

// Sink for the human-readable lines of an upload (the runner's activity log).
using CloudLineSink = std::function<void(const std::string&)>;

// Lets another thread stop an upload: a running rclone is terminated, and an upload that has
// not started yet does not start. Thread-safe (`mutex_`).
class CloudUploadCancellation {
public:
    // True for the call that cancelled, false when it was cancelled already.
    bool cancel();
    bool isCancelled() const;

private:
    friend class CloudSyncService;
    // Registers the running child; false (and nothing registered) when already cancelled.
    bool attach(platform::Process* process);
    void detach();

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    platform::Process* running_ = nullptr;
};

// Stateless operations that run rclone. Each blocks its caller until rclone has exited; none
// may run on the main thread. `rclone` is the program to run: a name looked up in
// augmentedPath(), or a path (tests point it at a fake).
class CloudSyncService {
public:
    static constexpr const char* defaultProgram = "rclone";

    // "/opt/homebrew/bin:/usr/local/bin:" and the inherited PATH (or a fixed default).
    static std::string augmentedPath();
    static bool isAvailable(const std::string& rclone = defaultProgram);
    static std::vector<std::string> listRemotes(const std::string& rclone = defaultProgram);
    // Unlike listRemotes(), none at all when rclone could not be started, failed, ran past its
    // time limit, was cancelled, or printed text that is not UTF-8: what a failed run printed may
    // miss names or hold some that are not remotes.
    static std::optional<std::vector<std::string>> configuredRemotes(
        CloudUploadCancellation* cancellation = nullptr, const std::string& rclone = defaultProgram);
    // Copies `relPaths` (relative to `localRoot`) to the same places under the remote folder;
    // true when rclone exited with status 0, or when there was nothing to send. Paths holding
    // a line break cannot be listed to rclone and are left out with a line.
    static bool uploadBatch(const std::string& localRoot, const std::string& remote,
                            const std::string& remoteFolder,
                            const std::vector<std::string>& relPaths, const CloudLineSink& onLine,
                            CloudUploadCancellation* cancellation = nullptr,
                            const std::string& rclone = defaultProgram);

    // Whether a relative path can be handed to rclone in its one-name-a-line list.
    static bool isListablePath(const std::string& relPath);
};

// What the check of the job's cloud remote makes of it.
struct CloudRemoteCheck {
    enum class Verdict {
        none,      // blank: no cloud upload for this job
        accepted,  // `remote` holds the name as rclone lists it, without the ":"
        refused,   // not a remote rclone lists, or could not be checked; `activityLine` says so
    };
    Verdict verdict = Verdict::none;
    std::string remote;
    std::string activityLine;
};

class CloudRemoteGate;

// The upload of one destination of one job: collects the relative paths of proven files and
// sends them to rclone in batches (`batchSize` paths at once, or `batchDelay` after the first
// path of a batch), one batch at a time, on its own serial queue. A queue made with the job's
// remote gate learns the remote's name from it before its first batch; while the gate has not
// answered, paths wait. `remote_`, `remoteState_`, `pending_`, `flushScheduled_`,
// `notUploaded_` and `cancelReported_` are touched only on `queue_`; the cancellation and the
// gate are thread-safe. Always owned by a shared_ptr (work items hold it weakly).
class CloudUploadQueue : public std::enable_shared_from_this<CloudUploadQueue> {
public:
    struct Tuning {
        std::size_t batchSize = 25;
        std::chrono::milliseconds batchDelay{3000};
        std::string rclone = CloudSyncService::defaultProgram;
    };

    static std::shared_ptr<CloudUploadQueue> create(std::string remote, std::string remoteFolder,
                                                    std::string localRoot, CloudLineSink onLine,
                                                    Tuning tuning);
    static std::shared_ptr<CloudUploadQueue> create(std::string remote, std::string remoteFolder,
                                                    std::string localRoot, CloudLineSink onLine);
    // Sends to the remote `gate` accepts; sends nothing, and says nothing of its own, when the
    // gate refuses it.
    static std::shared_ptr<CloudUploadQueue> create(std::shared_ptr<CloudRemoteGate> gate,
                                                    std::string remoteFolder, std::string localRoot,
                                                    CloudLineSink onLine, Tuning tuning);

    // Returns at once; the path is added on the queue.
    void enqueue(const std::string& relPath);
    // Returns when everything queued before has been done and what was left has been sent.
    void waitUntilDrained();
    // Terminates a running upload and drops every batch not yet started, with one line that
    // says how many files were not uploaded. Cancels the gate too: a job's queues are cancelled
    // together, and a check of its remote still running is ended with them. A queue whose remote
    // was refused has uploaded nothing and says nothing more. Callable from any thread; later
    // calls do nothing.
    void cancel();
    // The job's remote was refused: nothing of this queue is sent, so nothing is waited for.
    bool remoteRefused() const;

    CloudUploadQueue(const CloudUploadQueue&) = delete;
    CloudUploadQueue& operator=(const CloudUploadQueue&) = delete;
    ~CloudUploadQueue();

private:
    enum class RemoteState { unknown, accepted, refused };

    CloudUploadQueue(std::string remote, std::shared_ptr<CloudRemoteGate> gate,
                     std::string remoteFolder, std::string localRoot, CloudLineSink onLine,
                     Tuning tuning);
    void flushLocked();
    // Asks the gate, once it has to; true when `remote_` holds a name to send to.
    bool knowsTheRemoteLocked();
    void emit(const std::string& line) const;

    const std::shared_ptr<CloudRemoteGate> gate_;  // none: `remote_` was given
    std::string remote_;
    RemoteState remoteState_;
    const std::string remoteFolder_;
    const std::string localRoot_;
    const CloudLineSink onLine_;
    const Tuning tuning_;
    CloudUploadCancellation cancellation_;
    std::vector<std::string> pending_;
    bool flushScheduled_ = false;
    std::size_t notUploaded_ = 0;
    bool cancelReported_ = false;  // the cancel's line is out; later paths are dropped
    // Last member: destroyed first, so its thread ends before the fields above go.
    platform::SerialQueue queue_;
};

// Trims spaces and tabs from both ends of the job's cloud remote and judges the result: a name
// is accepted only when `rclone listremotes`, run as the job's uploads run (`tuning.rclone`),
// succeeds and lists exactly that name; one ":" typed after it is allowed. A name starting
// with "-" is refused without running rclone. Blocks while rclone runs, so never on the main
// thread; a cancel through `cancellation` terminates rclone (the name is then refused, as for
// any listing that failed).
CloudRemoteCheck checkCloudRemote(const std::string& cloudRemote, const CloudUploadQueue::Tuning& tuning,
                                  CloudUploadCancellation* cancellation = nullptr);

// The job's cloud remote, shared by the job's upload queues and checked once for all of them,
// off the main thread: the first queue with a batch to send runs checkCloudRemote() on its own
// thread, and queues that ask meanwhile wait for its verdict. A refusal is handed once to
// `onRefused`, on the checking thread, before any queue learns of it. A cancel terminates a
// check still running; a check ended that way, or a gate cancelled before anyone asked, gives
// no verdict, then or later. `state_` and `verdict_` are behind `mutex_`; the cancellation is
// thread-safe; everything else is fixed at creation.
class CloudRemoteGate {
public:
    using RefusalSink = std::function<void(const CloudRemoteCheck&)>;

    // None when `cloudRemote` is blank (spaces and tabs at most): the job uploads nothing. Runs
    // nothing: the name is only kept for the check.
    static std::shared_ptr<CloudRemoteGate> forRemote(std::string cloudRemote, CloudUploadQueue::Tuning tuning,
                                                      RefusalSink onRefused);

    // The verdict, `accepted` or `refused`: the first call runs the check, the others wait for
    // it or return the verdict it gave. None when the gate was cancelled before a verdict.
    std::optional<CloudRemoteCheck> verdict();
    // Whether the verdict is in and is a refusal; never waits.
    bool hasRefused() const;
    void cancel();

    CloudRemoteGate(const CloudRemoteGate&) = delete;
    CloudRemoteGate& operator=(const CloudRemoteGate&) = delete;

private:
    enum class State { unasked, checking, decided, cutShort };

    CloudRemoteGate(std::string cloudRemote, CloudUploadQueue::Tuning tuning, RefusalSink onRefused);

    const std::string cloudRemote_;
    const CloudUploadQueue::Tuning tuning_;
    const RefusalSink onRefused_;
    CloudUploadCancellation cancellation_;
    mutable std::mutex mutex_;
    std::condition_variable settled_;  // `state_` has left `checking`
    State state_ = State::unasked;
    CloudRemoteCheck verdict_;
};

}  // namespace tallyport
