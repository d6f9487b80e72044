#include "Tallyport/core/FormatControls.h"
#include "Tallyport/core/UTF8.h"

#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <string>

using namespace tallyport::unicode;

namespace {

TEST(UnicodeText, EquivalenceKeysAndTrimming) {
    EXPECT_TRUE(canonicallyEqual("Caf\u00e9", "Cafe\u0301"));
    EXPECT_FALSE(canonicallyEqual("cafe", "Cafe"));
    EXPECT_FALSE(canonicallyEqual("BAD\xff", "BAD\xfe"));  // both would read as U+FFFD
    EXPECT_TRUE(canonicallyEqual("BAD\xff", "BAD\xff"));
    EXPECT_EQ(nfc("Cafe\u0301"), "Caf\u00e9");
    EXPECT_EQ(nfc("BAD\xff"), "BAD\xff");
    EXPECT_EQ(caseAndCompositionKey("CAF\u00c9"), caseAndCompositionKey("cafe\u0301"));
    EXPECT_EQ(lowercased("\u00c9T\u00c9 \u0130"), "\u00e9t\u00e9 i\u0307");
    EXPECT_EQ(lowercased("A\xffZ"), "a\xffz");
    EXPECT_TRUE(hasCanonicalSuffix("clipe\u0301", "\u00e9"));
    EXPECT_FALSE(isValidUtf8("\xc3"));
    EXPECT_TRUE(isValidUtf8("\u00e9"));
    EXPECT_EQ(trimmedSpaces("\t\u00a0 a b \u3000"), "a b");
    EXPECT_EQ(trimmedSpaces("\na\n"), "\na\n");
    EXPECT_EQ(trimmedSpaces("\xff "), "\xff");
}

// One name on some disk that ignores case: the key of the start's refusals and the documents' names.
TEST(NameKey, NamesADiskTakesAsOneShareAKey) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } rows[] = {
        {"\u03c3.mov", "\u03c2.mov", true},  // σ and ς: exFAT and NTFS make both Σ
        {"\u03a3.MOV", "\u03c2.mov", true},
        {"\u03c3/a.mov", "\u03c2/a.mov", true},
        {"Caf\u00e9", "CAFE\u0301", true},  // composition and case together
        {"\u212a.mov", "k.mov", true},      // the Kelvin sign
        {"\u212b", "\u00e5", true},         // the Ångström sign
        {"stra\u00dfe", "STRASSE", true},   // ß and ss: one name in a case-folding ext4 folder
        {"\u1e9e", "ss", true},             // capital sharp s
        {"\uff21", "\uff41", true},         // full-width A and a
        {"\u0131.mov", "I.MOV", true},      // dotless ı: its simple upper case is I
        {"OFFLOAD_CHECKPOINT.JSON", "offload_checkpoint.json", true},
        {"Offload_Checkpoint.json.TMP", "offload_checkpoint.json.tmp", true},
        {"a.mov", "b.mov", false},
        {"\ufb01", "fi", true},  // the ligature folds to its letters, as in a case-folding ext4 folder
        {"\u2460", "1", false},  // other compatibility forms stay apart: no disk joins them
        {"a/b", "a\u2215b", false},
        {"BAD\xff", "bad\xff", true},  // undecodable: ASCII letters without case, bytes as they are
        {"BAD\xff", "BAD\xfe", false},
        {"\u03a3/X\xff", "\u03c2/x\xff", true},  // each component on its own
    };
    for (const auto& row : rows) EXPECT_EQ(nameKey(row.a) == nameKey(row.b), row.same) << row.a << " | " << row.b;
    EXPECT_EQ(nameKey("A/B\u00c9"), "a/b\u00e9");
}

// Every pair of characters that a disk's table of single upper-case, lower-case or folded letters
// joins shares a key; the one exception is İ beside a plain i (a table of lower cases only), which
// stays apart as exFAT's and ext4's tables keep it.
TEST(NameKey, EveryCasePairOfOneCharacterSharesAKey) {
    const auto text = [](UChar32 c) {
        std::string s;
        tallyport::appendUTF8(s, static_cast<char32_t>(c));
        return s;
    };
    int pairs = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        for (const UChar32 other : {u_toupper(c), u_tolower(c), u_totitle(c), u_foldCase(c, U_FOLD_CASE_DEFAULT)}) {
            if (other == c || (c == 0x0130 && other == 'i')) continue;
            ++pairs;
            EXPECT_EQ(nameKey(text(c)), nameKey(text(other))) << std::hex << c << " " << other;
        }
    }
    EXPECT_GT(pairs, 2000);
}

TEST(UnicodeText, SortsByComposedScalarsWithAStrictOrder) {
    std::vector<std::string> texts{"b", "Cafe\u0301", "Caf\u00e9", "a\xff", "a\xfe", "Z", "\u00e9", "a"};
    std::sort(texts.begin(), texts.end(), [](const std::string& x, const std::string& y) { return nfcLess(x, y); });
    EXPECT_EQ(texts, (std::vector<std::string>{"Cafe\u0301", "Caf\u00e9", "Z", "a", "a\xfe", "a\xff", "b", "\u00e9"}));
    EXPECT_FALSE(nfcLess("a", "a"));

    // Undecodable bytes sort as the text written for them elsewhere (the MHL, the report): one
    // U+FFFD per bad byte. A cut-off three-byte sequence is two replacement characters, so it
    // sorts after one replacement character followed by "!".
    EXPECT_EQ(tallyport::replacingInvalidUTF8("a\xE2\x82"), "a\uFFFD\uFFFD");
    EXPECT_TRUE(nfcLess("a\uFFFD!", "a\xE2\x82"));
    EXPECT_FALSE(nfcLess("a\xE2\x82", "a\uFFFD!"));
}

// The one rule for a name shown to people: whatever draws nothing or acts unseen becomes a mark,
// everything else stays as it is.
TEST(NameRule, HiddenCharactersBecomeMarksAndTheRestStays) {
    const std::pair<std::string, std::string> rows[] = {
        {"\u202Egnp.exe.mov", "⟨U+202E⟩gnp.exe.mov"},
        {"a \u200F b \u061C.mov", "a ⟨U+200F⟩ b ⟨U+061C⟩.mov"},
        {"\u200E\u202A\u202B\u202C\u202D", "⟨U+200E⟩⟨U+202A⟩⟨U+202B⟩⟨U+202C⟩⟨U+202D⟩"},
        {"\u2066x\u2067y\u2068z\u2069", "⟨U+2066⟩x⟨U+2067⟩y⟨U+2068⟩z⟨U+2069⟩"},
        {"zero\u200Bwidth\uFEFFbom\u2060joiner\u00ADsoft", "zero⟨U+200B⟩width⟨U+FEFF⟩bom⟨U+2060⟩joiner⟨U+00AD⟩soft"},
        // Default-ignorable letters and marks that draw nothing.
        {"C00\u200D03.MP4", "C00⟨U+200D⟩03.MP4"},
        {"C\u034F0001.MP4", "C⟨U+034F⟩0001.MP4"},
        {"\u3164\u115F\u1160\uFFA0.MOV", "⟨U+3164⟩⟨U+115F⟩⟨U+1160⟩⟨U+FFA0⟩.MOV"},
        {"A\uFE0F\U000E0041.MOV", "A⟨U+FE0F⟩⟨U+E0041⟩.MOV"},
        // Controls, C0 and C1: no line is forged, no terminal driven, no tab taken for a column.
        {"line1\nline2\r.MOV", "line1⟨U+000A⟩line2⟨U+000D⟩.MOV"},
        {std::string("a\tb\x1b[31m\x7f\u0085"), "a⟨U+0009⟩b⟨U+001B⟩[31m⟨U+007F⟩⟨U+0085⟩"},
        {std::string("nul\0.mov", 8), "nul⟨U+0000⟩.mov"},
        {"p\u2028q\u2029r", "p⟨U+2028⟩q⟨U+2029⟩r"},
        // Every space but U+0020 draws as one: "nbsp\u00A0x.MOV" would pass for "nbsp x.MOV".
        {"nbsp x.MOV", "nbsp x.MOV"},
        {"nbsp\u00A0x.MOV", "nbsp⟨U+00A0⟩x.MOV"},
        // The joiners too, in a script or an emoji sequence: no font is sure to draw them as one.
        {"\u0645\u06CC\u200C\u0634 👩\u200D💻", "\u0645\u06CC⟨U+200C⟩\u0634 👩⟨U+200D⟩💻"},
        {"\u05E9\u05DC\u05D5\u05DD.mov", "\u05E9\u05DC\u05D5\u05DD.mov"},
        {"Café Ștefan 日本 .mov", "Café Ștefan 日本 .mov"},
        {std::string("bad\xff\u202E.mov"), std::string("bad\xff⟨U+202E⟩.mov")},
        {"", ""},
    };
    for (const auto& [text, shown] : rows) {
        EXPECT_EQ(tallyport::shownName(text), shown) << text;
        EXPECT_EQ(tallyport::isolatedName(text), "\u2068" + shown + "\u2069") << text;
    }
    // Every space separator is marked but the space itself, and no other character is taken for one.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR) {
            EXPECT_EQ(tallyport::isHiddenInName(c), c != U' ') << std::hex << static_cast<unsigned>(c);
            EXPECT_EQ(tallyport::isOtherSpace(c), c != U' ') << std::hex << static_cast<unsigned>(c);
        } else {
            EXPECT_FALSE(tallyport::isOtherSpace(c)) << std::hex << static_cast<unsigned>(c);
        }
    }
    const char32_t spaces[] = {0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                               0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x202F, 0x205F, 0x3000};
    for (const char32_t c : spaces) {
        std::string text = "a";
        tallyport::appendUTF8(text, c);
        char mark[16];
        std::snprintf(mark, sizeof mark, "U+%04X", static_cast<unsigned>(c));
        EXPECT_EQ(tallyport::shownName(text + "b"), "a\u27E8" + std::string(mark) + "\u27E9b") << mark;
    }
    // A person's notes keep their lines; each line follows the rule.
    EXPECT_EQ(tallyport::shownLines("one\u202E\ntwo\r\n\nthree"), "one⟨U+202E⟩\ntwo⟨U+000D⟩\n\nthree");
}

TEST(BytesInHex, EveryByteTwoDigitsApart) {
    EXPECT_EQ(bytesInHex(std::string("A\xff.m\x00", 5)), "41 ff 2e 6d 00");
    EXPECT_EQ(bytesInHex(""), "");
}

}  // namespace
