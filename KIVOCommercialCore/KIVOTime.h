#pragma once

#include <optional>
#include <string>
#include <string_view>

// The one timestamp form of signed documents: UTC, whole seconds, exactly 20 characters, as in
// 2026-03-01T08:15:00Z. An instant is seconds since 1970-01-01T00:00:00Z in a double. Stateless;
// every call may run on any thread.
namespace kivo::KIVOTime {

// The instant of a text already in the canonical form, or none: no fraction, no offset, no lower
// case, and a real day and time of the Gregorian calendar (no 30 February, no hour 24, no leap
// second), since such a text is not what `format` writes for any instant.
std::optional<double> parse(std::string_view text);

// The timestamp text of an instant floored to whole seconds (downwards before 1970 too). Years
// beyond four digits are written with more; "" for an instant that is not finite or lies beyond
// the years -32767 to 32767.
std::string format(double instant);

}  // namespace kivo::KIVOTime
