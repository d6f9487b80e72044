#include "platform/Eject.h"

#include "platform/Fd.h"
#include "platform/Process.h"

#include <cstdlib>

namespace platform {

namespace {

// Empty on success, else the reason.
std::string runClient(const std::string& program, const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.program = program;
    options.arguments = arguments;
    options.timeout = std::chrono::seconds(60);
    const ProcessResult result = Process::run(std::move(options));
    if (!result.launched) return program + ": " + errnoText(result.launchError);
    if (result.succeeded()) return {};
    std::string reason = trimmedOutput(result.standardError);
    if (reason.empty()) reason = trimmedOutput(result.standardOutput);
    if (reason.empty()) {
        reason = result.timedOut ? program + " nu a răspuns"
                                 : program + " exit " + std::to_string(result.termSignal ? result.termSignal
                                                                                          : result.exitStatus);
    }
    return reason;
}

}  // namespace

VolumeEjector::VolumeEjector(std::string program) : program_(std::move(program)) {}

std::string VolumeEjector::eject(const Volume& volume) const {
    if (!volume.ejectable || volume.blockDevice.empty() || volume.holdsSystemRoot) {
        return "volumul nu poate fi ejectat";
    }
    if (auto error = runClient(program_, {"unmount", "--block-device", volume.blockDevice, "--no-user-interaction"});
        !error.empty()) {
        return error;
    }
    // The volume is unmounted and safe to pull; powering the disk off is a courtesy some
    // readers refuse, so its failure does not undo the eject.
    if (!volume.disk.empty()) {
        const std::string diskNode = volume.blockDevice.substr(0, volume.blockDevice.rfind('/') + 1) + volume.disk;
        runClient(program_, {"power-off", "--block-device", diskNode, "--no-user-interaction"});
    }
    return {};
}

}  // namespace platform
