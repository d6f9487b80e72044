/*
 * Uploads files to a cloud remote in batches by running rclone as a child process.
 * CloudUploadQueue collects paths on its queue_ and uploads them when a batch is full, when a
 * delay has passed or when it is drained. A queue made with a CloudRemoteGate first asks it for a
 * verdict; the gate checks the name against rclone's own list and shares the one answer with its
 * other callers. CloudUploadCancellation links a cancel from another thread to the rclone process
 * then running. The queue's batch state has no lock, so it must be touched only from blocks on
 * queue_, which have to run one at a time.
 */
#include "Tallyport/engine/cloud/CloudUpload.h"

#include "Tallyport/core/UTF8.h"
#include "platform/Fd.h"
#include "platform/Process.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

extern char** environ;

namespace tallyport {

namespace {

const char* const launchFailurePrefix = "Cloud: eroare pornire rclone — ";
const char* const unlistablePrefix = "Cloud: ✘ nu pot urca (nume cu rând nou): ";

// The application's environment with PATH replaced; our own environment is left unchanged.
std::map<std::string, std::string> rcloneEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        // emplace keeps the first of two entries with the same name. PATH is assigned below
        // instead, because there the new value has to win.
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    environment["PATH"] = CloudSyncService::augmentedPath();
    return environment;
}

// rclone is started by "/usr/bin/env", which looks the program up in the PATH given to it.
platform::ProcessOptions rcloneOptions(const std::string& rclone, std::vector<std::string> arguments) {
    platform::ProcessOptions options;
    options.program = "/usr/bin/env";
    options.arguments.reserve(arguments.size() + 1);
    options.arguments.push_back(rclone);
    for (auto& argument : arguments) options.arguments.push_back(std::move(argument));
    options.environment = rcloneEnvironment();
    return options;
}

// Each chunk of output read is split on its own; a chunk that is not valid UTF-8 is dropped.
void passLines(std::string_view chunk, const CloudLineSink& onLine) {
    if (chunk.empty() || !unicode::isValidUtf8(chunk)) return;
    std::size_t begin = 0;
    while (begin <= chunk.size()) {
        std::size_t end = chunk.find('\n', begin);
        if (end == std::string_view::npos) end = chunk.size();
        if (end > begin && onLine) onLine(std::string(chunk.substr(begin, end - begin)));
        // For the last piece end is the chunk size, so begin moves past it and the loop ends.
        // Empty pieces are skipped: "a\n\nb" passes on "a" and "b".
        begin = end + 1;
    }
}

// Inner slashes stay: "/a/b/" becomes "a/b", and "///" becomes empty.
std::string trimmedSlashes(const std::string& folder) {
    const auto first = folder.find_first_not_of('/');
    if (first == std::string::npos) return "";
    const auto last = folder.find_last_not_of('/');
    return folder.substr(first, last - first + 1);
}

// One name a line, in rclone's order; one ":" is dropped from the end of each, nothing else is
// trimmed.
std::vector<std::string> remoteNames(const std::string& text) {
    std::vector<std::string> names;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (!line.empty()) {
            // "drive:" becomes "drive". A line with nothing but ":" is kept as an empty name,
            // which checkCloudRemote() has to refuse.
            if (line.back() == ':') line.pop_back();
            names.push_back(std::move(line));
        }
        begin = end + 1;
    }
    return names;
}

// Listing reads only rclone's configuration; a job's uploads all wait for it, so a hung rclone
// must not hold them (and the end of the job) for long.
constexpr std::chrono::seconds listRemotesTimeLimit{20};

std::string trimmedSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

// Returns true for the first call only. The process is terminated under the lock, so detach()
// cannot return, and the owner cannot destroy the process, while it is in use here.
bool CloudUploadCancellation::cancel() {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    cancelled_ = true;
    if (running_) running_->terminate();
    return true;
}

bool CloudUploadCancellation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// False means that the cancel came first and had no process to end, so the caller must terminate
// it. Since both take the lock, a cancel on either side of this call reaches the process.
bool CloudUploadCancellation::attach(platform::Process* process) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    running_ = process;
    return true;
}

// Has to be called before the process is destroyed, because running_ does not own it.
void CloudUploadCancellation::detach() {
    std::lock_guard lock(mutex_);
    running_ = nullptr;
}

// The two added folders come first, so an rclone found there wins over one in the inherited PATH.
std::string CloudSyncService::augmentedPath() {
    const char* inherited = std::getenv("PATH");
    return std::string("/opt/homebrew/bin:/usr/local/bin:") +
           (inherited ? inherited : "/usr/bin:/bin:/usr/sbin:/sbin");
}

bool CloudSyncService::isAvailable(const std::string& rclone) {
    platform::ProcessOptions options = rcloneOptions(rclone, {"version"});
    options.keepOutput = false;
    return platform::Process::run(std::move(options)).succeeded();
}

// An empty result can mean no remotes or a failed launch; configuredRemotes() keeps the two apart.
std::vector<std::string> CloudSyncService::listRemotes(const std::string& rclone) {
    const platform::ProcessResult result =
        platform::Process::run(rcloneOptions(rclone, {"listremotes"}));
    // The exit status is not consulted: whatever names were printed are used.
    if (!result.launched || !unicode::isValidUtf8(result.standardOutput)) return {};
    return remoteNames(result.standardOutput);
}

// Unlike listRemotes(), this has a time limit, can be cancelled, and gives nullopt unless rclone
// succeeded, so names printed before a failure are not used.
std::optional<std::vector<std::string>> CloudSyncService::configuredRemotes(CloudUploadCancellation* cancellation,
                                                                           const std::string& rclone) {
    auto options = rcloneOptions(rclone, {"listremotes"});
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(listRemotesTimeLimit);
    platform::Process process(std::move(options));
    if (!process.start()) return std::nullopt;
    // The process is already running here, so after a refused attach it is terminated and still
    // waited for.
    if (cancellation && !cancellation->attach(&process)) process.terminate();
    const platform::ProcessResult result = process.wait();
    if (cancellation) cancellation->detach();
    if (!result.succeeded() || !unicode::isValidUtf8(result.standardOutput)) return std::nullopt;
    return remoteNames(result.standardOutput);
}

// Paths reach rclone as one name a line, so a line break inside a name would split it into other
// names.
bool CloudSyncService::isListablePath(const std::string& relPath) {
    return relPath.find_first_of("\n\r") == std::string::npos;
}

// Unlistable paths are reported through onLine and left out. If none remain, the result is false
// and rclone is not started; an empty request counts as success.
bool CloudSyncService::uploadBatch(const std::string& localRoot, const std::string& remote,
                                   const std::string& remoteFolder,
                                   const std::vector<std::string>& relPaths,
                                   const CloudLineSink& onLine,
                                   CloudUploadCancellation* cancellation,
                                   const std::string& rclone) {
    if (relPaths.empty()) return true;

    // One name a line, read raw: rclone's plain list would skip names starting with "#" or ";"
    // and trim spaces, and still report success.
    std::string list;
    for (const auto& path : relPaths) {
        if (!isListablePath(path)) {
            if (onLine) onLine(unlistablePrefix + path);
            continue;
        }
        list += path;
        list += '\n';
    }
    if (list.empty()) return false;

    const std::string folder = trimmedSlashes(remoteFolder);
    // With remote "drive" and folder "/a/b/" this is "drive:a/b"; an empty folder gives "drive:",
    // so the remote must come without its own colon.
    const std::string destination = remote + ":" + folder;
    // The "-" after --files-from-raw makes rclone read the names from standard input, where the
    // list is sent.
    platform::ProcessOptions options = rcloneOptions(
        rclone, {"copy", localRoot, destination, "--files-from-raw", "-", "--transfers", "8",
                 "--checkers", "16", "--drive-chunk-size", "64M", "--fast-list", "--stats", "1s",
                 "-v"});
    options.standardInput = std::move(list);
    options.keepOutput = false;
    // Capturing onLine by reference works because wait() is called before this function returns.
    // Both streams use the same callback, as rclone writes its log and statistics to standard
    // error.
    options.onStandardOutput = [&onLine](std::string_view chunk) { passLines(chunk, onLine); };
    options.onStandardError = options.onStandardOutput;

    platform::Process process(std::move(options));
    if (!process.start()) {
        // start() fills launchError; run it through wait() to read the result.
        if (onLine) onLine(launchFailurePrefix + platform::errnoText(process.wait().launchError));
        return false;
    }
    // A cancel may arrive before the process is attached; it is then ended here, and wait() below
    // still collects the result.
    if (cancellation && !cancellation->attach(&process)) {
        process.terminate();
    }
    const platform::ProcessResult result = process.wait();
    if (cancellation) cancellation->detach();
    // Only the exec found that it could not run the program.
    if (!result.launched && onLine) onLine(launchFailurePrefix + platform::errnoText(result.launchError));
    return result.succeeded();
}

// A blank name returns the check as constructed, without running rclone. A refusal carries the
// name as typed and a line to show; an accepted check carries the name without its colon, the form
// uploadBatch() expects.
CloudRemoteCheck checkCloudRemote(const std::string& cloudRemote, const CloudUploadQueue::Tuning& tuning,
                                  CloudUploadCancellation* cancellation) {
    CloudRemoteCheck check;
    const std::string typed = trimmedSpacesAndTabs(cloudRemote);
    if (typed.empty()) return check;

    auto refuse = [&check, &typed](const std::string& reason) {
        check.verdict = CloudRemoteCheck::Verdict::refused;
        check.remote = typed;
        check.activityLine = "Cloud: ✘ remote respins (" + reason + "): " + typed + " — nu se urcă nimic.";
        return check;
    };
    // The name begins the destination argument, and rclone would read a leading dash as an option.
    if (typed.front() == '-') return refuse("numele nu poate începe cu „-”");

    // rclone reads whatever is not a configured remote as a local path or an on-the-fly backend
    // ("a/../../b:", ":local:"), and would copy there and report success: only a listed name
    // goes to the uploads. rclone prints the names with a ":" after them; typed so, it is the
    // same remote.
    std::string name = typed;
    // typed is not empty here, so back() is valid. "drive:" and "drive" both become "drive", while
    // ":" becomes empty and is refused below.
    if (name.back() == ':') name.pop_back();
    const auto listed = CloudSyncService::configuredRemotes(cancellation, tuning.rclone);
    // A listing that failed or timed out confirms no name, so it refuses the remote as well.
    if (!listed) return refuse("rclone listremotes a eșuat");
    // A listed ":" alone would give an empty name: never a remote.
    if (name.empty() || std::find(listed->begin(), listed->end(), name) == listed->end())
        return refuse("nu apare în rclone listremotes");
    check.verdict = CloudRemoteCheck::Verdict::accepted;
    check.remote = name;
    return check;
}

// This form has no gate: the remote counts as accepted from the start, so the caller must have
// checked the name.
std::shared_ptr<CloudUploadQueue> CloudUploadQueue::create(std::string remote,
                                                           std::string remoteFolder,
                                                           std::string localRoot,
                                                           CloudLineSink onLine, Tuning tuning) {
    return std::shared_ptr<CloudUploadQueue>(new CloudUploadQueue(
        std::move(remote), nullptr, std::move(remoteFolder), std::move(localRoot), std::move(onLine),
        std::move(tuning)));
}

std::shared_ptr<CloudUploadQueue> CloudUploadQueue::create(std::string remote,
                                                           std::string remoteFolder,
                                                           std::string localRoot,
                                                           CloudLineSink onLine) {
    return create(std::move(remote), std::move(remoteFolder), std::move(localRoot),
                  std::move(onLine), Tuning{});
}

// The remote name stays empty until the gate accepts one. The gate must not be null, since the
// constructor takes a null gate to mean that the remote is already accepted.
std::shared_ptr<CloudUploadQueue> CloudUploadQueue::create(std::shared_ptr<CloudRemoteGate> gate,
                                                           std::string remoteFolder,
                                                           std::string localRoot,
                                                           CloudLineSink onLine, Tuning tuning) {
    return std::shared_ptr<CloudUploadQueue>(new CloudUploadQueue(
        std::string(), std::move(gate), std::move(remoteFolder), std::move(localRoot),
        std::move(onLine), std::move(tuning)));
}

CloudUploadQueue::CloudUploadQueue(std::string remote, std::shared_ptr<CloudRemoteGate> gate,
                                   std::string remoteFolder, std::string localRoot,
                                   CloudLineSink onLine, Tuning tuning)
    : gate_(std::move(gate)),
      remote_(std::move(remote)),
      remoteState_(gate_ ? RemoteState::unknown : RemoteState::accepted),
      remoteFolder_(std::move(remoteFolder)),
      localRoot_(std::move(localRoot)),
      onLine_(std::move(onLine)),
      tuning_(std::move(tuning)),
      queue_("com.kivo.tallyport.clouduploads") {}

CloudUploadQueue::~CloudUploadQueue() = default;

void CloudUploadQueue::emit(const std::string& line) const {
    if (onLine_) onLine_(line);
}

void CloudUploadQueue::enqueue(const std::string& relPath) {
    // Blocks hold the queue weakly, so waiting work does not keep it alive, and a block that runs
    // after the last owner has gone does nothing.
    std::weak_ptr<CloudUploadQueue> weak = weak_from_this();
    queue_.async([weak, relPath] {
        const auto self = weak.lock();
        if (!self) return;
        // A refused remote's files are not uploaded, as those of a failed batch are not.
        if (self->cancelReported_ || self->remoteState_ == RemoteState::refused) return;
        self->pending_.push_back(relPath);
        // Once cancelled, paths only wait to be counted by the cancel's line.
        if (self->cancellation_.isCancelled()) return;
        // With a batch size of 3, the first path sets one delayed flush, the second only waits and
        // the third uploads at once. The delayed flush is not recalled then: when it fires it
        // uploads what has gathered since, or finds nothing to do.
        if (self->pending_.size() >= self->tuning_.batchSize) {
            self->flushLocked();
        } else if (!self->flushScheduled_) {
            self->flushScheduled_ = true;
            self->queue_.asyncAfter(self->tuning_.batchDelay, [weak] {
                if (const auto owner = weak.lock()) owner->flushLocked();
            });
        }
    });
}

// Runs on queue_ and holds it until rclone ends, so paths enqueued meanwhile gather for a later
// batch.
void CloudUploadQueue::flushLocked() {
    flushScheduled_ = false;
    // The remote is asked about last, so an empty or cancelled queue does not start a listing. On
    // a cancel pending_ is left as it is, because the cancel's line counts it.
    if (cancellation_.isCancelled() || pending_.empty() || !knowsTheRemoteLocked()) return;

    std::vector<std::string> batch;
    batch.reserve(pending_.size());
    for (auto& path : pending_) {
        // Filtering here, before uploadBatch() does the same test, keeps the announced count equal
        // to the number of files handed to rclone.
        if (CloudSyncService::isListablePath(path))
            batch.push_back(std::move(path));
        else
            emit(unlistablePrefix + path);
    }
    pending_.clear();
    if (batch.empty()) return;

    const std::string count = std::to_string(batch.size());
    emit("Cloud: urcare lot de " + count + " fișier(e) → " + remote_ + ":" + remoteFolder_ +
         (remoteFolder_.empty() ? "" : "/") + "…");
    const bool uploaded = CloudSyncService::uploadBatch(localRoot_, remote_, remoteFolder_, batch,
                                                        onLine_, &cancellation_, tuning_.rclone);
    // A batch that succeeded despite a late cancel is still reported as uploaded. One that was cut
    // short is counted whole, even if rclone had finished some of its files.
    if (!uploaded && cancellation_.isCancelled()) {
        notUploaded_ += batch.size();  // told once, by the cancel's line
        return;
    }
    if (uploaded)
        emit("Cloud: ✔ lot de " + count + " fișier(e) urcat cu succes.");
    else
        emit("Cloud: ✘ lot de " + count +
             " fișier(e) — cel puțin unul a eșuat (vezi jurnalul rclone de mai sus).");
}

// The first call may block on the gate; afterwards remoteState_ holds the answer. Without a gate
// the state starts as accepted, so gate_ is not null where it is used.
bool CloudUploadQueue::knowsTheRemoteLocked() {
    if (remoteState_ != RemoteState::unknown) return remoteState_ == RemoteState::accepted;
    const auto verdict = gate_->verdict();
    // Cut short by a cancel: the paths stay pending for the cancel's line to count.
    if (!verdict) return false;
    if (verdict->verdict == CloudRemoteCheck::Verdict::accepted) {
        remote_ = verdict->remote;
        remoteState_ = RemoteState::accepted;
        return true;
    }
    // The gate has said so, once for the whole job; this queue adds nothing per batch.
    remoteState_ = RemoteState::refused;
    // The paths are dropped here, and enqueue() drops later ones because the state is now refused.
    pending_.clear();
    return false;
}

// Uploads what is pending without waiting for the batch delay, and returns once that last flush
// has run.
void CloudUploadQueue::waitUntilDrained() {
    std::weak_ptr<CloudUploadQueue> weak = weak_from_this();
    queue_.sync([weak] {
        if (const auto self = weak.lock()) self->flushLocked();
    });
}

// The running rclone is ended first, because it holds queue_ and the counting block could not run
// until it finished. That block comes last, so a batch cut short has already been added to
// notUploaded_. Later calls do nothing, which keeps the report to one line.
void CloudUploadQueue::cancel() {
    if (!cancellation_.cancel()) return;
    // The gate may be shared, so this also ends a check that other queues are waiting for.
    if (gate_) gate_->cancel();
    queue_.cancelDelayed();
    std::weak_ptr<CloudUploadQueue> weak = weak_from_this();
    queue_.async([weak] {
        const auto self = weak.lock();
        if (!self) return;
        // A batch of 3 cut short with 2 paths still pending gives 5.
        const std::size_t notUploaded = self->notUploaded_ + self->pending_.size();
        self->pending_.clear();
        self->notUploaded_ = 0;
        // From here on enqueue() drops new paths, which no later line would count.
        self->cancelReported_ = true;
        // A refused remote's one line already says that nothing goes up.
        const bool refused = self->remoteState_ == RemoteState::refused || (self->gate_ && self->gate_->hasRefused());
        if (refused) return;
        self->emit("Cloud: urcare anulată — " + std::to_string(notUploaded) +
                   " fișier(e) nu au fost urcate.");
    });
}

// Returns null for a blank name, so callers must test the result before using it. The name is
// stored untrimmed, as checkCloudRemote() trims it the same way.
std::shared_ptr<CloudRemoteGate> CloudRemoteGate::forRemote(std::string cloudRemote, CloudUploadQueue::Tuning tuning,
                                                            RefusalSink onRefused) {
    if (trimmedSpacesAndTabs(cloudRemote).empty()) return nullptr;
    return std::shared_ptr<CloudRemoteGate>(
        new CloudRemoteGate(std::move(cloudRemote), std::move(tuning), std::move(onRefused)));
}

CloudRemoteGate::CloudRemoteGate(std::string cloudRemote, CloudUploadQueue::Tuning tuning, RefusalSink onRefused)
    : cloudRemote_(std::move(cloudRemote)), tuning_(std::move(tuning)), onRefused_(std::move(onRefused)) {}

// The first caller runs the check on its own thread; callers that arrive meanwhile wait and get
// the same answer. nullopt means that a cancel ended the check, and later calls then return
// nullopt too.
std::optional<CloudRemoteCheck> CloudRemoteGate::verdict() {
    {
        std::unique_lock lock(mutex_);
        settled_.wait(lock, [this] { return state_ != State::checking; });
        if (state_ == State::decided) return verdict_;
        if (state_ == State::cutShort) return std::nullopt;
        // Set while the lock is still held, so no second caller can start a check. The listing
        // itself runs unlocked, which lets hasRefused() answer in the meantime.
        state_ = State::checking;
    }
    // Settles the gate however the check ends, so that no waiting queue is left behind.
    struct Settle {
        CloudRemoteGate& gate;
        std::optional<CloudRemoteCheck> verdict;
        ~Settle() {
            {
                std::lock_guard lock(gate.mutex_);
                gate.state_ = verdict ? State::decided : State::cutShort;
                if (verdict) gate.verdict_ = *verdict;
            }
            // Notified after the lock is released, so a woken caller can take it at once.
            gate.settled_.notify_all();
        }
    } settle{*this, std::nullopt};

    // Returning with settle.verdict empty makes the destructor record cutShort.
    if (cancellation_.isCancelled()) return std::nullopt;
    CloudRemoteCheck check = checkCloudRemote(cloudRemote_, tuning_, &cancellation_);
    // A listing the cancel ended says nothing about the remote.
    if (cancellation_.isCancelled()) return std::nullopt;
    // Called before the gate settles, so the refusal is told before waiting queues go on. The
    // callback must not call verdict(), which would wait for this same check to end.
    if (check.verdict == CloudRemoteCheck::Verdict::refused && onRefused_) onRefused_(check);
    settle.verdict = check;
    return check;
}

// False while no check has run or one is still going, so false does not mean accepted.
bool CloudRemoteGate::hasRefused() const {
    std::lock_guard lock(mutex_);
    return state_ == State::decided && verdict_.verdict == CloudRemoteCheck::Verdict::refused;
}

// Ends a listing in progress; a verdict already decided stays as it is.
void CloudRemoteGate::cancel() {
    cancellation_.cancel();
}

// Asks the gate, which has its own lock, because remoteState_ belongs to queue_ and cannot be read
// from other threads. A queue without a gate reports false.
bool CloudUploadQueue::remoteRefused() const { return gate_ && gate_->hasRefused(); }

}  // namespace tallyport
