// The one placeholder formatter shared by every caller of the catalogue.
#include "Tallyport/localisation/L.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyport {
namespace {

TEST(FormatText, SubstitutesPlaceholdersInOrderAndByPosition) {
    struct Case {
        const char* pattern;
        std::vector<std::string> arguments;
        const char* expected;
    };
    const Case cases[] = {
        {"%d sources -> %d destination(s)", {"2", "3"}, "2 sources -> 3 destination(s)"},
        {"%@: %@ fișier(e) neconfirmate", {"RAID", "4"}, "RAID: 4 fișier(e) neconfirmate"},
        {"%d fișiere confirmate · %@", {"12", "3,4 GB"}, "12 fișiere confirmate · 3,4 GB"},
        // Positional placeholders may stand in any order in the sentence.
        {"Pe „%1$@\" mai sunt %3$@ liberi, dar transferul are nevoie de %2$@.",
         {"T7", "40 GB", "12 GB"},
         "Pe „T7\" mai sunt 12 GB liberi, dar transferul are nevoie de 40 GB."},
        {"%2$@ / %1$@ / %2$@", {"a", "b"}, "b / a / b"},
        // A placeholder without its argument stays as it is; extra arguments are ignored.
        {"%@: %@ file(s)", {"RAID"}, "RAID: %@ file(s)"},
        {"%1$@ and %4$@", {"a", "b", "c"}, "a and %4$@"},
        {"no placeholders", {"unused"}, "no placeholders"},
        // An argument is inserted as text, never expanded again.
        {"%@ then %@", {"%@", "x"}, "%@ then x"},
        {"%%d is literal, %d is not", {"7"}, "%d is literal, 7 is not"},
        // Anything else after "%" is left alone.
        {"100%", {}, "100%"},
        {"50% off %s %1 %$@ %1$d", {"x"}, "50% off %s %1 %$@ %1$d"},
        {"", {"x"}, ""},
        {"%@", {""}, ""},
        {"%@%@", {"ș", "ț"}, "șț"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatText(c.pattern, c.arguments), c.expected) << c.pattern;
    }
}

TEST(FormatText, FormatsCatalogueTextsInEveryLanguageWithTheSameArguments) {
    for (const AppLanguage language : allAppLanguages()) {
        L::setCurrent(language);
        const std::string text = formatText(L::t("space.message"), {"T7", "40 GB", "12 GB", "105 MB"});
        // Every language names the destination, then the free space, then the need and its margin.
        const auto name = text.find("T7");
        const auto free = text.find("12 GB");
        const auto need = text.find("40 GB");
        ASSERT_NE(name, std::string::npos) << text;
        ASSERT_NE(free, std::string::npos) << text;
        ASSERT_NE(need, std::string::npos) << text;
        EXPECT_LT(name, free) << text;
        EXPECT_LT(free, need) << text;
        EXPECT_LT(need, text.find("105 MB")) << text;
        EXPECT_EQ(text.find('%'), std::string::npos) << text;

        const std::string summary = formatText(L::t("metadata.summaryLine"), {"1", "2", "3", "4", "5"});
        EXPECT_EQ(summary.find('%'), std::string::npos) << summary;
    }
}

}  // namespace
}  // namespace tallyport
