#include "platform/Eject.h"

#include "platform/Fd.h"
#include "platform/Process.h"

#include <cstdlib>

namespace platform {

namespace {

// How long a client past its time-out has to end after SIGTERM before it is killed, and a margin
// for the output a killed client's children may keep open (Process gives such pipes up).
constexpr std::chrono::milliseconds clientKillGrace = std::chrono::seconds(3);
constexpr std::chrono::milliseconds clientEndMargin = std::chrono::seconds(2);

EjectResult runClient(const std::string& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout) {
    ProcessOptions options;
    options.program = program;
    options.arguments = arguments;
    options.timeout = timeout;
    options.killGrace = clientKillGrace;
    const ProcessResult result = Process::run(std::move(options));
    if (!result.launched) return {program + ": " + errnoText(result.launchError)};
    if (result.succeeded()) return {};
    std::string reason = trimmedOutput(result.standardError);
    if (reason.empty()) reason = trimmedOutput(result.standardOutput);
    if (reason.empty()) {
        reason = result.timedOut ? program + " nu a răspuns"
                                 : program + " exit " + std::to_string(result.termSignal ? result.termSignal
                                                                                          : result.exitStatus);
    }
    return {reason, result.timedOut};
}

}  // namespace

VolumeEjector::VolumeEjector(std::string program, std::chrono::milliseconds timeout)
    : program_(std::move(program)), timeout_(timeout) {}

EjectResult VolumeEjector::eject(const Volume& volume) const {
    if (!volume.ejectable || volume.blockDevice.empty() || volume.holdsSystemRoot) {
        return {"volumul nu poate fi ejectat"};
    }
    if (auto unmounted = runClient(
            program_, {"unmount", "--block-device", volume.blockDevice, "--no-user-interaction"}, timeout_);
        !unmounted.ejected()) {
        return unmounted;
    }
    // The volume is unmounted and safe to pull; powering the disk off is a courtesy some
    // readers refuse, so its failure does not undo the eject.
    if (!volume.disk.empty()) {
        const std::string diskNode = volume.blockDevice.substr(0, volume.blockDevice.rfind('/') + 1) + volume.disk;
        runClient(program_, {"power-off", "--block-device", diskNode, "--no-user-interaction"}, timeout_);
    }
    return {};
}

std::chrono::milliseconds VolumeEjector::longestEject() const { return 2 * (timeout_ + clientKillGrace + clientEndMargin); }

}  // namespace platform
