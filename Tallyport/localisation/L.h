#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class Settings;
}

namespace tallyport {

enum class AppLanguage { ro, en, es };

std::string_view rawValue(AppLanguage language);
std::optional<AppLanguage> appLanguageFromRaw(std::string_view raw);
// ro, en, es.
const std::vector<AppLanguage>& allAppLanguages();
// The interface language `store` holds ("tallyport_lang"): exactly "en" or "es", else Romanian.
AppLanguage storedAppLanguage(const platform::Settings& store);

// The one lookup of user-visible text by its dotted key; callable from any thread.
class L {
public:
    L() = delete;
    // The key's text in the current language, else in Romanian, else the key itself.
    static std::string t(std::string_view key);
    // The key's text in `language`, else in Romanian, else the key itself: for a fragment of a
    // line written in one language whatever the interface speaks (the activity log's Romanian).
    static std::string t(std::string_view key, AppLanguage language);
    // The language stored in the settings ("tallyport_lang"); Romanian when unset or unknown. Read
    // from the store once and then kept in memory, following every change of that key, so that a
    // lookup never waits on the store while it writes.
    static AppLanguage current();
    // Only LanguageStore's setter calls this. Lookups speak `language` from the moment it is
    // called; the store is written before it returns.
    static void setCurrent(AppLanguage language);
    // From now until the process ends the language in use no longer follows the store: called
    // before the settings are cleared for good (the uninstall), so that every window and alert
    // keeps speaking it while the application quits. setCurrent still changes it.
    static void keepUntilQuit();
};

// Substitutes printf-style placeholders in a catalogue text: "%@" and "%d" take the arguments
// in order, "%1$@" … "%9$@" by position, "%%" is a literal percent. Arguments are given as
// text (callers turn numbers into text). A placeholder without an argument stays as it is.
std::string formatText(std::string_view pattern, const std::vector<std::string>& arguments);

}  // namespace tallyport
