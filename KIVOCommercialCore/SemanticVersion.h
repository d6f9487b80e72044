#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// A three-part release version (major.minor.patch), ordered numerically part by part. A plain
// value.
struct SemanticVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    // The version of a text already in its one canonical form: three parts split at ".", each one
    // to nine ASCII digits without a leading zero. Nothing is trimmed or tolerated (no "v", no
    // white space, no pre-release or build suffix), so the text form of an accepted version is
    // the text that was parsed.
    static std::optional<SemanticVersion> parse(std::string_view text);

    // "major.minor.patch" in decimal.
    std::string description() const;

    // Field order makes this the numeric order of major, then minor, then patch.
    auto operator<=>(const SemanticVersion&) const = default;
};

}  // namespace kivo

template <>
struct std::hash<kivo::SemanticVersion> {
    std::size_t operator()(const kivo::SemanticVersion& version) const noexcept;
};
