// Runs under ThreadSanitizer
#include "Tallyport/engine/destination/Checkpoint.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

using namespace tallyport;
using testsupport::readFile;
using testsupport::TempDir;

// The saver encodes each save on its own thread when it comes to it, while the job goes on
// changing the entries: every checkpoint on disk is whole and lists no entry the job had not set
// yet, and the last save holds every entry as it was left.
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
// takes at most a tenth of the job's time however often the job hands one over. A save waited for
// is written at once, whatever the pace.
TEST(CheckpointSaver, SavesHandedOverArePacedByTheirCostAndASaveWaitedForIsNot) {
    TempDir dir;
    CheckpointSaver saver(dir.path().string(), CheckpointStore::SaveIO::system());
    std::atomic<int> encodes = 0;
    const auto slowSave = [&encodes](int n) {
        return [&encodes, n] {
            ++encodes;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return "{\"n\":" + std::to_string(n) + "}";
        };
    };
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    for (int i = 0; i < 40; ++i) {
        saver.saveLater(slowSave(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // Every save took at least 20 ms, so after the first each started at least 200 ms after the
    // one before; unpaced, about one in three handed over would have been written.
    EXPECT_LE(encodes.load(), static_cast<int>(elapsed / 0.2) + 2) << "in " << elapsed << " s";

    saver.saveLater(slowSave(40));
    saver.waitUntilIdle();
    EXPECT_EQ(readFile(dir / "offload_checkpoint.json"), "{\"n\":40}");
    saver.saveLater(slowSave(41));
    EXPECT_FALSE(saver.saveNow("{\"n\":42}"));
    saver.waitUntilIdle();
    EXPECT_EQ(readFile(dir / "offload_checkpoint.json"), "{\"n\":42}");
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
