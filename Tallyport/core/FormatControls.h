#pragma once

#include <string>
#include <string_view>

namespace tallyport {

// Whether a character is an invisible format control that changes how the text around it is
// shown: the bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069), and the other invisible ones a name could hide behind
// (the soft hyphen, U+180E, U+200B, U+2060 to U+2064, U+206A to U+206F, U+FEFF, U+FFF9 to
// U+FFFB). The joiners U+200C and U+200D stay out: scripts and emoji need them.
bool isInvisibleFormatControl(char32_t c);

// A name or a user's text as it is shown to people (documents, windows): every invisible format
// control becomes a visible mark such as "⟨U+202E⟩", so a file called U+202E "gnp.exe.mov" can
// neither pass for "vom.exe.png" nor reorder the text after it. Everything else, bytes that are
// not UTF-8 included, is kept as it is.
std::string withVisibleFormatControls(std::string_view text);

}  // namespace tallyport
