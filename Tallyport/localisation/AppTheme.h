#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyport {

// Whether the application follows the system's light or dark appearance or always uses one.
enum class AppTheme { system, light, dark };

std::string_view rawValue(AppTheme theme);
// Exact, case-sensitive; no theme for any other text.
std::optional<AppTheme> appThemeFromRaw(std::string_view raw);
// system, light, dark.
const std::vector<AppTheme>& allAppThemes();
// "theme." + the raw value: the catalogue key of the picker's label.
std::string labelKey(AppTheme theme);

}  // namespace tallyport
