#pragma once

#include "Tallyport/localisation/L.h"

#include <filesystem>
#include <optional>

namespace tallyport::shell {

// The user guide: one PDF per interface language among the resources, shown by the default PDF
// viewer.
namespace GuidePDF {

// "Tallyport_Ghid_RO.pdf", "Tallyport_Guide_EN.pdf" or "Tallyport_Guia_ES.pdf".
const char* fileName(AppLanguage language);
// The guide of `language` in `resources`, else the Romanian one; none when neither is there.
std::optional<std::filesystem::path> locate(AppLanguage language, const std::filesystem::path& resources);
// Opens the guide of the interface language through the workspace; a missing guide does nothing
// and shows nothing.
void open();

}  // namespace GuidePDF

}  // namespace tallyport::shell
