// Runs under ThreadSanitizer
// Two checks that accept manifests at once: the later writer must not lower the sequence.

#include "Tallyport/updates/UpdateChecker.h"
#include "tests/updates/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

// Holds the slow check's first read until the fast check has finished, so the slow one decides
// on a value that is stale by the time it raises. The fast check starts only once the slow one has
// read: otherwise the slow one could see the fast one's value and refuse its older manifest.
class HeldSequence : public kivo::ManifestSequenceStore {
public:
    std::optional<std::int64_t> highestSeenSequence() const override {
        std::optional<std::int64_t> seen;
        {
            const std::lock_guard hold(lock_);
            seen = value_;
        }
        if (std::this_thread::get_id() == slowThread && !heldOnce_.exchange(true)) {
            slowHasRead.set_value();
            fastDone.wait();
        }
        return seen;
    }
    bool setHighestSeenSequence(std::optional<std::int64_t> sequence) override {
        const std::lock_guard hold(lock_);
        value_ = sequence;
        return true;
    }
    std::optional<std::int64_t> value() const {
        const std::lock_guard hold(lock_);
        return value_;
    }

    std::thread::id slowThread;
    std::shared_future<void> fastDone;
    mutable std::promise<void> slowHasRead;

private:
    mutable std::mutex lock_;
    std::optional<std::int64_t> value_;
    mutable std::atomic<bool> heldOnce_{false};
};

TEST(SequenceRace, TwoChecksAtOnceNeverLowerTheStoredSequence) {
    const testsupport::ReleaseSigner signer;
    HeldSequence store;
    std::promise<void> fastFinished;
    store.fastDone = fastFinished.get_future().share();

    const auto setupFor = [&](std::int64_t sequence) {
        tallyport::UpdateCheckSetup s;
        s.manifestURLs = {"https://127.0.0.1/m.json"};
        s.policy = signer.policy();
        s.installedVersion = "1.0.0";
        s.sequenceStore = &store;
        s.fetch = [body = signer.envelope(testsupport::releaseManifest("1.1.0", sequence))](const std::string&) {
            return std::optional<std::string>(body);
        };
        s.now = [] { return 1767225600.0 + 3600; };
        return s;
    };

    tallyport::UpdateCheckResult slowResult;
    std::promise<void> slowMayRun;
    std::jthread slow([&] {
        slowMayRun.get_future().wait();
        slowResult = tallyport::UpdateChecker::check(setupFor(5));
    });
    store.slowThread = slow.get_id();
    slowMayRun.set_value();

    std::jthread fast([&, slowHasRead = store.slowHasRead.get_future()] {
        slowHasRead.wait();
        const auto result = tallyport::UpdateChecker::check(setupFor(9));
        EXPECT_EQ(result.kind, tallyport::UpdateCheckResult::Kind::newVersion);
        fastFinished.set_value();
    });
    fast.join();
    slow.join();

    EXPECT_EQ(slowResult.kind, tallyport::UpdateCheckResult::Kind::newVersion);
    EXPECT_EQ(store.value(), 9);
}

}  // namespace
