#include "platform/Markup.h"

#include <gtest/gtest.h>

#include <string>

using platform::MarkupDialect;

// The MHL and the desktop notice (XML) and the delivery report (HTML) share one escaper; they
// differ only where their markup does.
TEST(Markup, EachDialectEscapesWhatItsMarkupNeeds) {
    struct Case {
        std::string in, xml, html;
    };
    const Case cases[] = {
        {"plain/ăîşţ 日本.mov", "plain/ăîşţ 日本.mov", "plain/ăîşţ 日本.mov"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f", "a&amp;b&lt;c&gt;d&quot;e'f"},
        {"&lt;", "&amp;lt;", "&amp;lt;"},
        {"cr\rlf\ntab\t", "cr&#13;lf\ntab\t", "cr\rlf\ntab\t"},
        {std::string("ctl\x01x"), "ctl\xEF\xBF\xBDx", std::string("ctl\x01x")},
        {"\xEF\xBF\xBE", "\xEF\xBF\xBD", "\xEF\xBF\xBE"},
        // Every byte that begins no well-formed sequence is one U+FFFD, in both.
        {std::string("bad\xff" "byte"), "bad\xEF\xBF\xBD" "byte", "bad\xEF\xBF\xBD" "byte"},
        {std::string("over\xC0\xAFlong"), "over\xEF\xBF\xBD\xEF\xBF\xBDlong", "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},
        {std::string("cut\xE6\x97"), "cut\xEF\xBF\xBD\xEF\xBF\xBD", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("surrogate\xED\xA0\x80"), "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::escapeMarkup(c.in, MarkupDialect::xml), c.xml) << c.in;
        EXPECT_EQ(platform::escapeMarkup(c.in, MarkupDialect::html), c.html) << c.in;
    }
}
