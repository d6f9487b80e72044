#pragma once

#include "Tallyport/core/Outcomes.h"
#include "Tallyport/core/SettingsTable.h"
#include "Tallyport/core/VerificationModel.h"
#include "platform/ObserverList.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
class Settings;
}

namespace tallyport {

// The job options shared by the main window and the settings window. Six are kept in the
// settings store (written on every assignment, even of an equal value); the cloud remote, its
// folder and the shoot notes live for the process only. Read once at creation: later changes
// made to the store by anything else are not seen.
//
// Main thread only (no lock): the windows' bindings and the job start use it; the engine never
// reads it while a job runs.
class JobSettings {
public:
    static constexpr const char* verificationModelKey = settings::verificationModel.key;
    static constexpr const char* readBackVerificationKey = settings::readBackVerification.key;
    static constexpr const char* exclusionsKey = settings::exclusions.key;
    static constexpr const char* resumeEnabledKey = settings::resumeEnabled.key;
    static constexpr const char* extractMetadataKey = settings::extractMetadata.key;
    static constexpr const char* metadataCSVKey = settings::metadataCSV.key;

    // The process-wide instance over the shared settings store, created on first use.
    static JobSettings& shared();

    explicit JobSettings(platform::Settings& defaults);
    JobSettings(const JobSettings&) = delete;
    JobSettings& operator=(const JobSettings&) = delete;

    VerificationModel verificationModel() const { return verificationModel_; }
    void setVerificationModel(VerificationModel model);
    bool readBackVerification() const { return readBackVerification_; }
    void setReadBackVerification(bool on);
    // Comma-separated file names or suffixes to leave out of the source listing.
    const std::string& exclusionsText() const { return exclusionsText_; }
    void setExclusionsText(std::string text);
    bool resumeEnabled() const { return resumeEnabled_; }
    void setResumeEnabled(bool on);
    bool extractMetadata() const { return extractMetadata_; }
    void setExtractMetadata(bool on);
    bool metadataCSV() const { return metadataCSV_; }
    void setMetadataCSV(bool on);

    const std::string& cloudRemote() const { return cloudRemote_; }
    void setCloudRemote(std::string remote);
    const std::string& cloudRemoteFolder() const { return cloudRemoteFolder_; }
    void setCloudRemoteFolder(std::string folder);
    const std::string& shootNotes() const { return shootNotes_; }
    void setShootNotes(std::string notes);

    // sizeOnly for the size-only model (whatever read-back says), else readBack when read-back
    // is on, else streamChecksum.
    VerificationDepth depth() const;
    // exclusionsText split at commas, each part trimmed of spaces and tabs (not line breaks),
    // empty parts dropped; order, case and duplicates kept.
    std::vector<std::string> exclusions() const;
    static std::vector<std::string> parseExclusions(std::string_view text);

    // Called on the main thread after every assignment. Returns a handle for removeObserver.
    using ObserverId = platform::ObserverList<>::Id;
    ObserverId addObserver(std::function<void()> observer);
    void removeObserver(ObserverId id);

private:
    void changed();

    platform::Settings& defaults_;
    VerificationModel verificationModel_ = VerificationModel::xxhash64;
    bool readBackVerification_ = settings::readBackVerification.defaultValue;
    std::string exclusionsText_;
    bool resumeEnabled_ = settings::resumeEnabled.defaultValue;
    bool extractMetadata_ = settings::extractMetadata.defaultValue;
    bool metadataCSV_ = settings::metadataCSV.defaultValue;
    std::string cloudRemote_;
    std::string cloudRemoteFolder_;
    std::string shootNotes_;
    platform::ObserverList<> observers_;
};

}  // namespace tallyport
