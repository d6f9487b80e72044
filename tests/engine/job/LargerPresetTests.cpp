// A job set to a larger chunk copies in the same pieces as the standard one, so that its copies
// cost no more memory touched for the first time and no coarser hand-over between the read and the
// writers: a larger preset is never slower than the standard one.
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "Tallyport/engine/copy/FanOutIO.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace {

using namespace jobtest;

// The largest piece each kind of call of the copies was handed over a job.
struct LargestPieces {
    std::atomic<std::size_t> read{0};
    std::atomic<std::size_t> write{0};
    std::atomic<std::size_t> readBack{0};
};

void noteLargest(std::atomic<std::size_t>& largest, std::size_t size) {
    std::size_t seen = largest.load();
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
}

class LargerPreset : public WithMainLoop {
protected:
    TempDir root;
};

// The chunks and memory limits the larger presets stored before they kept to the standard chunk
// (and a profile may still hold), on clips larger than the standard chunk and smaller than the
// larger ones (read whole in one call if the chunk were taken as it is): every one reads, writes
// and re-reads in pieces of at most the standard chunk, and copies every clip whole to both
// destinations.
TEST_F(LargerPreset, CopiesInPiecesOfAtMostTheStandardChunk) {
    constexpr std::size_t MiB = 1'048'576;
    const fs::path source = root.path() / "card";
    for (int i = 1; i <= 3; ++i)
        writeFile(source / "CLIP" / ("C00" + std::to_string(i) + ".MP4"),
                  patternBytes(9 * MiB + static_cast<std::size_t>(i) * 1000, 70 + i));
    struct Preset {
        const char* name;
        std::int64_t chunkMB;
        std::int64_t ramLimitMB;
    };
    for (const Preset preset : {Preset{"standard", 8, 4096}, Preset{"high", 32, 16384}, Preset{"extreme", 64, 32768}}) {
        SCOPED_TRACE(preset.name);
        auto largest = std::make_shared<LargestPieces>();
        FanOutIO io = FanOutIO::system();
        io.read = [largest, read = io.read](int fd, std::span<std::uint8_t> buffer, const std::string& path) {
            noteLargest(largest->read, buffer.size());
            return read(fd, buffer, path);
        };
        io.write = [largest, write = io.write](int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
            noteLargest(largest->write, bytes.size());
            write(fd, bytes, path);
        };
        io.readBack = [largest, readBack = io.readBack](int folder, const std::string& name, const std::string& path,
                                                        tallyport::VerificationModel model,
                                                        std::span<std::uint8_t> buffer,
                                                        const tallyport::CancelToken& cancel) {
            noteLargest(largest->readBack, buffer.size());
            return readBack(folder, name, path, model, buffer, cancel);
        };
        const fs::path first = root.path() / preset.name / "a";
        const fs::path second = root.path() / preset.name / "b";
        fs::create_directories(first);
        fs::create_directories(second);
        auto runner = OffloadRunner::create(loop);
        runner->setPlaysSoundAndNotifies(false);
        runner->setFanOutIO(io);
        JobRequest request;
        request.sources = {source.string()};
        request.destinations = {first.string(), second.string()};
        request.folderNameOverride = "Zi 1";
        request.chunkSizeMB = preset.chunkMB;
        request.ramLimitMB = preset.ramLimitMB;
        request.readBackVerification = true;
        runner->start(request);
        ASSERT_TRUE(runUntil([&] {
            return !runner->state().isRunning && runner->state().phase == TransferPhase::finished;
        }));
        ASSERT_EQ(runner->state().lastResults.size(), 2u);
        for (const DestinationResult& result : runner->state().lastResults) {
            EXPECT_EQ(result.outcome(), DestinationOutcome::verified) << result.destRoot;
            EXPECT_EQ(result.okCount, 3) << result.destRoot;
        }
        EXPECT_EQ(copiesIn(first / "Zi 1"), filesBelow(source));
        EXPECT_EQ(copiesIn(second / "Zi 1"), filesBelow(source));
        EXPECT_EQ(largest->read.load(), FanOutCopier::mostBytesAtOnce);
        EXPECT_EQ(largest->write.load(), FanOutCopier::mostBytesAtOnce);
        EXPECT_EQ(largest->readBack.load(), FanOutCopier::mostBytesAtOnce);
    }
}

}  // namespace
