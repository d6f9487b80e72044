// Resuming trusts a copy only with proof: the checkpoint's digest of the source must still be the
// source's digest, even when the copy and the source agree with each other.
#include "Tallyport/engine/destination/Checkpoint.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace jobtest;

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

// The runner in this process: the checkpoint each destination's job folder holds is read once, by
// the start that holds the folder, and what it read is what the job then trusts.
class ResumeProofRunner : public WithMainLoop {
protected:
    void SetUp() override {
        platform::Settings::shared().setInteger("tallyport_chunk_size_mb", 1);
        platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
        card = root / "card";
        dests = {root / "dest A", root / "dest B"};
        for (const auto& dest : dests) fs::create_directories(dest);
        writeFile(card / "A.MOV", patternBytes(700'000, 1));
        writeFile(card / "B.MOV", patternBytes(300'000, 2));
    }

    // Runs one resumable job to its end on a runner of its own.
    std::shared_ptr<OffloadRunner> runJob() {
        auto runner = OffloadRunner::create(loop);
        runner->setPlaysSoundAndNotifies(false);
        JobRequest r;
        r.sources = {card.string()};
        for (const auto& dest : dests) r.destinations.push_back(dest.string());
        r.folderNameOverride = "Job";
        r.resume = true;
        runner->start(r);
        EXPECT_TRUE(runUntil([&] { return !runner->state().isRunning; }));
        return runner;
    }

    TempDir root;
    fs::path card;
    std::vector<fs::path> dests;
};

TEST_F(ResumeProofRunner, EachCheckpointIsReadOnceAndWhatWasReadIsTrusted) {
    ASSERT_EQ(runJob()->state().lastOutcome, TransferOutcome::success);
    // Every copy of A.MOV still agrees with its source; only the checkpoints know the source changed.
    const char changed = static_cast<char>(readFile(card / "A.MOV")[1000] ^ 0x11);
    changeByteKeepingTime(card / "A.MOV", 1000, changed);
    for (const auto& dest : dests) changeByteKeepingTime(dest / "Job/A.MOV", 1000, changed);
    std::vector<Stamp> before;
    for (const auto& dest : dests) before.push_back(stampOf(dest / "Job/A.MOV"));

    const std::uint64_t readsBefore = CheckpointStore::fileReads();
    const auto runner = runJob();
    EXPECT_EQ(CheckpointStore::fileReads() - readsBefore, dests.size());

    // The source is not what was proven: the file fails, and nothing is copied over what is there.
    EXPECT_EQ(runner->state().lastOutcome, TransferOutcome::failure) << runner->state().statusText;
    const std::string failed = "Neconfirmat: A.MOV — sursa s-a schimbat de când a fost verificată";
    const auto& lines = runner->state().activityLines;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(failed) != std::string::npos; }),
              2);
    EXPECT_FALSE(hasLineContaining(lines, "Se recopiază A.MOV"));
    EXPECT_FALSE(hasLineContaining(lines, "Reîncercare automată"));
    for (const auto& result : runner->state().lastResults) {
        SCOPED_TRACE(result.destRoot);
        EXPECT_EQ(result.okCount, 0);
        EXPECT_EQ(result.skipCount, 1);
        EXPECT_EQ(result.failCount, 1);
    }
    for (std::size_t i = 0; i < dests.size(); ++i) EXPECT_EQ(stampOf(dests[i] / "Job/A.MOV"), before[i]);
}

// A copy deleted or cut after the card changed under its old size and date: the source is still
// held to its proof, so the changed bytes are neither copied nor certified at that destination,
// and the destination whose proven copy is intact keeps it. Both fail the file.
TEST_F(ResumeProofRunner, AMissingOrCutCopyDoesNotLetChangedSourceBytesThrough) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    } cases[] = {
        {"deleted", [](const fs::path& copy) { fs::remove(copy); }},
        {"cut", [](const fs::path& copy) { fs::resize_file(copy, 400'000); }},
    };
    const std::string proven = readFile(card / "A.MOV");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& dest : dests) fs::remove_all(dest / "Job");
        writeFile(card / "A.MOV", proven);
        ASSERT_EQ(runJob()->state().lastOutcome, TransferOutcome::success);
        changeByteKeepingTime(card / "A.MOV", 1000, static_cast<char>(proven[1000] ^ 0x11));
        const auto proofOfA = [](const fs::path& dest) {
            return nlohmann::json::parse(readFile(dest / "Job" / CheckpointStore::fileName))["file_proofs"]["A.MOV"];
        };
        std::vector<nlohmann::json> proofs;
        for (const auto& dest : dests) proofs.push_back(proofOfA(dest));
        const fs::path spoiled = dests[1] / "Job/A.MOV";
        c.spoil(spoiled);
        const bool spoiledThere = fs::exists(spoiled);
        const auto spoiledBytes = spoiledThere ? readFile(spoiled) : std::string();

        const auto runner = runJob();
        EXPECT_EQ(runner->state().lastOutcome, TransferOutcome::failure) << runner->state().statusText;
        for (const auto& result : runner->state().lastResults) {
            SCOPED_TRACE(result.destRoot);
            EXPECT_EQ(result.failCount, 1);
            EXPECT_EQ(result.okCount + result.skipCount, 1);  // B.MOV only
        }
        EXPECT_EQ(readFile(dests[0] / "Job/A.MOV"), proven);
        EXPECT_EQ(fs::exists(spoiled), spoiledThere);
        if (spoiledThere) {
            EXPECT_EQ(readFile(spoiled), spoiledBytes);
        }
        // The proof stays as it was, for the next resume to judge by.
        for (std::size_t i = 0; i < dests.size(); ++i) EXPECT_EQ(proofOfA(dests[i]), proofs[i]);
        const auto& lines = runner->state().activityLines;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.find("Neconfirmat: A.MOV — sursa s-a schimbat") != std::string::npos;
                                }),
                  2);
        EXPECT_FALSE(hasLineContaining(lines, "Copiere: A.MOV"));
    }
}

// A proven copy replaced by a link between the runs: the bytes behind the link agree with the source
// and with the proof, yet the destination holds no copy (behind a link to the card, nothing once
// the card is formatted). A link or a pipe in the copy's place is copied over with a file of its
// own, without a wait on the pipe; a folder of the job that became a link is never written
// through, and the file fails there. The card and whatever the link points at stay as they were.
TEST_F(ResumeProofRunner, ACopyReachedThroughALinkIsNeverTakenForACopy) {
    const struct {
        const char* name;
        const char* at;    // in the job folder of dests[1]
        const char* what;  // "link to card", "link elsewhere" (an equal file outside the job), "pipe"
        bool recopied;     // the destination gets a copy of its own; else the file fails there
    } cases[] = {
        {"the copy a link to the card's file", "CLIP/C.MOV", "link to card", true},
        {"the copy a link to an equal file elsewhere", "CLIP/C.MOV", "link elsewhere", true},
        {"the copy a pipe", "CLIP/C.MOV", "pipe", true},
        {"the copy's folder a link to the card's folder", "CLIP", "link to card", false},
    };
    writeFile(card / "CLIP/C.MOV", patternBytes(500'000, 3));
    const std::string bytes = readFile(card / "CLIP/C.MOV");
    const fs::path elsewhere = root / "elsewhere";
    writeFile(elsewhere / "CLIP/C.MOV", bytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& dest : dests) fs::remove_all(dest / "Job");
        ASSERT_EQ(runJob()->state().lastOutcome, TransferOutcome::success);
        const fs::path job = dests[1] / "Job";
        const std::string what = c.what;
        fs::remove_all(job / c.at);
        if (what == "pipe") {
            ASSERT_EQ(::mkfifo((job / c.at).c_str(), 0644), 0);
        } else {
            fs::create_symlink((what == "link to card" ? card : elsewhere) / c.at, job / c.at);
        }
        const Stamp cardStamp = stampOf(card / "CLIP/C.MOV"), elsewhereStamp = stampOf(elsewhere / "CLIP/C.MOV");

        const auto runner = runJob();
        EXPECT_EQ(runner->state().lastOutcome, c.recopied ? TransferOutcome::success : TransferOutcome::partialFailure)
            << runner->state().statusText;
        ASSERT_EQ(runner->state().lastResults.size(), dests.size());
        const auto& linked = runner->state().lastResults[1];
        EXPECT_EQ(linked.okCount, c.recopied ? 1 : 0);
        EXPECT_EQ(linked.failCount, c.recopied ? 0 : 1);
        EXPECT_EQ(linked.skipCount, 2);  // A.MOV and B.MOV
        EXPECT_EQ(runner->state().lastResults[0].skipCount, 3);
        if (c.recopied) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(job / c.at)));
            EXPECT_EQ(readFile(job / "CLIP/C.MOV"), bytes);
        } else {
            EXPECT_TRUE(fs::is_symlink(job / c.at));
        }
        EXPECT_EQ(stampOf(card / "CLIP/C.MOV"), cardStamp);
        EXPECT_EQ(stampOf(elsewhere / "CLIP/C.MOV"), elsewhereStamp);
        EXPECT_TRUE(filesBelow(card / "CLIP").size() == 1 && filesBelow(elsewhere / "CLIP").size() == 1);
    }
}

#ifdef TP_OFFLOAD_DRIVER

// A card that reads other bytes under the same size and date is failing: the copy verified from
// it earlier is the only good one. A resume keeps it, fails the file and is not retried; so does
// the resume after that, as the checkpoint keeps the proof.
TEST(ResumeProof, AProvenCopyIsNeverReplacedByChangedBytesOfAnUnchangedStamp) {
    platform::Settings::shared().setInteger("tallyport_chunk_size_mb", 1);
    platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
    TempDir root;
    const fs::path card = root / "card", dest = root / "dest";
    fs::create_directories(dest);
    writeFile(card / "A.MOV", patternBytes(700'000, 1));
    writeFile(card / "B.MOV", patternBytes(300'000, 2));
    const std::string proven = readFile(card / "A.MOV");
    const std::vector<std::string> job = {"--source", card.string(), "--dest",       dest.string(),
                                          "--resume", "--folder-name", "Job"};
    auto result = runDriver(job);
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    const Stamp copied = stampOf(dest / "Job/A.MOV");

    for (std::size_t offset : {1000, 1001, 1002, 1003})
        changeByteKeepingTime(card / "A.MOV", offset, static_cast<char>(proven[offset] ^ 0x5a));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        result = runDriver(job);
        EXPECT_EQ(result.exitStatus, 3) << result.standardOutput << result.standardError;
        EXPECT_NE(result.standardOutput.find("Neconfirmat: A.MOV — sursa s-a schimbat de când a fost verificată "
                                             "(aceeași mărime și dată, alți octeți); copia verificată se păstrează."),
                  std::string::npos)
            << result.standardOutput;
        EXPECT_EQ(result.standardOutput.find("Reîncercare automată"), std::string::npos);
        EXPECT_EQ(stampOf(dest / "Job/A.MOV"), copied);
        EXPECT_EQ(readFile(dest / "Job/A.MOV"), proven);
        const auto csv = namesIn(dest / "Job", "offload_report_", ".csv");
        ASSERT_FALSE(csv.empty());
        std::string rows;
        for (const auto& name : csv) rows += readFile(dest / "Job" / name);
        EXPECT_NE(rows.find("A.MOV,700000,"), std::string::npos);
        EXPECT_NE(rows.find(",EROARE,"), std::string::npos) << rows;
    }
}

#endif  // TP_OFFLOAD_DRIVER

}  // namespace
