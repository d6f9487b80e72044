#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace platform {
class Settings;
}

namespace tallyport::ui {

// The job and report options that the main window and the settings window bind to the settings
// store, with one default each: a window reads the stored value, or the default when the key is
// absent or holds another type, and writes the store the moment a control changes. No Qt: the
// window's state and its tests use it on the headless loop.
namespace storedOptions {

using Value = std::variant<bool, std::int64_t, std::string>;

struct Option {
    const char* key;
    Value defaultValue;
};

inline constexpr const char* generateMHL = "tp_generateMHL";
inline constexpr const char* retryFailedFiles = "tp_retryFailed";
inline constexpr const char* clientName = "tp_client";
inline constexpr const char* operatorName = "tp_operatorName";
inline constexpr const char* cameraName = "tp_cameraName";
inline constexpr const char* logoPath = "tp_logoPath";
inline constexpr const char* folderTemplate = "tp_folderTemplate";
inline constexpr const char* ejectSourceWhenDone = "tp_ejectWhenDone";
inline constexpr const char* autoStartOnCardInsert = "tp_autoStartOnCard";
inline constexpr const char* autoOpenDestFolder = "tp_autoOpenDestFolder";
inline constexpr const char* chunkSizeMB = "tallyport_chunk_size_mb";
inline constexpr const char* ramLimitMB = "tallyport_ram_limit_mb";

// Every bound option, in the order the window declares them.
const std::vector<Option>& all();
// The option of `key`; the program is wrong when the key is not one of the table's.
const Option& option(const char* key);
bool isBound(const std::string& key);

bool boolValue(const platform::Settings& store, const char* key);
std::int64_t integerValue(const platform::Settings& store, const char* key);
std::string stringValue(const platform::Settings& store, const char* key);

}  // namespace storedOptions

}  // namespace tallyport::ui
