#include "Tallyport/engine/job/StoredJobOptions.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "platform/Settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace tallyport {

namespace {

std::string storedText(const platform::Settings& store, const char* key, const char* fallback = "") {
    return store.stringValue(key).valueOr(fallback);
}

bool storedFlag(const platform::Settings& store, const char* key, bool fallback) {
    return store.boolValue(key).valueOr(fallback);
}

}  // namespace

JobRequest jobRequestFromStoredOptions(const JobSettings& job, const platform::Settings& store) {
    JobRequest request;
    request.verificationModel = job.verificationModel();
    request.readBackVerification = job.readBackVerification();
    request.exclusions = job.exclusions();
    request.resume = job.resumeEnabled();
    request.meta.client = storedText(store, "tp_client");
    request.meta.operatorName = storedText(store, "tp_operatorName");
    request.meta.camera = storedText(store, "tp_cameraName");
    request.meta.notes = job.shootNotes();
    request.meta.logoPath = storedText(store, "tp_logoPath");
    request.folderTemplate = storedText(store, "tp_folderTemplate", "{data}_{proiect}_{card}");
    request.cloudRemote = job.cloudRemote();
    request.cloudRemoteFolder = job.cloudRemoteFolder();
    request.generateMHL = storedFlag(store, "tp_generateMHL", true);
    request.retryFailedFiles = storedFlag(store, "tp_retryFailed", true);
    request.ejectSourceWhenDone = storedFlag(store, "tp_ejectWhenDone", false);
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
