/*
 * Serves typed reads of the bound options from one table that pairs each key with its default. The
 * typed readers take the store's value or fall back to that default, so the type a caller asks for
 * must be the one the table holds.
 */
#include "Tallyport/ui/StoredOptions.h"

#include "platform/Settings.h"

#include <cstdlib>
#include <cstring>

namespace tallyport::ui::storedOptions {

const std::vector<Option>& all() {
    static const std::vector<Option> table = {
        {generateMHL, true},
        {retryFailedFiles, true},
        {clientName, std::string()},
        {operatorName, std::string()},
        {cameraName, std::string()},
        {logoPath, std::string()},
        {folderTemplate, std::string("{data}_{proiect}_{card}")},
        {ejectSourceWhenDone, false},
        {autoStartOnCardInsert, false},
        {autoOpenDestFolder, false},
        {chunkSizeMB, std::int64_t{8}},
        {ramLimitMB, std::int64_t{1024}},
    };
    return table;
}

const Option& option(const char* key) {
    for (const Option& entry : all()) {
        if (std::strcmp(entry.key, key) == 0) return entry;
    }
    // There is no entry to refer to, so an unknown key ends the program here.
    std::abort();
}

bool isBound(const std::string& key) {
    for (const Option& entry : all()) {
        if (key == entry.key) return true;
    }
    return false;
}

bool boolValue(const platform::Settings& store, const char* key) {
    // The default is fetched before valueOr runs, so a key whose default is not a bool throws even
    // when the store has a value.
    return store.boolValue(key).valueOr(std::get<bool>(option(key).defaultValue));
}

std::int64_t integerValue(const platform::Settings& store, const char* key) {
    return store.integerValue(key).valueOr(std::get<std::int64_t>(option(key).defaultValue));
}

std::string stringValue(const platform::Settings& store, const char* key) {
    return store.stringValue(key).valueOr(std::get<std::string>(option(key).defaultValue));
}

}  // namespace tallyport::ui::storedOptions
