#include "Tallyport/core/UTF8.h"

#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace
