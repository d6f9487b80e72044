#pragma once

// Text rules for paths, names and keys. The byte-level UTF-8 rules live in platform, which needs
// them too (markup escaping); the rest of the product names them here. Where a rule below has to
// place bytes that are not UTF-8 among texts (the order of names), it reads them as
// `replacingInvalidUTF8` writes them: one U+FFFD per bad byte, a cut-off sequence included.
#include "platform/UTF8.h"

#include <string>
#include <string_view>

namespace tallyport {

using platform::appendUTF8;
using platform::decodeUTF8;
using platform::replacingInvalidUTF8;

}  // namespace tallyport

// Text rules shared by paths, names and keys. Paths are byte strings: text that is not valid
// UTF-8 is never converted for a comparison (two different undecodable names would otherwise
// both become U+FFFD and be taken for one); it is compared byte by byte instead.
namespace tallyport::unicode {

bool isValidUtf8(std::string_view text);

// The canonically composed form (NFC) of valid UTF-8; other text unchanged.
std::string nfc(std::string_view text);

// Canonical equivalence, case-sensitive: a composed and a decomposed spelling are equal.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Unicode default lower-casing, independent of locale, of valid UTF-8; other text has only its
// ASCII letters lowered.
std::string lowercased(std::string_view text);

// The NFC form of the lower-cased NFC form: equal for two texts that differ only in case or
// composition.
std::string caseAndCompositionKey(std::string_view text);

// The key under which two names are one name on some disk that ignores letter case: NFC, then
// Unicode's default full case folding (so σ, ς and Σ are one; ß and ss are one, as a case-folding
// ext4 or f2fs folder takes them; the Kelvin sign is k), then NFC again. The dotless ı is taken as
// i besides, since a disk whose table maps each letter to its simple upper case makes both I.
// Each "/"-separated component is keyed on its own: one that is not valid UTF-8 keeps its bytes,
// only its ASCII letters lowered. Pairs that no such disk joins may still share a key (ß and ss on
// exFAT); that refuses more than needed, never less.
std::string nameKey(std::string_view text);

// Whether the NFC form of `text` ends with the NFC form of `suffix`.
bool hasCanonicalSuffix(std::string_view text, std::string_view suffix);

// The bytes of a text as two lower-case hex digits each, separated by spaces ("41 ff 2e 6d"): how
// a document that holds only UTF-8 names a file whose name is not.
std::string bytesInHex(std::string_view bytes);

// Removes white space other than line breaks (tab and the space separators) from both ends.
std::string trimmedSpaces(std::string_view text);

// The order of texts by their NFC forms, compared scalar by scalar. Undecodable text is placed
// as if its bad bytes were U+FFFD, ties broken by the raw bytes, so the order stays strict.
bool nfcLess(std::string_view a, std::string_view b);

}  // namespace tallyport::unicode
