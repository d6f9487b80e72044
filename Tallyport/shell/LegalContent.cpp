/*
 * Turns a document kind and a language into a path in the legal folder and loads that file as
 * checked UTF-8. Nothing is cached, so each call to text reads the disk again, and a failure comes
 * back as none for the caller to word.
 */
#include "Tallyport/shell/LegalContent.h"

#include "Tallyport/core/UTF8.h"
#include "Tallyport/shell/Resources.h"

#include "platform/WholeFile.h"

#include <utility>

namespace tallyport::shell::LegalContent {

Kind kindForValue(const std::optional<std::string>& value) {
    return value && *value == "notices" ? Kind::notices : Kind::terms;
}

std::string_view value(Kind kind) { return kind == Kind::notices ? "notices" : "terms"; }

std::string fileName(Kind kind, AppLanguage language) {
    if (kind == Kind::notices) return "OpenSourceNotices.txt";
    return "Terms-" + std::string(rawValue(language)) + ".txt";
}

std::optional<std::filesystem::path> resourceDirectory() {
    const std::filesystem::path resources = resourcesDir();
    // An empty path joined with "legal" would be a relative one, looked up in the working
    // directory.
    if (resources.empty()) return std::nullopt;
    return resources / "legal";
}

std::optional<std::string> text(Kind kind, AppLanguage language, const std::optional<std::filesystem::path>& directory) {
    if (!directory) return std::nullopt;
    // A folder or a FIFO where the file should be is unreadable, never read or waited on.
    platform::WholeFile file = platform::readWholeFile(*directory / fileName(kind, language));
    // Checked here because QString::fromStdString, which the legal window applies next, replaces
    // malformed bytes without reporting them.
    if (!file.wasRead() || !unicode::isValidUtf8(file.bytes)) return std::nullopt;
    return std::move(file.bytes);
}

}  // namespace tallyport::shell::LegalContent
