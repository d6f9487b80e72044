// The job driver's start on real filesystems: one destination reached by two paths, names that
// only look different, card files named like the job's own documents, and a stop signal while the
// start is still being prepared.
#include "Tallyport/engine/destination/Checkpoint.h"
#include "Tallyport/engine/destination/DestinationContext.h"
#include "Tallyport/engine/preparation/FreeSpace.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/DeliveryReport.h"
#include "platform/Fd.h"
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/HoldingPassthrough.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace jobtest;

#ifdef TP_OFFLOAD_DRIVER

// Holds every open of one folder until released: a fanotify permission mark on the folder (root
// only; `available()` says why not elsewhere). The start's listing opens the source's folder
// first, so a start held here stands on the thread that prepares it.
class FolderOpenHold {
public:
    explicit FolderOpenHold(const fs::path& folder) {
        fd_.reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC));
        if (!fd_) {
            reason_ = "fanotify_init: " + platform::errnoText(errno);
            return;
        }
        if (::fanotify_mark(fd_.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, folder.c_str()) != 0) {
            reason_ = "fanotify_mark: " + platform::errnoText(errno);
            fd_.reset();
        }
    }
    ~FolderOpenHold() { release(); }
    FolderOpenHold(const FolderOpenHold&) = delete;
    FolderOpenHold& operator=(const FolderOpenHold&) = delete;

    bool available() const { return fd_.valid(); }
    const std::string& reason() const { return reason_; }

    bool waitForOpener(std::chrono::seconds deadline = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (fd_ && pending_.empty() && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
            if (got <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left))
                if (event->fd >= 0) pending_.push_back(event->fd);
        }
        return !pending_.empty();
    }

    void release() {
        if (!fd_) return;
        for (const int eventFd : pending_) {
            fanotify_response answer{eventFd, FAN_ALLOW};
            [[maybe_unused]] auto written = ::write(fd_.get(), &answer, sizeof answer);
            ::close(eventFd);
        }
        pending_.clear();
        fd_.reset();
    }

private:
    platform::UniqueFd fd_;
    std::vector<int> pending_;
    std::string reason_;
};

class DriverStart : public ::testing::Test {
protected:
    void SetUp() override {
        auto& settings = platform::Settings::shared();
        settings.setInteger("tallyport_chunk_size_mb", 1);
        settings.setInteger("tallyport_ram_limit_mb", 0);
        settings.remove("tp_folderTemplate");
        card = root.path() / "card";
        dest = root.path() / "dest";
        fs::create_directories(dest);
        writeFile(card / "CLIP/A001.MOV", patternBytes(300'000, 1));
        writeFile(card / "A001.XML", "<clip/>");
    }

    std::vector<std::string> job(const std::vector<fs::path>& destinations, std::vector<std::string> flags) const {
        std::vector<std::string> a = {"--source", card.string()};
        for (const auto& d : destinations) {
            a.push_back("--dest");
            a.push_back(d.string());
        }
        a.insert(a.end(), flags.begin(), flags.end());
        return a;
    }

    // The card's files, each delivered with the same bytes, and nothing else but the documents.
    void expectDeliveredWhole(const fs::path& jobFolder) const {
        auto delivered = filesBelow(jobFolder);
        for (const auto& [rel, print] : filesBelow(card)) {
            EXPECT_EQ(delivered[rel], print) << rel;
            delivered.erase(rel);
        }
        std::set<std::string> documents;
        for (const auto& [rel, print] : delivered) documents.insert(fs::path(rel).extension().string());
        EXPECT_EQ(documents, (std::set<std::string>{".csv", ".html", ".json", ".mhl", ".pdf"}));
        EXPECT_EQ(delivered.size(), 5u);
        EXPECT_TRUE(delivered.contains(CheckpointStore::fileName));
    }

    TempDir root;
    fs::path card, dest;
};

// The same destination by a link, by a bind mount, and through a bind mount of its parent: refused
// in every folder mode before any folder is made (never a loop of claimed names).
TEST_F(DriverStart, OneDestinationByTwoPathsIsRefusedInEveryModeWithNothingMade) {
    const fs::path parent = root.path() / "parent", same = parent / "one";
    fs::create_directories(same);
    const fs::path link = root.path() / "link", bound = root.path() / "bound", boundParent = root.path() / "bound parent";
    fs::create_directory_symlink(same, link);
    BindMount sameFolder(same, bound);
    SKIP_UNLESS_MOUNTED(sameFolder);
    BindMount sameParent(parent, boundParent);
    SKIP_UNLESS_MOUNTED(sameParent);

    const std::vector<std::pair<const char*, fs::path>> secondPaths = {
        {"link", link}, {"bind mount", bound}, {"bind mount of the parent", boundParent / "one"}};
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--no-resume"}, {"--folder-name", "Job", "--resume"}, {"--folder-name", "Job", "--no-resume"}};
    for (const auto& [how, second] : secondPaths) {
        for (const auto& mode : modes) {
            std::string line = how;
            for (const auto& flag : mode) line += " " + flag;
            SCOPED_TRACE(line);
            const auto result = runDriver(job({same, second}, mode));
            EXPECT_EQ(result.exitStatus, 5) << result.standardError;
            EXPECT_NE(result.standardError.find(driverFinding("duplicateDestination", second.string(), true)), std::string::npos)
                << result.standardError;
            EXPECT_TRUE(isEmptyFolder(same));
        }
    }
}

// A stop signal while the start is prepared ends the driver at once: the folder it claimed goes
// again, and nothing else is written.
TEST_F(DriverStart, AStopSignalDuringTheStartEndsItWithNothingLeftBehind) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(::sigabbrev_np(signal));
        FolderOpenHold hold(card);
        if (!hold.available()) GTEST_SKIP() << "no fanotify permission events here: " << hold.reason();
        DriverChild driver(job({dest}, {"--no-resume", "--folder-name", "Job"}));
        ASSERT_TRUE(hold.waitForOpener()) << "the start never listed the card";
        ASSERT_TRUE(fs::is_directory(dest / "Job"));  // claimed before the listing
        ::kill(driver.pid(), signal);
        ASSERT_TRUE(driver.waitForStandardError(driverSays("driver.cancelledBeforeStart", {std::string("SIG") + ::sigabbrev_np(signal)})));
        EXPECT_TRUE(isEmptyFolder(dest));
        hold.release();  // the listing the start no longer wants ends
        const auto result = driver.finish();
        EXPECT_EQ(result.exitStatus, 4) << result.standardError;
        EXPECT_TRUE(isEmptyFolder(dest));
    }
}

// Two files whose names differ only in Unicode composition, or whose folders do, would land on one
// name on a disk that stores names composed: refused, with nothing written.
TEST_F(DriverStart, NamesThatOnlyLookDifferentAreRefusedAtTheStart) {
    const std::string composed = "caf\u00e9.mov", decomposed = "cafe\u0301.mov";
    const std::string ete = "\u00c9T\u00c9", eteDecomposed = "E\u0301TE\u0301";
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {composed, decomposed},
        {ete + "/clip.mov", eteDecomposed + "/clip.mov"},
        {"CLIP/a001.mov", "CLIP/A001.MOV"},
    };
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(second);
        fs::remove_all(card);
        writeFile(card / first, patternBytes(1'000, 1));
        writeFile(card / second, patternBytes(2'000, 2));
        const auto result = runDriver(job({dest}, {"--folder-name", "Job"}));
        EXPECT_EQ(result.exitStatus, 5) << result.standardOutput << result.standardError;
        EXPECT_NE(result.standardError.find(driverFinding("sourceNameCollision", "", true)), std::string::npos) << result.standardError;
        EXPECT_TRUE(isEmptyFolder(dest));
    }
    // One file reached by both spellings (a hard link) is one file: whichever name a disk keeps,
    // it holds these bytes.
    fs::remove_all(card);
    writeFile(card / composed, "same bytes");
    fs::create_hard_link(card / composed, card / decomposed);
    const auto result = runDriver(job({dest}, {"--folder-name", "Job"}));
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_EQ(readFile(dest / "Job" / decomposed), "same bytes");
}

#ifdef TP_HOLDING_PASSTHROUGH
// Onto a disk that stores names composed (a share served from a Mac, a dataset with normalization):
// the pair that would be one file there is refused with nothing written, and a decomposed name
// alone is delivered and verified under the name the disk keeps.
TEST_F(DriverStart, OntoADiskThatComposesNamesNoCopyIsLost) {
    const fs::path composing = root.path() / "composing";
    testsupport::HoldingPassthrough disk(root.path() / "backing", composing, root.path() / "no flag",
                                         {"--compose-names"});
    if (!disk.mounted()) GTEST_SKIP() << "the FUSE disk cannot be mounted here: " << disk.error();
    const std::string composed = "caf\u00e9.mov", decomposed = "cafe\u0301.mov";
    fs::remove_all(card);
    writeFile(card / composed, patternBytes(1'000, 1));
    writeFile(card / decomposed, patternBytes(2'000, 2));
    auto result = runDriver(job({composing}, {"--folder-name", "Job"}));
    EXPECT_EQ(result.exitStatus, 5) << result.standardOutput << result.standardError;
    EXPECT_TRUE(isEmptyFolder(composing));

    fs::remove(card / composed);
    result = runDriver(job({composing}, {"--folder-name", "Job"}));
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_EQ(readFile(root.path() / "backing/Job" / composed), patternBytes(2'000, 2));
    EXPECT_FALSE(fs::exists(root.path() / "backing/Job" / decomposed));
}
#endif

// Names a destination cannot hold are refused at the start with nothing written: bytes that are
// not UTF-8 onto FAT and exFAT (whose names are Unicode), named in the refusal escaped.
TEST_F(DriverStart, NamesThatAreNotUtf8AreRefusedOntoWindowsDisks) {
    writeFile(card / "CLIP/bad\xff.MOV", "x");
    writeFile(card / "caf\xe9/a.MOV", "x");
    int mounted = 0;
    for (const auto kind : {testsupport::FuseDisk::Kind::fat32, testsupport::FuseDisk::Kind::exfat}) {
        const fs::path disk = root.path() / (kind == testsupport::FuseDisk::Kind::fat32 ? "FAT" : "EXFAT");
        testsupport::FuseDisk windows(disk, kind);
        if (!windows.mounted()) continue;
        ++mounted;
        SCOPED_TRACE(disk.filename().string());
        const auto result = runDriver(job({dest, disk}, {"--folder-name", "Job"}));
        EXPECT_EQ(result.exitStatus, 5) << result.standardError;
        for (const std::string named : {"CLIP/bad\\xff.MOV", "caf\\xe9/"})
            EXPECT_NE(result.standardError.find(named), std::string::npos) << named << "\n" << result.standardError;
        EXPECT_TRUE(isEmptyFolder(disk));
        EXPECT_TRUE(isEmptyFolder(dest));
    }
    if (mounted == 0) GTEST_SKIP() << "no FAT or exFAT disk here";
}

// A card holding files named as the job's documents would be named (every second from before the
// start to well after its end): each card file arrives with its own bytes, and every document is
// written under a name of its own.
TEST_F(DriverStart, CardFilesNamedLikeTheDocumentsAreDeliveredAndTheDocumentsTakeOtherNames) {
    const auto now = std::chrono::system_clock::now();
    int index = 0;
    for (int second = -2; second <= 30; ++second) {
        const std::string stamp = DestinationContext::fileTimeStamp(now + std::chrono::seconds(second));
        for (const std::string& name : {"Job_" + stamp + ".mhl", "Job_" + stamp + ".mhl.part", "Job_" + stamp + ".mhl.tmp",
                                       "offload_report_" + stamp + ".csv", "offload_report_" + stamp + ".html",
                                       "offload_report_" + stamp + ".pdf"}) {
            writeFile(card / name, "card file " + std::to_string(++index));
        }
    }
    writeFile(card / "offload_report_PDF_EROARE.txt", "a card's own note");
    const auto result = runDriver(job({dest}, {"--no-resume", "--folder-name", "Job"}));
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    expectDeliveredWhole(dest / "Job");
    const std::string cardFiles = std::to_string(filesBelow(card).size());
    EXPECT_NE(result.standardOutput.find("(" + cardFiles + " fișiere certificate)"), std::string::npos)
        << result.standardOutput;
    EXPECT_EQ(result.standardOutput.find("Documente lipsă"), std::string::npos) << result.standardOutput;
}

// An earlier job folder given as the source holds the checkpoint's own name at its top: refused,
// naming the file and the folder above; the folder above is then copied whole, and resumes.
TEST_F(DriverStart, AnEarlierJobFolderIsOffloadedWholeFromTheFolderAbove) {
    const fs::path shuttle = root.path() / "shuttle", archive = root.path() / "archive";
    fs::create_directories(shuttle);
    fs::create_directories(archive);
    auto result = runDriver({"--source", card.string(), "--dest", shuttle.string(), "--folder-name", "Day 1"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;

    card = shuttle / "Day 1";
    result = runDriver(job({archive}, {"--folder-name", "Archive"}));
    EXPECT_EQ(result.exitStatus, 5) << result.standardOutput << result.standardError;
    EXPECT_NE(result.standardError.find("„offload_checkpoint.json”"), std::string::npos) << result.standardError;
    EXPECT_NE(result.standardError.find("(„" + shuttle.string() + "”)"), std::string::npos) << result.standardError;
    EXPECT_TRUE(isEmptyFolder(archive));

    card = shuttle;
    for (const auto& mode : {"--no-resume", "--resume"}) {
        SCOPED_TRACE(mode);
        result = runDriver(job({archive}, {"--folder-name", "Archive", mode}));
        ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    }
    // The resume continued the first folder; the shuttle's checkpoint is a file like any other there.
    EXPECT_FALSE(fs::exists(archive / "Archive (2)"));
    auto delivered = filesBelow(archive / "Archive");
    for (const auto& [rel, print] : filesBelow(shuttle)) EXPECT_EQ(delivered[rel], print) << rel;
}

// A card whose path holds a byte that is not UTF-8 resumes into its own folder: its checkpoint
// keeps the path as it is.
TEST_F(DriverStart, ACardWhosePathIsNotUtf8Resumes) {
    const fs::path odd = root.path() / "CARD\xff";
    fs::rename(card, odd);
    card = odd;
    const auto flags = std::vector<std::string>{"--resume", "--folder-name", "Job"};
    auto result = runDriver(job({dest}, flags));
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    const Stamp copied = stampOf(dest / "Job/CLIP/A001.MOV");
    result = runDriver(job({dest}, flags));
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_NE(result.standardOutput.find("Verificare fisier existent: CLIP/A001.MOV"), std::string::npos)
        << result.standardOutput;
    EXPECT_EQ(stampOf(dest / "Job/CLIP/A001.MOV"), copied);
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);
}

// A card's tree deeper than the longest path the system takes in one call (300 levels of 15
// characters, 4,800 bytes) is listed, copied and verified whole.
TEST_F(DriverStart, ATreeDeeperThanPathMaxIsCopiedWhole) {
    constexpr int levels = 300;
    const auto levelName = [](int level) {
        char name[16];
        std::snprintf(name, sizeof name, "level-%09d", level);
        return std::string(name);
    };
    // Made, and read back, level by level.
    const auto deepest = [&](const fs::path& top, bool make) {
        platform::UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int level = 0; folder && level < levels; ++level) {
            if (make) ::mkdirat(folder.get(), levelName(level).c_str(), 0755);
            folder = platform::UniqueFd(::openat(folder.get(), levelName(level).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        return folder;
    };
    {
        const platform::UniqueFd folder = deepest(card, true);
        ASSERT_TRUE(folder.valid());
        const platform::UniqueFd file(::openat(folder.get(), "deep.mov", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(::write(file.get(), "deep bytes", 10), 10);
    }
    const auto result = runDriver(job({dest}, {"--folder-name", "Deep"}));
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput.substr(0, 2000) << result.standardError.substr(0, 2000);
    const platform::UniqueFd copied = deepest(dest / "Deep", false);
    ASSERT_TRUE(copied.valid());
    const platform::UniqueFd file(::openat(copied.get(), "deep.mov", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    char bytes[32] = {};
    EXPECT_EQ(::read(file.get(), bytes, sizeof bytes), 10);
    EXPECT_EQ(std::string(bytes), "deep bytes");
    EXPECT_EQ(readFile(dest / "Deep/A001.XML"), "<clip/>");
    EXPECT_NE(result.standardOutput.find("(3 fișiere certificate)"), std::string::npos);
}

// A disk with room for the files but not for the margin the start keeps free says so: the refusal
// names the need, the margin and their sum, not only a need smaller than the free space.
TEST_F(DriverStart, TheSpaceRefusalSaysTheMargin) {
    const fs::path small = root.path() / "small";
    TmpfsMount disk(small, 16 * 1'048'576);
    SKIP_UNLESS_MOUNTED(disk);
    const auto result = runDriver(job({small}, {"--folder-name", "Job"}));
    EXPECT_EQ(result.exitStatus, 5) << result.standardError;
    const std::int64_t unit = VolumeCapacity::of(small.string())->unit;
    const std::int64_t needed = roundedToUnit(300'000, unit) + roundedToUnit(7, unit);
    const std::string said = driverSays("driver.space", {small.string(), std::to_string(needed), "104857600",
                                                         std::to_string(needed + 104'857'600), "@FREE@"});
    const std::string expected = said.substr(0, said.find("@FREE@"));
    EXPECT_NE(result.standardError.find(expected), std::string::npos) << result.standardError;
    EXPECT_TRUE(isEmptyFolder(small));
}

// Each job folder's result line speaks the report's language with its documents' words, never
// the outcome's internal name.
TEST_F(DriverStart, TheResultLinesSpeakTheReportsLanguage) {
    const std::vector<std::pair<std::string, std::string>> languages = {
        {"ro", "Verificat (2 OK, 0 verificate pe loc, 0 neconfirmate)"},
        {"en", "Verified (2 OK, 0 verified in place, 0 not confirmed)"},
        {"es", "Verificado (2 OK, 0 verificados en su sitio, 0 sin confirmar)"},
    };
    for (const auto& [language, said] : languages) {
        const std::string folder = "Job " + language;
        const auto result = runDriver(job({dest}, {"--folder-name", folder, "--report-language", language}));
        ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
        EXPECT_NE(result.standardOutput.find("\n  " + (dest / folder).string() + ": " + said + "\n"), std::string::npos)
            << language << "\n"
            << result.standardOutput;
        EXPECT_EQ(result.standardOutput.find(": verified ("), std::string::npos) << result.standardOutput;
    }
}

// The job's overall line speaks the report's language too, and counts files, not copies: two
// files on two destinations are 2 OK. A resume of the finished job verifies every copy in place
// and says so: the copies count as confirmed on the overall line, each destination's line and its
// report.
TEST_F(DriverStart, TheOverallLineCountsFilesAndAResumeCountsTheCopiesVerifiedInPlace) {
    const fs::path second = root.path() / "second";
    fs::create_directories(second);
    for (const AppLanguage language : {AppLanguage::ro, AppLanguage::en, AppLanguage::es}) {
        const std::string code(rawValue(language));
        SCOPED_TRACE(code);
        const std::string folder = "Job " + code;
        const std::string overall = L::t("outcome.success", language) + " — " + L::t("footer.finished", language) +
                                    " — 2 OK.\n";
        const auto first = runDriver(job({dest, second}, {"--folder-name", folder, "--report-language", code}));
        ASSERT_EQ(first.exitStatus, 0) << first.standardOutput << first.standardError;
        EXPECT_NE(first.standardOutput.find("\n" + overall), std::string::npos) << first.standardOutput;

        const auto resumed =
            runDriver(job({dest, second}, {"--folder-name", folder, "--resume", "--report-language", code}));
        ASSERT_EQ(resumed.exitStatus, 0) << resumed.standardOutput << resumed.standardError;
        EXPECT_NE(resumed.standardOutput.find("\n" + overall), std::string::npos) << resumed.standardOutput;
        for (const fs::path& destination : {dest, second}) {
            const std::string line = driverResultLine((destination / folder).string(), DestinationOutcome::verified,
                                                      language) +
                                     driverSays("destOutcome.counts", {"0", "2", "0"}, language) + ")\n";
            EXPECT_NE(resumed.standardOutput.find(line), std::string::npos) << resumed.standardOutput;
        }
        // The resume's own report: every row verified in place, all of them confirmed.
        DeliveryReport words;
        words.lang = reportLangOf(language);
        words.skipCount = 2;
        words.bytesConfirmed = 300'007;
        bool found = false;
        for (const auto& entry : fs::directory_iterator(dest / folder)) {
            if (entry.path().extension() != ".html") continue;
            const std::string html = readFile(entry.path());
            if (html.find(words.t("st.skip")) == std::string::npos) continue;
            found = true;
            EXPECT_NE(html.find(words.verdictHelp()), std::string::npos) << html;
            EXPECT_NE(html.find(words.summaryFields()[0].second), std::string::npos) << html;  // 2 / 2
            EXPECT_NE(html.find(words.summaryFields()[1].second), std::string::npos) << html;  // 300 KB
        }
        EXPECT_TRUE(found) << "no report of the resume";
    }
}

// A name's directional formatting would show it on the terminal as another name (U+202E writes
// what follows backwards), and a character that draws nothing would make it read as another
// ("C00<U+200B>02.MP4" as "C0002.MP4"): each is shown as a visible mark, as the window shows it.
TEST_F(DriverStart, HiddenCharactersInNamesAreShownAsMarks) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"clip\u202Evom.exe", "clip\u27E8U+202E\u27E9vom.exe"},
        {"a\u2066b\u2069.mov", "a\u27E8U+2066\u27E9b\u27E8U+2069\u27E9.mov"},
        {"mark\u200E\u200F.mov", "mark\u27E8U+200E\u27E9\u27E8U+200F\u27E9.mov"},
        {"arabic\u061C.mov", "arabic\u27E8U+061C\u27E9.mov"},
        {"embed\u202A\u202D.mov", "embed\u27E8U+202A\u27E9\u27E8U+202D\u27E9.mov"},
        {"C00\u200B02.MP4", "C00\u27E8U+200B\u27E902.MP4"},
        {"C00\u200D03.MP4", "C00\u27E8U+200D\u27E903.MP4"},
        {"dst\u3164x.MOV", "dst\u27E8U+3164\u27E9x.MOV"},
        {"tab\tbell\a.MOV", "tab\u27E8U+0009\u27E9bell\u27E8U+0007\u27E9.MOV"},
        // Beside "nbsp x.MOV", a no-break space would print as the same name.
        {"nbsp\u00A0x.MOV", "nbsp\u27E8U+00A0\u27E9x.MOV"},
        {"nbsp x.MOV", "nbsp x.MOV"},
    };
    fs::remove_all(card);
    for (const auto& [name, marked] : names) writeFile(card / name, name);
    const auto result = runDriver(job({dest}, {"--folder-name", "Job"}));
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    for (const auto& [name, marked] : names) {
        EXPECT_NE(result.standardOutput.find("Copiere: " + marked), std::string::npos)
            << marked << result.standardOutput;
        EXPECT_EQ(readFile(dest / "Job" / name), name);
    }
    for (const std::string* out : {&result.standardOutput, &result.standardError}) {
        for (const char* raw : {"\u202A", "\u202D", "\u202E", "\u2066", "\u2069", "\u200E", "\u200F", "\u061C",
                                "\u200B", "\u200D", "\u3164", "\t", "\a"})
            EXPECT_EQ(out->find(raw), std::string::npos) << *out;
    }
}

#endif  // TP_OFFLOAD_DRIVER

}  // namespace
