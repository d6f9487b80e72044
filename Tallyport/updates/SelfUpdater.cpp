/*
 * Downloads the package a release manifest names, verifies it, installs it as administrator and
 * relaunches the program. downloadAndInstall admits one road at a time and gives it a fresh stop
 * token; road then runs the steps in order and asks about running transfers before, between and
 * after them. stop and beginInstall share stageLock_, so a road is either stopped or installing,
 * never both. Once a download has succeeded, the package file is removed however the road ends. A
 * failed step travels as an UpdateError to fail, which logs its debug text and shows its
 * translated description.
 */
#include "Tallyport/updates/SelfUpdater.h"

#include "Tallyport/localisation/L.h"
#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/updates/CommercialConfig.h"
#include "platform/Fd.h"
#include "platform/HttpsClient.h"
#include "platform/Paths.h"
#include "platform/TranslatedErrno.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tallyport {

// The payload goes to the log as it stands; the user sees it only when the transport failure has
// no catalogue text. The time allowed is not set here: a caller reporting a deadline fills it in
// afterwards.
UpdateError UpdateError::downloadFailed(std::string payload, platform::TransportFailure transport) {
    UpdateError e;
    e.kind = Kind::downloadFailed;
    e.text = std::move(payload);
    e.transport = transport;
    return e;
}

UpdateError UpdateError::stopped() {
    UpdateError e;
    e.kind = Kind::stopped;
    return e;
}

UpdateError UpdateError::fileSystem(std::string operation, int error) {
    UpdateError e;
    e.kind = Kind::fileSystem;
    e.text = std::move(operation);
    e.systemError = error;
    return e;
}

namespace {

// The catalogue's words for the transport failures a user can act on; libcurl's English text
// names the others.
const char* transportKey(platform::TransportFailure transport) {
    switch (transport) {
    case platform::TransportFailure::timedOut: return "update.err.timedOut";
    case platform::TransportFailure::deadline: return "update.err.deadline";
    case platform::TransportFailure::refused: return "update.err.refused";
    case platform::TransportFailure::certificate: return "update.err.certificate";
    case platform::TransportFailure::partial: return "update.err.partial";
    case platform::TransportFailure::other: break;
    }
    return nullptr;
}

// "45 s" up to two minutes, whole minutes (rounded up) past that.
std::string durationText(std::chrono::milliseconds duration) {
    // Both divisions round up. 45,000 ms gives "45 s"; 121,000 ms gives 121 seconds, which is past
    // the limit, and (121 + 59) / 60 makes it "3 min".
    const std::int64_t seconds = (duration.count() + 999) / 1000;
    if (seconds < 120) return std::to_string(seconds) + " s";
    return std::to_string((seconds + 59) / 60) + " min";
}

std::string systemText(const std::string& operation, int error, const std::string& errorText) {
    return operation + ": " + errorText + " (errno " + std::to_string(error) + ")";
}

}  // namespace

std::string UpdateError::description() const {
    switch (kind) {
    case Kind::downloadFailed: {
        const char* key = transportKey(transport);
        // The deadline text takes the allowed time as its argument, so it cannot share the plain
        // lookup below.
        if (transport == platform::TransportFailure::deadline)
            return L::t("update.err.download") + " (" + formatText(L::t(key), {durationText(allowed)}) + ")";
        return L::t("update.err.download") + " (" + (key ? L::t(key) : text) + ")";
    }
    case Kind::verification:
        return L::t("update.err.verify") + " (" + trust.description() + ")";
    case Kind::install:
        return L::t("update.err.install") + " (" + outcome.debugText() + ")";
    case Kind::fileSystem:
        return systemText(text, systemError, platform::errnoTextIn(systemError, std::string(rawValue(L::current()))));
    case Kind::stopped:
        // Empty because road sends this kind to stopped(), which shows no alert.
        return {};
    }
    return {};
}

std::string UpdateError::debugText() const {
    switch (kind) {
    case Kind::downloadFailed:
        return "downloadFailed(\"" + text + "\")";
    case Kind::verification:
        return "verification(" + trust.debugText() + ")";
    case Kind::install:
        return "install(" + outcome.debugText() + ")";
    case Kind::fileSystem:
        return systemText(text, systemError, platform::errnoText(systemError));
    case Kind::stopped:
        return "stopped";
    }
    return {};
}

namespace {

bool isURL(const std::string& text) {
    // With no flags set, libcurl refuses a text that has no scheme. A null handle counts as no
    // URL, and the handle is freed on each return.
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    return url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
}

void removeQuietly(const std::filesystem::path& path) {
    // The error is dropped: the file may not exist, and the callers already have a result of their
    // own to report.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

// The prompts and the log are kept as pointers, so both must outlive the updater. Fields not set
// here, such as the CA file and the deadline's rate and allowance, keep the setup's defaults.
SelfUpdater::Setup SelfUpdater::standardSetup(UpdatePrompts& prompts, StructuredLog& log, std::function<bool()> isTransferActive,
                                              std::function<void()> quit) {
    Setup setup;
    setup.prompts = &prompts;
    setup.log = &log;
    setup.isTransferActive = std::move(isTransferActive);
    setup.pins = CommercialConfig::packagePins();
    setup.downloadFolder = platform::paths::cacheDir() / "updates";
    setup.userAgentVersion = CommercialConfig::currentVersion();
    // A factory instead of a ready object, since the path and the hash are known only once a
    // package has been downloaded.
    setup.makeInstall = [](const std::string& path, const std::string& sha256) {
        kivo::PrivilegedPackageInstall install;
        install.packagePath = path;
        install.sha256 = sha256;
        return install;
    };
    setup.relaunch = [] { (void)relaunchAfterExit(); };
    setup.quit = std::move(quit);
    return setup;
}

SelfUpdater::SelfUpdater(Setup setup) : setup_(std::move(setup)) {}

std::chrono::milliseconds SelfUpdater::downloadDeadline(std::int64_t size, std::int64_t bytesPerSecond,
                                                        std::chrono::milliseconds allowance) {
    // A rate of zero or less becomes 1, which keeps the divisions below defined; a negative size
    // becomes 0 and leaves the allowance alone.
    const std::int64_t rate = bytesPerSecond > 0 ? bytesPerSecond : 1;
    const std::int64_t bytes = size > 0 ? size : 0;
    // Whole seconds and the remainder are scaled apart, so a large size is not multiplied by 1000
    // before it is divided. For 2,500,000 bytes at 1,000,000 a second, that is 2000 + 500 = 2500
    // ms, plus the allowance.
    return std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate) + allowance;
}

bool SelfUpdater::stop() {
    const std::lock_guard hold(stageLock_);
    // False tells the caller that the install has begun and can no longer be stopped. Before that,
    // repeated calls all return true.
    if (installing_) return false;
    roadStop_.request_stop();
    return true;
}

bool SelfUpdater::beginInstall() {
    const std::lock_guard hold(stageLock_);
    // Checked and set under the one lock: a stop that came first wins here, and one that comes
    // later finds installing_ set and is turned down.
    if (roadStop_.stop_requested()) return false;
    installing_ = true;
    return true;
}

void SelfUpdater::showBlocked() {
    setup_.prompts->runAlert({UpdateAlert::Style::informational, L::t("update.blockedByTransfer.title"),
                              L::t("update.blockedByTransfer.body"), {"OK"}});
}

UpdateRoadEnd SelfUpdater::downloadAndInstall(const kivo::ReleaseManifest& manifest, std::stop_token stopToken) {
    // The exchange tests and sets in one step, so of two simultaneous calls only one goes on.
    if (running_.exchange(true)) {
        // A second accepted offer would race the first for the same package file.
        setup_.prompts->raiseProgress();
        return UpdateRoadEnd::alreadyUnderWay;
    }
    // Clears the flag on each way out, an exception included. It is declared after the check, so a
    // refused call does not clear the flag of the road under way, and before the stop callback, so
    // it is destroyed after it: a late stop from this call cannot reach the next road.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = false; }
    } release{running_};
    std::stop_token roadStop;
    {
        // A stop source cannot be reset, so each road gets a new one. This must come before the
        // callback below is registered: if the application is already ending, the callback runs at
        // once and has to stop this road's source, not the last one's.
        const std::lock_guard hold(stageLock_);
        roadStop_ = std::stop_source();
        installing_ = false;
        roadStop = roadStop_.get_token();
    }
    // The application ending stops the road as its Cancel button does.
    const std::stop_callback ending(stopToken, [this] { (void)stop(); });
    return road(manifest, roadStop);
}

UpdateRoadEnd SelfUpdater::stopped() {
    setup_.prompts->closeProgress();
    return UpdateRoadEnd::stopped;
}

UpdateRoadEnd SelfUpdater::road(const kivo::ReleaseManifest& manifest, const std::stop_token& stopToken) {
    // Asked before the progress window opens, so this end has nothing to close.
    if (setup_.isTransferActive()) {
        showBlocked();
        return UpdateRoadEnd::blockedByTransfer;
    }
    UpdatePrompts& prompts = *setup_.prompts;
    prompts.showProgress(manifest.version, [this] { return stop(); });

    prompts.setProgressStatus(L::t("update.downloading"));
    const auto downloaded = download(manifest, stopToken);
    // A stop is the user's or the application's own wish, so it ends without the log record and
    // alert that fail gives.
    if (!downloaded) return downloaded.error().kind == UpdateError::Kind::stopped ? stopped() : fail(downloaded.error());
    const std::filesystem::path package = downloaded.value();

    prompts.setProgressStatus(L::t("update.verifying"));
    const auto proved = kivo::DebPackageVerifier::verify(package.string(), manifest, setup_.pins);
    // verify takes no stop token, so a stop made meanwhile is noticed here. It is looked at before
    // the result, so a stopped road shows no verification alert.
    if (stopToken.stop_requested()) {
        removeQuietly(package);
        return stopped();
    }
    if (!proved) {
        removeQuietly(package);
        UpdateError error;
        error.kind = UpdateError::Kind::verification;
        error.trust = proved.error();
        return fail(error);
    }
    setup_.log->log(LogLevel::info, "update", "update.verified", "Pachet verificat", std::nullopt, std::nullopt,
                    LogFields{{"version", manifest.version}});

    prompts.setProgressStatus(L::t("update.installing"));
    // A transfer started while the package came in: dpkg would replace the program under it.
    if (setup_.isTransferActive()) {
        removeQuietly(package);
        prompts.closeProgress();
        showBlocked();
        return UpdateRoadEnd::blockedByTransfer;
    }
    // From here the road runs to its end: Quit waits for the administrator step, as it must.
    if (!beginInstall()) {
        // A stop arrived after the check that followed verification.
        removeQuietly(package);
        return stopped();
    }
    // stop() already refuses from here on; this makes the window agree with it.
    prompts.setProgressStoppable(false);
    // The hash handed over is the manifest's, not one computed from the downloaded file.
    const auto outcome = setup_.makeInstall(package.string(), manifest.artifact.sha256).runElevated();
    // Removed before the outcome is examined, so none of the ends below has to do it.
    removeQuietly(package);

    using Kind = kivo::PrivilegedPackageInstall::Outcome::Kind;
    // Cancelling the administrator step is a choice, not a failure: no alert and no error record.
    if (outcome.kind == Kind::cancelled) {
        prompts.closeProgress();
        return UpdateRoadEnd::cancelled;
    }
    if (outcome.kind != Kind::installed) {
        UpdateError error;
        error.kind = UpdateError::Kind::install;
        error.outcome = outcome;
        return fail(error);
    }
    setup_.log->log(LogLevel::info, "update", "update.installed", "Actualizare instalată", std::nullopt, std::nullopt,
                    LogFields{{"version", manifest.version}});
    // A transfer may have started during the password prompt (a card's auto-start): the new
    // version is in place and is used from the next start; quitting now would cut the copy.
    if (setup_.isTransferActive()) {
        prompts.closeProgress();
        return UpdateRoadEnd::installedNoQuit;
    }
    prompts.setProgressStatus(L::t("update.restarting"));
    // The waiter watches this process's id, so it has to be started before quit ends the process.
    setup_.relaunch();
    prompts.closeProgress();
    setup_.quit();
    return UpdateRoadEnd::restarting;
}

UpdateRoadEnd SelfUpdater::fail(const UpdateError& error) {
    setup_.prompts->closeProgress();
    setup_.log->log(LogLevel::error, "update", "update.failed", "Actualizarea a eșuat", std::nullopt, std::nullopt,
                    LogFields{{"reason", error.debugText()}});
    // A download that failed never reached the install: its alert says which step it was. The
    // description is a sentence of its own before the body's next one.
    std::string sentence = error.description();
    // A description such as "... (HTTP 404)" gets its full stop here; one that already ends in a
    // stop keeps just that.
    if (!sentence.empty() && sentence.back() != '.') sentence += '.';
    const char* title =
        error.kind == UpdateError::Kind::downloadFailed ? "update.err.download" : "update.installFailed.title";
    setup_.prompts->runAlert({UpdateAlert::Style::warning, L::t(title),
                              formatText(L::t("update.installFailed.body"), {sentence}), {"OK"}});
    return UpdateRoadEnd::failed;
}

// Writes to a ".part" file and renames it to ".deb" only after a complete 2xx response, so the
// final name never holds a partial download from this call. Failures after the file is opened
// remove the partial file.
kivo::Result<std::filesystem::path, UpdateError> SelfUpdater::download(const kivo::ReleaseManifest& manifest,
                                                                     std::stop_token stopToken) const {
    const std::string& url = manifest.artifact.url;
    if (!isURL(url)) return kivo::failure(UpdateError::downloadFailed("url"));

    std::error_code ec;
    std::filesystem::create_directories(setup_.downloadFolder, ec);
    if (ec) return kivo::failure(UpdateError::fileSystem("create " + setup_.downloadFolder.string(), ec.value()));
    const auto target = setup_.downloadFolder / ("Tallyport-" + manifest.version + ".deb");
    // In the same folder as the target, so the rename stays within one file system.
    const auto temporary = setup_.downloadFolder / ("Tallyport-" + manifest.version + ".deb.part");

    // A leftover of an interrupted download is removed first, so O_EXCL never writes through a
    // planted link.
    removeQuietly(temporary);
    // Readable and writable by the user alone, and closed in any program this process executes.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return kivo::failure(UpdateError::fileSystem("open " + temporary.string(), errno));
    platform::UniqueFd file(fd);

    platform::HttpsRequest request;
    request.url = url;
    request.headers = {"User-Agent: Tallyport/" + setup_.userAgentVersion};
    request.caFile = setup_.caFile;
    request.connectTimeout = std::chrono::seconds(60);
    request.stallTimeout = std::chrono::seconds(60);
    // Kept in a variable because the error text for a missed deadline names the same duration.
    const auto deadline = downloadDeadline(manifest.artifact.size, setup_.deadlineBytesPerSecond, setup_.deadlineAllowance);
    request.totalTimeout = deadline;
    request.stop = std::move(stopToken);
    // More than the manifest announced is not the announced package: stop right there.
    request.refuseFromBytes = manifest.artifact.size + 1;
    int writeError = 0;
    // Returning false ends the transfer; writeError then records that the disk, not the network,
    // was the cause.
    const auto response = platform::HttpsClient::stream(request, [&](std::string_view piece) {
        while (!piece.empty()) {
            // write may take only part of a piece, so the loop drops what was written and goes on
            // with the rest. An interrupted call is simply repeated.
            const ssize_t n = ::write(file.get(), piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                writeError = errno;
                return false;
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    });
    // An exchange that succeeds with a status such as 404 has still not brought a package.
    const bool success = response.ok() && response.status >= 200 && response.status <= 299;
    if (!success) {
        file = platform::UniqueFd();
        removeQuietly(temporary);
        // The order picks the true cause: a stop first, then a local write error, then the
        // transport's failure, and last an HTTP status outside 2xx.
        if (response.stopped) return kivo::failure(UpdateError::stopped());
        if (writeError != 0) return kivo::failure(UpdateError::fileSystem("write " + temporary.string(), writeError));
        if (!response.ok()) {
            UpdateError error = UpdateError::downloadFailed(*response.failure, response.failureKind);
            error.allowed = deadline;
            return kivo::failure(error);
        }
        return kivo::failure(UpdateError::downloadFailed("HTTP " + std::to_string(response.status)));
    }
    // The descriptor is given up before the rename, so nothing here still has the package open for
    // writing when it is verified.
    file = platform::UniqueFd();
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // Saved first, because removing the partial file can change errno.
        const int error = errno;
        removeQuietly(temporary);
        return kivo::failure(UpdateError::fileSystem("rename " + target.string(), error));
    }
    return target;
}

std::vector<std::string> SelfUpdater::relaunchArguments(pid_t pid, const std::string& program) {
    // "kill -0" sends no signal and only tests whether the process can still be signalled, here
    // every 0.2 seconds. "sh" fills $0, so the pid is $1 and the program $2; as quoted parameters,
    // spaces or quotes in the path are not read as shell text. exec then puts the program in the
    // shell's place.
    return {"-c", "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done; exec \"$2\"", "sh", std::to_string(pid),
            program};
}

platform::DetachedLaunch SelfUpdater::relaunchAfterExit(const std::string& program) {
    platform::ProcessOptions options;
    options.program = "/bin/sh";
    // The id is taken here, in the process that must end, since the shell's own id would be a
    // different one.
    options.arguments = relaunchArguments(::getpid(), program);
    return platform::spawnDetached(options);
}

}  // namespace tallyport
