// Runs under ThreadSanitizer
// Lookups from many threads at once: the first ones build the tables together, and a
// language switch on the main thread is seen by the next lookup on any other thread.
#include "Tallyport/localisation/Catalogue.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "platform/Settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tallyport {
namespace {

TEST(ConcurrentLookup, FirstLookupsFromManyThreadsAllGetTheirTexts) {
    // Keys from each table, so that every table is first built under contention. Under ctest
    // each test runs in its own process, so these are the process's first lookups.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"status.ready", "Gata de pornire"},
        {"phase.copying", "Copiere și verificare"},
        {"severity.blocking", "Critic"},
        {"theme.dark", "Întunecat"},
        {"device.sdCard", "Card SD"},
        {"no.such.key", "no.such.key"},
    };
    platform::Settings::shared().setString("tallyport_lang", "ro");
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 50; ++round) {
                // Each thread walks the keys from a different starting point.
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    const auto& [key, text] = expected[(i + static_cast<std::size_t>(t)) % expected.size()];
                    if (L::t(key) != text) mismatches.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(ConcurrentLookup, ALanguageSwitchIsSeenByTheNextLookupOnAnotherThread) {
    platform::Settings::shared().remove("tallyport_lang");
    LanguageStore store(L::current());
    const auto onWorker = [](const char* key) {
        return std::async(std::launch::async, [key] { return L::t(key); }).get();
    };
    EXPECT_EQ(onWorker("status.ready"), "Gata de pornire");
    store.setLang(AppLanguage::en);
    EXPECT_EQ(onWorker("status.ready"), "Ready to start");
    store.setLang(AppLanguage::es);
    EXPECT_EQ(onWorker("footer.copying"), "Copiando...");
}

TEST(ConcurrentLookup, LookupsDuringSwitchesAlwaysGiveOneWholeText) {
    const std::set<std::string> valid{"Gata de pornire", "Ready to start", "Listo para empezar"};
    std::atomic<bool> done{false};
    std::atomic<int> invalid{0};
    std::atomic<int> lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                if (!valid.contains(L::t("status.ready"))) invalid.fetch_add(1);
                lookups.fetch_add(1);
            }
        });
    }
    LanguageStore store(AppLanguage::ro);
    const AppLanguage cycle[] = {AppLanguage::en, AppLanguage::es, AppLanguage::ro};
    for (int i = 0; i < 30; ++i) {
        store.setLang(cycle[i % 3]);
        // Each switch waits for some lookups after it, so switches and lookups interleave.
        const int seen = lookups.load();
        while (lookups.load() < seen + 3) std::this_thread::yield();
    }
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(invalid.load(), 0);
    EXPECT_EQ(L::t("status.ready"), "Gata de pornire");
}

}  // namespace
}  // namespace tallyport
