// scripts/package on the tree these tests were built in: the .deb it makes is the one an update
// would accept, Debian's lintian finds no error in it, and it holds and depends on what the
// installed application needs; and the documents the tree ships (notices, guides) are complete.

#include "KIVOCommercialPlatform/DebPackageVerifier.h"
#include "Tallyport/core/Version.h"
#include "Tallyport/updates/CommercialConfig.h"
#include "Tallyport/updates/SelfUninstaller.h"
#include "platform/Process.h"
#include "tests/KIVOCommercialPlatform/DebFixture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

platform::ProcessResult run(const std::string& program, std::vector<std::string> arguments) {
    platform::ProcessOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    return platform::Process::run(std::move(options));
}

TEST(PackageScript, MakesThePackageTheUpdateVerifierAcceptsWithTheDesktopEntryAndTheExtractor) {
    // <tree>/tests/updates/<this program>
    const fs::path tree = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    ASSERT_TRUE(fs::exists(tree / "bin/tallyport")) << "the application is built with the tests";
    testsupport::TempDir out;
    // The tree's own files at its top, where an install script writes its manifest.
    auto topFiles = [&tree] {
        std::set<std::string> files;
        for (const auto& entry : fs::directory_iterator(tree))
            if (entry.is_regular_file()) files.insert(entry.path().filename().string());
        return files;
    };
    const auto filesBefore = topFiles();

    const auto made = run("/bin/bash", {TP_SOURCE_DIR "/scripts/package", tree.string(), out.path().string()});
    ASSERT_TRUE(made.succeeded()) << made.standardError;
    const std::string arch = platform::trimmedOutput(run("/usr/bin/dpkg", {"--print-architecture"}).standardOutput);
    const std::string version = tallyport::productVersion();
    const fs::path deb = out / ("tallyport_" + version + "-" + tallyport::buildNumber() + "_" + arch + ".deb");
    EXPECT_EQ(platform::trimmedOutput(made.standardOutput), deb.string());
    ASSERT_TRUE(fs::exists(deb));

    // What an update of this version and build proves before it installs.
    auto manifest = testsupport::manifestFor(deb, version);
    manifest.build = std::stoll(tallyport::buildNumber());
    const auto verified = kivo::DebPackageVerifier::verify(deb.string(), manifest, tallyport::CommercialConfig::packagePins());
    EXPECT_TRUE(verified.ok()) << (verified.ok() ? "" : verified.error().debugText());

    const auto contents = run("/usr/bin/dpkg-deb", {"--contents", deb.string()});
    ASSERT_TRUE(contents.succeeded()) << contents.standardError;
    for (const char* file : {"./usr/bin/tallyport", "./usr/libexec/tallyport/kivo-metadata-core",
                             "./usr/share/applications/dev.velmar.tallyport.desktop",
                             "./usr/share/icons/hicolor/scalable/apps/dev.velmar.tallyport.svg",
                             "./usr/share/tallyport/legal/Terms-en.txt"})
        EXPECT_TRUE(kivo::DebPackageVerifier::listsRegularFile(contents.standardOutput, file)) << file;
    for (const char* file : {"./usr/share/doc/tallyport/copyright", "./usr/share/doc/tallyport/changelog.Debian.gz",
                             "./usr/share/man/man1/tallyport.1.gz", "./usr/share/man/man1/tallyport-offload.1.gz"})
        EXPECT_TRUE(kivo::DebPackageVerifier::listsRegularFile(contents.standardOutput, file)) << file;

    const std::string depends = run("/usr/bin/dpkg-deb", {"--field", deb.string(), "Depends"}).standardOutput;
    EXPECT_NE(depends.find("pkexec"), std::string::npos) << depends;
    // Loaded at run time, so named by the script rather than found by dpkg-shlibdeps.
    for (const char* library : {"libavformat", "libavcodec", "libavutil", "libcairo2", "libpango-1.0-0",
                                "libpangocairo-1.0-0", "libgdk-pixbuf-2.0-0"})
        EXPECT_NE(depends.find(library), std::string::npos) << depends;
    EXPECT_NE(depends.find("libc6 (>="), std::string::npos) << depends << " (dpkg-shlibdeps)";
    // What the programs run or read, which a fresh machine lacks: without exiftool every clip
    // reads "exiftool not found".
    const std::string fields = run("/usr/bin/dpkg-deb", {"--field", deb.string(), "Depends", "Recommends", "Suggests"}).standardOutput;
    for (const char* needed : {"libimage-exiftool-perl", "fonts-dejavu-core", "fonts-dejavu-extra", "xdg-utils",
                               "qt6-translations-l10n"})
        EXPECT_NE(depends.find(needed), std::string::npos) << needed << " in " << depends;
    EXPECT_NE(fields.find("Recommends: udisks2"), std::string::npos) << fields;
    // What the programs open by name at run time, each through the package that holds it: in
    // Depends when they cannot work without it, in Recommends when only that feature goes (the
    // end-of-job notification without libnotify).
    const auto fieldOf = [&deb](const char* field) {
        return run("/usr/bin/dpkg-deb", {"--field", deb.string(), field}).standardOutput;
    };
    const struct {
        const char* library;
        const char* field;
    } opened[] = {
        {"libcairo.so.2", "Depends"},          {"libpango-1.0.so.0", "Depends"}, {"libpangocairo-1.0.so.0", "Depends"},
        {"libgdk_pixbuf-2.0.so.0", "Depends"}, {"libnotify.so.4", "Recommends"},
    };
    for (const auto& o : opened) {
        const auto owner = run("/usr/bin/dpkg", {"-S", std::string("*/") + o.library});
        const std::string owned = owner.standardOutput.substr(0, owner.standardOutput.find(':'));
        ASSERT_FALSE(owned.empty()) << o.library << ": " << owner.standardError;
        const std::string listed = fieldOf(o.field);
        EXPECT_NE((", " + platform::trimmedOutput(listed) + ",").find(", " + owned + ","), std::string::npos)
            << o.library << " (" << owned << ") in " << o.field << ": " << listed;
    }
    EXPECT_NE(fields.find("Suggests: rclone"), std::string::npos) << fields;

    EXPECT_EQ(topFiles(), filesBefore) << "the package script writes nothing into the tree";

    // Debian's own check of the package, pedantic: nothing at all but what the package's overrides
    // give their reasons for. A tree built for the tests is never shipped: without the optimiser
    // (Debug) there are no checked buffer functions, and a sanitizer's programs are linked at a
    // fixed address and bind their symbols lazily; a shipped build has checked functions, is
    // position-independent, and binds every symbol at start behind read-only relocations.
    const std::string cache = testsupport::readFile(tree / "CMakeCache.txt");
    const bool shippable = cache.find("\nTP_SANITIZE:STRING=\n") != std::string::npos &&
                           cache.find("\nCMAKE_BUILD_TYPE:STRING=Release\n") != std::string::npos;
    std::vector<std::string> lintian{"--info", "--pedantic", "--fail-on", "error,warning,info,pedantic",
                                     "--tag-display-limit", "0"};
    if (!shippable) {
        lintian.insert(lintian.end(), {"--suppress-tags", "hardening-no-fortify-functions,hardening-no-bindnow,hardening-no-pie,hardening-no-relro"});
    }
    lintian.push_back(deb.string());
    const auto checked = run("/usr/bin/lintian", lintian);
    EXPECT_TRUE(checked.launched) << "lintian is installed by scripts/setup";
    EXPECT_TRUE(checked.succeeded()) << checked.standardOutput << checked.standardError;
    EXPECT_EQ(checked.standardOutput, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1)
        << "nothing but the package is left in the output folder";
}

// The notices the package ships name what the programs load and read besides what they link:
// FFmpeg's libraries (opened when a clip is first probed), the DejaVu fonts of the PDFs and
// exiftool, each with its Debian copyright text.
// A built tree's programs carry its build number: another asked for with TREE is refused aloud,
// before anything is written, rather than ignored.
TEST(PackageScript, ABuildNumberATreeWasNotBuiltWithIsRefusedAndSaid) {
    const fs::path tree = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    testsupport::TempDir out;
    const std::string other = std::to_string(std::stoll(tallyport::buildNumber()) + 1);
    const testsupport::ScopedEnv number("TP_BUILD_NUMBER", other);
    const auto refused = run("/bin/bash", {TP_SOURCE_DIR "/scripts/package", tree.string(), out.path().string()});
    EXPECT_EQ(refused.exitStatus, 1) << refused.standardOutput;
    EXPECT_NE(refused.standardError.find("built with build number " + tallyport::buildNumber()), std::string::npos)
        << refused.standardError;
    EXPECT_NE(refused.standardError.find("TP_BUILD_NUMBER=" + other), std::string::npos) << refused.standardError;
    EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST(OpenSourceNotices, NameWhatTheProgramsOpenAndReadAtRunTime) {
    const fs::path tree = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    const fs::path notices = tree / "resources/legal/OpenSourceNotices.txt";
    ASSERT_TRUE(fs::exists(notices)) << "built with the application";
    const std::string text = testsupport::readFile(notices);
    // Beside them: the X11 platform plugin's own libraries, Qt's translations and the header-only
    // JSON library compiled into every program.
    for (const char* package :
         {"libavformat", "libavcodec", "libavutil", "libcairo2", "libpango-1.0-0", "libpangocairo-1.0-0",
          "libgdk-pixbuf-2.0-0", "fonts-dejavu-core", "fonts-dejavu-extra", "libimage-exiftool-perl", "libcurl4",
          "libqt6core6", "libxcb-xkb1", "libxkbcommon-x11-0", "qt6-translations-l10n", "nlohmann-json3-dev",
          "libnotify4"}) {
        const std::size_t heading = text.find("\n" + std::string(package));
        ASSERT_NE(heading, std::string::npos) << package;
        // The heading is followed by the package's copyright file.
        EXPECT_NE(text.find("Copyright", heading), std::string::npos) << package;
    }
    EXPECT_NE(text.find("Upstream-Name: Image-ExifTool"), std::string::npos) << "exiftool's own copyright text";
}

// An X server of the test's own: Xvfb on a free display, which it names on a pipe once it takes
// connections.
class OwnXServer {
public:
    OwnXServer() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only the pipe's writing end, as descriptor 3, crosses the exec.
            if (::dup2(ready[1], 3) < 0) ::_exit(126);
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        pollfd named{ready[0], POLLIN, 0};
        // A bound for a server that never starts, not a measurement.
        if (pid_ > 0 && ::poll(&named, 1, 60'000) == 1) {
            char number[32];
            const ssize_t got = ::read(ready[0], number, sizeof number);
            if (got > 0) display_ = ":" + platform::trimmedOutput(std::string(number, static_cast<std::size_t>(got)));
        }
        ::close(ready[0]);
    }
    ~OwnXServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        (void)::waitpid(pid_, &status, 0);
    }
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    // ":<n>", or empty when the server did not start.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The packages that own `paths`, by dpkg's one answer; a path of no package maps to nothing. dpkg
// knows a library by the path it was unpacked to, which on a merged /usr may be the /lib one.
std::map<std::string, std::set<std::string>> owningPackages(const std::set<std::string>& paths) {
    std::vector<std::string> arguments{"--search"};
    for (const std::string& path : paths) {
        arguments.push_back(path);
        if (path.starts_with("/usr/lib/")) arguments.push_back(path.substr(4));
    }
    // Lines read "pkg:arch: /path" or "pkg1, pkg2: /path"; the exit status is 1 when one is unknown.
    const auto answer = run("/usr/bin/dpkg-query", arguments);
    std::map<std::string, std::set<std::string>> owners;
    std::istringstream lines(answer.standardOutput);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("diversion ")) continue;
        const auto colon = line.find(": /");
        if (colon == std::string::npos) continue;
        std::string path = line.substr(colon + 2);
        if (!paths.contains(path)) path = "/usr" + path;
        std::istringstream names(line.substr(0, colon));
        std::string name;
        while (std::getline(names, name, ',')) {
            if (name.starts_with(' ')) name.erase(0, 1);
            owners[path].insert(name.substr(0, name.find(':')));
        }
    }
    return owners;
}

// The window's program as a desktop session runs it, on an X server (Qt's offscreen platform
// loads none of X's libraries): the package of every library it maps once its window is up is
// named in the notices, and none of those libraries is of no package.
TEST(OpenSourceNotices, NameThePackageOfEveryLibraryTheRunningWindowMaps) {
    const fs::path tree = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    const std::string notices = testsupport::readFile(tree / "resources/legal/OpenSourceNotices.txt");
    ASSERT_TRUE(fs::exists("/usr/bin/Xvfb")) << "xvfb is installed by scripts/setup";

    testsupport::TempDir home;
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const char* name : {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                             "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS"})
        environment.erase(name);
    environment["HOME"] = home.path().string();
    environment["XDG_RUNTIME_DIR"] = (home / "run").string();

    // Up once the X11 platform plugin, the input context and the image formats are mapped: the
    // window has been built and shown.
    auto up = [](const std::string& text) {
        return text.find("/platforms/libqxcb.so") != std::string::npos &&
               text.find("/platforminputcontexts/") != std::string::npos &&
               text.find("/imageformats/") != std::string::npos;
    };
    // Whether the process has ended (it is then a zombie until waited for).
    auto ended = [](pid_t pid) {
        const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
    };
    std::string mapped;
    platform::ProcessResult result;
    // An X server started while another one on the same machine ends can be handed a display
    // number whose socket that other one then takes away: the window cannot connect to it and
    // ends at once. A new server is then started; any other end of the window is a failure.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const OwnXServer x;
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        environment["DISPLAY"] = x.display();
        platform::ProcessOptions options;
        options.program = (tree / "bin/tallyport").string();
        options.environment = environment;
        platform::Process window(options);
        ASSERT_TRUE(window.start());
        const std::string maps = "/proc/" + std::to_string(window.pid()) + "/maps";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!up(mapped = testsupport::readFile(maps)) && !ended(window.pid()) &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd none{-1, 0, 0};
            (void)::poll(&none, 1, 50);  // the maps file cannot be waited on: looked at again shortly
        }
        window.terminate();
        // Ended by us, its status says nothing; a window that ended before it came up tells why.
        result = window.wait();
        if (up(mapped) || result.standardError.find("could not connect to display") == std::string::npos) break;
    }
    ASSERT_TRUE(up(mapped)) << mapped << "\nexit status " << result.exitStatus << ", signal " << result.termSignal
                            << ", standard error:\n" << result.standardError;

    std::set<std::string> libraries;
    std::istringstream lines(mapped);
    std::string line;
    while (std::getline(lines, line)) {
        const auto slash = line.find(" /");
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash + 1);
        if (path.find(".so") != std::string::npos && !path.starts_with(tree.string())) libraries.insert(path);
    }
    const auto owners = owningPackages(libraries);
    for (const std::string& library : libraries) {
        const auto owned = owners.find(library);
        EXPECT_NE(owned, owners.end()) << library << " is of no package";
        if (owned == owners.end()) continue;
        for (const std::string& package : owned->second)
            EXPECT_NE(notices.find("\n" + package + "\n"), std::string::npos) << package << " (" << library << ")";
    }
}

// The guides the Help menu opens: one per language, each titled as the help window is and signed by
// the application, so a PDF reader's title bar and document properties name it.
TEST(UserGuides, EachLanguageHasItsTitledGuide) {
    const fs::path tree = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    const struct {
        const char* file;
        const char* title;
    } guides[] = {{"Tallyport_Ghid_RO.pdf", "Ghid de utilizare Tallyport"},
                  {"Tallyport_Guide_EN.pdf", "Tallyport User Guide"},
                  {"Tallyport_Guia_ES.pdf", "Guía de uso de Tallyport"}};
    for (const auto& guide : guides) {
        const auto info = run("/usr/bin/pdfinfo", {(tree / "resources" / guide.file).string()});
        ASSERT_TRUE(info.succeeded()) << guide.file << ": " << info.standardError;
        EXPECT_NE(info.standardOutput.find(std::string("Title:           ") + guide.title + "\n"), std::string::npos)
            << info.standardOutput;
        EXPECT_NE(info.standardOutput.find("Author:          Tallyport\n"), std::string::npos) << info.standardOutput;
    }
}

// The options a text names: "-h", "--read-back", each once. A hyphen inside a word ("SHA-1",
// "tallyport-offload") starts none.
std::set<std::string> optionsNamed(const std::string& text) {
    static const std::regex option(R"((^|[^A-Za-z0-9_-])(--?[a-z][a-z0-9-]*))");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        found.insert((*it)[2]);
    return found;
}

// A manual page as man shows its words: "\-" is a hyphen, "\fB" and its kind change the font.
std::string manualPageWords(const fs::path& page) {
    std::string text = testsupport::readFile(page);
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    return std::regex_replace(text, std::regex(R"(\\f[RBIP])"), "");
}

// tallyport-offload's manual page and each guide's command-line section name exactly the options
// its --help prints; the window's page names every folder the application keeps for a user.
TEST(ManualPages, NameEveryOptionOfTheDriverAndEveryFolderOfTheApplication) {
    const fs::path tree = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    const auto help = run((tree / "bin/tallyport-offload").string(), {"--help"});
    ASSERT_TRUE(help.succeeded()) << help.standardError;
    const std::set<std::string> options = optionsNamed(help.standardOutput);
    for (const char* known : {"-h", "--help", "--source", "--report-language", "--chunk-mib", "--ram-limit-mib"})
        EXPECT_TRUE(options.contains(known)) << known << " in " << help.standardOutput;

    EXPECT_EQ(optionsNamed(manualPageWords(TP_SOURCE_DIR "/packaging/tallyport-offload.1")), options);
    for (const char* guide : {"Tallyport_Ghid_RO.txt", "Tallyport_Guide_EN.txt", "Tallyport_Guia_ES.txt"}) {
        const std::string text = testsupport::readFile(fs::path(TP_SOURCE_DIR "/Tallyport/shell/resources/guide") / guide);
        EXPECT_EQ(optionsNamed(text), options) << guide;
    }

    const testsupport::ScopedEnv home("HOME", "/home/crew");
    const testsupport::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt), data("XDG_DATA_HOME", std::nullopt),
        state("XDG_STATE_HOME", std::nullopt), cache("XDG_CACHE_HOME", std::nullopt);
    const std::string page = manualPageWords(TP_SOURCE_DIR "/packaging/tallyport.1");
    for (const tallyport::UserDataPath& kept : tallyport::SelfUninstaller::dataPaths()) {
        // The application's own folder in each XDG place: "~/.local/state/Tallyport".
        std::string folder = "~" + kept.path.string().substr(std::string("/home/crew").size());
        folder = folder.substr(0, folder.find("/Tallyport") + std::string("/Tallyport").size());
        EXPECT_NE(page.find(folder), std::string::npos) << folder << " in tallyport(1)";
    }
}

}  // namespace
