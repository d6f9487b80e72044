/*
 * Holds the job options in memory and mirrors the lasting ones into the settings store. The
 * constructor fills the members from the store; after that the getters answer from the members
 * alone. A setter assigns its member, writes the store if the option is a kept one, and notifies
 * last, so an observer that reads the option back sees the new value. The depth and the exclusion
 * list are worked out from the members on each call and cannot go stale.
 */
#include "Tallyport/engine/settings/JobSettings.h"

#include "Tallyport/core/UTF8.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "platform/Settings.h"

#include <algorithm>

namespace tallyport {

JobSettings& JobSettings::shared() {
    // Made on first use, never destroyed (see MainExecutor::shared).
    static JobSettings* const instance = new JobSettings(platform::Settings::shared());
    return *instance;
}

// Assigns the members directly, not through the setters, so loading writes nothing back and an
// absent key stays absent. The store is held by reference and must outlive this object. The
// argument of value_or is evaluated in every case, so the table's default must itself name a known
// model, or value() throws even when the stored name is good.
JobSettings::JobSettings(platform::Settings& defaults) : defaults_(defaults) {
    // A model's name that is not known reads as the default too.
    verificationModel_ = verificationModelFromRaw(storedOptions::value(defaults_, settings::verificationModel))
                             .value_or(verificationModelFromRaw(settings::verificationModel.defaultValue).value());
    readBackVerification_ = storedOptions::value(defaults_, settings::readBackVerification);
    extractMetadata_ = storedOptions::value(defaults_, settings::extractMetadata);
    metadataCSV_ = storedOptions::value(defaults_, settings::metadataCSV);
    exclusionsText_ = storedOptions::value(defaults_, settings::exclusions);
    resumeEnabled_ = storedOptions::value(defaults_, settings::resumeEnabled);
}

void JobSettings::setVerificationModel(VerificationModel model) {
    verificationModel_ = model;
    // Stored as the raw name, the form the constructor parses back.
    defaults_.setString(verificationModelKey, std::string(rawValue(verificationModel_)));
    changed();
}

void JobSettings::setReadBackVerification(bool on) {
    readBackVerification_ = on;
    defaults_.setBool(readBackVerificationKey, readBackVerification_);
    changed();
}

void JobSettings::setExclusionsText(std::string text) {
    exclusionsText_ = std::move(text);
    defaults_.setString(exclusionsKey, exclusionsText_);
    changed();
}

void JobSettings::setResumeEnabled(bool on) {
    resumeEnabled_ = on;
    defaults_.setBool(resumeEnabledKey, resumeEnabled_);
    changed();
}

void JobSettings::setExtractMetadata(bool on) {
    extractMetadata_ = on;
    defaults_.setBool(extractMetadataKey, extractMetadata_);
    changed();
}

void JobSettings::setMetadataCSV(bool on) {
    metadataCSV_ = on;
    defaults_.setBool(metadataCSVKey, metadataCSV_);
    changed();
}

void JobSettings::setCloudRemote(std::string remote) {
    cloudRemote_ = std::move(remote);
    changed();
}

void JobSettings::setCloudRemoteFolder(std::string folder) {
    cloudRemoteFolder_ = std::move(folder);
    changed();
}

void JobSettings::setShootNotes(std::string notes) {
    shootNotes_ = std::move(notes);
    changed();
}

VerificationDepth JobSettings::depth() const {
    // Tested first, so read-back keeps its own setting under this model and counts again once
    // another model is chosen.
    if (verificationModel_ == VerificationModel::sizeOnly) return VerificationDepth::sizeOnly;
    return readBackVerification_ ? VerificationDepth::readBack : VerificationDepth::streamChecksum;
}

std::vector<std::string> JobSettings::exclusions() const { return parseExclusions(exclusionsText_); }

std::vector<std::string> JobSettings::parseExclusions(std::string_view text) {
    std::vector<std::string> result;
    std::size_t from = 0;
    // The bound includes size(): after a trailing comma, from equals size() and substr gives an
    // empty last part, which is dropped. For ".tmp, ,a.db" the parts are [0,4), [5,6) and [7,11),
    // giving ".tmp" and "a.db".
    while (from <= text.size()) {
        const std::size_t comma = text.find(',', from);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        std::string part = unicode::trimmedSpaces(text.substr(from, end - from));
        if (!part.empty()) result.push_back(std::move(part));
        // Must come before the step below: npos + 1 wraps to 0 and the scan would start over
        // without end.
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    return result;
}

JobSettings::ObserverId JobSettings::addObserver(std::function<void()> observer) {
    return observers_.add(std::move(observer));
}

void JobSettings::removeObserver(ObserverId id) { observers_.remove(id); }

void JobSettings::changed() { observers_.notify(); }

}  // namespace tallyport
