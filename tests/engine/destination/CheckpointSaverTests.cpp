// Runs under ThreadSanitizer
#include "Tallyport/engine/destination/Checkpoint.h"
#include "platform/Clock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tallyport;
using testsupport::readFile;
using testsupport::TempDir;

// The saver encodes each save when it writes it, from the entries as the job has left them by then:
// every checkpoint on disk is whole and lists no entry the job had not set yet, and the last save
// holds every entry as it was left.
TEST(CheckpointSaver, EncodesWhileTheEntriesChangeAndEverySaveOnDiskIsWhole) {
    TempDir dir;
    const SourceIdentity identity{{"/media/ana/CARD"}, {"1234-ABCD"}, std::string(64, 'a'), 600};
    const std::string ok = "ok";
    const std::string failed = "fail";
    const FileProof proof{std::string(16, '1'), std::string(16, '2'), "checksum"};
    const auto path = [](int i) { return "DCIM/" + std::to_string(1000 + i) + ".MOV"; };
    CheckpointEntries entries;
    CheckpointSaver saver(dir.path().string(), CheckpointStore::SaveIO::system());
    const auto encodeNow = [&](bool completed) { return entries.encode("Job", "xxhash64", identity, completed); };

    for (int i = 0; i < 600; ++i) {
        const std::string stamp = "1:" + std::to_string(i);
        entries.set(path(i), ok, &stamp, &proof);
        if (i % 3 == 0) entries.setState(path(i), failed);
        if (i % 10 != 9) continue;
        saver.saveLater([&] { return encodeNow(false); });
        if (!std::filesystem::exists(dir / "offload_checkpoint.json")) continue;
        const auto onDisk = CheckpointData::decode(readFile(dir / "offload_checkpoint.json"));
        ASSERT_TRUE(onDisk) << "after file " << i;
        EXPECT_FALSE(onDisk->completed);
        ASSERT_FALSE(onDisk->files.empty());
        EXPECT_LE(onDisk->files.size(), static_cast<std::size_t>(i + 1));
        EXPECT_LE(onDisk->files.rbegin()->first, path(i));
    }
    saver.waitUntilIdle();
    EXPECT_EQ(readFile(dir / "offload_checkpoint.json"), encodeNow(false));

    EXPECT_FALSE(saver.saveNow(encodeNow(true)));
    const auto last = CheckpointData::decode(readFile(dir / "offload_checkpoint.json"));
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->completed);
    ASSERT_EQ(last->files.size(), 600u);
    EXPECT_EQ(last->files.at(path(3)), "fail");
    EXPECT_EQ(last->fileStamps->at(path(3)), "1:3");  // kept through the new state
    EXPECT_EQ(last->fileProofs->at(path(3)), proof);
    EXPECT_EQ(last->files.at(path(599)), "ok");
    EXPECT_FALSE(saver.takeFailure());
}

// Saves handed over are paced by what each costs: a save that takes a while (a checkpoint of many
// files) is followed by the next no sooner than ten of its durations after it started, so saving
// takes at most a tenth of the job's time however often the job hands one over. A save handed over
// sooner is kept, the newest replacing the older, and written by the first call past the pace; a
// save waited for is written at once, whatever the pace, and a save made now drops the one kept.
TEST(CheckpointSaver, SavesHandedOverArePacedByTheirCostAndASaveWaitedForIsNot) {
    using std::chrono::milliseconds;
    TempDir dir;
    platform::ManualClock clock;
    CheckpointSaver saver(dir.path().string(), CheckpointStore::SaveIO::system(), nullptr, clock);
    // The saves encoded, by number; each save's encoding takes `cost` on the saver's clock.
    std::vector<int> encoded;
    const auto save = [&](int n, milliseconds cost) {
        return [&, n, cost] {
            clock.advance(cost);
            encoded.push_back(n);
            return "{\"n\":" + std::to_string(n) + "}";
        };
    };
    const auto onDisk = [&] { return readFile(dir / "offload_checkpoint.json"); };

    saver.saveLater(save(1, milliseconds(30)));
    EXPECT_EQ(onDisk(), "{\"n\":1}");
    // Handed over before ten of the first's durations have passed since it began: kept.
    saver.saveLater(save(2, milliseconds(200)));
    clock.advance(milliseconds(269));
    saver.writeIfDue();
    EXPECT_EQ(encoded, (std::vector<int>{1}));
    EXPECT_EQ(onDisk(), "{\"n\":1}");
    clock.advance(milliseconds(1));
    saver.writeIfDue();
    EXPECT_EQ(onDisk(), "{\"n\":2}");

    // The next may not start for two seconds. Saves handed over meanwhile replace one another,
    // and the one waited for then is written at once, unpaced.
    for (int n = 3; n < 20; ++n) saver.saveLater(save(n, milliseconds(0)));
    saver.saveLater(save(20, milliseconds(200)));
    clock.advance(milliseconds(1000));
    saver.writeIfDue();
    EXPECT_EQ(encoded, (std::vector<int>{1, 2}));
    saver.waitUntilIdle();
    EXPECT_EQ(encoded, (std::vector<int>{1, 2, 20}));
    EXPECT_EQ(onDisk(), "{\"n\":20}");

    // A save made now drops the one handed over and not yet written, this one being newer.
    saver.saveLater(save(21, milliseconds(0)));
    EXPECT_FALSE(saver.saveNow("{\"n\":22}"));
    saver.waitUntilIdle();
    clock.advance(std::chrono::seconds(10));
    saver.writeIfDue();
    EXPECT_EQ(onDisk(), "{\"n\":22}");
    EXPECT_EQ(encoded, (std::vector<int>{1, 2, 20}));
    EXPECT_FALSE(saver.takeFailure());
}

// A checkpoint of thousands of entries is written in pieces, several slices and pieces long, with
// the same bytes that the whole maps give; entries without a stamp or a proof are left out of
// those objects as they are there.
TEST(CheckpointSaver, AStreamedSaveOfManyEntriesHasTheBytesOfTheWholeMaps) {
    TempDir streamed;
    TempDir whole;
    const SourceIdentity identity{{"/media/ana/CARD"}, {"1234-ABCD"}, std::string(64, 'a'), 9000};
    CheckpointEntries entries;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> stamps;
    std::map<std::string, FileProof> proofs;
    for (int i = 0; i < 9000; ++i) {
        const std::string path = "DCIM/" + std::to_string(100000 + i) + "_\xe2\x80\x9cq\"\\.MOV";
        const std::string state = i % 7 == 0 ? "fail" : "ok";
        const std::string stamp = std::to_string(i) + ":1700000000000000";
        const FileProof proof{std::string(64, 'a' + i % 6), std::string(64, 'a' + i % 6), "checksum"};
        const bool stamped = i % 5 != 0;
        const bool proven = state == "ok";
        entries.set(path, state, stamped ? &stamp : nullptr, proven ? &proof : nullptr);
        files[path] = state;
        if (stamped) stamps[path] = stamp;
        if (proven) proofs[path] = proof;
    }
    int pieces = 0;
    ASSERT_FALSE(CheckpointStore::saveStreamed(streamed.path().string(), [&](const CheckpointEntries::Sink& sink) {
        entries.encodeTo([&](std::string_view piece) { ++pieces, sink(piece); }, "Job", "sha256", identity, true);
    }));
    ASSERT_FALSE(CheckpointStore::save(whole.path().string(), "Job", "sha256", identity, files, stamps, proofs, true));
    EXPECT_EQ(readFile(streamed / "offload_checkpoint.json"), readFile(whole / "offload_checkpoint.json"));
    EXPECT_GT(pieces, 3);
    EXPECT_EQ(entries.encode("Job", "sha256", identity, true), readFile(whole / "offload_checkpoint.json"));
}
