#include "Tallyport/engine/job/StoredJobOptions.h"

#include "Tallyport/engine/settings/IOSettings.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "platform/Settings.h"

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
    resolveStoredTuning(request, store);
    return request;
}

JobRequest jobRequestFromStoredOptions() {
    return jobRequestFromStoredOptions(JobSettings::shared(), platform::Settings::shared());
}

void resolveStoredTuning(JobRequest& request, const platform::Settings& store) {
    if (!request.chunkSizeMB) request.chunkSizeMB = IOSettings::chunkSizeMB(store);
    if (!request.ramLimitMB) request.ramLimitMB = IOSettings::ramLimitMB(store);
    if (!request.reportLanguage) request.reportLanguage = storedAppLanguage(store);
}

}  // namespace tallyport
