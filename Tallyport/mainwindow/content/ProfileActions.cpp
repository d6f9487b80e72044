#include "Tallyport/mainwindow/content/ProfileActions.h"

#include "Tallyport/core/UTF8.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/mainwindow/ContentView.h"

#include <algorithm>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tallyport::mainwindow {

namespace {

// A profile names drives that may not be mounted today. `stat` follows links, so a link whose
// target is gone counts as missing, like the target itself.
std::vector<std::string> existingNow(const std::vector<std::string>& paths) {
    std::vector<std::string> existing;
    for (const std::string& path : paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) existing.push_back(path);
    }
    return existing;
}

std::optional<std::string> noneWhenEmpty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

ProfileActions::ProfileActions(ContentView& view) : ContentPart(view) {}

TransferProfileStore& ProfileActions::profileStore() const {
    return profileStore_ ? *profileStore_ : TransferProfileStore::shared();
}

void ProfileActions::applyProfile(const TransferProfile& profile) {
    std::vector<std::string> sources = existingNow(profile.sourcePaths);
    std::vector<std::string> destinations = existingNow(profile.destinationPaths);
    // The paths are set directly, not added: a profile's sources are neither logged as chosen nor
    // checked for a camera card. The change hooks still measure the new route.
    // A path left out is said, naming it: a route with one copy fewer must not pass unnoticed.
    std::vector<std::string> missing;
    for (const auto* paths : {&profile.sourcePaths, &profile.destinationPaths}) {
        const std::vector<std::string>& kept = paths == &profile.sourcePaths ? sources : destinations;
        for (const std::string& path : *paths) {
            if (std::find(kept.begin(), kept.end(), path) == kept.end()) missing.push_back(path);
        }
    }
    update([&](WindowState& state) {
        state.sourcePaths = std::move(sources);
        state.destinationPaths = std::move(destinations);
    });
    // After the route, whose change forgets the paths it now holds.
    update([&](WindowState& state) {
        state.profileMissingPaths = std::move(missing);
        state.profileMissingFrom = profile.name;
    });
    JobSettings& job = services_.job;
    job.setVerificationModel(profile.verificationModel);
    job.setExclusionsText(profile.exclusionsText);
    view_.setChunkSizeMB(profile.chunkSizeMB);
    view_.setRamLimitMB(profile.ramLimitMB);
    job.setCloudRemote(profile.cloudRemote.value_or(""));
    job.setCloudRemoteFolder(profile.cloudRemoteFolder.value_or(""));
}

void ProfileActions::saveCurrentAsProfile() {
    // Line breaks are part of the name as typed; only spaces and tabs at the ends are not.
    std::string name = unicode::trimmedSpaces(state_.newProfileName);
    if (name.empty()) return;
    const JobSettings& job = services_.job;
    TransferProfile profile;
    profile.name = std::move(name);
    profile.sourcePaths = state_.sourcePaths;
    profile.destinationPaths = state_.destinationPaths;
    profile.verificationModel = job.verificationModel();
    profile.exclusionsText = job.exclusionsText();
    profile.chunkSizeMB = view_.chunkSizeMB();
    profile.ramLimitMB = view_.ramLimitMB();
    profile.cloudRemote = noneWhenEmpty(job.cloudRemote());
    profile.cloudRemoteFolder = noneWhenEmpty(job.cloudRemoteFolder());
    profileStore().upsert(profile);
    update([](WindowState& state) { state.newProfileName.clear(); });
}

}  // namespace tallyport::mainwindow
