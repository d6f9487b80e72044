#pragma once

namespace tallyport {

// Makes every settings change that does not reach the settings file a warning record of the
// structured log ("settings.writeFailed"). Each program calls it once at start-up.
void logSettingsWriteFailures();

}  // namespace tallyport
