// The driver against a destination whose device fails a few data writes with EIO once and then
// works again, through a real filesystem's write-back: copies whose pages never reached the disk
// must never be certified, whichever group's flush the kernel told of the error, and the retry
// copies them again. After the job the filesystem is mounted again, so what is compared is what
// the disk holds, not what the kernel kept.
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/FailingDevice.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#if defined(TP_OFFLOAD_DRIVER) && defined(TP_FAILING_DEVICE)

namespace {

using namespace jobtest;
using testsupport::FailingDevice;

// Put in the bytes of the files whose writes the device fails; never in a name.
const std::string marker = "TP-WRITE-FAILS-HERE";

// `bytes` with the marker written into each of its 4 KiB pages from `from` to `to`.
std::string marked(std::string bytes, std::size_t from, std::size_t to) {
    for (std::size_t page = from; page < to && page + marker.size() <= bytes.size(); page += 4096)
        std::copy(marker.begin(), marker.end(), bytes.begin() + static_cast<std::ptrdiff_t>(page));
    return bytes;
}

struct Card {
    std::vector<std::string> files;  // relative paths
};

// 1,200 files of 16 KiB in two folders, every 61st of them carrying the marker throughout: its
// neighbours in the listing are written in the same groups, and the next group is written while
// one is flushed.
Card smallFiles(const fs::path& card) {
    Card made;
    for (int i = 0; i < 1200; ++i) {
        const std::string rel = (i % 2 ? "CLIPS/F" : "PRIVATE/M4ROOT/CLIP/C") + std::to_string(10000 + i) + ".MOV";
        auto bytes = patternBytes(16 * 1024, static_cast<unsigned>(i + 1));
        if (i % 61 == 7) bytes = marked(std::move(bytes), 0, bytes.size());
        writeFile(card / rel, bytes);
        made.files.push_back(rel);
    }
    return made;
}

// Six clips of 6 to 11 MiB, three of them with the marker in a stretch of their middle: a clip is
// handed to the disk as it is written, so its error may reach any flush.
Card clips(const fs::path& card) {
    Card made;
    for (int i = 0; i < 6; ++i) {
        const std::string rel = "PRIVATE/M4ROOT/CLIP/C000" + std::to_string(i) + ".MP4";
        const std::size_t size = (6 + static_cast<std::size_t>(i)) * 1'048'576 + 4096 * static_cast<std::size_t>(i);
        auto bytes = patternBytes(size, static_cast<unsigned>(i + 11));
        if (i % 2 == 1) bytes = marked(std::move(bytes), size / 3, size / 3 + 64 * 1024);
        writeFile(card / rel, bytes);
        made.files.push_back(rel);
    }
    return made;
}

std::map<std::string, std::string> patientDriver() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"TALLYPORT_TEST_SILENCE_MS", "60000,10000"},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
}

TEST(WriteBackErrors, NoCopyWhoseBytesNeverReachedTheDiskIsCertifiedAndTheRetryCopiesItAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "a loop device and a mount need root";
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    struct Case {
        const char* name;
        FailingDevice::Kind kind;
        Card (*card)(const fs::path&);
        int failures;
    };
    for (const Case& c : {Case{"ext4, small files", FailingDevice::Kind::ext4, smallFiles, 6},
                          Case{"xfs, small files", FailingDevice::Kind::xfs, smallFiles, 6},
                          Case{"ext4, clips", FailingDevice::Kind::ext4, clips, 3},
                          Case{"xfs, clips", FailingDevice::Kind::xfs, clips, 3}}) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path cardRoot = root / "card", plain = root / "plain";
        const Card card = c.card(cardRoot);
        fs::create_directories(plain);
        FailingDevice disk(root / "disk", c.kind, marker, c.failures);
        if (!disk.mounted()) GTEST_SKIP() << "the failing disk cannot be had here: " << disk.reason();

        const auto result = runDriver({"--source", cardRoot.string(), "--dest", (root / "disk").string(), "--dest",
                                       plain.string(), "--no-resume", "--folder-name", "Job"},
                                      patientDriver());
        const std::string said = result.standardOutput + result.standardError;
        ASSERT_GT(disk.failedWrites(), 0) << "no write failed: the case shows nothing\n" << said;
        ASSERT_TRUE(disk.remount()) << disk.reason();

        const fs::path job = root / "disk" / "Job";
        const Certifies certified = whatCertifies(job);
        for (const auto* documents : {&certified.csv, &certified.mhl, &certified.checkpoint}) {
            for (const std::string& rel : *documents) {
                SCOPED_TRACE(rel);
                ASSERT_TRUE(fs::exists(job / rel)) << "certified but missing";
                EXPECT_TRUE(readFile(job / rel) == readFile(cardRoot / rel)) << "certified but not the card's bytes";
            }
        }
        // The failed copies were named, and copied again: the job ends with every copy whole.
        EXPECT_NE(said.find(L::t("durability.fileFlushFailed", AppLanguage::ro)), std::string::npos) << said;
        EXPECT_EQ(result.exitStatus, 0) << said;
        EXPECT_EQ(certified.checkpoint.size(), card.files.size()) << said;
        EXPECT_EQ(certified.mhl.size(), card.files.size()) << said;
        // The CSV's own pages may be among those the device failed: it then says so.
        if (certified.csv.size() != card.files.size()) {
            EXPECT_NE(said.find("CSV incomplet"), std::string::npos) << said;
        }
    }
}

}  // namespace

#endif  // TP_OFFLOAD_DRIVER && TP_FAILING_DEVICE
