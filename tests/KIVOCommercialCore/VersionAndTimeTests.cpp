// Release versions and signed timestamps: both accept only their one canonical text.
#include "KIVOCommercialCore/KIVOTime.h"
#include "KIVOCommercialCore/SemanticVersion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>

using kivo::SemanticVersion;
namespace KIVOTime = kivo::KIVOTime;

namespace {

// Accepted are three dot-separated decimal numbers of one to nine digits, without signs, leading
// zeros or surrounding characters. One text per version means that equal versions are also equal
// as text.
TEST(SemanticVersion, OnlyCanonicalTextsParseAndPrintBackAsThemselves) {
    struct Case {
        std::string text;
        std::optional<SemanticVersion> expected;
    };
    // The limit is on digits, not on what an integer holds: 1000000000 would fit in 32 signed bits
    // and is still refused for its tenth digit. The last row gives its length, 6, so that the NUL
    // after "1.2.3" is part of the text.
    const Case cases[] = {
        {"1.2.3", SemanticVersion{1, 2, 3}},
        {"0.0.0", SemanticVersion{0, 0, 0}},
        {"1.0.0", SemanticVersion{1, 0, 0}},
        {"999999999.0.0", SemanticVersion{999999999, 0, 0}},
        {"1.10.0", SemanticVersion{1, 10, 0}},
        {"1000000000.0.0", std::nullopt},  // ten digits
        {"0000000001.0.0", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {".1.2", std::nullopt},
        {"1.2.", std::nullopt},
        {"", std::nullopt},
        {"..", std::nullopt},
        {"01.2.3", std::nullopt},
        {"1.02.3", std::nullopt},
        {"1.2.00", std::nullopt},
        {"v1.2.3", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"1.2.3 ", std::nullopt},
        {"1.2.3\n", std::nullopt},
        {"1.2.3\r\n", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {"1.2.3+7", std::nullopt},
        {"+1.2.3", std::nullopt},
        {"1.-2.3", std::nullopt},
        {"1.2.\xef\xbc\x93", std::nullopt},   // fullwidth digit three
        {"1.2.\xd9\xa3", std::nullopt},       // Arabic-Indic digit three
        {"1.2.3\xcc\x81", std::nullopt},      // 3 followed by a combining acute accent
        {std::string("1.2.3\0", 6), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        const auto parsed = SemanticVersion::parse(c.text);
        EXPECT_EQ(parsed, c.expected);
        if (parsed) {
            EXPECT_EQ(parsed->description(), c.text);
        }
    }
}

TEST(SemanticVersion, OrdersNumericallyPartByPart) {
    // Dereferences the parse result unchecked, so the literals passed to it have to be canonical
    // versions.
    const auto v = [](const char* text) { return *SemanticVersion::parse(text); };
    // Compared as text, "1.10.0" would come before "1.9.9" because "1" sorts before "9". As
    // numbers, 10 is above 9.
    EXPECT_LT(v("1.9.9"), v("1.10.0"));
    EXPECT_LT(v("1.99.99"), v("2.0.0"));
    EXPECT_LT(v("1.2.3"), v("1.2.4"));
    EXPECT_GT(v("10.0.0"), v("9.999.999"));
    EXPECT_FALSE(v("1.2.3") < v("1.2.3"));
    EXPECT_FALSE(v("1.2.3") > v("1.2.3"));
    EXPECT_EQ(v("1.2.3"), (SemanticVersion{1, 2, 3}));
    EXPECT_NE(v("1.2.3"), v("3.2.1"));

    // Four entries make three, as the first two are equal and must also hash alike. The other two
    // reorder the same three numbers and must stay apart, so equality has to respect the position
    // of each part.
    std::unordered_set<SemanticVersion> set{v("1.2.3"), SemanticVersion{1, 2, 3}, v("3.2.1"), v("1.3.2")};
    EXPECT_EQ(set.size(), 3u);
}

TEST(KIVOTime, OnlyTheCanonicalFormOfARealInstantParses) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    // Values are seconds since 1970 in UTC. The first row is 20513 days of 86400 seconds,
    // 1772323200, plus 29700 for 08:15. The row with the month "3" and "ZZ" has the regular 20
    // characters, so a length check alone would let it through.
    const Case cases[] = {
        {"2026-03-01T08:15:00Z", 1772352900.0},
        {"1970-01-01T00:00:00Z", 0.0},
        {"1969-12-31T23:59:59Z", -1.0},
        {"2024-02-29T12:00:00Z", 1709208000.0},  // leap year
        {"2000-02-29T00:00:00Z", 951782400.0},   // leap year by the 400 rule
        {"9999-12-31T23:59:59Z", 253402300799.0},
        {"1000-01-01T00:00:00Z", -30610224000.0},
        {"2023-02-29T12:00:00Z", std::nullopt},  // common year
        {"1900-02-29T00:00:00Z", std::nullopt},  // not a leap year by the 100 rule
        {"2026-02-30T08:15:00Z", std::nullopt},
        {"2026-04-31T08:15:00Z", std::nullopt},
        {"2026-00-10T08:15:00Z", std::nullopt},
        {"2026-13-10T08:15:00Z", std::nullopt},
        {"2026-03-00T08:15:00Z", std::nullopt},
        {"2026-03-01T24:00:00Z", std::nullopt},
        {"2026-03-01T08:60:00Z", std::nullopt},
        {"2016-12-31T23:59:60Z", std::nullopt},  // a leap second is no instant of the form
        {"2026-03-01T08:15:00.5Z", std::nullopt},
        {"2026-03-01T08:15:00.000Z", std::nullopt},
        {"2026-03-01T08:15:00+00:00", std::nullopt},
        {"2026-03-01T08:15:00z", std::nullopt},
        {"2026-03-01t08:15:00Z", std::nullopt},
        {"2026-03-01 08:15:00Z", std::nullopt},
        {"2026-3-01T08:15:00ZZ", std::nullopt},
        {" 2026-03-01T08:15:00Z", std::nullopt},
        {"2026-03-01T08:15:00Z ", std::nullopt},
        {"+026-03-01T08:15:00Z", std::nullopt},
        {"2026-03-01T08:15:0\xd9\xa3Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text: \"") + c.text + "\"");
        EXPECT_EQ(KIVOTime::parse(c.text), c.expected);
        // Accepted texts must come back unchanged from format, which holds parsing and writing to
        // the same form.
        if (c.expected) {
            EXPECT_EQ(KIVOTime::format(*c.expected), c.text);
        }
    }
}

// Rounding goes down, not towards zero, and the difference shows before 1970: -0.5 becomes -1, the
// last second of 1969, where truncation would give 0 and a time after the instant. Likewise
// -86400.25 becomes -86401.
TEST(KIVOTime, FormattingFloorsToTheWholeSecondBelow) {
    struct Case {
        double instant;
        const char* text;
    };
    const Case cases[] = {
        {1772352900.999, "2026-03-01T08:15:00Z"},
        {1772352900.0, "2026-03-01T08:15:00Z"},
        {0.999, "1970-01-01T00:00:00Z"},
        {-0.5, "1969-12-31T23:59:59Z"},
        {-86400.25, "1969-12-30T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(KIVOTime::format(c.instant), c.text);
    }
    // NaN and infinity have no calendar date, so they give an empty text, which parse refuses.
    EXPECT_EQ(KIVOTime::format(std::nan("")), "");
    EXPECT_EQ(KIVOTime::format(INFINITY), "");
}

TEST(KIVOTime, InstantsOfTheYears1000To9999RoundTrip) {
    const double first = *KIVOTime::parse("1000-01-01T00:00:00Z");
    const double last = *KIVOTime::parse("9999-12-31T23:59:59Z");
    // A constant seed, so a failing instant turns up again when the same build is rerun.
    std::mt19937_64 random(20260301);
    // The extra 0.999 lets the draw reach fractions within the last second of 9999 without
    // crossing into the year 10000, whose text would have five year digits.
    std::uniform_real_distribution<double> instants(first, last + 0.999);
    for (int i = 0; i < 20000; ++i) {
        const double instant = instants(random);
        const std::string text = KIVOTime::format(instant);
        ASSERT_EQ(text.size(), 20u) << instant;
        const auto back = KIVOTime::parse(text);
        ASSERT_TRUE(back) << text;
        // Exact comparison is sound here: a double holds whole seconds of this size without loss.
        // The fraction is gone after formatting, so the floor is what has to come back.
        ASSERT_EQ(*back, std::floor(instant)) << text;
    }
}

}  // namespace
