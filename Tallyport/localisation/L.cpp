#include "Tallyport/localisation/L.h"

#include "Tallyport/core/SettingsTable.h"
#include "Tallyport/localisation/Catalogue.h"
#include "Tallyport/localisation/StringTable.h"
#include "platform/Settings.h"

#include <array>
#include <atomic>
#include <mutex>

namespace tallyport {

namespace {

constexpr const char* kLanguageKey = settings::language.key;

// Function-local statics: each table is built once, on the first lookup that reaches it, and
// concurrent first lookups wait for that one build.
const StringTable& mainTable() {
    static const StringTable table(mainCatalogue());
    return table;
}
const StringTable& extraTable() {
    static const StringTable table(extraCatalogue());
    return table;
}
const StringTable& routeTable() {
    static const StringTable table(routeCatalogue());
    return table;
}

constexpr std::array<StringTableSource, 3> kTables{&mainTable, &extraTable, &routeTable};

}  // namespace

std::string_view rawValue(AppLanguage language) {
    switch (language) {
        case AppLanguage::ro: return "ro";
        case AppLanguage::en: return "en";
        case AppLanguage::es: return "es";
    }
    return "ro";
}

std::optional<AppLanguage> appLanguageFromRaw(std::string_view raw) {
    if (raw == "ro") return AppLanguage::ro;
    if (raw == "en") return AppLanguage::en;
    if (raw == "es") return AppLanguage::es;
    return std::nullopt;
}

const std::vector<AppLanguage>& allAppLanguages() {
    static const std::vector<AppLanguage> all{AppLanguage::ro, AppLanguage::en, AppLanguage::es};
    return all;
}

AppLanguage storedAppLanguage(const platform::Settings& store) {
    const std::string stored = store.stringValue(kLanguageKey).valueOr(settings::language.defaultValue);
    // Anything but an exact "en" or "es" (upper case included) reads as Romanian.
    return appLanguageFromRaw(stored).value_or(AppLanguage::ro);
}

std::string L::t(std::string_view key) {
    return lookupText(key, current(), kTables);
}

std::string L::t(std::string_view key, AppLanguage language) { return lookupText(key, language, kTables); }

namespace {

AppLanguage storedLanguage() { return storedAppLanguage(platform::Settings::shared()); }

// Set once the settings are about to be cleared for good; see L::keepUntilQuit.
std::atomic<bool> keptUntilQuit{false};

// The language every lookup reads, without touching the settings store: read from the store once,
// then again after every change the store tells of (the setter's, one made straight to the store,
// the uninstall's clearing of every setting, and the file's own value, which a write takes in).
std::atomic<AppLanguage>& heldLanguage() {
    static std::atomic<AppLanguage>* const held = [] {
        auto* language = new std::atomic<AppLanguage>(storedLanguage());
        platform::Settings::shared().addChangeObserver([language](const std::string&) {
            // Read and kept as one step: of two changes told on two threads, the value kept is
            // the one the store holds last, whichever observer runs last.
            static std::mutex following;
            std::lock_guard lock(following);
            if (keptUntilQuit.load()) return;
            language->store(storedLanguage());
        });
        return language;
    }();
    return *held;
}

}  // namespace

AppLanguage L::current() { return heldLanguage().load(); }

void L::keepUntilQuit() { keptUntilQuit.store(true); }

void L::setCurrent(AppLanguage language) {
    platform::Settings& settings = platform::Settings::shared();
    // Held at once, whether or not the store is still followed.
    heldLanguage().store(language);
    {
        // Changed in memory first, which the observer above takes in at once, so that lookups on
        // every thread speak the new language while it is written.
        const platform::Settings::DeferWrites inMemory;
        settings.setString(kLanguageKey, std::string(rawValue(language)));
    }
    settings.writePending();
}

}  // namespace tallyport
