#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace tallyport::settings {

// Every value Tallyport keeps in the settings store, declared once: its key, its type, the value
// a reader takes when the key is absent or holds another type, and whether a diagnostic bundle
// may carry it. The window, the job driver, the engine's readers, the language, the appearance
// and the diagnostic export all read from here, so that they cannot drift apart. It lives below
// the engine because the catalogue and the records read it too; the typed readers over a store
// are in engine/settings (StoredOptions).

// A bundle goes to support: only what tells how a job was run may leave the machine, never a
// name, a path, a template or an address.
enum class Diagnostics : bool { withheld, carried };

template <typename T>
struct Setting {
    const char* key;
    T defaultValue;
    Diagnostics diagnostics;
};
using Flag = Setting<bool>;
using Integer = Setting<std::int64_t>;
using Text = Setting<const char*>;

// The job's checks (the settings window's verification and general tabs).
inline constexpr Text verificationModel{"tp_verificationModel", "xxhash64", Diagnostics::carried};
inline constexpr Flag readBackVerification{"tp_readBackVerification", false, Diagnostics::carried};
inline constexpr Text exclusions{"tp_exclusions", "", Diagnostics::withheld};
inline constexpr Flag resumeEnabled{"tp_resumeEnabled", true, Diagnostics::carried};
inline constexpr Flag extractMetadata{"tp_extractMetadata", false, Diagnostics::withheld};
inline constexpr Flag metadataCSV{"tp_metadataCSV", false, Diagnostics::withheld};
// The options the main window and the settings window bind (StoredOptions).
inline constexpr Flag generateMHL{"tp_generateMHL", true, Diagnostics::carried};
inline constexpr Flag retryFailedFiles{"tp_retryFailed", true, Diagnostics::carried};
inline constexpr Text clientName{"tp_client", "", Diagnostics::withheld};
inline constexpr Text operatorName{"tp_operatorName", "", Diagnostics::withheld};
inline constexpr Text cameraName{"tp_cameraName", "", Diagnostics::withheld};
inline constexpr Text logoPath{"tp_logoPath", "", Diagnostics::withheld};
inline constexpr Text folderTemplate{"tp_folderTemplate", "{data}_{proiect}_{card}", Diagnostics::withheld};
inline constexpr Flag ejectSourceWhenDone{"tp_ejectWhenDone", false, Diagnostics::carried};
inline constexpr Flag autoStartOnCardInsert{"tp_autoStartOnCard", false, Diagnostics::carried};
inline constexpr Flag autoOpenDestFolder{"tp_autoOpenDestFolder", false, Diagnostics::carried};
// Input and output: the copy's chunk in MB, and the memory limit in MB (below 1, none).
inline constexpr Integer chunkSizeMB{"tallyport_chunk_size_mb", 8, Diagnostics::carried};
inline constexpr Integer ramLimitMB{"tallyport_ram_limit_mb", 1024, Diagnostics::carried};
// The interface: its language ("ro", "en", "es") and appearance ("system", "light", "dark").
inline constexpr Text language{"tallyport_lang", "ro", Diagnostics::carried};
inline constexpr Text appTheme{"Tallyport.appTheme", "system", Diagnostics::carried};
// Debug lines in the text log.
inline constexpr Flag verboseLog{"Tallyport.verboseLog", false, Diagnostics::withheld};
// The user's profile (the settings window's account tab).
inline constexpr Text profileName{"tallyport_profile_name", "", Diagnostics::withheld};
inline constexpr Text profileEmail{"tallyport_profile_email", "", Diagnostics::withheld};
// The release the user chose to skip; empty, none.
inline constexpr Text dismissedUpdateVersion{"tallyport_dismissed_update_version", "", Diagnostics::withheld};

// One row of the table, whatever its type, for code that walks every setting.
struct Entry {
    const char* key;
    std::variant<bool, std::int64_t, const char*> defaultValue;
    Diagnostics diagnostics;

    template <typename T>
    constexpr Entry(const Setting<T>& setting)  // NOLINT(google-explicit-constructor): a table row
        : key(setting.key), defaultValue(setting.defaultValue), diagnostics(setting.diagnostics) {}
};

inline constexpr std::array<Entry, 24> all{
    verificationModel,
    readBackVerification,
    exclusions,
    resumeEnabled,
    extractMetadata,
    metadataCSV,
    generateMHL,
    retryFailedFiles,
    clientName,
    operatorName,
    cameraName,
    logoPath,
    folderTemplate,
    ejectSourceWhenDone,
    autoStartOnCardInsert,
    autoOpenDestFolder,
    chunkSizeMB,
    ramLimitMB,
    language,
    appTheme,
    verboseLog,
    profileName,
    profileEmail,
    dismissedUpdateVersion,
};

static_assert(
    [] {
        for (std::size_t i = 0; i < all.size(); ++i) {
            for (std::size_t j = i + 1; j < all.size(); ++j) {
                if (std::string_view(all[i].key) == all[j].key) return false;
            }
        }
        return true;
    }(),
    "every key is declared once");

// The row of `key`; nullptr when the table has none.
constexpr const Entry* find(std::string_view key) {
    for (const Entry& entry : all) {
        if (key == entry.key) return &entry;
    }
    return nullptr;
}

// The keys a diagnostic bundle may carry, in the table's order.
inline constexpr auto diagnosticKeys = [] {
    constexpr std::size_t count = static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [](const Entry& entry) { return entry.diagnostics == Diagnostics::carried; }));
    std::array<const char*, count> keys{};
    std::size_t next = 0;
    for (const Entry& entry : all) {
        if (entry.diagnostics == Diagnostics::carried) keys[next++] = entry.key;
    }
    return keys;
}();

}  // namespace tallyport::settings
