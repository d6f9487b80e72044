/*
 * Installs a process-wide handler that turns a failed settings write into one warning record. The
 * handler captures nothing and asks for the shared log when it runs, so it depends on no object's
 * lifetime.
 */
#include "Tallyport/records/SettingsWriteLog.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Settings.h"

namespace tallyport {

void logSettingsWriteFailures() {
    platform::Settings::setWriteFailureHandler([](const platform::SettingsWriteFailure& failure) {
        // A failure at the moveAside step gets its own text, as the old file could be neither read
        // nor set aside; other steps read as a failed write.
        const bool keptAside = failure.step == platform::SharedFileStep::moveAside;
        const Error error = posixError(failure.error, keptAside
                                                          ? "Setările de pe disc nu pot fi citite și nici mutate deoparte"
                                                          : "Setările nu pot fi scrise");
        StructuredLog::shared().log(LogLevel::warning, "settings", "settings.writeFailed", error.description(),
                                    std::nullopt, std::nullopt,
                                    LogFields{{"path", failure.file.string()}, {"key", failure.key}}, LogError(error));
    });
}

}  // namespace tallyport
