/*
 * Parses JSON under a callback that tracks member names per open object, because the parser by
 * itself accepts a repeated name without an error.
 */
#include "KIVOCommercialCore/StrictJSON.h"

#include <set>
#include <string>
#include <vector>

namespace kivo {

std::optional<nlohmann::json> parseWithUniqueKeys(std::string_view text) {
    using nlohmann::json;
    // The member names seen so far in each object that is open, innermost last.
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    const json::parser_callback_t watch = [&open, &repeated](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start: open.emplace_back(); break;
        case json::parse_event_t::object_end:
            if (!open.empty()) open.pop_back();
            break;
        case json::parse_event_t::key:
            // Each object has its own set: {"a":{"a":1}} passes, while in {"a":1,"a":2} the second
            // insert adds nothing and raises the flag.
            if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) repeated = true;
            break;
        default: break;
        }
        return true;
    };
    // The final false turns exceptions off, so a syntax error comes back as a discarded value.
    json document = json::parse(text.begin(), text.end(), watch, false);
    if (repeated || document.is_discarded()) return std::nullopt;
    return document;
}

}  // namespace kivo
