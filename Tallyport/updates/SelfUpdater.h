#pragma once

#include "KIVOCommercialCore/ReleaseManifest.h"
#include "KIVOCommercialCore/Result.h"
#include "KIVOCommercialPlatform/DebPackageVerifier.h"
#include "KIVOCommercialPlatform/PrivilegedPackageInstall.h"
#include "Tallyport/updates/CommercialConfig.h"
#include "Tallyport/updates/UpdatePrompts.h"
#include "platform/HttpsClient.h"
#include "platform/Process.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace tallyport {

class StructuredLog;

// Why an update did not install.
struct UpdateError {
    // `stopped`: the download was stopped (Cancel, Quit); never shown.
    enum class Kind { downloadFailed, verification, install, fileSystem, stopped };
    Kind kind = Kind::downloadFailed;
    std::string text;  // downloadFailed: the payload; fileSystem: the operation
    kivo::PackageTrustError trust;                          // verification
    kivo::PrivilegedPackageInstall::Outcome outcome;        // install
    platform::TransportFailure transport = platform::TransportFailure::other;  // downloadFailed
    int systemError = 0;                                                        // fileSystem: its errno
    std::chrono::milliseconds allowed{0};  // downloadFailed past its deadline: the time it had

    static UpdateError downloadFailed(std::string payload,
                                      platform::TransportFailure transport = platform::TransportFailure::other);
    // A failed system call: "create <folder>" and its errno.
    static UpdateError fileSystem(std::string operation, int error);
    static UpdateError stopped();

    // What the failure alert shows, in the interface language as far as the texts exist:
    // "update.err.download" " (" the transport failure's text or libcurl's ")"; the operation,
    // ": ", the C library's text for the errno, " (errno N)"; and so on.
    std::string description() const;
    // The case with what it carries, as the log's "reason" shows it (system texts in English).
    std::string debugText() const;
};

// How one call of downloadAndInstall ended.
enum class UpdateRoadEnd {
    blockedByTransfer,  // a transfer was running: the blocked alert, nothing installed
    alreadyUnderWay,    // another update was running: its window was raised
    restarting,         // installed; the relaunch waiter started and the application asked to quit
    installedNoQuit,    // installed, but a transfer had started meanwhile: the application stays
    cancelled,          // the administrator prompt was dismissed
    stopped,            // stopped before its install step (Cancel, Quit, the last window closed)
    failed,             // the failure alert was shown
};

// Downloads the package of an accepted release, proves it, installs it as administrator and
// restarts into it. The road runs on the thread that calls downloadAndInstall, which must not be
// the main thread (it blocks on the network, on hashing and on the password prompt); prompts
// and the transfer guard are called from that thread. One road at a time. Until its install step
// begins a road can be stopped from any thread (stop(), or the stop token it was started with):
// the download ends at once and leaves nothing behind. Shared between threads: `running_`, and
// the road's stop and stage behind `stageLock_`.
class SelfUpdater {
public:
    struct Setup {
        UpdatePrompts* prompts = nullptr;
        StructuredLog* log = nullptr;
        // Whether a transfer is running now. Asked at the start, again before the administrator
        // step and again before quitting. The window passes its runner's probe.
        std::function<bool()> isTransferActive = [] { return false; };
        kivo::DebPackagePins pins;
        std::filesystem::path downloadFolder;  // <cache>/updates
        std::string userAgentVersion;
        std::string caFile;  // only tests set it
        // The install of a proved package; tests point it at a stand-in elevator.
        std::function<kivo::PrivilegedPackageInstall(const std::string& path, const std::string& sha256)> makeInstall;
        std::function<void()> relaunch;  // starts the waiter that reopens the application
        std::function<void()> quit;      // asks the application to end
        // The download must end within its announced size at this rate plus the allowance (a
        // trickle that never stalls would otherwise hold the road for days). Tests shorten it.
        std::int64_t deadlineBytesPerSecond = 64 * 1024;
        std::chrono::milliseconds deadlineAllowance = std::chrono::minutes(1);
    };

    // The time a download of `size` bytes may take.
    static std::chrono::milliseconds downloadDeadline(std::int64_t size, std::int64_t bytesPerSecond,
                                                      std::chrono::milliseconds allowance);

    // The build's pins, the cache folder, pkexec and apt-get, relaunchAfterExit; prompts, log,
    // guard and quit come from the caller.
    static Setup standardSetup(UpdatePrompts& prompts, StructuredLog& log, std::function<bool()> isTransferActive,
                               std::function<void()> quit);

    explicit SelfUpdater(Setup setup);

    // Never throws: every failure ends in one alert, except a dismissed password prompt and a
    // stop. A stop asked for through `stopToken` (the worker's, as the application ends) stops the road
    // as stop() does.
    UpdateRoadEnd downloadAndInstall(const kivo::ReleaseManifest& manifest, std::stop_token stopToken = {});

    // Stops the road under way, unless its install step has begun; answers whether it stops (true
    // when no road runs). Any thread; returns at once.
    bool stop();

    // The package of `manifest`, downloaded into the download folder as "Tallyport-<version>.deb".
    // A stop asked for through `stopToken` ends it with `UpdateError::Kind::stopped`, its partial file
    // removed.
    kivo::Result<std::filesystem::path, UpdateError> download(const kivo::ReleaseManifest& manifest,
                                                              std::stop_token stopToken = {}) const;

    // "/bin/sh" "-c" <wait for pid, then exec the program> "sh" pid program.
    static std::vector<std::string> relaunchArguments(pid_t pid, const std::string& program);
    // Starts the waiter for this process that then runs `program`; never killed by us.
    static platform::DetachedLaunch relaunchAfterExit(
        const std::string& program = std::string(CommercialConfig::installedProgram));

private:
    UpdateRoadEnd road(const kivo::ReleaseManifest& manifest, const std::stop_token& stopToken);
    UpdateRoadEnd fail(const UpdateError& error);
    UpdateRoadEnd stopped();
    // Enters the install step unless a stop came first; answers whether it did.
    bool beginInstall();
    void showBlocked();

    Setup setup_;
    std::atomic<bool> running_{false};
    std::mutex stageLock_;
    std::stop_source roadStop_;  // behind stageLock_: the running road's
    bool installing_ = false;    // behind stageLock_
};

}  // namespace tallyport
