/*
 * Loads the chosen theme from the settings, keeps it in memory and passes it to a process-wide
 * hook that changes the appearance. A change is stored first, then announced to observers, then
 * applied.
 */
#include "Tallyport/localisation/ThemeManager.h"

#include "Tallyport/core/SettingsTable.h"
#include "platform/Settings.h"

#include <string>

namespace tallyport {

namespace {

constexpr const char* kThemeKey = settings::appTheme.key;

// A function-local static, so the hook is constructed before its first use, even during static
// initialisation.
ThemeManager::ApplyHook& applyHook() {
    static ThemeManager::ApplyHook hook;
    return hook;
}

}  // namespace

ThemeManager& ThemeManager::shared() {
    // Made on first use, never destroyed (see MainExecutor::shared).
    static ThemeManager* const instance = new ThemeManager(platform::Settings::shared());
    return *instance;
}

ThemeManager::ThemeManager(platform::Settings& settings) : settings_(settings) {
    const std::string stored = settings_.stringValue(kThemeKey).valueOr(settings::appTheme.defaultValue);
    // The match is exact, so a stored "Dark" also falls back to system.
    current_ = appThemeFromRaw(stored).value_or(AppTheme::system);
    applyNow();
}

void ThemeManager::set(AppTheme theme) {
    if (theme == current_) return;
    settings_.setString(kThemeKey, std::string(rawValue(theme)));
    // Updated before notifying, so an observer that reads current() sees the new theme.
    current_ = theme;
    observers_.notify(current_);
    applyNow();
}

void ThemeManager::applyNow() const {
    const ApplyHook& hook = applyHook();
    if (hook) hook(current_);
}

ThemeManager::ObserverId ThemeManager::addObserver(Observer observer) {
    return observers_.add(std::move(observer));
}

void ThemeManager::removeObserver(ObserverId id) { observers_.remove(id); }

// Only stores the hook; a theme chosen earlier reaches it at the next applyNow().
void ThemeManager::setApplyHook(ApplyHook hook) { applyHook() = std::move(hook); }

}  // namespace tallyport
