// Runs under ThreadSanitizer
// Lookups from many threads at once: the first ones build the tables together, a language
// switch on the main thread is seen by the next lookup on any other thread, and no lookup waits
// on a settings write.
#include "Tallyport/localisation/Catalogue.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "platform/Settings.h"
#include "platform/SharedFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace tallyport {
namespace {

// Whether the kernel's lock table shows a process waiting for a lock on `file` (a "->" line
// naming its inode); none when the table cannot be read.
std::optional<bool> someoneWaitsOn(const std::filesystem::path& file) {
    struct stat status{};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    std::ifstream locks("/proc/locks");
    if (!locks) return std::nullopt;
    const std::string inode = ":" + std::to_string(status.st_ino) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
}

// Another program (the job driver) holds the settings file's lock, so a write of this process
// waits in its file step; lookups on every thread go on meanwhile, in the language last set.
TEST(ConcurrentLookup, NoLookupWaitsOnASettingsWriteHeldInItsFileStep) {
    LanguageStore::shared().setLang(AppLanguage::en);
    platform::Settings& settings = platform::Settings::shared();
    std::future<void> writer;
    {
        const platform::SharedFileLock otherProgram(settings.file(), 0600);
        ASSERT_TRUE(otherProgram.held());
        writer = std::async(std::launch::async, [&settings] { settings.setString("tp_client", "Studio"); });
        const auto lockFile = platform::SharedFileLock::lockPath(settings.file());
        std::optional<bool> waiting;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((waiting = someoneWaitsOn(lockFile)) == false && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
        }
        if (!waiting) GTEST_SKIP() << "the kernel's lock table cannot be read here";
        ASSERT_TRUE(*waiting) << "the write never reached the file's lock";

        // A guard against a hang, not a measure: a lookup that waited would never end here.
        auto lookups = std::async(std::launch::async, [] { return L::t("status.ready") + "|" + L::t("theme.dark"); });
        ASSERT_EQ(lookups.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a lookup waited";
        EXPECT_EQ(lookups.get(), "Ready to start|Dark");
        EXPECT_EQ(L::t("footer.copying"), "Copying...");
        EXPECT_EQ(L::current(), AppLanguage::en);
        EXPECT_EQ(settings.stringValue("tp_client").valueOr(""), "Studio") << "the value is read from memory at once";
    }
    writer.get();
    EXPECT_EQ(platform::Settings(settings.file()).stringValue("tp_client").valueOr(""), "Studio");
    settings.remove("tp_client");
    LanguageStore::shared().setLang(AppLanguage::ro);
}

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
