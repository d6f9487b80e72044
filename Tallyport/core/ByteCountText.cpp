#include "Tallyport/core/ByteCountText.h"

#include <array>
#include <string_view>

namespace tallyport {

namespace {

constexpr std::array<std::string_view, 7> kUnits{"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};

using Wide = unsigned __int128;

Wide power(Wide base, int exponent) {
    Wide result = 1;
    while (exponent-- > 0) result *= base;
    return result;
}

// The adaptive precision of the file style: whole kilobytes, megabytes to one decimal,
// everything larger to two.
int fractionDigits(int unit) { return unit <= 1 ? 0 : (unit == 2 ? 1 : 2); }


}  // namespace

std::string byteCountText(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    const std::string sign = bytes < 0 ? "-" : "";
    // Negating in unsigned arithmetic keeps INT64_MIN representable.
    const std::uint64_t raw = static_cast<std::uint64_t>(bytes);
    const Wide absolute = bytes < 0 ? Wide(0 - raw) : Wide(raw);
    if (absolute < 1000) return sign + decimalText(absolute) + (absolute == 1 ? " byte" : " bytes");

    int unit = 1;
    while (unit < static_cast<int>(kUnits.size()) - 1 && absolute >= power(1000, unit + 1)) ++unit;

    // Round half up in integers, so the text never depends on binary floating point; a value
    // that rounds up to 1000 of its unit is written in the next unit instead ("1 MB", not "1000 KB").
    Wide scaled = 0;
    int digits = 0;
    for (;;) {
        digits = fractionDigits(unit);
        const Wide divisor = power(1000, unit);
        const Wide factor = power(10, digits);
        scaled = (absolute * factor + divisor / 2) / divisor;
        if (scaled >= 1000 * factor && unit < static_cast<int>(kUnits.size()) - 1) {
            ++unit;
            continue;
        }
        break;
    }

    const Wide factor = power(10, digits);
    std::string text = decimalText(scaled / factor);
    if (digits > 0) {
        std::string fraction = decimalText(scaled % factor);
        fraction.insert(fraction.begin(), static_cast<std::size_t>(digits) - fraction.size(), '0');
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        if (!fraction.empty()) text += "." + fraction;
    }
    return sign + text + " " + std::string(kUnits[static_cast<std::size_t>(unit)]);
}

std::string decimalText(unsigned __int128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

}  // namespace tallyport
