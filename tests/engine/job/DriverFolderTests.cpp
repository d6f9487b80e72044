// The driver against a destination whose folders change under it between two commit groups, the
// moment placed by the test's FUSE disk holding a folder's flush: a folder of the job folder moved
// away or replaced by a link, and another disk mounted at the destination's path. Nothing may end
// certified unless it is whole at its name, and nothing of the job lands on the other disk.
#include "Tallyport/engine/destination/Checkpoint.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/HoldingPassthrough.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#if defined(TP_OFFLOAD_DRIVER) && defined(TP_HOLDING_PASSTHROUGH)

namespace {

using namespace jobtest;

// The driver's environment: bounds long enough that a held flush is never silence.
std::map<std::string, std::string> patientDriver() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"TALLYPORT_TEST_SILENCE_MS", "60000,10000"},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
}

// In listing order: clips in X and in a folder of X, then one in Y, whose folder's flush the test
// holds: the job waits for that group before its pass ends, every copy into X standing in it.
void writeClipsCard(const fs::path& card) {
    writeFile(card / "X/A001.MOV", patternBytes(120'000, 1));
    writeFile(card / "X/A002.MOV", patternBytes(121'000, 2));
    writeFile(card / "X/m/A003.MOV", patternBytes(122'000, 3));
    writeFile(card / "Y/A004.MOV", patternBytes(50'000, 4));
}

TEST(DriverFolders, AFolderMovedOrReplacedByALinkLeavesNoCopyCertifiedThatIsNotAtItsName) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "replaced by a link" : "moved");
        TempDir root;
        const fs::path card = root / "card", destA = root / "A", backing = root / "backing", mnt = root / "fuse",
                       flag = root / "hold";
        writeClipsCard(card);
        fs::create_directories(destA);
        writeFile(flag, "");
        // The flush of Y on the FUSE disk waits: every copy into X stands in it then.
        testsupport::HoldingPassthrough fuse(backing, mnt, flag, {"--hold", "fsyncdir", "--match", "Job/Y"});
        if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();
        DriverChild driver({"--source", card.string(), "--dest", destA.string(), "--dest", mnt.string(), "--no-resume",
                            "--folder-name", "Job"},
                           patientDriver());
        ASSERT_TRUE(fuse.waitUntilHeld("fsyncdir", "Job/Y"));
        // Moved through the disk itself, so that the job's open folders follow it as on any disk.
        fs::rename(mnt / "Job/X", mnt / "Job/X moved");
        const fs::path job = backing / "Job";
        if (link) fs::create_directory_symlink("X moved", job / "X");
        fs::remove(flag);
        ASSERT_TRUE(driver.exitsWithin(120s));
        const auto result = driver.finish();
        const std::string out = driver.standardOutput();

        const auto cardFiles = filesBelow(card);
        std::set<std::string> whole;
        const auto copies = copiesIn(job);
        for (const auto& [rel, print] : cardFiles)
            if (!fs::is_symlink(job / fs::path(rel).parent_path()) && copies.contains(rel) && copies.at(rel) == print)
                whole.insert(rel);
        // Moved: the retry copies every file again where it belongs. A link: the clips cannot be.
        EXPECT_EQ(whole.size(), link ? 1u : cardFiles.size());
        EXPECT_TRUE(fs::exists(job / "X moved/A001.MOV"));
        EXPECT_EQ(result.exitStatus, link ? 2 : 0) << out << driver.standardError();
        const std::string counted =
            driverResultLine(mnt.string() + "/Job",
                             link ? DestinationOutcome::failed : DestinationOutcome::verifiedWithWarnings) +
            std::to_string(whole.size()) + " OK";
        EXPECT_NE(out.find(counted), std::string::npos) << out;
        const Certifies certified = whatCertifies(job);
        EXPECT_EQ(certified.csv, whole) << out;
        EXPECT_EQ(certified.mhl, whole) << out;
        EXPECT_EQ(certified.checkpoint, whole) << out;
        EXPECT_FALSE(anyTemporaryBelow(job));
        EXPECT_EQ(copiesIn(destA / "Job"), cardFiles);
    }
}

TEST(DriverFolders, AnotherDiskMountedAtTheDestinationsPathGetsNothingOfTheJob) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    TempDir root;
    const fs::path card = root / "card", destA = root / "A", backing = root / "backing", mnt = root / "fuse",
                   flag = root / "hold";
    writeClipsCard(card);
    fs::create_directories(destA);
    fs::create_directories(backing / "D");
    writeFile(flag, "");
    testsupport::HoldingPassthrough fuse(backing, mnt, flag, {"--hold", "fsyncdir", "--match", "Job/Y"});
    if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();
    const fs::path dest = mnt / "D";
    DriverChild driver({"--source", card.string(), "--dest", destA.string(), "--dest", dest.string(), "--no-resume",
                        "--folder-name", "Job"},
                       patientDriver());
    ASSERT_TRUE(fuse.waitUntilHeld("fsyncdir", "Job/Y"));
    // The disk goes as a lazy unmount takes it, and another, holding an empty D/Job, comes.
    ASSERT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
    TmpfsMount other(mnt, 64 * 1'048'576);
    SKIP_UNLESS_MOUNTED(other);
    fs::create_directories(dest / "Job");
    fs::remove(flag);
    ASSERT_TRUE(driver.exitsWithin(120s));
    const auto result = driver.finish();
    const std::string out = driver.standardOutput();
    EXPECT_EQ(result.exitStatus, 2) << out << driver.standardError();
    // The copies made on the disk that went are not at their names: none counts.
    EXPECT_NE(out.find(driverResultLine(dest.string() + "/Job", DestinationOutcome::failed) + "0 OK"),
              std::string::npos)
        << out;
    EXPECT_TRUE(isEmptyFolder(dest / "Job")) << [&] {
        std::string names;
        for (const auto& [name, print] : filesBelow(dest / "Job")) names += " " + name;
        return names;
    }();
    EXPECT_EQ(copiesIn(destA / "Job"), filesBelow(card));
    // What the job did write went to the disk it began on, its copies whole there.
    for (const auto& [rel, print] : copiesIn(backing / "D/Job")) EXPECT_EQ(print, filesBelow(card).at(rel)) << rel;
}

// The job folder moved away as the documents are written, after the last look of the pass: the
// MHL's move into place is held on the disk, and the folder is moved behind the disk's back. No
// copy counts as confirmed in a folder no longer at its name, and no sentence vouches for one.
TEST(DriverFolders, AJobFolderMovedWhileItsDocumentsAreWrittenCountsNoCopy) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    TempDir root;
    const fs::path card = root / "card", destA = root / "A", backing = root / "backing", mnt = root / "fuse",
                   flag = root / "hold";
    writeClipsCard(card);
    fs::create_directories(destA);
    writeFile(flag, "");
    testsupport::HoldingPassthrough fuse(backing, mnt, flag, {"--hold", "rename", "--match", ".mhl"});
    if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();
    DriverChild driver({"--source", card.string(), "--dest", destA.string(), "--dest", mnt.string(), "--no-resume",
                        "--folder-name", "Job"},
                       patientDriver());
    ASSERT_TRUE(fuse.waitUntilHeld("rename", ".mhl"));
    fs::rename(backing / "Job", backing / "Job moved");
    fs::remove(flag);
    ASSERT_TRUE(driver.exitsWithin(120s));
    const auto result = driver.finish();
    const std::string out = driver.standardOutput();
    EXPECT_EQ(result.exitStatus, 2) << out << driver.standardError();
    EXPECT_NE(out.find(driverResultLine(mnt.string() + "/Job", DestinationOutcome::failed) + "0 OK"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("copiile rămân verificate"), std::string::npos) << out;
    EXPECT_NE(out.find(driverResultLine(destA.string() + "/Job", DestinationOutcome::verified) + "4 OK"),
              std::string::npos)
        << out;
}

// Another disk's folder, holding files of the job's names, bound over the job folder while a
// resume reads the copies again: none of its files is copied over and none of the job's documents
// lands on it; the job folder is not "made again" there.
TEST(DriverFolders, AnotherDisksFolderBoundOverTheJobFolderDuringAResumeGetsNothingOfTheJob) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    TempDir root;
    const fs::path card = root / "card", destA = root / "A", backing = root / "backing", mnt = root / "fuse",
                   flag = root / "hold";
    writeClipsCard(card);
    fs::create_directories(destA);
    testsupport::HoldingPassthrough fuse(backing, mnt, flag, {"--hold", "read", "--match", "Job/X"});
    if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();
    const auto first = runDriver({"--source", card.string(), "--dest", destA.string(), "--dest", mnt.string(),
                                  "--no-resume", "--folder-name", "Job"},
                                 patientDriver());
    ASSERT_EQ(first.exitStatus, 0) << first.standardOutput << first.standardError;

    TmpfsMount other(root / "other", 64 * 1'048'576);
    SKIP_UNLESS_MOUNTED(other);
    const fs::path theirs = root / "other" / "Job";
    for (const auto& [rel, print] : filesBelow(card)) writeFile(theirs / rel, patternBytes(1000, 99));
    const auto planted = filesBelow(theirs);

    writeFile(flag, "");
    DriverChild resume({"--source", card.string(), "--dest", destA.string(), "--dest", mnt.string(), "--resume",
                        "--folder-name", "Job"},
                       patientDriver());
    ASSERT_TRUE(fuse.waitUntilHeld("read", "Job/X"));
    testsupport::BindMount over(theirs, mnt / "Job");
    SKIP_UNLESS_MOUNTED(over);
    fs::remove(flag);
    ASSERT_TRUE(resume.exitsWithin(120s));
    const auto result = resume.finish();
    const std::string out = resume.standardOutput() + resume.standardError();
    over.detach();

    EXPECT_EQ(filesBelow(theirs), planted) << out;
    EXPECT_EQ(out.find("refăcut"), std::string::npos) << out;
    EXPECT_NE(result.exitStatus, 0) << out;
    // The job's own folder keeps its verified copies, and the other destination ends verified.
    for (const auto& [rel, print] : copiesIn(backing / "Job")) EXPECT_EQ(print, filesBelow(card).at(rel)) << rel;
    EXPECT_NE(out.find(driverResultLine(destA.string() + "/Job", DestinationOutcome::verified)), std::string::npos)
        << out;
}

// Another disk's folder bound and unbound over the job folder again and again while a job runs:
// nothing of the job lands on the other disk, and every copy the job certifies is whole at its name.
TEST(DriverFolders, AnotherDisksFolderToggledOverTheJobFolderDuringAJobGetsNothingOfTheJob) {
    TempDir root;
    const fs::path card = root / "card", dest = root / "dest";
    for (int i = 0; i < 1500; ++i)
        writeFile(card / ("DCIM/F" + std::to_string(10000 + i) + ".JPG"),
                  patternBytes(8'000 + static_cast<std::size_t>(i), static_cast<unsigned>(i + 1)));
    fs::create_directories(dest / "Job");
    TmpfsMount other(root / "other", 64 * 1'048'576);
    SKIP_UNLESS_MOUNTED(other);
    const fs::path theirs = root / "other" / "Job";
    for (int i = 0; i < 1500; i += 7)
        writeFile(theirs / ("DCIM/F" + std::to_string(10000 + i) + ".JPG"), patternBytes(500, 77));
    const auto planted = filesBelow(theirs);

    DriverChild driver({"--source", card.string(), "--dest", dest.string(), "--resume", "--folder-name", "Job"},
                       patientDriver());
    // From the moment the job holds its folder (its CSV is there) until the driver ends.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (namesIn(dest / "Job", "offload_report_", ".csv").empty() && !driver.exitsWithin(0s) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    std::atomic<bool> ended{false};
    std::thread toggler([&] {
        const std::string target = (dest / "Job").string();
        while (!ended.load()) {
            if (::mount(theirs.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {
                std::this_thread::sleep_for(3ms);
                ::umount2(target.c_str(), MNT_DETACH);
            }
            std::this_thread::sleep_for(3ms);
        }
    });
    const bool exited = driver.exitsWithin(120s);
    ended = true;
    toggler.join();
    ASSERT_TRUE(exited);
    const auto result = driver.finish();
    const std::string out = driver.standardOutput() + driver.standardError();

    EXPECT_EQ(filesBelow(theirs), planted) << out;
    EXPECT_LE(namesIn(dest / "Job", "offload_report_", ".csv").size(), 1u) << out;
    const Certifies certified = whatCertifies(dest / "Job");
    for (const std::string& rel : certified.checkpoint)
        EXPECT_EQ(readFile(dest / "Job" / rel), readFile(card / rel)) << rel;
    if (result.exitStatus == 0) {
        EXPECT_EQ(certified.checkpoint.size(), 1500u) << out;
    }
}

}  // namespace

#endif  // TP_OFFLOAD_DRIVER && TP_HOLDING_PASSTHROUGH
