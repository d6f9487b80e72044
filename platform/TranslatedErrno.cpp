#include "platform/TranslatedErrno.h"

#include "platform/Fd.h"

#include <clocale>
#include <cstring>
#include <locale.h>

#include <map>
#include <string>
#include <vector>

namespace platform {

std::string errnoTextIn(int code, std::string_view languageCode) {
    if (languageCode.empty() || languageCode == "en") return errnoText(code);
    // The process's own locale first, when it speaks that language (the user's own region), then
    // the language's usual locales; the first one the system has generated serves.
    std::vector<std::string> candidates;
    if (const char* current = ::setlocale(LC_MESSAGES, nullptr);
        current && std::string_view(current).starts_with(std::string(languageCode) + "_")) {
        candidates.emplace_back(current);
    }
    // Never destroyed: a thread left behind in a call of a disk given up may use it while the
    // process ends.
    static const auto& usual = *new std::map<std::string_view, std::vector<std::string_view>>{
        {"ro", {"ro_RO.UTF-8", "ro_MD.UTF-8"}},
        {"es", {"es_ES.UTF-8", "es_MX.UTF-8", "es_AR.UTF-8", "es_US.UTF-8", "es_CO.UTF-8"}},
    };
    if (const auto found = usual.find(languageCode); found != usual.end()) {
        for (const std::string_view name : found->second) candidates.emplace_back(name);
    }
    for (const std::string& name : candidates) {
        const locale_t locale = ::newlocale(LC_MESSAGES_MASK, name.c_str(), static_cast<locale_t>(nullptr));
        if (locale == static_cast<locale_t>(nullptr)) continue;
        std::string text = ::strerror_l(code, locale);
        ::freelocale(locale);
        return text;
    }
    return errnoText(code);
}

}  // namespace platform
