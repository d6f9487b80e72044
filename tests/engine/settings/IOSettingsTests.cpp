#include "Tallyport/engine/settings/IOSettings.h"

#include "platform/Settings.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <deque>

using namespace tallyport;
using testsupport::TempDir;

namespace {

constexpr std::uint64_t MB = 1'048'576;

// A memory reader that answers from a script (the last answer repeats) and a sleep that only
// counts; `onSleep` runs at each sleep, so a test can cancel in the middle of the wait.
struct FakeMemory {
    explicit FakeMemory(std::deque<std::optional<std::uint64_t>> script) : answers(std::move(script)) {}

    std::deque<std::optional<std::uint64_t>> answers;
    int reads = 0;
    int sleeps = 0;
    std::chrono::milliseconds slept{0};
    std::function<void(int)> onSleep;

    MemoryProbe probe() {
        return MemoryProbe{[this]() -> std::optional<std::uint64_t> {
                               ++reads;
                               auto answer = answers.front();
                               if (answers.size() > 1) answers.pop_front();
                               return answer;
                           },
                           [this](std::chrono::milliseconds d) {
                               ++sleeps;
                               slept += d;
                               if (onSleep) onSleep(sleeps);
                           }};
    }
};

struct Wait {
    int warnings = 0;
    std::string lastWarning;
};

Wait waitWith(FakeMemory& memory, std::int64_t limitMB, CancelToken& cancel, bool withWarning = true) {
    Wait wait;
    std::function<void(const std::string&)> onWarning;
    if (withWarning)
        onWarning = [&wait](const std::string& text) {
            ++wait.warnings;
            wait.lastWarning = text;
        };
    IOSettings::waitIfOverRAMLimit(limitMB, cancel, onWarning, memory.probe());
    return wait;
}

TEST(MemoryWait, NoLimitMeasuresNothing) {
    for (std::int64_t limit : {0, -5}) {
        FakeMemory memory({50'000 * MB});
        CancelToken cancel;
        auto wait = waitWith(memory, limit, cancel);
        EXPECT_EQ(memory.reads, 0);
        EXPECT_EQ(memory.sleeps, 0);
        EXPECT_EQ(wait.warnings, 0);
    }
}

TEST(MemoryWait, AtTheLimitOrUnreadableGoesOnAtOnce) {
    for (auto resident : {std::optional<std::uint64_t>(2048 * MB), std::optional<std::uint64_t>()}) {
        FakeMemory memory({resident});
        CancelToken cancel;
        auto wait = waitWith(memory, 2048, cancel);
        EXPECT_EQ(memory.reads, 1);
        EXPECT_EQ(memory.sleeps, 0);
        EXPECT_EQ(wait.warnings, 0);
    }
}

TEST(MemoryWait, StaysOverTheLimitForThirtySecondsAtMost) {
    FakeMemory memory({3'221'225'472});
    CancelToken cancel;
    auto wait = waitWith(memory, 2048, cancel);
    EXPECT_EQ(memory.sleeps, 60);
    EXPECT_EQ(memory.slept, std::chrono::milliseconds(30'000));
    EXPECT_EQ(wait.warnings, 1);
    EXPECT_EQ(wait.lastWarning,
              "ATENTIE: memoria aplicatiei (3072 MB) a depasit limita setata (2048 MB) - se asteapta putin inainte "
              "de urmatorul fisier (backpressure).");

    FakeMemory silent({3'221'225'472});
    waitWith(silent, 2048, cancel, false);
    EXPECT_EQ(silent.sleeps, 60);
}

TEST(MemoryWait, EndsWhenMemoryFallsOrCannotBeReadAgain) {
    FakeMemory falls({3000 * MB, 3000 * MB, 1000 * MB});
    CancelToken cancel;
    auto wait = waitWith(falls, 2048, cancel);
    EXPECT_EQ(falls.sleeps, 2);
    EXPECT_EQ(wait.warnings, 1);

    FakeMemory vanishes({3000 * MB, std::nullopt});
    waitWith(vanishes, 2048, cancel);
    EXPECT_EQ(vanishes.sleeps, 1);
}

TEST(MemoryWait, CancelEndsTheWaitAtTheNextLook) {
    FakeMemory memory({3000 * MB});
    CancelToken cancel;
    memory.onSleep = [&cancel](int sleeps) {
        if (sleeps == 3) cancel.cancel();
    };
    auto wait = waitWith(memory, 2048, cancel);
    EXPECT_EQ(memory.sleeps, 3);
    EXPECT_EQ(wait.warnings, 1);

    FakeMemory already({3000 * MB});
    CancelToken cancelled;
    cancelled.cancel();
    auto none = waitWith(already, 2048, cancelled);
    EXPECT_EQ(already.sleeps, 0);
    EXPECT_EQ(none.warnings, 0);
}

TEST(MemoryWait, ALimitBeyondSixtyFourBitsIsNeverExceeded) {
    FakeMemory memory({UINT64_MAX});
    CancelToken cancel;
    waitWith(memory, std::int64_t(1) << 44, cancel);
    EXPECT_EQ(memory.reads, 0);
    FakeMemory below({UINT64_MAX});
    waitWith(below, (std::int64_t(1) << 44) - 1, cancel);
    EXPECT_EQ(below.sleeps, 60);
}

TEST(MemoryLimit, ReadsTheStoredIntegerElse1024) {
    TempDir dir;
    platform::Settings settings(dir / "settings.json");
    EXPECT_EQ(IOSettings::ramLimitMB(settings), 1024);
    settings.setInteger("tallyport_ram_limit_mb", 0);
    EXPECT_EQ(IOSettings::ramLimitMB(settings), 0);
    settings.setInteger("tallyport_ram_limit_mb", 4096);
    EXPECT_EQ(IOSettings::ramLimitMB(settings), 4096);
    settings.setString("tallyport_ram_limit_mb", "4096");
    EXPECT_EQ(IOSettings::ramLimitMB(settings), 1024);
    settings.setDouble("tallyport_ram_limit_mb", 512.5);
    EXPECT_EQ(IOSettings::ramLimitMB(settings), 1024);
}

TEST(MemoryLimit, ChoicesAndPresets) {
    EXPECT_EQ(IOSettings::chunkSizeChoicesMB(), (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128}));
    EXPECT_EQ(IOSettings::ramLimitChoicesMB(), (std::vector<int>{0, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536}));
    std::vector<std::string> presets;
    for (const auto& p : IOPerformancePreset::all())
        presets.push_back(p.id + "," + p.nameKey + "," + std::to_string(p.chunkSizeMB) + "," + std::to_string(p.ramLimitMB));
    EXPECT_EQ(presets, (std::vector<std::string>{"eco,io.preset.eco,4,1024", "standard,io.preset.standard,8,4096",
                                                 "high,io.preset.high,8,16384", "extreme,io.preset.extreme,8,32768"}));
}

}  // namespace
