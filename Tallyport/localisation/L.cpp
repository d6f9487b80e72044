#include "Tallyport/localisation/L.h"

#include "Tallyport/localisation/Catalogue.h"
#include "Tallyport/localisation/StringTable.h"
#include "platform/Settings.h"

#include <array>

namespace tallyport {

namespace {

constexpr const char* kLanguageKey = "tallyport_lang";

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

std::string L::t(std::string_view key) {
    return lookupText(key, current(), kTables);
}

std::string L::t(std::string_view key, AppLanguage language) { return lookupText(key, language, kTables); }

AppLanguage L::current() {
    const auto stored = platform::Settings::shared().stringValue(kLanguageKey);
    if (!stored.isPresent()) return AppLanguage::ro;
    // Anything but an exact "en" or "es" (upper case included) reads as Romanian.
    return appLanguageFromRaw(stored.value).value_or(AppLanguage::ro);
}

void L::setCurrent(AppLanguage language) {
    platform::Settings::shared().setString(kLanguageKey, std::string(rawValue(language)));
}

}  // namespace tallyport
