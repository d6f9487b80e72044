/*
 * Compares, folds, orders and trims UTF-8 text using ICU, so that strings which look the same but
 * are encoded differently can be treated as equal. Most functions rest on nfc(), which brings text
 * to its composed form. Text that is not valid UTF-8 is not rejected: nfc() returns it unchanged,
 * and the other functions fall back to working on its bytes.
 */
#include "Tallyport/engine/UnicodeText.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tallyport::unicode {

namespace {

// ICU owns the shared instance, so it must not be deleted. Null makes nfc() return its input.
const icu::Normalizer2* nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? normalizer : nullptr;
}

// Line breaks are not in the space separator category, so they are kept; a no-break space is
// trimmed.
bool isTrimmedSpace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

// Valid UTF-8 with every bad byte replaced by U+FFFD.
std::string replacingInvalid(std::string_view text) {
    std::string out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// For example "e" followed by U+0301, bytes 65 CC 81, becomes the single character C3 A9.
std::string nfc(std::string_view text) {
    if (!isValidUtf8(text)) return std::string(text);
    const icu::Normalizer2* normalizer = nfcNormalizer();
    if (!normalizer) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
    status = U_ZERO_ERROR;
    icu::UnicodeString composed = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

// Invalid text equals only the very same bytes.
bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (!isValidUtf8(a) || !isValidUtf8(b)) return false;
    return nfc(a) == nfc(b);
}

// The root locale keeps the result independent of the user's language, such as the Turkish rule
// for "I". In invalid text only ASCII letters change.
std::string lowercased(std::string_view text) {
    if (!isValidUtf8(text)) {
        std::string out(text);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return out;
    }
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    source.toLower(icu::Locale::getRoot());
    std::string out;
    source.toUTF8String(out);
    return out;
}

// The last nfc() is needed because lowercasing can make a pair composable: "J" with U+030C has no
// composed form, but "j" with U+030C becomes U+01F0.
std::string caseAndCompositionKey(std::string_view text) { return nfc(lowercased(nfc(text))); }

// An empty suffix matches every text.
bool hasCanonicalSuffix(std::string_view text, std::string_view suffix) {
    const std::string t = nfc(text);
    const std::string s = nfc(suffix);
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
        if (c < 0 || !isTrimmedSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    // The backward scan stops at begin, so text made up of spaces gives an empty string. A bad
    // byte ends either scan and is kept.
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
    const std::string ka = nfc(isValidUtf8(a) ? std::string(a) : replacingInvalid(a));
    const std::string kb = nfc(isValidUtf8(b) ? std::string(b) : replacingInvalid(b));
    if (ka != kb) return ka < kb;
    // Texts that differ only in composition are ordered by their raw bytes, so just identical
    // strings compare as equivalent.
    return a < b;
}

}  // namespace tallyport::unicode
