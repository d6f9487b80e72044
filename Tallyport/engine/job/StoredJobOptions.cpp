#include "Tallyport/engine/job/StoredJobOptions.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "platform/Settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace tallyport {

JobRequest jobRequestFromStoredOptions(const JobSettings& job, const platform::Settings& store) {
    JobRequest request;
    request.verificationModel = job.verificationModel();
    request.readBackVerification = job.readBackVerification();
    request.exclusions = job.exclusions();
    request.resume = job.resumeEnabled();
    request.meta.client = storedOptions::value(store, settings::clientName);
    request.meta.operatorName = storedOptions::value(store, settings::operatorName);
    request.meta.camera = storedOptions::value(store, settings::cameraName);
    request.meta.notes = job.shootNotes();
    request.meta.logoPath = storedOptions::value(store, settings::logoPath);
    request.folderTemplate = storedOptions::value(store, settings::folderTemplate);
    request.cloudRemote = job.cloudRemote();
    request.cloudRemoteFolder = job.cloudRemoteFolder();
    request.generateMHL = storedOptions::value(store, settings::generateMHL);
    request.retryFailedFiles = storedOptions::value(store, settings::retryFailedFiles);
    request.ejectSourceWhenDone = storedOptions::value(store, settings::ejectSourceWhenDone);
    request.extractMetadata = job.extractMetadata();
    request.metadataCSV = job.metadataCSV();
    return request;
}

JobRequest jobRequestFromStoredOptions() {
    return jobRequestFromStoredOptions(JobSettings::shared(), platform::Settings::shared());
}

std::optional<std::string> findEarlierJobFolder(const std::string& folderTemplate,
                                                const NamingTemplate::Context& context,
                                                const std::vector<std::string>& destinations) {
    const std::string text = NamingTemplate::expand(folderTemplate, context, false);
    if (text.empty() || text == NamingTemplate::fallbackName) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& destination : destinations) {
        DIR* dir = ::opendir(destination.c_str());
        if (!dir) continue;
        std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || name.find(text) == std::string::npos) continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                names.push_back(name);
            }
        }
    }
    if (names.empty()) return std::nullopt;
    return *std::max_element(names.begin(), names.end());
}

}  // namespace tallyport
