/*
 * Compares, orders, folds and trims names that may not be valid UTF-8, using ICU for the Unicode
 * rules. Most functions first take a byte-only path for ASCII or undecodable text, and convert to
 * UTF-16 only what has passed isValidUtf8. nfc is the base the comparisons, keys and ordering rest
 * on, so a change to it shifts all of them together.
 */
#include "Tallyport/core/UTF8.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tallyport::unicode {

namespace {

// The instance belongs to ICU and must not be deleted. On nullptr, nfc returns its text unchanged.
const icu::Normalizer2* nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? normalizer : nullptr;
}

// Tab is a control character, not a space separator, so it is tested by itself. Line feed and
// U+2028 belong to other categories and stay, while the no-break space U+00A0 is trimmed.
bool isTrimmedSpace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

// ASCII is its own NFC form, and its default lower case and case folding lower only A to Z: the
// rules below take it as it is rather than through UTF-16 (paths are mostly ASCII, and a deep
// tree's are long).
bool isASCII(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    char32_t c = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = decodeUTF8(text, at, c);
        // A length of 0 means undecodable bytes; going on would leave `at` where it is and loop
        // forever.
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string nfc(std::string_view text) {
    if (isASCII(text) || !isValidUtf8(text)) return std::string(text);
    const icu::Normalizer2* normalizer = nfcNormalizer();
    if (!normalizer) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
    // ICU calls return at once when handed a failed status, so a failed check above must be
    // cleared before normalizing.
    status = U_ZERO_ERROR;
    icu::UnicodeString composed = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // The raw bytes already differ here, and undecodable text is equal only byte for byte.
    if (!isValidUtf8(a) || !isValidUtf8(b)) return false;
    return nfc(a) == nfc(b);
}

std::string lowercased(std::string_view text) {
    if (isASCII(text) || !isValidUtf8(text)) return asciiLowercased(text);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    source.toLower(icu::Locale::getRoot());
    std::string out;
    source.toUTF8String(out);
    return out;
}

// The inner nfc gives both spellings of a letter the same input to lower-casing; the outer one
// recomposes what lower-casing may have left uncomposed.
std::string caseAndCompositionKey(std::string_view text) { return nfc(lowercased(nfc(text))); }

namespace {

std::string componentKey(std::string_view component) {
    if (isASCII(component) || !isValidUtf8(component)) return asciiLowercased(component);
    icu::UnicodeString folded = icu::UnicodeString::fromUTF8(icu::StringPiece(nfc(component)));
    // Default case folding leaves the dotless ı as it is, so it is replaced by i separately.
    folded.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x0131)), icu::UnicodeString(u'i'));
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    folded.toUTF8String(out);
    return nfc(out);
}

}  // namespace

// Splitting at "/" confines an undecodable component's byte-wise treatment to itself. Empty
// components are kept: "A//B/" becomes "a//b/", its last component being empty.
std::string nameKey(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    std::size_t begin = 0;
    for (;;) {
        const std::size_t slash = text.find('/', begin);
        key +=
            componentKey(text.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin));
        if (slash == std::string_view::npos) return key;
        key += '/';
        begin = slash + 1;
    }
}

bool hasCanonicalSuffix(std::string_view text, std::string_view suffix) {
    const std::string t = nfc(text);
    const std::string s = nfc(suffix);
    // The size test comes first because the subtraction is unsigned and would wrap for a suffix
    // longer than the text. An empty suffix matches.
    return t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0;
}

std::string trimmedSpaces(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // ICU sets c negative for an ill-formed sequence, which ends the trimming so that bad
        // bytes are kept.
        if (c < 0 || !isTrimmedSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    // Going backwards stops at `begin`, so text made only of spaces, where begin has reached
    // length, gives "".
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !isTrimmedSpace(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool nfcLess(std::string_view a, std::string_view b) {
    // UTF-8 byte order is scalar order, so comparing the NFC bytes compares scalar by scalar.
    const std::string ka = nfc(replacingInvalidUTF8(a));
    const std::string kb = nfc(replacingInvalidUTF8(b));
    if (ka != kb) return ka < kb;
    // Reached when the keys tie, as for a composed é (c3 a9) and a decomposed one (65 cc 81): the
    // raw bytes put the decomposed one first. Without it, two different names would count as
    // equivalent in a sorted container.
    return a < b;
}

std::string bytesInHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Two digits and a separator per byte; the first byte has no separator, so this is one more
    // than needed.
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

}  // namespace tallyport::unicode
