#pragma once

#include <string>
#include <string_view>

namespace tallyport {

// The one rule for showing a name (a file, a folder, a volume, a profile, a user's field) to
// people, in the documents and the window alike.
//
// A character is hidden in a name when it draws nothing or acts unseen on the text around it:
// every control character (C0, DEL, C1: a CR or LF would forge a line, ESC drive a terminal), the
// line and paragraph separators, every format character (the bidirectional marks, embeddings,
// overrides and isolates, the zero-width joiners, U+FEFF …) and every default-ignorable code point
// (U+034F, the Hangul fillers U+115F, U+1160, U+3164 and U+FFA0, the variation selectors, the
// tags …). The zero-width joiner is hidden inside an emoji sequence too: whether the sequence
// becomes one glyph depends on the font that draws it, and where it does not, the joiner is
// invisible and "👨‍👩" reads as "👨👩". So is every space but U+0020 (the no-break space U+00A0,
// the en and em spaces, the narrow and ideographic spaces …): each draws as a space, and
// "nbsp<U+00A0>x.MOV" would read as another file's "nbsp x.MOV".
bool isHiddenInName(char32_t c);

// A space separator other than U+0020 (the space characters `isHiddenInName` marks).
bool isOtherSpace(char32_t c);

// A name as shown: each hidden character as a visible mark such as "⟨U+202E⟩", so that a file
// called U+202E "gnp.exe.mov" can neither pass for "vom.exe.png" nor reorder what follows, and
// "C00<U+200D>03" never reads as "C0003". Everything else, bytes that are not UTF-8 included, is
// kept as it is.
std::string shownName(std::string_view text);

// A name as shown, isolated from the text around it (U+2068 … U+2069): a name in a right-to-left
// script then reorders nothing outside it. For a name that shares its line with other text.
std::string isolatedName(std::string_view text);

// A person's text of several lines (the job's notes): each line by the name rule, the line feeds
// between them kept as line breaks.
std::string shownLines(std::string_view text);

}  // namespace tallyport
