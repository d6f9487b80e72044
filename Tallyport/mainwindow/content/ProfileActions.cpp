#include "Tallyport/mainwindow/content/ProfileActions.h"

#include "Tallyport/core/UTF8.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "platform/MainExecutor.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tallyport::mainwindow {

namespace {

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
    // A profile names drives that may not be mounted today, or that stopped answering: each path
    // is looked at as a look of its disk off the window's thread, and the profile applies when
    // every look has answered or its disk was told as not answering, or as soon as one has waited
    // with no answer: its path then joins the route being checked, as the route's check waits for
    // its disk by the job's rule, not the profile.
    const std::uint64_t generation = ++applyGeneration_;
    std::vector<std::string> paths = profile.sourcePaths;
    paths.insert(paths.end(), profile.destinationPaths.begin(), profile.destinationPaths.end());
    std::weak_ptr<ProfileActions> weak = weakPart(this);
    platform::MainExecutor* main = &services_.main;
    background_.start([weak, main, generation, profile, paths, disks = &view_.volumeDisks(),
                       stop = background_.stopToken()] {
        std::vector<std::shared_ptr<bool>> there;
        std::vector<VolumeDisks::Look> pathLooks;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            auto found = std::make_shared<bool>(false);
            there.push_back(found);
            // `stat` follows links: a link whose target is gone counts as missing, like the target.
            pathLooks.push_back({disks->diskOf(paths[i]), [found, path = paths[i]] {
                                     const platform::DiskCall call;
                                     struct stat info {};
                                     *found = ::stat(path.c_str(), &info) == 0;
                                 }});
        }
        std::stop_source early;
        const std::stop_callback closing(stop, [&early] { early.request_stop(); });
        const std::vector<bool> answered =
            disks->lookAll(std::move(pathLooks), early.get_token(), VolumeDisks::Patience::untilNotAnswering, {},
                           [&early](std::size_t) { early.request_stop(); });
        if (stop.stop_requested()) return;
        const PathLook unanswered = early.stop_requested() ? PathLook::checking : PathLook::silent;
        std::vector<PathLook> looks;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            looks.push_back(!answered[i] ? unanswered : *there[i] ? PathLook::there : PathLook::missing);
        }
        main->post([weak, generation, profile, looks = std::move(looks)] {
            auto self = weak.lock();
            if (!self || generation != self->applyGeneration_) return;
            self->applyLooked(profile, looks);
        });
    });
}

void ProfileActions::applyLooked(const TransferProfile& profile, const std::vector<PathLook>& looks) {
    // The paths are set directly, not added: a profile's sources are neither logged as chosen nor
    // checked for a camera card. The change hooks still measure the new route. A path that did not
    // answer joins it offline; a path left out is said, naming it: a route with one copy fewer must
    // not pass unnoticed.
    std::vector<std::string> sources;
    std::vector<std::string> destinations;
    std::vector<std::string> silentSources;
    std::vector<std::string> silentDestinations;
    std::vector<std::string> missing;
    std::size_t index = 0;
    for (const auto* paths : {&profile.sourcePaths, &profile.destinationPaths}) {
        const bool isSource = paths == &profile.sourcePaths;
        for (const std::string& path : *paths) {
            const PathLook look = looks[index++];
            if (look == PathLook::missing) {
                missing.push_back(path);
                continue;
            }
            (isSource ? sources : destinations).push_back(path);
            if (look == PathLook::silent) (isSource ? silentSources : silentDestinations).push_back(path);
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
        state.silentSources.insert(silentSources.begin(), silentSources.end());
        state.recordSilentDestinations.insert(silentDestinations.begin(), silentDestinations.end());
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
