// Runs under ThreadSanitizer
// A destination given up while one of its calls is held: the copier's wait ends at once, the other
// destination completes, and the call's late return (let go after the copier is gone) touches only
// what the call owns and makes no further call of that disk.
#include "Tallyport/core/Tokens.h"
#include "Tallyport/disk/Disk.h"
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using namespace std::chrono_literals;
using testsupport::patternBytes;
using testsupport::TempDir;
using testsupport::writeFile;

// Holds the first call of one kind made on the held folder until released, and counts every call
// of that folder made after the release but the held one.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    std::string folder;
    bool entered = false;
    bool released = false;
    bool returned = false;
    int callsAfterRelease = 0;
    int letThrough = 0;  // calls of the held kind that go through before the one held

    // Whether this call (on `path`) is the one to hold, or one made after the release.
    void at(const std::string& path, bool heldKind) {
        if (path.rfind(folder, 0) != 0) return;
        std::unique_lock lock(mutex);
        if (heldKind && !entered && letThrough-- <= 0) {
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            returned = true;
            changed.notify_all();
            return;
        }
        if (released) ++callsAfterRelease;
    }
};

std::string pathOfFolder(int fd) {
    std::error_code error;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// The system's calls, each passing through the hold first; `kind` names the one held.
FanOutIO holdingIO(const std::shared_ptr<Hold>& hold, const std::string& kind) {
    FanOutIO io = FanOutIO::system();
    const FanOutIO base = io;
    io.create = [hold, base, kind](int folder, const std::string& name) {
        hold->at(pathOfFolder(folder) + "/" + name, kind == "create");
        return base.create(folder, name);
    };
    io.write = [hold, base, kind](int fd, std::span<const std::uint8_t> chunk, const std::string& path) {
        hold->at(path, kind == "write");
        base.write(fd, chunk, path);
    };
    io.read = [hold, base, kind](int fd, std::span<std::uint8_t> buffer, const std::string& path) {
        hold->at(path, kind == "read");
        return base.read(fd, buffer, path);
    };
    io.remove = [hold, base](int folder, const std::string& name) {
        hold->at(pathOfFolder(folder) + "/" + name, false);
        return base.remove(folder, name);
    };
    io.statAt = [hold, base, kind](int folder, const std::string& name, struct stat& st) {
        hold->at(pathOfFolder(folder) + "/" + name, kind == "statAt");
        return base.statAt(folder, name, st);
    };
    io.renameAt = [hold, base, kind](int folder, const std::string& from, const std::string& to) {
        hold->at(pathOfFolder(folder) + "/" + from, kind == "renameAt");
        return base.renameAt(folder, from, to);
    };
    io.readBack = [hold, base, kind](int folder, const std::string& name, const std::string& path,
                                     VerificationModel model, std::span<std::uint8_t> chunk,
                                     const CancelToken& cancel) {
        hold->at(pathOfFolder(folder) + "/" + name, kind == "readBack");
        return base.readBack(folder, name, path, model, chunk, cancel);
    };
    // Every folder here flushes its copies together, whatever the test's own filesystem is.
    io.flushesTogether = [](int) { return true; };
    io.syncFilesystem = [hold, base, kind](int fd) {
        hold->at(pathOfFolder(fd) + "/", kind == "syncFilesystem");
        return base.syncFilesystem(fd);
    };
    return io;
}

TEST(LeftBehind, ADestinationGivenUpInAHeldCallIsNotWaitedForAndItsLateReturnOnlyUndoesWhatItMade) {
    // Copies re-read are flushed one by one by their writers; the others together, by the group.
    for (const std::string kind : {"create", "write", "statAt", "renameAt", "readBack", "syncFilesystem"}) {
        SCOPED_TRACE(kind);
        const bool readBack = kind != "syncFilesystem";
        TempDir root;
        const fs::path card = root.path() / "card", a = root.path() / "A", b = root.path() / "B";
        fs::create_directories(a);
        fs::create_directories(b);
        writeFile(card / "F1.MOV", patternBytes(300'000, 1));
        writeFile(card / "F2.MOV", patternBytes(200'000, 2));
        auto hold = std::make_shared<Hold>();
        hold->folder = b.string() + "/";
        auto watchA = std::make_shared<Disk>();
        auto watchB = std::make_shared<Disk>();
        auto cancel = std::make_shared<CancelToken>();
        auto pause = std::make_shared<PauseToken>();
        std::optional<FanOutPrepared> first, second;
        std::thread job([&] {
            const auto copy = [&](const char* name) {
                FanOutCopier copier((card / name).string(), {(a / name).string(), (b / name).string()}, 64 * 1024, 3,
                                    VerificationModel::xxhash64, cancel, pause, std::nullopt, readBack,
                                    holdingIO(hold, kind), {watchA, watchB});
                return copier.prepare();
            };
            first = copy("F1.MOV");
            second = copy("F2.MOV");
            FanOutCopier::commit({&*first, &*second}, holdingIO(hold, kind), {a.string(), b.string()});
        });
        {
            std::unique_lock lock(hold->mutex);
            ASSERT_TRUE(hold->changed.wait_for(lock, 60s, [&] { return hold->entered; }));
        }
        // The held filesystem flush is a call of B's disk, which its watchdog sees waiting.
        if (kind == "syncFilesystem") {
            EXPECT_GT(watchB->silence(Disk::Clock::now()), Disk::Clock::duration::zero());
        }
        watchB->giveUp("B nu răspunde");
        job.join();  // ends without the held call

        for (const FanOutPrepared* file : {&*first, &*second}) {
            for (const auto& [path, outcome] : file->result.outcomes) {
                if (path.rfind(a.string(), 0) == 0) {
                    EXPECT_TRUE(outcome.isSuccess()) << path;
                } else if (outcome.isFailure()) {
                    EXPECT_NE(outcome.error().description().find("B nu răspunde"), std::string::npos) << path;
                } else {
                    // Only a file whose copy to B was done before the hold: none of B's copies counts.
                    ADD_FAILURE() << path << " counted although its disk was given up";
                }
            }
        }
        EXPECT_TRUE(fs::exists(a / "F1.MOV"));
        EXPECT_TRUE(fs::exists(a / "F2.MOV"));
        EXPECT_FALSE(fs::exists(b / "F2.MOV"));

        // The late return: the held call runs, and nothing after it reaches B but the undoing of
        // what it made.
        {
            std::unique_lock lock(hold->mutex);
            hold->released = true;
            hold->changed.notify_all();
            ASSERT_TRUE(hold->changed.wait_for(lock, 60s, [&] { return hold->returned; }));
        }
        // Every call left behind has ended once nothing but the test holds the hold.
        for (int i = 0; i < 3000 && hold.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(hold.use_count(), 1);
        std::lock_guard lock(hold->mutex);
        if (kind == "create") {
            // A create that returns only then is undone while the name is still its own.
            EXPECT_FALSE(fs::exists(b / ".F1.MOV.tppart"));
        } else if (kind == "write" || kind == "statAt" || kind == "readBack") {
            // A writer's call that returns then removes the writer's temporary, which nobody else
            // will: a look that it is still its own, and the removal, are its only calls after it.
            EXPECT_LE(hold->callsAfterRelease, 2);
            EXPECT_FALSE(fs::exists(b / ".F1.MOV.tppart"));
        } else {
            EXPECT_EQ(hold->callsAfterRelease, 0);
        }
        EXPECT_FALSE(fs::exists(b / "F2.MOV"));
    }
}

// The card given up while a read of it is held (a card whose reader stopped answering). The reader
// is the card's own thread and stays in the call, but the writers stop at once and remove the
// temporaries they began, on their own threads, without the destinations being given up; the
// read's late return ends the copy, or the source's re-hash, as a read that failed (cancelled,
// after a cancel) and makes no call of the card or of any destination.
TEST(LeftBehind, ACardGivenUpInAHeldReadIsNotWaitedForAndItsLateReturnMakesNoFurtherCall) {
    struct Case {
        const char* name;
        bool cancelled;
        bool reHashOnly;
    };
    for (const Case c : {Case{"copy", false, false}, Case{"copy after a cancel", true, false},
                         Case{"source re-hash", false, true}}) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path card = root.path() / "card", a = root.path() / "A", b = root.path() / "B";
        fs::create_directories(a);
        fs::create_directories(b);
        writeFile(card / "F1.MOV", patternBytes(300'000, 1));
        auto hold = std::make_shared<Hold>();
        hold->folder = root.path().string() + "/";  // the card's calls and both destinations'
        hold->letThrough = 2;  // the third read: by then the writers have begun their temporaries
        auto cardWatch = std::make_shared<Disk>();
        auto watchA = std::make_shared<Disk>();
        auto watchB = std::make_shared<Disk>();
        auto cancel = std::make_shared<CancelToken>();
        auto pause = std::make_shared<PauseToken>();
        const std::string source = (card / "F1.MOV").string();
        std::exception_ptr error;
        std::thread job([&] {
            try {
                if (c.reHashOnly) {
                    (void)FanOutCopier::hashSource(source, VerificationModel::xxhash64, cancel, 64 * 1024,
                                                   holdingIO(hold, "read"), cardWatch);
                } else {
                    FanOutCopier copier(source, {(a / "F1.MOV").string(), (b / "F1.MOV").string()}, 64 * 1024, 3,
                                        VerificationModel::xxhash64, cancel, pause, std::nullopt, true,
                                        holdingIO(hold, "read"), {watchA, watchB}, cardWatch);
                    (void)copier.run();
                }
            } catch (...) {
                error = std::current_exception();
            }
        });
        {
            std::unique_lock lock(hold->mutex);
            ASSERT_TRUE(hold->changed.wait_for(lock, 60s, [&] { return hold->entered; }));
        }
        // The copy's writers have begun their temporaries from the chunks read before the held one
        // (a source re-hash writes none).
        if (!c.reHashOnly) {
            for (int i = 0; i < 6000 && (fs::is_empty(a) || fs::is_empty(b)); ++i) std::this_thread::sleep_for(10ms);
            ASSERT_FALSE(fs::is_empty(a) || fs::is_empty(b)) << "the writers never began their copies";
        }
        if (c.cancelled) cancel->cancel();
        cardWatch->giveUp("Cardul nu răspunde");
        // The writers do not wait for the reader held in the card's call.
        for (int i = 0; i < 3000 && !(fs::is_empty(a) && fs::is_empty(b)); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(fs::is_empty(a));
        EXPECT_TRUE(fs::is_empty(b));
        {
            std::lock_guard lock(hold->mutex);
            EXPECT_FALSE(hold->returned);
        }

        // The late return: the held read runs, and nothing after it reaches the card or a destination.
        {
            std::unique_lock lock(hold->mutex);
            hold->released = true;
            hold->changed.notify_all();
            ASSERT_TRUE(hold->changed.wait_for(lock, 60s, [&] { return hold->returned; }));
        }
        job.join();

        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const OffloadCancelled&) {
            EXPECT_TRUE(c.cancelled);
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.cancelled);
            EXPECT_NE(describe(e).find("Nu pot citi " + source + ": Cardul nu răspunde"), std::string::npos)
                << describe(e);
        }
        EXPECT_FALSE(watchA->givenUp());
        EXPECT_FALSE(watchB->givenUp());
        for (int i = 0; i < 3000 && hold.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(hold.use_count(), 1);
        std::lock_guard lock(hold->mutex);
        EXPECT_EQ(hold->callsAfterRelease, 0);
        EXPECT_TRUE(fs::is_empty(a));
        EXPECT_TRUE(fs::is_empty(b));
    }
}

}  // namespace

namespace {

// Work of a disk given up while it waits: the caller goes on at once, the work is counted as left
// behind until it ends, and a process about to end can wait for that.
TEST(LeftBehind, WorkOfADiskGivenUpIsCountedUntilItEnds) {
    auto watch = std::make_shared<Disk>();
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto open = std::make_shared<bool>(false);
    std::thread giver([watch] {
        // Once the work waits: the work's own call is what makes the disk seem silent.
        while (!watch->silentFor(0ms, Disk::Clock::now())) std::this_thread::yield();
        watch->giveUp("test");
    });
    const bool ran = Disk::runWatched(watch, [gate, open] {
        std::unique_lock lock(gate->first);
        gate->second.wait(lock, [&] { return *open; });
    });
    giver.join();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(Disk::waitForWorkLeftBehind(0ms));
    {
        std::lock_guard lock(gate->first);
        *open = true;
    }
    gate->second.notify_all();
    EXPECT_TRUE(Disk::waitForWorkLeftBehind(60s));
}

}  // namespace

namespace {

// A destination given up just as one of its calls of the move into place returns (the call let
// go at the moment of the give-up), with two files in the group and the give-up at either one:
// the committer returns at once, none of its copies counts, each fails with the disk's silence
// (never left half-marked), and the destination that answers has every copy in place. Repeated:
// whether the caller sees the committer end or leaves it behind is a race.
TEST(LeftBehind, ACommitterWhoseDiskIsGivenUpAsItsCallReturnsLeavesItsCopiesFailed) {
    for (const std::string kind : {"renameAt", "statAt"}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(kind + " round " + std::to_string(round));
            TempDir root;
            const fs::path card = root.path() / "card", a = root.path() / "A", b = root.path() / "B";
            fs::create_directories(a);
            fs::create_directories(b);
            writeFile(card / "F1.MOV", patternBytes(70'000, 1));
            writeFile(card / "F2.MOV", patternBytes(50'000, 2));
            auto watchA = std::make_shared<Disk>();
            auto watchB = std::make_shared<Disk>();
            auto cancel = std::make_shared<CancelToken>();
            auto pause = std::make_shared<PauseToken>();
            const auto copy = [&](const char* name) {
                FanOutCopier copier((card / name).string(), {(a / name).string(), (b / name).string()}, 64 * 1024, 3,
                                    VerificationModel::xxhash64, cancel, pause, std::nullopt, false, FanOutIO::system(),
                                    {watchA, watchB});
                return copier.prepare();
            };
            FanOutPrepared first = copy("F1.MOV"), second = copy("F2.MOV");
            ASSERT_EQ(first.pending.size(), 2u);
            ASSERT_EQ(second.pending.size(), 2u);
            FanOutIO io = FanOutIO::system();
            const FanOutIO base = io;
            auto seen = std::make_shared<std::atomic<int>>(0);
            const int at = round % 2;  // the call of which file the disk is given up in
            const std::string prefix = b.string() + "/";
            const auto giveUpAt = [watchB, seen, at, prefix](int folder) {
                if (pathOfFolder(folder) + "/" != prefix) return;
                if ((*seen)++ == at) watchB->giveUp("B nu răspunde");
            };
            if (kind == "renameAt") {
                io.renameAt = [base, giveUpAt](int folder, const std::string& from, const std::string& to) {
                    const int renamed = base.renameAt(folder, from, to);
                    giveUpAt(folder);
                    return renamed;
                };
            } else {
                io.statAt = [base, giveUpAt](int folder, const std::string& name, struct stat& st) {
                    const int looked = base.statAt(folder, name, st);
                    if (folder != AT_FDCWD) giveUpAt(folder);
                    return looked;
                };
            }
            FanOutCopier::commit({&first, &second}, io, {a.string(), b.string()});
            for (const FanOutPrepared* file : {&first, &second}) {
                ASSERT_EQ(file->result.outcomes.size(), 2u);
                for (const auto& [path, outcome] : file->result.outcomes) {
                    if (path.rfind(a.string(), 0) == 0) {
                        EXPECT_TRUE(outcome.isSuccess()) << path;
                        continue;
                    }
                    ASSERT_TRUE(outcome.isFailure()) << path << " counted although its disk was given up";
                    EXPECT_NE(outcome.error().description().find("B nu răspunde"), std::string::npos)
                        << path << ": " << outcome.error().description();
                }
            }
            EXPECT_TRUE(fs::exists(a / "F1.MOV"));
            EXPECT_TRUE(fs::exists(a / "F2.MOV"));
            EXPECT_TRUE(Disk::waitForWorkLeftBehind(60s));
        }
    }
}

}  // namespace

namespace {

// Whatever call of a destination is left behind (a writer's, the re-read, the move into place), it
// keeps what that destination's calls may still touch (its job folder's hold) until it returns, and
// lets it go then; the destination that answers holds nothing of the run once it is over.
TEST(LeftBehind, ACallLeftBehindKeepsItsDestinationsHoldUntilItReturns) {
    for (const std::string kind : {"create", "write", "readBack", "renameAt"}) {
        SCOPED_TRACE(kind);
        TempDir root;
        const fs::path card = root.path() / "card", a = root.path() / "A", b = root.path() / "B";
        fs::create_directories(a);
        fs::create_directories(b);
        writeFile(card / "F1.MOV", patternBytes(300'000, 1));
        auto hold = std::make_shared<Hold>();
        hold->folder = b.string() + "/";
        auto watchA = std::make_shared<Disk>();
        auto watchB = std::make_shared<Disk>();
        auto holdA = std::make_shared<int>(1);
        auto holdB = std::make_shared<int>(2);
        std::thread job([&] {
            FanOutCopier copier((card / "F1.MOV").string(), {(a / "F1.MOV").string(), (b / "F1.MOV").string()},
                                64 * 1024, 3, VerificationModel::xxhash64, std::make_shared<CancelToken>(),
                                std::make_shared<PauseToken>(), std::nullopt, true, holdingIO(hold, kind),
                                {watchA, watchB}, nullptr, {holdA, holdB});
            FanOutPrepared prepared = copier.prepare();
            FanOutCopier::commit({&prepared}, holdingIO(hold, kind), {a.string(), b.string()});
        });
        {
            std::unique_lock lock(hold->mutex);
            ASSERT_TRUE(hold->changed.wait_for(lock, 60s, [&] { return hold->entered; }));
        }
        watchB->giveUp("B nu răspunde");
        job.join();
        EXPECT_TRUE(fs::exists(a / "F1.MOV"));
        EXPECT_EQ(holdA.use_count(), 1) << "the run is over for the destination that answers";
        EXPECT_GT(holdB.use_count(), 1) << "the call left behind let go of its destination's hold";
        {
            std::lock_guard lock(hold->mutex);
            hold->released = true;
            hold->changed.notify_all();
        }
        for (int i = 0; i < 3000 && holdB.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(holdB.use_count(), 1) << "the call returned but kept the hold";
        EXPECT_TRUE(Disk::waitForWorkLeftBehind(60s));
    }
}

}  // namespace
