// The lookup: table order, language and key fallbacks, the stored language, and the language
// store that switches it.
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/localisation/StringTable.h"
#include "platform/Settings.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {
namespace {

// L::current() reads this key from the process-wide Settings::shared(), so whatever one test
// leaves under it is the next test's starting language. Tests that store a language here remove
// the key at the end, or before they rely on it being absent.
constexpr const char* kLanguageKey = "tallyport_lang";

// Two small tables standing in for the built-in ones; an empty text is a missing language.
constexpr CatalogueRow kFirstRows[] = {
    {"shared.key", {"din primul", "from the first", "del primero"}},
    {"first.romanianOnly", {"doar română", "", ""}},
    {"first.noRomanian", {"", "English only", ""}},
    {"first.noText", {"", "", ""}},
};
// shared.key stands in both tables with different texts, so the answer itself shows which table
// gave it. second.only is missing from the first table, which forces a lookup to go on to this
// one.
constexpr CatalogueRow kSecondRows[] = {
    {"shared.key", {"din al doilea", "from the second", "del segundo"}},
    {"second.only", {"al doilea", "second", "segundo"}},
};

// Built on first use, as the built-in tables are; a test may drop them to count the builds again.
int firstBuilds = 0;
int secondBuilds = 0;
// The table functions return references into these optionals, so a reset() ends the life of the
// table behind any reference taken earlier. Take the reference again through the function instead
// of keeping it.
std::optional<StringTable> firstBuilt;
std::optional<StringTable> secondBuilt;

const StringTable& firstTable() {
    // The comma joins the count and the build into one statement under the if, so the counter
    // rises exactly when a table is made and not on later calls.
    if (!firstBuilt) ++firstBuilds, firstBuilt.emplace(kFirstRows);
    return *firstBuilt;
}
const StringTable& secondTable() {
    if (!secondBuilt) ++secondBuilds, secondBuilt.emplace(kSecondRows);
    return *secondBuilt;
}

// The entries are functions, not tables, so handing this array to lookupText builds nothing by
// itself. The order of the array is the order of the search.
constexpr std::array<StringTableSource, 2> kTables{&firstTable, &secondTable};

// The steps build on one another and must keep their order: a hit in the first table, then a miss
// there that reaches the second, then a miss in both once both are built.
TEST(Lookup, LaterTablesAreBuiltOnlyWhenALookupReachesThem) {
    // Whatever the tests before this one looked up.
    firstBuilt.reset();
    secondBuilt.reset();
    // Dropping the tables leaves the counters as they were, so they are zeroed separately;
    // otherwise the counts of one would include builds caused by earlier tests.
    firstBuilds = 0;
    secondBuilds = 0;
    EXPECT_EQ(lookupText("shared.key", AppLanguage::ro, kTables), "din primul");
    EXPECT_EQ(secondBuilds, 0);
    EXPECT_EQ(lookupText("second.only", AppLanguage::ro, kTables), "al doilea");
    EXPECT_EQ(firstBuilds, 1);
    EXPECT_EQ(secondBuilds, 1);
    // A key in neither table makes the search pass through both, yet the count stays at one
    // because the tables already built are used again.
    EXPECT_EQ(lookupText("nowhere.key", AppLanguage::en, kTables), "nowhere.key");
    EXPECT_EQ(secondBuilds, 1);
}

TEST(Lookup, FirstTableHoldingTheKeyAnswersAndLanguagesFallBackToRomanianThenTheKey) {
    struct Case {
        const char* key;
        AppLanguage language;
        std::string expected;
    };
    // An empty text falls back to the Romanian one, and an empty Romanian text to the key.
    // first.romanianOnly in English finds "" and answers "doar română"; first.noRomanian in
    // Spanish finds "" twice and answers with its own key, never with the English text.
    const Case cases[] = {
        {"shared.key", AppLanguage::ro, "din primul"},
        {"shared.key", AppLanguage::en, "from the first"},
        {"shared.key", AppLanguage::es, "del primero"},
        {"second.only", AppLanguage::es, "segundo"},
        {"first.romanianOnly", AppLanguage::en, "doar română"},
        {"first.romanianOnly", AppLanguage::es, "doar română"},
        {"first.noRomanian", AppLanguage::en, "English only"},
        {"first.noRomanian", AppLanguage::ro, "first.noRomanian"},
        {"first.noRomanian", AppLanguage::es, "first.noRomanian"},
        {"first.noText", AppLanguage::en, "first.noText"},
        {"unknown.key", AppLanguage::es, "unknown.key"},
        {"", AppLanguage::ro, ""},
        {"Shared.Key", AppLanguage::ro, "Shared.Key"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lookupText(c.key, c.language, kTables), c.expected)
            << c.key << " in " << rawValue(c.language);
    }
}

TEST(Lookup, AppLanguageRawValuesAreExact) {
    // The expected order, ro, en, es, is also the order of the three texts in every catalogue row
    // above.
    EXPECT_EQ(allAppLanguages(), (std::vector<AppLanguage>{AppLanguage::ro, AppLanguage::en, AppLanguage::es}));
    for (const AppLanguage language : allAppLanguages()) {
        EXPECT_EQ(appLanguageFromRaw(rawValue(language)), language);
    }
    // Near misses must not be mended: the match neither folds case nor trims spaces.
    for (const char* raw : {"EN", "Es", "fr", "", " ro", "ro "}) {
        EXPECT_EQ(appLanguageFromRaw(raw), std::nullopt) << '"' << raw << '"';
    }
}

TEST(Lookup, StoredLanguageReadsAsRomanianUnlessExactlyEnglishOrSpanish) {
    auto& settings = platform::Settings::shared();
    struct Case {
        std::optional<std::string> stored;
        AppLanguage expected;
        const char* readyText;
    };
    // The "EN" case comes straight after "es" on purpose to be useful: a language remembered from
    // the round before would show as Spanish instead of Romanian.
    const Case cases[] = {
        {std::nullopt, AppLanguage::ro, "Gata de pornire"},
        {"ro", AppLanguage::ro, "Gata de pornire"},
        {"en", AppLanguage::en, "Ready to start"},
        {"es", AppLanguage::es, "Listo para empezar"},
        {"EN", AppLanguage::ro, "Gata de pornire"},
        {"fr", AppLanguage::ro, "Gata de pornire"},
        {"", AppLanguage::ro, "Gata de pornire"},
    };
    for (const Case& c : cases) {
        // The language is changed behind L's back, straight in the settings, so the checks below
        // pass only if L::current() and L::t look at the stored value on each call. An absent key
        // and a stored "" are separate cases, hence the remove.
        if (c.stored) {
            settings.setString(kLanguageKey, *c.stored);
        } else {
            settings.remove(kLanguageKey);
        }
        const std::string shown = c.stored ? *c.stored : "(absent)";
        EXPECT_EQ(L::current(), c.expected) << shown;
        EXPECT_EQ(L::t("status.ready"), c.readyText) << shown;
    }
    // The key now holds an integer, which must read like an absent value rather than fail.
    settings.setInteger(kLanguageKey, 1);
    EXPECT_EQ(L::current(), AppLanguage::ro) << "a value of another type";
    settings.remove(kLanguageKey);
}

TEST(Lookup, TextsComeBackUnformattedAndUnknownKeysUnchanged) {
    L::setCurrent(AppLanguage::en);
    EXPECT_EQ(L::t("footer.summary"), "%d sources -> %d destination(s)");
    // The placeholders stand in the order 1, 3, 2, 4, so the arguments T7, 40 GB, 12 GB, 105 MB
    // give "12 GB free" before "needs 40 GB". The numbers bind each argument to its place, and
    // reordering the call's arguments would swap the meaning.
    EXPECT_EQ(L::t("space.message"),
              "\u201C%1$@\" has %3$@ free, but the transfer needs %2$@ and a safety margin of %4$@ left free. Free up "
              "space or pick another destination.");
    EXPECT_EQ(L::t("no.such.key"), "no.such.key");
    // A key built from a value outside an enumeration's cases is answered with itself.
    EXPECT_EQ(L::t("phase.paused"), "phase.paused");
    EXPECT_EQ(L::t("outcome.Success"), "outcome.Success");
    // Lookup and substitution are two steps: L::t gives the raw pattern and formatText fills it
    // in.
    EXPECT_EQ(formatText(L::t("footer.summary"), {"2", "3"}), "2 sources -> 3 destination(s)");
}

TEST(LanguageStore, SettingTheLanguageStoresItAndTellsObserversWhoAlreadySeeTheNewTexts) {
    auto& settings = platform::Settings::shared();
    settings.remove(kLanguageKey);
    LanguageStore store(L::current());
    EXPECT_EQ(store.lang(), AppLanguage::ro);

    std::vector<AppLanguage> told;
    std::vector<std::string> redrawn;
    // The observer looks a text up while it is being told. It gets "Ready to start" only if the
    // new language is already in force by then; telling observers first would record the Romanian
    // text.
    const auto id = store.addObserver([&](AppLanguage language) {
        told.push_back(language);
        redrawn.push_back(L::t("status.ready"));
    });

    store.setLang(AppLanguage::en);
    EXPECT_EQ(store.lang(), AppLanguage::en);
    EXPECT_EQ(settings.stringValue(kLanguageKey).valueOr(""), "en");
    EXPECT_EQ(L::t("status.ready"), "Ready to start");
    EXPECT_EQ(told, std::vector<AppLanguage>{AppLanguage::en});
    EXPECT_EQ(redrawn, std::vector<std::string>{"Ready to start"});

    // The same language again still publishes and stores.
    settings.remove(kLanguageKey);
    // The key was removed just before, so finding "en" again proves a second write, and told
    // growing to two proves a second notice.
    store.setLang(AppLanguage::en);
    EXPECT_EQ(settings.stringValue(kLanguageKey).valueOr(""), "en");
    EXPECT_EQ(told.size(), 2u);

    store.removeObserver(id);
    // With the observer gone the count stays at two, while the language itself still changes.
    store.setLang(AppLanguage::es);
    EXPECT_EQ(told.size(), 2u);
    EXPECT_EQ(L::t("status.ready"), "Listo para empezar");
    settings.remove(kLanguageKey);
}

// The shared store is made once per process: this one is fresh, whatever ran before.
TEST(LanguageStore, SharedStoreStartsFromTheStoredLanguage) {
    // In this style the child process runs the test binary afresh instead of carrying on from a
    // fork of this one, so no shared store made earlier in this process exists there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child, so its findings are gathered in ok and come back as the exit
    // code: 0 when both checks held, 1 otherwise.
    EXPECT_EXIT(
        {
            platform::Settings::shared().setString(kLanguageKey, "es");
            bool ok = LanguageStore::shared().lang() == AppLanguage::es;
            LanguageStore::shared().setLang(AppLanguage::ro);
            ok = ok && L::current() == AppLanguage::ro;
            testsupport::removePrivateRoot();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LanguageStore, AnObserverMayRemoveItselfWhileBeingTold) {
    LanguageStore store(AppLanguage::ro);
    int calls = 0;
    LanguageStore::ObserverId id = 0;
    // The id is known only after addObserver returns, so the callback captures the variable by
    // reference and reads it when called. A copy would still hold 0 and remove nothing of its own.
    id = store.addObserver([&](AppLanguage) {
        ++calls;
        store.removeObserver(id);
    });
    store.setLang(AppLanguage::en);
    // This second change would raise calls to two if the removal made during the first notice had
    // been lost.
    store.setLang(AppLanguage::es);
    EXPECT_EQ(calls, 1);
    platform::Settings::shared().remove(kLanguageKey);
}

}  // namespace
}  // namespace tallyport
