// Runs under ThreadSanitizer
// A card whose reads stop returning (a reader or a network share gone quiet in the middle of a
// file) is given up after the same bounded silence as a destination: the file being read and every
// later file of the card fail as reads that failed, without another call of the card and without a
// retry, every destination is documented, and nothing waits for the read that never returns.
#include "Tallyport/engine/job/FilesInFlight.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace jobtest;

// Holds every read of the card inside the read call until released, and counts them, as a card
// reader that stopped answering would.
class CardReadHold {
public:
    explicit CardReadHold(const fs::path& card) : state_(std::make_shared<State>()) {
        state_->folder = card.string() + "/";
    }
    ~CardReadHold() { releaseAndWait(); }

    FanOutIO io() const {
        FanOutIO io = FanOutIO::system();
        auto base = io.read;
        io.read = [state = state_, base](int fd, std::span<std::uint8_t> buffer, const std::string& path) {
            if (path.rfind(state->folder, 0) == 0) {
                std::unique_lock lock(state->mutex);
                ++state->reads;
                if (!state->released) {
                    ++state->held;
                    state->changed.notify_all();
                    state->changed.wait(lock, [&] { return state->released; });
                    --state->held;
                    state->changed.notify_all();
                }
            }
            return base(fd, buffer, path);
        };
        return io;
    }

    bool entered() const {
        std::lock_guard lock(state_->mutex);
        return state_->reads > 0;
    }
    int reads() const {
        std::lock_guard lock(state_->mutex);
        return state_->reads;
    }

    // Lets the held reads go and waits until they have returned.
    bool releaseAndWait() {
        std::unique_lock lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
        return state_->changed.wait_for(lock, 60s, [&] { return state_->held == 0; });
    }
    // Whether the read left behind has ended, once the runner (which holds the job's I/O) is gone:
    // nothing but the test holds the hold then.
    bool nothingLeftBehind() const {
        for (int i = 0; i < 3000 && state_.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
        return state_.use_count() == 1;
    }

private:
    struct State {
        std::string folder;
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int held = 0;  // reads in the call, not returned yet
        int reads = 0;
    };
    std::shared_ptr<State> state_;
};

class SilentCard : public WithMainLoop {
protected:
    void SetUp() override {
        platform::Settings::shared().setInteger("tallyport_chunk_size_mb", 1);
        platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
        card = root / "card";
        destA = root / "A";
        destB = root / "B";
        fs::create_directories(destA);
        fs::create_directories(destB);
        // Every file a chunk or more: a few are read at a time (`clipsReadAtOnce`), so the card's
        // first reads of those are all the job ever starts, and the last files are never opened.
        writeFile(card / "A001.MOV", patternBytes(1'500'000, 1));
        writeFile(card / "A002.MOV", patternBytes(1'200'000, 2));
        writeFile(card / "CLIP/A003.MOV", patternBytes(1'100'000, 3));
        writeFile(card / "CLIP/A004.MOV", patternBytes(1'100'000, 4));
        writeFile(card / "CLIP/A005.MOV", patternBytes(1'300'000, 5));
        writeFile(card / "CLIP/A006.MOV", patternBytes(1'400'000, 6));
        ASSERT_LT(clipsReadAtOnce(), 6);
    }

    // How many clips of 1 MiB chunks the job reads at once without a memory limit.
    static int clipsReadAtOnce() {
        return static_cast<int>(tallyport::FilesInFlight::largeFilesAtOnce(1'048'576, 3, 0));
    }

    JobRequest request() const {
        JobRequest r;
        r.sources = {card.string()};
        r.destinations = {destA.string(), destB.string()};
        r.folderNameOverride = "Job";
        r.retryFailedFiles = true;
        r.ejectSourceWhenDone = true;  // never earned by a card given up
        return r;
    }

    // Every document of each destination, and no copy or temporary of the card's files.
    void expectDocumentedWithoutCopies(const OffloadRunner& r) const {
        ASSERT_EQ(r.state().lastResults.size(), 2u);
        for (const auto& result : r.state().lastResults) {
            SCOPED_TRACE(result.destRoot);
            // No MHL: it lists verified copies, and there is none.
            for (const auto& document : {result.csvPath, result.htmlPath, result.pdfPath})
                EXPECT_TRUE(document && fs::exists(*document)) << document.value_or("(none)");
            EXPECT_TRUE(fs::exists(fs::path(result.destRoot) / "Job/offload_checkpoint.json"));
            EXPECT_FALSE(result.notAnswering);
            EXPECT_EQ(result.okCount, 0);
            EXPECT_TRUE(copiesIn(fs::path(result.destRoot) / "Job").empty());
            EXPECT_FALSE(anyTemporaryBelow(fs::path(result.destRoot) / "Job"));
        }
    }

    TempDir root;
    fs::path card, destA, destB;
};

TEST_F(SilentCard, ACardSilentTooLongFailsItsFilesWithoutAnotherReadOrARetry) {
    CardReadHold hold(card);
    auto runner = OffloadRunner::create(loop);
    runner->setPlaysSoundAndNotifies(false);
    runner->setFanOutIO(hold.io());
    runner->setDestinationSilence(300ms, 300ms);
    runner->start(request());
    ASSERT_TRUE(runner->state().isRunning);
    ASSERT_TRUE(runUntil([&] { return !runner->state().isRunning; }));

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::failure) << s.statusText;
    expectDocumentedWithoutCopies(*runner);
    for (const auto& result : s.lastResults) {
        EXPECT_EQ(result.outcome(), DestinationOutcome::failed);
        EXPECT_EQ(result.failCount, 6);
        // Each file's row says why it was not read.
        const std::string csv = contentsOf(*result.csvPath);
        std::size_t rows = 0;
        for (auto at = csv.find("Cardul nu a răspuns"); at != std::string::npos; at = csv.find("Cardul nu a răspuns", at + 1))
            ++rows;
        EXPECT_EQ(rows, 6u) << csv;
    }
    EXPECT_TRUE(hasLineContaining(s.activityLines, "Cardul nu a răspuns timp de 300 ms: " + card.string()));
    EXPECT_FALSE(hasLineContaining(s.activityLines, "Reîncercare automată"));
    // The card was read by the reads that never returned, of the files read at once at most; its
    // later files were not opened.
    const int reads = hold.reads();
    EXPECT_GE(reads, 1);
    EXPECT_LE(reads, clipsReadAtOnce());
    EXPECT_TRUE(hasLineContaining(s.activityLines, "Cardul NU a fost ejectat"));

    // The read's late return reaches nothing of the job.
    const auto before = filesBelow(root / "A/Job");
    const auto beforeB = filesBelow(root / "B/Job");
    ASSERT_TRUE(hold.releaseAndWait());
    runner.reset();
    ASSERT_TRUE(hold.nothingLeftBehind());
    EXPECT_EQ(hold.reads(), reads);
    EXPECT_EQ(filesBelow(root / "A/Job"), before);
    EXPECT_EQ(filesBelow(root / "B/Job"), beforeB);
}

TEST_F(SilentCard, ACardSilentAfterACancelEndsTheJobCancelledAndDocumented) {
    CardReadHold hold(card);
    auto runner = OffloadRunner::create(loop);
    runner->setPlaysSoundAndNotifies(false);
    runner->setFanOutIO(hold.io());
    // Silence alone would not give it up within the test: only the cancel does.
    runner->setDestinationSilence(std::chrono::hours(1), 300ms);
    runner->start(request());
    ASSERT_TRUE(runUntil([&] { return hold.entered(); }));
    runner->cancel();
    ASSERT_TRUE(runUntil([&] { return !runner->state().isRunning; }));

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::cancelled) << s.statusText;
    expectDocumentedWithoutCopies(*runner);
    for (const auto& result : s.lastResults) EXPECT_EQ(result.outcome(), DestinationOutcome::cancelled);
    EXPECT_TRUE(hasLineContaining(s.activityLines, "Cardul nu a răspuns după anulare: " + card.string()));
    EXPECT_TRUE(hasLineContaining(s.activityLines, "Cardul NU a fost ejectat"));
    const int reads = hold.reads();
    EXPECT_LE(reads, clipsReadAtOnce());
    ASSERT_TRUE(hold.releaseAndWait());
    runner.reset();
    ASSERT_TRUE(hold.nothingLeftBehind());
    EXPECT_EQ(hold.reads(), reads);
}

}  // namespace
