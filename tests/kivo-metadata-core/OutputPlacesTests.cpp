// The built extractor writes only the files it means to: the Resolve CSV into whatever stands at
// "--out" (never swapping it for something else), one sidecar per clip, sidecars for long names,
// and nothing opened at a sidecar's name but a regular file.
#include "tests/kivo-metadata-core/ExtractorTestSupport.h"
#include "tests/support/FifoFeeder.h"
#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using kivo::testing::environmentWith;
using kivo::testing::FakeExiftool;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// The extractor in `workingDirectory`, given at most a minute: a run that waits on a FIFO or a
// device fails its test instead of holding the suite.
platform::ProcessResult runBounded(const std::vector<std::string>& arguments, const FakeExiftool& exiftool,
                                   const fs::path& workingDirectory) {
    platform::ProcessOptions options;
    options.program = KIVO_EXTRACTOR;
    options.arguments = arguments;
    options.environment = environmentWith({{"KIVO_EXIFTOOL", exiftool.program()}});
    options.workingDirectory = workingDirectory.string();
    options.timeout = std::chrono::seconds(60);
    return platform::Process::run(std::move(options));
}

// A tmpfs whose device nodes can be opened (TmpfsMount's cannot), in the tests' private mount
// namespace where there is one.
class DeviceTmpfs : public testsupport::TestMount {
public:
    explicit DeviceTmpfs(const fs::path& where)
        : TestMount(where, "tmpfs", "tmpfs", MS_NOSUID, "size=1048576,mode=0755") {}
};

// Why a character device cannot be made at `at` ("" when it was made).
std::string makeCharacterDevice(const fs::path& at, unsigned major, unsigned minor) {
    if (::mknod(at.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0)
        return "mknod is refused here: " + platform::errnoText(errno);
    return "";
}

std::string kindOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "nothing";
    if (S_ISLNK(st.st_mode)) return "link";
    if (S_ISREG(st.st_mode)) return "file";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISCHR(st.st_mode)) return "character device";
    if (S_ISDIR(st.st_mode)) return "folder";
    return "other";
}

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

unsigned creationMask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<unsigned>(mask);
}

// Whether anything opened `path` (the node itself, not through a link) while `action` ran.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, path.c_str(), IN_OPEN);
    }
    ~OpenWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool watching() const { return fd_ >= 0; }
    bool opened() const {
        alignas(inotify_event) char buffer[4096];
        return ::read(fd_, buffer, sizeof buffer) > 0;
    }

private:
    int fd_;
};

class OutputPlaces : public ::testing::Test {
protected:
    void SetUp() override {
        exiftool_.set("numeric", "[]");
        exiftool_.set("printed", "[]");
        writeFile(root_ / "card/a.mov", "x");
        // The CSV every run of this card writes, made where nothing stood.
        const auto r = runBounded({"resolve-csv", "card", "--out", "reference.csv"}, exiftool_, root_.path());
        ASSERT_EQ(r.exitStatus, 0) << r.standardError;
        csv_ = readFile(root_ / "reference.csv");
        ASSERT_TRUE(csv_.starts_with("\xff\xfe")) << "UTF-16 with its byte-order mark";
    }

    platform::ProcessResult resolveCsvTo(const fs::path& out) const {
        return runBounded({"resolve-csv", "card", "--out", out.string()}, exiftool_, root_.path());
    }
    static std::string summary(const fs::path& out) {
        return nlohmann::json{{"excluded_ambiguous", nlohmann::json::array()}, {"out", out.string()}, {"rows", 1}}.dump() +
               "\n";
    }

    TempDir root_;
    FakeExiftool exiftool_;
    std::string csv_;
};

TEST_F(OutputPlaces, TheCsvReplacesARegularFileAndIsWrittenIntoWhateverElseStandsThere) {
    const fs::path folder = root_.path();
    const fs::path target = folder / "target.csv";
    const fs::path pipe = folder / "pipe";
    struct Case {
        std::string name;
        fs::path out;
        std::function<void(const fs::path& out)> plant;
        std::string kindAfter;
        fs::path holder;  // the file that must hold the CSV, if any
        fs::path fifo;    // the FIFO whose reader must get the CSV, if any
    };
    const std::vector<Case> cases{
        {"nothing there", folder / "r.csv", [](const fs::path&) {}, "file", folder / "r.csv", {}},
        {"a regular file", folder / "r.csv",
         [](const fs::path& out) {
             writeFile(out, "old");
             ::chmod(out.c_str(), 0640);
         },
         "file", folder / "r.csv", {}},
        // Its temporary would be longer than a file name may be.
        {"a name of 250 bytes", folder / (std::string(246, 'r') + ".csv"), [](const fs::path&) {}, "file",
         folder / (std::string(246, 'r') + ".csv"), {}},
        {"a link to a file", folder / "r.csv",
         [&target](const fs::path& out) {
             writeFile(target, "old");
             ::chmod(target.c_str(), 0600);
             fs::create_symlink("target.csv", out);
         },
         "link", target, {}},
        {"a FIFO with a reader", folder / "r.csv", [](const fs::path& out) { ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0); },
         "fifo", {}, folder / "r.csv"},
        {"a link to a FIFO with a reader", folder / "r.csv",
         [&pipe](const fs::path& out) {
             ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
             fs::create_symlink("pipe", out);
         },
         "link", {}, pipe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant(c.out);
        std::future<std::string> reader;
        if (!c.fifo.empty()) reader = std::async(std::launch::async, [fifo = c.fifo] { return readFifo(fifo); });
        const unsigned modeBefore = c.holder.empty() ? 0u : modeOf(c.holder);

        const auto r = resolveCsvTo(c.out);

        EXPECT_EQ(r.exitStatus, 0) << r.standardError;
        EXPECT_EQ(r.standardOutput, summary(c.out));
        EXPECT_EQ(kindOf(c.out), c.kindAfter);
        if (!c.fifo.empty()) {
            EXPECT_EQ(reader.get(), csv_);
        }
        if (!c.holder.empty()) {
            EXPECT_EQ(readFile(c.holder), csv_);
            // A file that stood there keeps its permission bits; a new one gets the usual ones.
            EXPECT_EQ(modeOf(c.holder), modeBefore == 0 ? (0644u & ~creationMask()) : modeBefore);
        }
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
        for (const fs::path& planted : {c.out, target, pipe}) fs::remove(planted);
    }
}

// Through a link as given directly: the CSV is written beside the file the link leads to and
// renamed over it, so a disk that fills up leaves the earlier CSV whole, and the link stays.
TEST_F(OutputPlaces, ThroughALinkAFullDiskLeavesTheEarlierCsvWhole) {
    // Enough clips that the new CSV outgrows the earlier one and the little room left.
    for (int i = 0; i < 150; ++i) writeFile(root_ / "bigcard" / ("clip_" + std::string(80, 'x') + std::to_string(i) + ".mov"), "x");
    const fs::path disk = root_ / "disk";
    testsupport::TmpfsMount tmpfs(disk, 256 * 1024);
    if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs here: " << tmpfs.error();
    const fs::path target = disk / "earlier.csv";
    const std::string earlier = csv_ + std::string(8192, 'e');
    writeFile(target, earlier);
    ::chmod(target.c_str(), 0640);
    const fs::path link = root_ / "r.csv";
    fs::create_symlink(target, link);
    {
        const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, "f", 1) == 1) {
        }
        ::close(fd);
    }

    const auto full = runBounded({"resolve-csv", "bigcard", "--out", link.string()}, exiftool_, root_.path());
    EXPECT_NE(full.exitStatus, 0) << full.standardOutput;
    EXPECT_TRUE(readFile(target) == earlier) << "the earlier CSV is cut or changed";
    EXPECT_EQ(kindOf(link), "link");
    for (const auto& entry : fs::directory_iterator(disk))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

    // With room again the link's file gets the whole new CSV, with its own permission bits.
    fs::remove(disk / "filler");
    const auto roomy = runBounded({"resolve-csv", "bigcard", "--out", link.string()}, exiftool_, root_.path());
    EXPECT_EQ(roomy.exitStatus, 0) << roomy.standardError;
    EXPECT_EQ(kindOf(link), "link");
    EXPECT_GT(readFile(target).size(), earlier.size());
    EXPECT_EQ(modeOf(target), 0640u);
}

TEST_F(OutputPlaces, TheCsvGoesIntoThisProcesssOwnStandardOutputThroughALink) {
    // What "/dev/stdout" is, made in the test's own folder: the CSV joins the stream in order.
    const fs::path out = root_ / "stdout";
    fs::create_symlink("/proc/self/fd/1", out);
    const auto r = resolveCsvTo(out);
    EXPECT_EQ(r.exitStatus, 0) << r.standardError;
    EXPECT_EQ(r.standardOutput, csv_ + summary(out));
    EXPECT_EQ(kindOf(out), "link");
}

TEST_F(OutputPlaces, ACharacterDeviceStaysADevice) {
    const fs::path devices = root_ / "devices";
    DeviceTmpfs mount(devices);
    SKIP_UNLESS_MOUNTED(mount);
    const fs::path out = devices / "null";
    if (const std::string reason = makeCharacterDevice(out, 1, 3); !reason.empty()) GTEST_SKIP() << reason;

    const auto r = resolveCsvTo(out);

    EXPECT_EQ(r.exitStatus, 0) << r.standardError;
    EXPECT_EQ(r.standardOutput, summary(out));
    struct stat st {};
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(std::distance(fs::directory_iterator(devices), fs::directory_iterator()), 1);
}

TEST_F(OutputPlaces, WhatMayNotBeWrittenIsRefusedWithTheSystemsTextAndLeftAsItWas) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& out)> plant;
        std::string error;
        std::string kindAfter;
    };
    const std::vector<Case> cases{
        // Root may write it, but no one meant it to be written.
        {"a read-only file",
         [](const fs::path& out) {
             writeFile(out, "old");
             ::chmod(out.c_str(), 0444);
         },
         "Permission denied (os error 13)", "file"},
        {"a link to a read-only file",
         [](const fs::path& out) {
             writeFile(out.parent_path() / "target.csv", "old");
             ::chmod((out.parent_path() / "target.csv").c_str(), 0444);
             fs::create_symlink("target.csv", out);
         },
         "Permission denied (os error 13)", "link"},
        {"a folder", [](const fs::path& out) { fs::create_directory(out); }, "Is a directory (os error 21)", "folder"},
        {"a link that leads nowhere", [](const fs::path& out) { fs::create_symlink("gone.csv", out); },
         "No such file or directory (os error 2)", "link"},
        {"a folder that does not exist", [](const fs::path&) {}, "No such file or directory (os error 2)", "nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const fs::path out = c.name == "a folder that does not exist" ? folder / "gone/r.csv" : folder / "r.csv";
        c.plant(out);

        const auto r = resolveCsvTo(out);

        EXPECT_EQ(r.exitStatus, 101);
        EXPECT_EQ(r.standardOutput, "");
        EXPECT_EQ(r.standardError, "kivo-metadata-core: write csv: " + c.error + "\n");
        EXPECT_EQ(kindOf(out), c.kindAfter);
        if (c.kindAfter == "file" || fs::exists(folder / "target.csv")) {
            const fs::path file = c.kindAfter == "file" ? out : folder / "target.csv";
            EXPECT_EQ(readFile(file), "old");
            EXPECT_EQ(modeOf(file), 0444u);
        }
    }
}

TEST_F(OutputPlaces, TwoClipsNeverShareASidecar) {
    writeFile(root_ / "d1/c.mov", "one");
    writeFile(root_ / "d2/c.mov", "two");
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> results;
    };
    const std::vector<Case> cases{
        // ".." resolved in the text first: the two folders are told apart under the output.
        {{"export", "d1/../d2/c.mov", "d1/c.mov", "--out-dir", "o"},
         {R"(Written("o/d2/c.mov.kivo-metadata.json"))", R"(Written("o/d1/c.mov.kivo-metadata.json"))"}},
        // One clip spelled twice still maps to one sidecar: the second says whose it is.
        {{"export", "d1/c.mov", "./d1/c.mov", "--out-dir", "p"},
         {R"(Written("p/c.mov.kivo-metadata.json"))",
          R"(Error("the sidecar p/c.mov.kivo-metadata.json is already that of d1/c.mov"))"}},
        {{"export", "d2/c.mov", "d2/./c.mov"},
         {R"(Written("d2/c.mov.kivo-metadata.json"))",
          R"(Error("the sidecar d2/./c.mov.kivo-metadata.json is already that of d2/c.mov"))"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[1] + " " + c.arguments[2]);
        const auto r = runBounded(c.arguments, exiftool_, root_.path());
        ASSERT_EQ(r.exitStatus, 0) << r.standardError;
        std::vector<std::string> results;
        std::istringstream lines(r.standardOutput);
        for (std::string line; std::getline(lines, line);) results.push_back(nlohmann::json::parse(line)["result"]);
        EXPECT_EQ(results, c.results);
    }
    // Each sidecar describes the clip of its own folder.
    EXPECT_EQ(nlohmann::json::parse(readFile(root_ / "o/d2/c.mov.kivo-metadata.json"))["source"]["dir"], "d1/../d2");
    EXPECT_EQ(nlohmann::json::parse(readFile(root_ / "o/d1/c.mov.kivo-metadata.json"))["source"]["dir"], "d1");
}

TEST_F(OutputPlaces, LongClipNamesGetTheirSidecarUpToTheLongestNameAllowed) {
    // A sidecar's name is the clip's and 19 bytes more: 236 bytes is the longest clip name with a
    // sidecar beside it on a filesystem of 255-byte names.
    const std::vector<std::pair<std::size_t, std::string>> cases{
        {218, ""}, {224, ""}, {232, ""}, {236, ""},
        {237, "File name too long (os error 36)"}, {240, "File name too long (os error 36)"}};
    std::vector<std::string> arguments{"export"};
    char letter = 'a';
    for (const auto& [length, error] : cases) {
        const std::string name = std::string(length - 4, letter++) + ".mov";
        writeFile(root_ / "long" / name, "x");
        arguments.push_back("long/" + name);
    }
    const auto r = runBounded(arguments, exiftool_, root_.path());
    ASSERT_EQ(r.exitStatus, 0) << r.standardError;
    std::istringstream lines(r.standardOutput);
    std::size_t i = 0;
    for (std::string line; std::getline(lines, line); ++i) {
        ASSERT_LT(i, cases.size());
        SCOPED_TRACE(std::to_string(cases[i].first) + " bytes");
        const std::string expected =
            cases[i].second.empty() ? "Written(\"" + arguments[i + 1] + ".kivo-metadata.json\")" : "Error(\"" + cases[i].second + "\")";
        EXPECT_EQ(nlohmann::json::parse(line)["result"], expected);
    }
    EXPECT_EQ(i, cases.size());
    // The clips and four sidecars: no temporary stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "long"), fs::directory_iterator()), 10);
}

TEST_F(OutputPlaces, AtASidecarsNameOnlyARegularFileIsEverOpened) {
    const fs::path devices = root_ / "devices";
    DeviceTmpfs mount(devices);
    struct Case {
        std::string name;
        fs::path folder;
        // Plants what stands at the sidecar's name; returns the node to watch ("" for none) or
        // "skip:" and the reason.
        std::function<std::string(const fs::path& sidecar)> plant;
        std::string kindAfter;
    };
    const std::vector<Case> cases{
        {"a FIFO", root_ / "fifo", [](const fs::path& s) { ::mkfifo(s.c_str(), 0600); return s.string(); }, "fifo"},
        {"a link to a FIFO", root_ / "fifolink",
         [](const fs::path& s) {
             ::mkfifo((s.parent_path() / "pipe").c_str(), 0600);
             fs::create_symlink("pipe", s);
             return (s.parent_path() / "pipe").string();
         },
         "link"},
        {"a link to /dev/zero", root_ / "zero", [](const fs::path& s) { fs::create_symlink("/dev/zero", s); return std::string(); },
         "link"},
        {"a character device", devices,
         [&mount](const fs::path& s) {
             if (!mount.mounted()) return "skip:a mount cannot be made here: " + mount.error();
             const std::string reason = makeCharacterDevice(s, 1, 5);
             return reason.empty() ? s.string() : "skip:" + reason;
         },
         "character device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.folder / "C0001.MOV", "clip");
        const fs::path sidecar = c.folder / "C0001.MOV.kivo-metadata.json";
        const std::string watched = c.plant(sidecar);
        if (watched.starts_with("skip:")) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << watched.substr(5) << "\n";
            continue;
        }
        std::optional<OpenWatch> watch;
        if (!watched.empty()) watch.emplace(watched);

        const auto r = runBounded({"export", (c.folder / "C0001.MOV").string()}, exiftool_, root_.path());

        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, 0) << r.standardError;
        const nlohmann::json refused{{"clip", (c.folder / "C0001.MOV").string()},
                                     {"result", "RefusedForeign(\"" + sidecar.string() + "\")"}};
        EXPECT_EQ(r.standardOutput, refused.dump() + "\n");
        EXPECT_EQ(kindOf(sidecar), c.kindAfter);
        if (watch) {
            ASSERT_TRUE(watch->watching());
            EXPECT_FALSE(watch->opened()) << "the node was opened";
        }
    }
}

}  // namespace
}  // namespace kivo
