#pragma once

#include "Tallyport/core/SettingsTable.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tallyport {

// The folder-naming template: literal text and the tokens {data}, {ora}, {proiect}, {card},
// {camera} and {operator}. Its expansion is always one safe path component.
class NamingTemplate {
public:
    NamingTemplate() = delete;

    struct Context {
        std::string project;
        std::string card;
        std::string camera;
        std::string operatorName;
        std::chrono::system_clock::time_point date;
        // What an empty project or card is called: the interface language's words, which the
        // caller looks up (this library has no catalogue), so that the window's preview, the
        // folder the job makes and the search for an earlier one agree.
        std::string emptyProject = "Proiect";
        std::string emptyCard = "Card";
    };

    static constexpr std::string_view builtInTemplate = settings::folderTemplate.defaultValue;
    static constexpr std::string_view fallbackName = "Transfer";

    // The tokens in display order.
    static const std::vector<std::string>& tokens();

    // The job folder name; never empty, never "." or "..", never holding "/" or NUL. Without
    // time tokens, {data} and {ora} expand to nothing (used to find a folder of the same job
    // started at another time). The date and time are in the local time zone.
    static std::string expand(std::string_view templateText, const Context& context, bool includeTimeTokens);

    // A token value's cleaning: every character hidden in a name but the joiners (controls,
    // bidirectional overrides and isolates, zero-width spaces; `isHiddenInName`) removed, trimmed, the
    // characters / \ : * ? " < > | and NUL removed, spaces turned into "_".
    static std::string clean(std::string_view value);
};

}  // namespace tallyport
