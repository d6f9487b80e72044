/*
 * Checks the helpers that make arbitrary bytes fit to show as text: replacing invalid UTF-8,
 * encoding and decoding single characters, taking the last part of a path and escaping control
 * characters. Inputs are mostly tables of hand-written byte strings, each beside the exact output
 * expected.
 */
#include "Tallyport/core/PathText.h"
#include "Tallyport/core/UTF8.h"

#include <gtest/gtest.h>

#include <string>

using namespace tallyport;

TEST(UTF8, InvalidBytesBecomeOneReplacementEach) {
    // The UTF-8 bytes of U+FFFD. One stands for each bad byte and not for each bad sequence: E2 82
    // before "A" gives two of them, and the "A" is kept.
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"ascii and controls kept", std::string("a\tb\n\0c", 6), std::string("a\tb\n\0c", 6)},
        {"valid two to four bytes", "ș€\xF0\x9F\x8E\xAC", "ș€\xF0\x9F\x8E\xAC"},
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"overlong slash", "\xC0\xAF", r + r},
        {"overlong three bytes", "\xE0\x80\x80", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"cut off at the end", "ok\xE2\x82", "ok" + r + r},
        {"cut off before ascii", "\xE2\x82" "A", r + r + "A"},
        {"invalid lead", "\xFF\xFE", r + r},
        {"latin-1 name", "caf\xE9.mov", "caf" + r + ".mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replacingInvalidUTF8(c.in), c.out);
        // What comes out is valid, so a second pass changes nothing.
        EXPECT_EQ(replacingInvalidUTF8(c.out), c.out);
    }
}

TEST(UTF8, DecodeAndAppendAgree) {
    // These values need one, two, three and four bytes in UTF-8, up to U+10FFFF, the highest code
    // point.
    for (const char32_t cp : {U'\x24', U'\xA2', U'\x20AC', U'\xFFFD', U'\U0001F3AC', U'\U0010FFFF'}) {
        std::string encoded;
        appendUTF8(encoded, cp);
        char32_t decoded = 0;
        EXPECT_EQ(decodeUTF8(encoded, 0, decoded), encoded.size());
        EXPECT_EQ(decoded, cp);
    }
    char32_t unused = 0;
    // C3 announces a second byte that is not there, and a result of 0 bytes reports the failure.
    EXPECT_EQ(decodeUTF8("\xC3", 0, unused), 0u);
}

TEST(PathText, LastPathComponent) {
    // Trailing slashes are skipped before the name is taken, so "/media/card//" gives "card",
    // while "/" has no name left.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/media/card/DCIM/A001.MOV", "A001.MOV"}, {"/media/card/", "card"}, {"/media/card//", "card"},
        {"name", "name"},                          {"/", ""},                {"", ""},
        {"relative/dir/", "dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(lastPathComponent(c.in), c.out) << c.in;
}

TEST(PathText, ControlCharactersAndUndecodableBytesAreShownEscaped) {
    struct Case { std::string in, out; };
    // The literal is split before "2J" because a hex escape would otherwise take in the 2 as
    // another digit.
    const Case cases[] = {
        {"plain ăîşţ 日本.MOV", "plain ăîşţ 日本.MOV"},
        {"esc\x1b[2J.MOV", "esc\\x1b[2J.MOV"},
        {"ctl\x01\x7f.MOV", "ctl\\x01\\x7f.MOV"},
        {"line\nbreak\rtab\t", "line\\x0abreak\\x0dtab\\x09"},
        {"c1 \xc2\x9b" "2J", "c1 \\xc2\\x9b2J"},  // the one-character CSI
        {"raw \x9b byte \xff", "raw \\x9b byte \\xff"},
        {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tallyport::escapedControlCharacters(c.in), c.out) << c.in;
}
