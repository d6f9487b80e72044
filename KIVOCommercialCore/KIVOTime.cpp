/*
 * Translates between the fixed 20-character UTC timestamp and seconds since 1970 held in a double.
 * Parsing checks the layout first, then the digits, then whether the day and time exist, before
 * doing any arithmetic. Formatting floors the instant, checks it against the calendar's limits and
 * splits it into a day and the seconds within that day. Failure is reported as an empty optional
 * in one direction and an empty string in the other.
 */
#include "KIVOCommercialCore/KIVOTime.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kivo::KIVOTime {

namespace {

using namespace std::chrono;

// The first and last second of the years chrono's calendar holds.
constexpr double earliestSecond =
    static_cast<double>(sys_seconds{sys_days{year{-32767} / January / 1}}.time_since_epoch().count());
// The day converts to its midnight, so 86399 seconds are added to reach 23:59:59.
constexpr double latestSecond =
    static_cast<double>(sys_seconds{sys_days{year{32767} / December / 31}}.time_since_epoch().count()) + 86399.0;

// Does no bounds check: the caller must ensure that at + count lies within the text. Signs and
// spaces are refused, unlike with the standard number parsers.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<double> parse(std::string_view text) {
    // This must come before the fixed indexes below, which reach up to 19.
    if (text.size() != 20) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    const auto yearValue = digits(text, 0, 4);
    const auto monthValue = digits(text, 5, 2);
    const auto dayValue = digits(text, 8, 2);
    const auto hourValue = digits(text, 11, 2);
    const auto minuteValue = digits(text, 14, 2);
    const auto secondValue = digits(text, 17, 2);
    if (!yearValue || !monthValue || !dayValue || !hourValue || !minuteValue || !secondValue) return std::nullopt;
    const year_month_day date{year{*yearValue}, month{static_cast<unsigned>(*monthValue)}, day{static_cast<unsigned>(*dayValue)}};
    if (!date.ok()) return std::nullopt;
    if (*hourValue > 23 || *minuteValue > 59 || *secondValue > 59) return std::nullopt;
    const auto seconds = sys_days{date}.time_since_epoch() + hours{*hourValue} + minutes{*minuteValue} + std::chrono::seconds{*secondValue};
    return static_cast<double>(duration_cast<std::chrono::seconds>(seconds).count());
}

std::string format(double instant) {
    if (!std::isfinite(instant)) return "";
    // Flooring rather than truncating sends -0.5 to -1, written as 1969-12-31T23:59:59Z.
    const double whole = std::floor(instant);
    // The range is checked while the value is still a double, because converting one that does not
    // fit the integer type is undefined.
    if (whole < earliestSecond || whole > latestSecond) return "";
    const auto total = static_cast<std::int64_t>(whole);
    const sys_days dayStart = floor<days>(sys_seconds{seconds{total}});
    // Stays within 0 to 86399 before 1970 too: a total of -1 falls on day -1, which starts at
    // -86400, leaving 86399.
    const std::int64_t inDay = total - duration_cast<seconds>(dayStart.time_since_epoch()).count();
    const year_month_day date{dayStart};
    char buffer[48];
    // The sign is printed separately so that the zero padding applies to the digits alone: year -5
    // becomes "-0005", where %04d would give "-005".
    const int y = static_cast<int>(date.year());
    std::snprintf(buffer, sizeof buffer, "%s%04d-%02u-%02uT%02d:%02d:%02dZ", y < 0 ? "-" : "", y < 0 ? -y : y,
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(inDay / 3600),
                  static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60));
    return buffer;
}

}  // namespace kivo::KIVOTime
