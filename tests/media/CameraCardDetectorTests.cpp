// Camera cards laid out by the tests themselves (folders and empty or one-byte files) on the
// real filesystem.
#include "Tallyport/media/CameraCardDetector.h"

#include "Tallyport/localisation/L.h"
#include "tests/support/AsNobody.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tallyport;
namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Entries relative to `root`: a trailing "/" makes a folder, anything else a one-byte file.
void lay(const fs::path& root, const std::vector<std::string>& entries) {
    // The root is made even when the list is empty, which gives the case of a folder with nothing
    // in it.
    fs::create_directories(root);
    for (const auto& entry : entries) {
        // Folders may be nested and need no entry for their parents. Some lists name only a file,
        // such as DCIM/300/C001.MOV, and count on writeFile to make the folders above it.
        if (!entry.empty() && entry.back() == '/') fs::create_directories(root / entry);
        else testsupport::writeFile(root / entry, "x");
    }
}

void emptyFile(const fs::path& path) {
    // O_EXCL makes a name used twice fail instead of quietly reusing the file, which would leave
    // fewer entries than a test counts on. A failed assertion leaves only this helper, and the
    // calling test goes on.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Each round cuts up to the next separator and moves start past it; the rest is added after
    // the loop. "a, b" with ", " gives "a" from 0 and "b" from 3, and a text without the separator
    // gives one part. The separator must not be empty, or start would never move.
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

class CameraCards : public ::testing::Test {
protected:
    // Warnings and card names are compared as English text, so the language is set before each
    // test, whatever the one before left behind.
    void SetUp() override { L::setCurrent(AppLanguage::en); }
    TempDir dir_;
};

TEST_F(CameraCards, TheFirstMatchingMarkerNamesTheCard) {
    // Several cards carry two markers to fix the order of precedence: XDROOT beside DCIM is still
    // Sony XDCAM, and M4ROOT wins over AVCHD. DCIM alone gives the general name, and only together
    // with MISC does it mean Canon.
    struct Case {
        std::vector<std::string> entries;
        std::optional<std::string> type;
    } cases[] = {
        {{"A001_C001.rdm/", "DCIM/"}, "RED (R3D)"},
        {{"AVID/"}, "ARRI"},
        {{"A001C001.ari"}, "ARRI"},
        {{"XDROOT/", "DCIM/"}, "Sony XDCAM"},
        {{"PRIVATE/M4ROOT/", "PRIVATE/AVCHD/"}, "Sony XAVC"},
        {{"PRIVATE/AVCHD/"}, "Panasonic AVCHD"},
        {{"PRIVATE/"}, "Card video (PRIVATE)"},
        // Kept on a case-sensitive filesystem: the folder is looked into under its own name.
        {{"private/M4ROOT/"}, "Sony XAVC"},
        {{"Private/m4root/"}, "Sony XAVC"},
        {{"CONTENTS/", "DCIM/"}, "Panasonic P2"},
        {{"A001.BRAW"}, "Blackmagic BRAW"},
        {{"CLIPS001/"}, "Canon"},
        {{"DCIM/", "MISC/"}, "Canon"},
        {{"DCIM/"}, "Card foto/video (DCIM)"},
        {{"dcim/", ".Trashes/"}, "Card foto/video (DCIM)"},
        {{"Documents/", "notes.txt", "A001.MOV"}, std::nullopt},
        {{}, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a folder of its own, so markers from one cannot leak into the next.
        const fs::path root = dir_ / ("card" + std::to_string(n++));
        lay(root, c.entries);
        const auto info = CameraCardDetector::detect(root.string());
        EXPECT_EQ(info ? std::optional(info->cardType) : std::nullopt, c.type) << root;
        // The type alone and the full detection are separate entry points and must agree on every
        // card.
        EXPECT_EQ(CameraCardDetector::cardType(root.string()), c.type) << root;
    }

    // Links to the root are followed; a plain file or a missing path is no card.
    lay(dir_ / "canon", {"DCIM/", "MISC/"});
    fs::create_directory_symlink(dir_ / "canon", dir_ / "link");
    EXPECT_EQ(CameraCardDetector::detect((dir_ / "link").string())->cardType, "Canon");
    // The word DCIM is only the file's content; what counts is that the path is not a folder.
    testsupport::writeFile(dir_ / "file", "DCIM");
    EXPECT_FALSE(CameraCardDetector::detect((dir_ / "file").string()));
    EXPECT_FALSE(CameraCardDetector::detect((dir_ / "missing").string()));
}

TEST_F(CameraCards, AnEmptyCardCarriesOnlyTheEmptyWarning) {
    // The card is not bare: it holds a text file and a .jpg, but neither counts as a clip. Empty
    // here means no counted clip, and the count is then 0, not absent.
    lay(dir_ / "card", {"DCIM/100CANON/", "MISC/", "DCIM/100CANON/notes.txt", "DCIM/100CANON/A001.jpg"});
    const auto info = CameraCardDetector::detect((dir_ / "card").string());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->clipCount, 0);
    EXPECT_EQ(info->warnings, std::vector<std::string>{"The card looks empty — no media files were found."});
}

TEST_F(CameraCards, ZeroByteClipsAreNamedUpToFive) {
    const fs::path root = dir_ / "card";
    // A clip of one byte among the empty ones. It counts towards the total, 1 + 7 = 8, but its
    // name must not turn up in the warning.
    lay(root, {"DCIM/100CANON/", "DCIM/100CANON/A100.MP4"});
    std::set<std::string> empty;
    for (int i = 1; i <= 7; ++i) {
        const std::string name = "C000" + std::to_string(i) + ".MOV";
        emptyFile(root / "DCIM" / "100CANON" / name);
        empty.insert(name);
    }
    const auto info = CameraCardDetector::detect(root.string());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->clipCount, 8);
    ASSERT_EQ(info->warnings.size(), 1u);
    const std::string prefix = "0-byte files (possibly incomplete clips): ";
    // Checks that the warning starts with the prefix. It has to stop the test on failure, because
    // the names are cut out from the prefix's length onwards.
    ASSERT_EQ(info->warnings[0].rfind(prefix, 0), 0u) << info->warnings[0];
    // The walk meets the files in the filesystem's order: any five of the seven.
    const auto names = split(info->warnings[0].substr(prefix.size()), ", ");
    EXPECT_EQ(names.size(), 5u) << info->warnings[0];
    // A set drops repeats, so equal sizes mean that no file is named twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (const auto& name : names) EXPECT_TRUE(empty.count(name)) << name;
}

TEST_F(CameraCards, HiddenNamesAreSkippedButHiddenFoldersAreWalked) {
    const fs::path root = dir_ / "card";
    // Two of the names count: B001.MOV and the folder C001.MXF. ._A001.MOV is hidden itself, and
    // D001.mov.txt fails because only its last extension matters.
    lay(root, {"DCIM/", "DCIM/._A001.MOV", ".Spotlight/", ".Spotlight/B001.MOV", "DCIM/C001.MXF/", "DCIM/D001.mov.txt"});
    const auto info = CameraCardDetector::detect(root.string());
    ASSERT_TRUE(info);
    // B001 in the hidden folder, and C001.MXF although it is a folder.
    EXPECT_EQ(info->clipCount, 2);
    EXPECT_TRUE(info->warnings.empty());
}

TEST_F(CameraCards, TheWalkExaminesAtMostSixtyThousandEntries) {
    const fs::path root = dir_ / "card";
    lay(root, {"DCIM/"});
    // DCIM and 59,999 empty clips: 60,000 entries, all of them examined.
    for (int i = 0; i < 59'999; ++i) emptyFile(root / "DCIM" / ("C" + std::to_string(i) + ".MOV"));
    // Exactly at the limit the walk is still complete, so the warning about an approximate count
    // must not appear yet.
    auto info = CameraCardDetector::detect(root.string());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->clipCount, 59'999);
    ASSERT_EQ(info->warnings.size(), 1u);  // the zero-byte clips only
    EXPECT_EQ(info->warnings[0].find("0-byte files"), 0u);

    // Entry 60,001. DCIM is met before anything inside it and takes one of the 60,000 places, so
    // whichever clip is left out, the count stays at 59,999.
    emptyFile(root / "DCIM" / "last.MOV");
    info = CameraCardDetector::detect(root.string());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->clipCount, 59'999);
    // The zero-byte warning keeps the first place and the one about size follows it.
    ASSERT_EQ(info->warnings.size(), 2u);
    EXPECT_EQ(info->warnings[1], "Very large card — the clip count is approximate.");
}

TEST_F(CameraCards, UnreadableFoldersCountAsEmptyAndTheWalkGoesOn) {
    const fs::path card = dir_ / "card";
    // Folder 200 loses all its permissions below, so of the three clips A001 and C001 remain, one
    // on each side of it by name: the expected count is 2.
    lay(card, {"DCIM/", "DCIM/100/", "DCIM/100/A001.MOV", "DCIM/200/", "DCIM/200/B001.MOV", "DCIM/300/C001.MOV"});
    ::chmod((card / "DCIM" / "200").c_str(), 0);
    const fs::path sony = dir_ / "sony";
    // With PRIVATE closed, its name can still be seen from the root but M4ROOT inside it cannot,
    // so the type falls back from Sony XAVC to the general PRIVATE card.
    lay(sony, {"PRIVATE/M4ROOT/CLIP/", "PRIVATE/M4ROOT/CLIP/C0001.MP4"});
    ::chmod((sony / "PRIVATE").c_str(), 0);

    // Permission bits do not hold back root, so the detection runs as an unprivileged user. Both
    // results are joined into one text; -1 would mean a card without a count, "none" no card at
    // all.
    const auto run = testsupport::runAsNobody([&] {
        std::ostringstream out;
        const auto info = CameraCardDetector::detect(card.string());
        out << (info ? std::to_string(info->clipCount.value_or(-1)) : "none") << "|";
        const auto type = CameraCardDetector::cardType(sony.string());
        out << type.value_or("none");
        return out.str();
    });
    ::chmod((card / "DCIM" / "200").c_str(), 0755);
    ::chmod((sony / "PRIVATE").c_str(), 0755);
    // The permissions are put back before this point, since a skip or a failed assertion leaves
    // the test at once and the temporary folder still has to be removed. Being refused the change
    // of user skips the test; any other failure to run fails it.
    if (run.privilegesRefused) GTEST_SKIP() << run.reason;
    ASSERT_TRUE(run.ran) << run.reason;
    EXPECT_EQ(run.output, "2|Card video (PRIVATE)");
}

// Runs `body` in a forked child whose descriptor limit leaves `spare` descriptors free,
// and returns what it printed; "" when the child failed.
std::string withFewDescriptors(int spare, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    // The limit is lowered in a child, so the test process keeps its own descriptors.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // New descriptors take the lowest free numbers below the limit: leave `spare` of them.
        int limitFd = 0;
        // fcntl fails on a number that is not open, which marks it as free. With 0, 1, 2 and 4
        // open and spare 12, the free ones are 3 and 5 to 15, so the loop ends with a limit of 16.
        // Counting from the top of the open ones instead would miss gaps such as 3.
        for (int freeSeen = 0; freeSeen < spare; ++limitFd)
            if (::fcntl(limitFd, F_GETFD) < 0) ++freeSeen;
        const rlimit limit{static_cast<rlim_t>(limitFd), static_cast<rlim_t>(limitFd)};
        // The child leaves through _exit throughout, so it does not run the exit handlers or flush
        // the buffers it inherited from the test process. A non-zero code makes the parent return
        // "".
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
        const std::string text = body();
        if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string output;
    char buffer[256];
    // read returns 0 only when no write end is open any more, which is why the parent closed its
    // own copy first. Reading comes before waitpid so that a child with more text than the pipe
    // holds is not left blocked.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal counts as failed too, and text it had already sent is dropped.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : std::string();
}

TEST_F(CameraCards, AFolderThatCannotBeOpenedIsLeftAndTheWalkGoesOn) {
    // The walk holds a descriptor for every folder it is inside; a chain of folders deeper than
    // the descriptors left makes opening the next one fail with EMFILE, not a permission error.
    const fs::path root = dir_ / "card";
    std::string chain = "DCIM/chain";
    // Forty nested folders against twelve spare descriptors: the walk cannot reach the bottom.
    for (int level = 0; level < 40; ++level) chain += "/d";
    std::vector<std::string> entries = {chain + "/", chain + "/deep.MOV", "DCIM/A001.MOV"};
    // The expected 31 is A001.MOV plus these thirty siblings. deep.MOV lies beyond the folder that
    // cannot be opened and is not counted.
    for (int i = 0; i < 30; ++i) entries.push_back("DCIM/s" + std::to_string(i) + "/C.MOV");
    lay(root, entries);

    const std::string output = withFewDescriptors(12, [&] {
        const auto info = CameraCardDetector::detect(root.string());
        return info ? std::to_string(info->clipCount.value_or(-1)) : std::string("none");
    });
    // The siblings come before or after the chain in the filesystem's order; a walk that ended
    // at the chain would lose those after it.
    EXPECT_EQ(output, "31");
}

TEST_F(CameraCards, ALinkLoopDoesNotHoldTheWalk) {
    const fs::path root = dir_ / "card";
    lay(root, {"DCIM/100CANON/", "DCIM/100CANON/A001.MOV", "MISC/"});
    // The target is relative to the link's own folder, so "up" leads back to DCIM; a walk that
    // followed it would come round to the same folder again.
    fs::create_directory_symlink("..", root / "DCIM" / "100CANON" / "up");
    // This link leads to the card's root but bears a clip's name. It gives the second clip beside
    // A001.MOV, without the walk going through it.
    fs::create_directory_symlink(root, root / "MISC" / "again.MOV");
    const auto info = CameraCardDetector::detect(root.string());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cardType, "Canon");
    // The link named like a clip is counted as an entry with a clip's extension.
    EXPECT_EQ(info->clipCount, 2);
}

TEST_F(CameraCards, AFolderPickedInsideACardPointsAtTheCard) {
    const fs::path root = dir_ / "card";
    // The search looks at no more than three levels above the picked folder: from DCIM/100CANON/a
    // the card is three up and is found, from DCIM/100CANON/a/b it is four up and is not.
    lay(root, {"DCIM/100CANON/a/b/", "MISC/"});
    const std::string card = root.string();
    EXPECT_EQ(CameraCardDetector::parentLooksLikeCard(card + "/DCIM"), card);
    // A slash at the end must not count as a level, and the answer comes back without one.
    EXPECT_EQ(CameraCardDetector::parentLooksLikeCard(card + "/DCIM/100CANON/"), card);
    EXPECT_EQ(CameraCardDetector::parentLooksLikeCard(card + "/DCIM/100CANON/a"), card);
    EXPECT_EQ(CameraCardDetector::parentLooksLikeCard(card + "/DCIM/100CANON/a/b"), std::nullopt);
    // Only folders above the picked one are considered, so the card itself gives no answer.
    EXPECT_EQ(CameraCardDetector::parentLooksLikeCard(card), std::nullopt);
    EXPECT_EQ(CameraCardDetector::parentLooksLikeCard("/tmp"), std::nullopt);
    EXPECT_EQ(CameraCardDetector::parentLooksLikeCard("/"), std::nullopt);
    EXPECT_EQ(CameraCardDetector::parentLooksLikeCard("DCIM"), std::nullopt);
}

TEST_F(CameraCards, TheSummaryAndWarningsFollowTheInterfaceLanguage) {
    lay(dir_ / "card", {"DCIM/", "MISC/"});
    // These are filled in by hand, without a folder on disk, so that the summary can be tested
    // with a count and without one. A missing count leaves out the whole clip part.
    const CameraCardInfo counted{"Canon", 12, {}};
    const CameraCardInfo uncounted{"Canon", std::nullopt, {}};

    L::setCurrent(AppLanguage::en);
    EXPECT_EQ(counted.summary(), "Canon — 12 clip(s)");
    EXPECT_EQ(uncounted.summary(), "Canon");
    EXPECT_EQ(CameraCardDetector::detect((dir_ / "card").string())->warnings,
              std::vector<std::string>{"The card looks empty — no media files were found."});

    L::setCurrent(AppLanguage::ro);
    // The same object now answers in Romanian, so the summary is put together on each call and not
    // kept from the first.
    EXPECT_EQ(counted.summary(), "Canon — 12 clip(uri)");
    EXPECT_EQ(uncounted.summary(), "Canon");
    // Warnings are plain strings inside the result, so the card is examined again after the switch
    // to get them in the new language.
    EXPECT_EQ(CameraCardDetector::detect((dir_ / "card").string())->warnings,
              std::vector<std::string>{"Cardul pare gol — nu s-au găsit fișiere media."});
}

}  // namespace
