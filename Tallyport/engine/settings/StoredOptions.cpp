/*
 * Reads options from the settings store and falls back to the settings table when the store gives
 * no value. The overloads that take a table entry find the default in it, while the readers by key
 * look it up through defaultOf.
 */
#include "Tallyport/engine/settings/StoredOptions.h"

#include "platform/Settings.h"

#include <cstdlib>

namespace tallyport::storedOptions {

namespace {

// T must be the exact type the table holds for the key. The by-key readers call this before
// valueOr runs, so an unknown key or a wrong type aborts even when the store has a value.
template <typename T>
T defaultOf(const char* key) {
    const settings::Entry* entry = settings::find(key);
    if (!entry || !std::holds_alternative<T>(entry->defaultValue)) std::abort();
    return std::get<T>(entry->defaultValue);
}

}  // namespace

const std::vector<Option>& all() {
    static const std::vector<Option> bound = {
        settings::generateMHL,        settings::retryFailedFiles,    settings::clientName,
        settings::operatorName,       settings::cameraName,          settings::logoPath,
        settings::folderTemplate,     settings::ejectSourceWhenDone, settings::autoStartOnCardInsert,
        settings::autoOpenDestFolder, settings::chunkSizeMB,         settings::ramLimitMB,
    };
    return bound;
}

bool isBound(const std::string& key) {
    // A linear search by exact text, so case counts.
    for (const Option& entry : all()) {
        if (key == entry.key) return true;
    }
    return false;
}

bool boolValue(const platform::Settings& store, const char* key) {
    return store.boolValue(key).valueOr(defaultOf<bool>(key));
}

std::int64_t integerValue(const platform::Settings& store, const char* key) {
    return store.integerValue(key).valueOr(defaultOf<std::int64_t>(key));
}

std::string stringValue(const platform::Settings& store, const char* key) {
    // The table keeps text defaults as const char*, so that is the type to ask for, not
    // std::string.
    return store.stringValue(key).valueOr(defaultOf<const char*>(key));
}

bool value(const platform::Settings& store, const settings::Flag& setting) {
    return store.boolValue(setting.key).valueOr(setting.defaultValue);
}

std::int64_t value(const platform::Settings& store, const settings::Integer& setting) {
    return store.integerValue(setting.key).valueOr(setting.defaultValue);
}

std::string value(const platform::Settings& store, const settings::Text& setting) {
    return store.stringValue(setting.key).valueOr(setting.defaultValue);
}

}  // namespace tallyport::storedOptions
