/*
 * Maps each theme to its stored text and back; the two mappings must stay inverses, because
 * ThemeManager writes with one and reads with the other.
 */
#include "Tallyport/localisation/AppTheme.h"

namespace tallyport {

std::string_view rawValue(AppTheme theme) {
    switch (theme) {
        case AppTheme::system: return "system";
        case AppTheme::light: return "light";
        case AppTheme::dark: return "dark";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "system";
}

std::optional<AppTheme> appThemeFromRaw(std::string_view raw) {
    if (raw == "system") return AppTheme::system;
    if (raw == "light") return AppTheme::light;
    if (raw == "dark") return AppTheme::dark;
    return std::nullopt;
}

const std::vector<AppTheme>& allAppThemes() {
    static const std::vector<AppTheme> all{AppTheme::system, AppTheme::light, AppTheme::dark};
    return all;
}

std::string labelKey(AppTheme theme) { return "theme." + std::string(rawValue(theme)); }

}  // namespace tallyport
