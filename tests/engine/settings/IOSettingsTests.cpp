#include "Tallyport/engine/settings/IOSettings.h"

#include "Tallyport/disk/BoundedChunkQueue.h"

#include "platform/Settings.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <thread>

using namespace tallyport;
using testsupport::TempDir;

namespace {

constexpr std::uint64_t MB = 1'048'576;
using Clock = std::chrono::steady_clock;

// A memory reader that answers from a script (the last answer repeats), and buffers that come back
// `returns` times (each wait ends at once with one come back) and then never: the next wait ends at
// its deadline, kept in `deadline`.
struct FakeMemory {
    explicit FakeMemory(std::deque<std::optional<std::uint64_t>> script, int returns = 0, bool holds = true)
        : answers(std::move(script)), returnsLeft(returns), holding(holds) {}

    std::deque<std::optional<std::uint64_t>> answers;
    int returnsLeft;
    bool holding;
    int reads = 0;
    int waits = 0;
    std::optional<Clock::time_point> deadline;

    MemoryProbe probe() {
        return MemoryProbe{[this]() -> std::optional<std::uint64_t> {
                               ++reads;
                               auto answer = answers.front();
                               if (answers.size() > 1) answers.pop_front();
                               return answer;
                           },
                           [this] { return holding; },
                           [this](Clock::time_point until, const CancelToken& cancel) {
                               ++waits;
                               if (cancel.isCancelled() || returnsLeft == 0) {
                                   deadline = until;
                                   return false;
                               }
                               --returnsLeft;
                               return true;
                           }};
    }
};

struct Wait {
    int warnings = 0;
    std::string lastWarning;
};

Wait waitWith(const MemoryProbe& probe, std::int64_t limitMB, const CancelToken& cancel, bool withWarning = true) {
    Wait wait;
    std::function<void(const std::string&)> onWarning;
    if (withWarning)
        onWarning = [&wait](const std::string& text) {
            ++wait.warnings;
            wait.lastWarning = text;
        };
    IOSettings::waitIfOverRAMLimit(limitMB, cancel, onWarning, probe);
    return wait;
}

// No wait and no warning: no limit (nothing measured), memory at the limit or unreadable, a cancel
// already set, nothing out that could come back, or a limit beyond 64 bits.
TEST(MemoryWait, GoesOnAtOnceWhenThereIsNothingToWaitFor) {
    struct Case {
        const char* name;
        std::int64_t limitMB;
        std::optional<std::uint64_t> resident;
        bool cancelled = false;
        bool holding = true;
        int reads = 1;
    };
    for (const Case& c :
         {Case{"no limit", 0, 50'000 * MB, false, true, 0}, Case{"a limit below zero", -5, 50'000 * MB, false, true, 0},
          Case{"at the limit", 2048, 2048 * MB}, Case{"unreadable", 2048, std::nullopt},
          Case{"cancelled", 2048, 3000 * MB, true}, Case{"no buffer out", 2048, 3000 * MB, false, false},
          Case{"beyond 64 bits", std::int64_t(1) << 44, UINT64_MAX, false, true, 0}}) {
        SCOPED_TRACE(c.name);
        FakeMemory memory({c.resident}, 5, c.holding);
        CancelToken cancel;
        if (c.cancelled) cancel.cancel();
        const auto wait = waitWith(memory.probe(), c.limitMB, cancel);
        EXPECT_EQ(memory.reads, c.reads);
        EXPECT_EQ(memory.waits, 0);
        EXPECT_EQ(wait.warnings, 0);
    }
}

// Over the limit, the wait looks again each time a buffer comes back, and ends when the memory is
// under the limit or cannot be read; with one warning before it waits, or none without `onWarning`.
TEST(MemoryWait, LooksAgainAsBuffersComeBackAndEndsWhenTheMemoryFalls) {
    FakeMemory falls({3000 * MB, 3000 * MB, 1000 * MB}, 10);
    CancelToken cancel;
    const auto wait = waitWith(falls.probe(), 2048, cancel);
    EXPECT_EQ(falls.waits, 2);
    EXPECT_EQ(falls.reads, 3);
    EXPECT_EQ(wait.warnings, 1);

    FakeMemory vanishes({3000 * MB, std::nullopt}, 10);
    EXPECT_EQ(waitWith(vanishes.probe(), 2048, cancel, false).warnings, 0);
    EXPECT_EQ(vanishes.waits, 1);
    EXPECT_EQ(vanishes.reads, 2);
}

// Memory that stays over the limit holds the file 30 s at most: the waits share one deadline.
TEST(MemoryWait, StaysOverTheLimitForThirtySecondsAtMost) {
    for (const std::int64_t limit : {std::int64_t{2048}, (std::int64_t(1) << 44) - 1}) {
        FakeMemory memory({UINT64_MAX}, 3);
        CancelToken cancel;
        const auto before = Clock::now();
        const auto wait = waitWith(memory.probe(), limit, cancel);
        const auto after = Clock::now();
        EXPECT_EQ(memory.waits, 4);
        EXPECT_EQ(wait.warnings, 1);
        ASSERT_TRUE(memory.deadline);
        EXPECT_GE(*memory.deadline, before + IOSettings::waitBound);
        EXPECT_LE(*memory.deadline, after + IOSettings::waitBound);
    }
    EXPECT_EQ(IOSettings::waitBound, std::chrono::seconds(30));

    FakeMemory named({3'221'225'472});
    CancelToken cancel;
    EXPECT_EQ(waitWith(named.probe(), 2048, cancel).lastWarning,
              "ATENTIE: memoria aplicatiei (3072 MB) a depasit limita setata (2048 MB) - se asteapta putin inainte "
              "de urmatorul fisier (backpressure).");
}

// The job's own: its chunk pool. Over the limit while a buffer is out, the wait ends when the
// buffer comes back and the memory with it, or at a cancel while it is still out.
TEST(MemoryWait, TheJobsWaitEndsWhenItsBuffersComeBackOrAtACancel) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "given back");
        auto pool = std::make_shared<ChunkPool>(64 * 1024, 256 * 1024);
        auto lease = std::make_unique<ChunkPool::Lease>(pool->lend(64 * 1024));
        const MemoryProbe probe{
            [&]() -> std::optional<std::uint64_t> { return pool->inUse() == 0 ? 100 * MB : 300 * MB; },
            [&] { return pool->holdsAny(); },
            [&](Clock::time_point deadline, const CancelToken& cancel) { return pool->awaitReturn(deadline, cancel); }};
        CancelToken cancel;
        std::promise<void> warned;
        std::atomic<bool> told{false};
        std::thread other([&] {
            warned.get_future().wait();
            told = true;
            if (cancelled)
                cancel.cancel();
            else
                lease.reset();
        });
        IOSettings::waitIfOverRAMLimit(
            200, cancel, [&](const std::string&) { warned.set_value(); }, probe);
        EXPECT_TRUE(told);
        other.join();
        EXPECT_EQ(pool->inUse(), cancelled ? 1u : 0u);
        EXPECT_EQ(pool->holdsAny(), cancelled);
    }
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
