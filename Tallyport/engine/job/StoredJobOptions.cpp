/*
 * Builds a job request from two readers of the settings: the JobSettings object for the options it
 * has accessors for, and the store itself, through storedOptions::value, for the others. The chunk
 * size, memory limit and report language come last, in a step that can also be run on a request
 * built elsewhere.
 */
#include "Tallyport/engine/job/StoredJobOptions.h"

#include "Tallyport/engine/settings/IOSettings.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "Tallyport/localisation/L.h"
#include "platform/Settings.h"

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
    resolveStoredTuning(request, store);
    return request;
}

JobRequest jobRequestFromStoredOptions() {
    // Both shared objects are passed as a pair because the other overload reads some options from
    // each; objects over different stores would mix two sets of options in one request.
    return jobRequestFromStoredOptions(JobSettings::shared(), platform::Settings::shared());
}

void resolveStoredTuning(JobRequest& request, const platform::Settings& store) {
    // Each field is tested on its own: a request that names only its chunk size keeps it and still
    // gets the other two from `store`.
    if (!request.chunkSizeMB) request.chunkSizeMB = IOSettings::chunkSizeMB(store);
    if (!request.ramLimitMB) request.ramLimitMB = IOSettings::ramLimitMB(store);
    if (!request.reportLanguage) request.reportLanguage = storedAppLanguage(store);
}

}  // namespace tallyport
