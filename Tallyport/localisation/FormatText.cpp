/*
 * Expands a pattern in one left-to-right pass, copying plain characters and replacing
 * placeholders. Inserted arguments are not scanned again, so a "%" inside one stays literal.
 */
#include "Tallyport/localisation/L.h"

namespace tallyport {

std::string formatText(std::string_view pattern, const std::vector<std::string>& arguments) {
    std::string out;
    out.reserve(pattern.size() + 16);
    std::size_t nextSequential = 0;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c != '%' || i + 1 >= pattern.size()) {
            out += c;
            ++i;
            continue;
        }
        const char conversion = pattern[i + 1];
        if (conversion == '%') {
            out += '%';
            i += 2;
            continue;
        }
        if (conversion == '@' || conversion == 'd') {
            if (nextSequential < arguments.size()) {
                out += arguments[nextSequential];
            } else {
                out.append(pattern.substr(i, 2));
            }
            ++nextSequential;
            i += 2;
            continue;
        }
        // "%N$@" takes the N-th argument (1-based) wherever it stands in the sentence.
        if (conversion >= '1' && conversion <= '9' && i + 3 < pattern.size() && pattern[i + 2] == '$' &&
            pattern[i + 3] == '@') {
            // "%2$@" gives index 1. The sequential counter is left alone, so "%2$@ %@" with "a"
            // and "b" yields "b a".
            const std::size_t index = static_cast<std::size_t>(conversion - '1');
            if (index < arguments.size()) {
                out += arguments[index];
            } else {
                out.append(pattern.substr(i, 4));
            }
            i += 4;
            continue;
        }
        // Not a known placeholder: only the "%" is copied and the next character is read afresh,
        // so "%x" and "%10$@" come out unchanged.
        out += c;
        ++i;
    }
    return out;
}

}  // namespace tallyport
