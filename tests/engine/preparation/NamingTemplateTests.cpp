#include "Tallyport/engine/preparation/NamingTemplate.h"

#include "Tallyport/engine/preparation/ExistingJobFolders.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

using namespace tallyport;

namespace {

// 5 March 2025, 09:07 local time.
std::chrono::system_clock::time_point march5() {
    std::tm local{};
    local.tm_year = 2025 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 9;
    local.tm_min = 7;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

NamingTemplate::Context context(std::string project, std::string card, std::string camera = "",
                                std::string operatorName = "") {
    return {std::move(project), std::move(card), std::move(camera), std::move(operatorName), march5()};
}

TEST(NamingTemplate, ExpandsTheTable) {
    struct Case {
        std::string templateText;
        NamingTemplate::Context context;
        bool withTime;
        std::string expected;
    } cases[] = {
        // Built-in template, with and without time tokens.
        {"{data}_{proiect}_{card}", context("Nunta Ana", "A001"), true, "2025-03-05_Nunta_Ana_A001"},
        {"{data}_{proiect}_{card}", context("Nunta Ana", "A001"), false, "Nunta_Ana_A001"},
        // An empty template is the built-in one; empty project and card take their defaults.
        {"", context("", "  "), true, "2025-03-05_Proiect_Card"},
        {"", context("", ""), false, "Proiect_Card"},
        // The words of an empty project and card are the caller's (the interface language's),
        // cleaned as a value is.
        {"",
         [] {
             auto c = context(" ", "");
             c.emptyProject = "Proyecto";
             c.emptyCard = "Tarjeta SD";
             return c;
         }(),
         false, "Proyecto_Tarjeta_SD"},
        // Only an empty camera: the fallback name.
        {"{camera}", context("P", "C"), true, "Transfer"},
        // Forbidden characters leave the value; a value made only of them is empty, not "Proiect".
        {"{proiect}", context("Ana/Dan: nunta?", "C"), true, "AnaDan_nunta"},
        {"{proiect}x", context("/:?*", "C"), true, "x"},
        // A lone hyphen between two time tokens is trimmed away.
        {"{ora}-{ora}", context("P", "C"), false, "Transfer"},
        {"{ora}-{ora}", context("P", "C"), true, "09-07-09-07"},
        // Repeated separators collapse; "_-_" holds neither "__" nor "--" and stays.
        {"{data}__{card}", context("P", "A"), true, "2025-03-05_A"},
        {"{card}_-_{card}", context("P", "A"), true, "A_-_A"},
        {"{card}---{card}", context("P", "A"), true, "A-A"},
        // Tokens ignore letter case; camera and operator are cleaned without a default.
        {"{Data} {PROIECT} {Camera} {OPERATOR}", context("P", "C", " FX 6 ", "Ion\tPop"), true,
         "2025-03-05 P FX_6 Ion_Pop"},
        // A value holding a later token's text is itself expanded.
        {"{proiect}", context("{card}", "A001"), true, "A001"},
        // Characters typed into the template stay as typed, except "/" and NUL.
        {"Job: {card}?", context("P", "A"), true, "Job: A?"},
        {"{data}/{card}", context("P", "A"), true, "2025-03-05A"},
        {std::string("a\0b", 3), context("P", "A"), true, "ab"},
        // Whatever comes out is one safe component.
        {".", context("P", "A"), true, "Transfer"},
        {"..", context("P", "A"), true, "Transfer"},
        {"{camera}..{operator}", context("P", "A"), true, "Transfer"},
        {"../{card}", context("P", "A"), true, "..A"},
        {"  ", context("P", "A"), true, "Transfer"},
        // Invisible format controls go from values and typed text alike, as path separators do: a
        // right-to-left override would make the folder read reversed; the joiners stay.
        {"{proiect}_{card}", context("\u202Evom.exe", "A\u2066001\u2069"), true, "vom.exe_A001"},
        {"\u200F{card}\u200B", context("P", "\u200E\u202B\u202CB\u00AD\uFEFF"), true, "B"},
        {"{proiect}", context("\u202E \u202E", "C"), true, "Transfer"},
        {"{proiect}", context("\u0645\u06CC\u200C\u0634 \U0001F469\u200D\U0001F4BB", "C"), true,
         "\u0645\u06CC\u200C\u0634_\U0001F469\u200D\U0001F4BB"},
    };
    for (const auto& c : cases) {
        const std::string name = NamingTemplate::expand(c.templateText, c.context, c.withTime);
        EXPECT_EQ(name, c.expected) << "template [" << c.templateText << "]";
        EXPECT_TRUE(isSafeFolderName(name)) << name;
    }
}

TEST(NamingTemplate, TokensAndCleaning) {
    EXPECT_EQ(NamingTemplate::tokens(),
              (std::vector<std::string>{"{data}", "{ora}", "{proiect}", "{card}", "{camera}", "{operator}"}));
    EXPECT_EQ(NamingTemplate::clean("\u00a0 a b\\c|d<e>f\"g "), "a_bcdefg");
    EXPECT_EQ(NamingTemplate::clean(std::string("x\0y", 3)), "xy");
    EXPECT_EQ(NamingTemplate::clean("\u2067 a\u202Db\u2060 "), "ab");
    EXPECT_EQ(NamingTemplate::clean(std::string("bad\xff\u202E")), "bad\xff");
}

}  // namespace
