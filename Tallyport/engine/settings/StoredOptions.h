#pragma once

#include "Tallyport/core/SettingsTable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class Settings;
}

namespace tallyport {

// Reads the settings store through the settings table: the stored value, or the table's default
// when the key is absent or holds another type. The main window and the settings window bind the
// job and report options below to the store, and write it the moment a control changes; the job
// driver and the engine's readers take the same defaults from the same table.
namespace storedOptions {

using Option = settings::Entry;

inline constexpr const char* generateMHL = settings::generateMHL.key;
inline constexpr const char* retryFailedFiles = settings::retryFailedFiles.key;
inline constexpr const char* clientName = settings::clientName.key;
inline constexpr const char* operatorName = settings::operatorName.key;
inline constexpr const char* cameraName = settings::cameraName.key;
inline constexpr const char* logoPath = settings::logoPath.key;
inline constexpr const char* folderTemplate = settings::folderTemplate.key;
inline constexpr const char* ejectSourceWhenDone = settings::ejectSourceWhenDone.key;
inline constexpr const char* autoStartOnCardInsert = settings::autoStartOnCardInsert.key;
inline constexpr const char* autoOpenDestFolder = settings::autoOpenDestFolder.key;
inline constexpr const char* chunkSizeMB = settings::chunkSizeMB.key;
inline constexpr const char* ramLimitMB = settings::ramLimitMB.key;

// Every option the windows bind, in the order the window declares them.
const std::vector<Option>& all();
bool isBound(const std::string& key);

// By key, for any setting of the table; the program is wrong when the key is not one of the
// table's or its type is another.
bool boolValue(const platform::Settings& store, const char* key);
std::int64_t integerValue(const platform::Settings& store, const char* key);
std::string stringValue(const platform::Settings& store, const char* key);

bool value(const platform::Settings& store, const settings::Flag& setting);
std::int64_t value(const platform::Settings& store, const settings::Integer& setting);
std::string value(const platform::Settings& store, const settings::Text& setting);

}  // namespace storedOptions

}  // namespace tallyport
