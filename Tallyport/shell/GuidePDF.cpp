/*
 * Opens the user guide for the interface language: the language picks a file name, that name is
 * looked for among the resources, and the path found goes to the desktop.
 */
#include "Tallyport/shell/GuidePDF.h"

#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/shell/Resources.h"
#include "Tallyport/ui/DesktopOpen.h"

#include <system_error>

namespace tallyport::shell::GuidePDF {

const char* fileName(AppLanguage language) {
    switch (language) {
        case AppLanguage::en: return "Tallyport_Guide_EN.pdf";
        case AppLanguage::es: return "Tallyport_Guia_ES.pdf";
        // Leaves the switch for the return below, so a value outside the enum also gets a name.
        case AppLanguage::ro: break;
    }
    return "Tallyport_Ghid_RO.pdf";
}

std::optional<std::filesystem::path> locate(AppLanguage language, const std::filesystem::path& resources) {
    if (resources.empty()) return std::nullopt;
    std::error_code error;
    for (AppLanguage candidate : {language, AppLanguage::ro}) {
        const std::filesystem::path path = resources / fileName(candidate);
        // With the error_code overload a failed check reads as false instead of throwing, and the
        // loop goes on.
        if (std::filesystem::is_regular_file(path, error)) return path;
    }
    return std::nullopt;
}

void open() {
    if (const auto guide = locate(LanguageStore::shared().lang(), resourcesDir())) {
        ui::openOnDesktop(nullptr, ui::DesktopRequest::file, guide->string());
    }
}

}  // namespace tallyport::shell::GuidePDF
