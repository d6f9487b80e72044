/*
 * Builds the elevator's command line, runs it to its end and sorts the result into one of four
 * outcomes. runElevated settles a malformed hash, a failed start and a death by signal itself, and
 * passes only a normal exit to outcome. The script and outcome work as a pair: the marker one
 * writes to standard error is what the other searches for.
 */
#include "KIVOCommercialPlatform/PrivilegedPackageInstall.h"

#include "platform/Process.h"

#include <cstring>

namespace kivo {

// A failing command ends the script (set -eu) without a marker. The trap keeps a 126 or 127 of
// the script's own (a command that cannot run) from reading as the elevator's answers.
const std::string_view PrivilegedPackageInstall::script =
    "set -eu\n"
    "umask 077\n"
    "export DEBIAN_FRONTEND=noninteractive\n"
    "D=$(/usr/bin/mktemp -d /var/tmp/kivo-update.XXXXXXXX)\n"
    "trap 's=$?; /usr/bin/rm -rf -- \"$D\"; if [ \"$s\" -eq 126 ] || [ \"$s\" -eq 127 ]; then s=1; fi; exit \"$s\"' EXIT\n"
    "/usr/bin/cp -- \"$1\" \"$D/u.deb\"\n"
    "/usr/bin/chown -R root:root \"$D\"\n"
    "H=$(/usr/bin/sha256sum -- \"$D/u.deb\")\n"
    "if [ \"${H%% *}\" != \"$2\" ]; then echo KIVO_UPDATE_HASH_MISMATCH >&2; exit 81; fi\n"
    "shift 2\n"
    "\"$@\" \"$D/u.deb\"";

namespace {

// A SHA-256 is 32 bytes at two digits each, hence exactly 64 characters; an empty hash fails on
// the length.
bool isHexHash(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

std::string PrivilegedPackageInstall::Outcome::debugText() const {
    switch (kind) {
    case Kind::installed:
        return "installed";
    case Kind::cancelled:
        return "cancelled";
    case Kind::hashMismatch:
        return "hashMismatch";
    case Kind::installerFailed:
        return "installerFailed(\"" + message + "\")";
    }
    // Every named kind has returned above; this covers a value outside the enumeration.
    return {};
}

std::vector<std::string> PrivilegedPackageInstall::arguments() const {
    // The word after the script becomes $0, so the second "bash" fills that place and the path and
    // hash land in $1 and $2. After the script's "shift 2", "$@" is installCommand alone.
    std::vector<std::string> words = {"/bin/bash", "-c", std::string(script), "bash", packagePath, sha256};
    words.insert(words.end(), installCommand.begin(), installCommand.end());
    return words;
}

PrivilegedPackageInstall::Outcome PrivilegedPackageInstall::runElevated() const {
    if (!isHexHash(sha256)) return {Outcome::Kind::hashMismatch, {}};
    platform::ProcessOptions options;
    options.program = elevator;
    options.arguments = arguments();
    const auto run = platform::Process::run(options);
    if (!run.launched) return {Outcome::Kind::installerFailed, elevator + ": " + std::strerror(run.launchError)};
    // A signal leaves no exit status of the process's own, so it is settled before outcome could
    // read one.
    if (run.termSignal != 0)
        return {Outcome::Kind::installerFailed, platform::trimmedOutput(run.standardError + "\nsignal " + std::to_string(run.termSignal))};
    return outcome(run.exitStatus, run.standardError);
}

PrivilegedPackageInstall::Outcome PrivilegedPackageInstall::outcome(int status, std::string_view standardError) {
    if (status == 0) return {Outcome::Kind::installed, {}};
    if (status == 126) return {Outcome::Kind::cancelled, {}};
    // The marker decides, not the script's status 81: an install command that itself exits with 81
    // gives installerFailed.
    if (standardError.find(hashMismatchMarker) != std::string_view::npos) return {Outcome::Kind::hashMismatch, {}};
    return {Outcome::Kind::installerFailed, platform::trimmedOutput(standardError)};
}

}  // namespace kivo
