// Resuming trusts a copy only with proof: the checkpoint's digest of the source must still be the
// source's digest, even when the copy and the source agree with each other.
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace jobtest;

#ifdef TP_OFFLOAD_DRIVER

// Rewrites one byte in place and puts the modification time back, as a tool that leaves no trace
// in the file's size or time would.
void changeByteKeepingTime(const fs::path& file, std::size_t offset, char value) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.put(value);
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(ResumeProof, ACopyWhoseSourceChangedSinceTheCheckpointIsCopiedAgain) {
    platform::Settings::shared().setInteger("tallyport_chunk_size_mb", 1);
    platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
    TempDir root;
    const fs::path card = root / "card", dest = root / "dest";
    fs::create_directories(dest);
    writeFile(card / "A.MOV", patternBytes(700'000, 1));
    writeFile(card / "B.MOV", patternBytes(300'000, 2));
    const std::vector<std::string> job = {"--source", card.string(), "--dest",       dest.string(),
                                          "--resume", "--folder-name", "Job"};
    auto result = runDriver(job);
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;

    // Source and copy change alike: they still agree, but the source is not what was proven.
    const char changed = static_cast<char>(readFile(card / "A.MOV")[1000] ^ 0x11);
    changeByteKeepingTime(card / "A.MOV", 1000, changed);
    changeByteKeepingTime(dest / "Job/A.MOV", 1000, changed);
    const Stamp agreed = stampOf(dest / "Job/A.MOV");
    const Stamp untouched = stampOf(dest / "Job/B.MOV");

    result = runDriver(job);
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_NE(result.standardOutput.find("Se recopiază A.MOV: sursa diferă de cea din checkpoint (alți octeți)."),
              std::string::npos)
        << result.standardOutput;
    EXPECT_NE(stampOf(dest / "Job/A.MOV"), agreed) << "the copy was kept without proof";
    EXPECT_EQ(stampOf(dest / "Job/B.MOV"), untouched);
    EXPECT_EQ(copiesIn(dest / "Job"), filesBelow(card));
}

#endif  // TP_OFFLOAD_DRIVER

}  // namespace
