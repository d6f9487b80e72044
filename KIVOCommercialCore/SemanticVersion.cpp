#include "KIVOCommercialCore/SemanticVersion.h"

#include <functional>

namespace kivo {

namespace {

// One part: one to nine ASCII digits, no leading zero. Any other byte (a digit of another script,
// a combining mark after a digit, a line break) is not an ASCII digit and refuses the part; nine
// digits keep the value below one thousand million.
std::optional<std::int64_t> parsePart(std::string_view part) {
    if (part.empty() || part.size() > 9) return std::nullopt;
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    std::int64_t value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    std::int64_t parts[3];
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == 3) return std::nullopt;
        const auto value = parsePart(part);
        if (!value) return std::nullopt;
        parts[count++] = *value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 3) return std::nullopt;
    return SemanticVersion{parts[0], parts[1], parts[2]};
}

std::string SemanticVersion::description() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace kivo

std::size_t std::hash<kivo::SemanticVersion>::operator()(const kivo::SemanticVersion& version) const noexcept {
    std::size_t seed = 0;
    for (const std::int64_t field : {version.major, version.minor, version.patch}) {
        seed ^= std::hash<std::int64_t>{}(field) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    }
    return seed;
}
