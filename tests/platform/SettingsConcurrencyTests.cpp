// Runs under ThreadSanitizer
// The settings store while it writes: a write held in its file step (through the store's
// SharedFileIO) keeps neither readers nor other setters' values waiting in memory, the changes
// made meanwhile are carried by one later write, the newest value of a key is the one on disk,
// and a write that fails loses nothing.
#include "platform/Settings.h"

#include "platform/Fd.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using platform::Settings;

namespace {

// A guard against a hang, never a measure: every wait below ends on its condition long before.
constexpr auto kHang = std::chrono::seconds(60);

// Holds the store's next write in its file step until released, and counts the files put in
// place.
class HeldWrite {
public:
    HeldWrite() {
        io.write.write = [this](int fd, const void* data, std::size_t size) {
            std::unique_lock lock(mutex_);
            if (armed_) {
                armed_ = false;
                entered_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
                if (failHeld_) return platform::IoResult{0, ENOSPC};
            }
            lock.unlock();
            return platform::writeFull(fd, data, size);
        };
        io.write.rename = [this](const fs::path& from, const fs::path& to) {
            renames.fetch_add(1);
            return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        };
    }
    void arm(bool fail = false) {
        std::lock_guard lock(mutex_);
        armed_ = true;
        entered_ = false;
        released_ = false;
        failHeld_ = fail;
    }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHang, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    platform::SharedFileIO io;
    std::atomic<int> renames{0};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool entered_ = false;
    bool released_ = false;
    bool failHeld_ = false;
};

struct ReportedFailures {
    ReportedFailures() {
        Settings::setWriteFailureHandler([this](const platform::SettingsWriteFailure& failure) {
            std::lock_guard lock(mutex);
            failures.push_back(failure);
        });
    }
    ~ReportedFailures() { Settings::setWriteFailureHandler({}); }
    std::mutex mutex;
    std::vector<platform::SettingsWriteFailure> failures;
};

// Waits until `condition` holds, turning over to the other threads meanwhile.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(SettingsConcurrency, ReadsAndOtherSettersDoNotWaitOnAWriteAndTheNewestValuesFollowInOneWrite) {
    testsupport::TempDir dir;
    const fs::path file = dir / "settings.json";
    HeldWrite held;
    Settings store(file, held.io);
    store.setString("tp_client", "old");
    held.renames = 0;

    held.arm();
    auto first = std::async(std::launch::async, [&] { store.setString("tp_client", "A"); });
    ASSERT_TRUE(held.waitEntered());

    // While the write is held: reads answer from memory at once, and two more setters make their
    // changes visible before they queue for the write.
    auto reads = std::async(std::launch::async, [&] {
        return store.stringValue("tp_client").valueOr("") + "|" + std::to_string(store.contains("tp_client"));
    });
    ASSERT_EQ(reads.wait_for(kHang), std::future_status::ready) << "a read waited on the write";
    EXPECT_EQ(reads.get(), "A|1");
    auto second = std::async(std::launch::async, [&] { store.setString("tp_client", "B"); });
    auto third = std::async(std::launch::async, [&] { store.setString("tp_operatorName", "Ana"); });
    ASSERT_TRUE(eventually([&] {
        return store.stringValue("tp_client").valueOr("") == "B" && store.contains("tp_operatorName");
    }));
    EXPECT_EQ(held.renames.load(), 0);

    held.release();
    first.get();
    second.get();
    third.get();
    // The held write, then one write that carried both changes made while it ran.
    EXPECT_EQ(held.renames.load(), 2);
    const Settings reopened(file);
    EXPECT_EQ(reopened.stringValue("tp_client").valueOr(""), "B");
    EXPECT_EQ(reopened.stringValue("tp_operatorName").valueOr(""), "Ana");
    EXPECT_EQ(store.stringValue("tp_client").valueOr(""), "B");
}

// The failed write is reported with its key; the setter waiting behind it writes its own change
// and the failed one together.
TEST(SettingsConcurrency, AWriteThatFailsWhileAnotherChangeWaitsLosesNeither) {
    testsupport::TempDir dir;
    const fs::path file = dir / "settings.json";
    HeldWrite held;
    Settings store(file, held.io);
    ReportedFailures reported;

    held.arm(/*fail=*/true);
    auto failing = std::async(std::launch::async, [&] { store.setString("tp_cameraName", "Cam A"); });
    ASSERT_TRUE(held.waitEntered());
    auto waiting = std::async(std::launch::async, [&] { store.setBool("tp_ejectWhenDone", true); });
    ASSERT_TRUE(eventually([&] { return store.contains("tp_ejectWhenDone"); }));
    held.release();
    failing.get();
    waiting.get();

    ASSERT_EQ(reported.failures.size(), 1u);
    EXPECT_EQ(reported.failures[0].key, "tp_cameraName");
    EXPECT_EQ(reported.failures[0].error, ENOSPC);
    const Settings reopened(file);
    EXPECT_EQ(reopened.stringValue("tp_cameraName").valueOr(""), "Cam A");
    EXPECT_EQ(reopened.boolValue("tp_ejectWhenDone").valueOr(false), true);
}

// One thread writes a counter in a loop while another reads it and a third writes keys of its
// own: the reader sees the counter only go forward, and the file ends with the last values.
TEST(SettingsConcurrency, AWriterInALoopAndAReaderTheNewestValueSurvivesOnDisk) {
    testsupport::TempDir dir;
    const fs::path file = dir / "settings.json";
    Settings store(file);
    constexpr int kRounds = 60;
    std::atomic<bool> writing{true};
    std::thread counter([&] {
        for (int i = 1; i <= kRounds; ++i) store.setInteger("tp_counter", i);
        writing = false;
    });
    std::thread other([&] {
        for (int i = 1; i <= kRounds; ++i) store.setString("tp_client", "client " + std::to_string(i));
    });
    std::int64_t last = 0;
    int backwards = 0;
    while (writing) {
        const std::int64_t seen = store.integerValue("tp_counter").valueOr(0);
        if (seen < last) ++backwards;
        last = seen;
    }
    counter.join();
    other.join();
    EXPECT_EQ(backwards, 0);
    const Settings reopened(file);
    EXPECT_EQ(reopened.integerValue("tp_counter").valueOr(0), kRounds);
    EXPECT_EQ(reopened.stringValue("tp_client").valueOr(""), "client " + std::to_string(kRounds));
}

}  // namespace
