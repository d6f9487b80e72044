#pragma once

#include "Tallyport/localisation/L.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallyport::shell {

// The two plain-text documents of the legal window, read from the folder "legal" of the
// resources each time a window shows one.
namespace LegalContent {

enum class Kind { terms, notices };

// "notices" is the notices; anything else (none, "", an unknown value) the terms.
Kind kindForValue(const std::optional<std::string>& value);
// The window's value for a kind: "terms" or "notices".
std::string_view value(Kind kind);
// "Terms-<ro|en|es>.txt", or "OpenSourceNotices.txt" whatever the language.
std::string fileName(Kind kind, AppLanguage language);
// resourcesDir()/legal; none when there are no resources.
std::optional<std::filesystem::path> resourceDirectory();
// The whole file as UTF-8; none when the folder is absent, or the file cannot be read or is not
// valid UTF-8.
std::optional<std::string> text(Kind kind, AppLanguage language, const std::optional<std::filesystem::path>& directory);

}  // namespace LegalContent

}  // namespace tallyport::shell
