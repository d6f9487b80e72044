#pragma once

#include "KIVOCommercialCore/ReleaseManifest.h"
#include "Tallyport/core/SettingsTable.h"
#include "Tallyport/updates/UpdateChecker.h"
#include "Tallyport/updates/UpdatePrompts.h"

#include <functional>
#include <string>

namespace platform {
class Settings;
}

namespace tallyport {

class StructuredLog;

// Turns a check's result into alerts, log records and, when the user accepts, an update.
// Called where the prompts live (the main thread of the window side).
class UpdatePresenter {
public:
    struct Setup {
        UpdatePrompts* prompts = nullptr;
        platform::Settings* settings = nullptr;
        StructuredLog* log = nullptr;
        std::function<std::string()> installedVersion;
        // Starts the update of an accepted offer and returns at once.
        std::function<void(const kivo::ReleaseManifest&)> startUpdate;
    };

    // The settings key of the version the user postponed.
    static constexpr const char* dismissedVersionKey = settings::dismissedUpdateVersion.key;

    explicit UpdatePresenter(Setup setup);

    // A manual check (automatic false) always ends in an alert; the launch check's offer
    // (automatic true) logs a failure without one.
    void present(const UpdateCheckResult& result, bool automatic) const;
    // The silent launch check: logs, and shows the offer only for a release not postponed (or
    // mandatory).
    void presentLaunchCheck(const UpdateCheckResult& result) const;

private:
    void logCheckFailed(const std::string& reason) const;
    Setup setup_;
};

}  // namespace tallyport
