// scripts/package on the tree these tests were built in: the .deb it makes is the one an update
// would accept, Debian's lintian finds no error in it, and it holds and depends on what the
// installed application needs; and the documents the tree ships (notices, guides) are complete.

#include "KIVOCommercialPlatform/DebPackageVerifier.h"
#include "Tallyport/core/Version.h"
#include "Tallyport/updates/CommercialConfig.h"
#include "platform/Process.h"
#include "tests/KIVOCommercialPlatform/DebFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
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
    for (const char* library : {"libavformat", "libavcodec", "libavutil"})
        EXPECT_NE(depends.find(library), std::string::npos) << depends;
    EXPECT_NE(depends.find("libc6 (>="), std::string::npos) << depends << " (dpkg-shlibdeps)";
    // What the programs run or read, which a fresh machine lacks: without exiftool every clip
    // reads "exiftool not found".
    const std::string fields = run("/usr/bin/dpkg-deb", {"--field", deb.string(), "Depends", "Recommends", "Suggests"}).standardOutput;
    for (const char* needed : {"libimage-exiftool-perl", "fonts-dejavu-core", "fonts-dejavu-extra", "xdg-utils",
                               "qt6-translations-l10n"})
        EXPECT_NE(depends.find(needed), std::string::npos) << needed << " in " << depends;
    EXPECT_NE(fields.find("Recommends: udisks2"), std::string::npos) << fields;
    EXPECT_NE(fields.find("Suggests: rclone"), std::string::npos) << fields;

    // Debian's own check of the package: no error (warnings and notes are for the maintainer).
    const auto checked = run("/usr/bin/lintian", {"--fail-on", "error", "--no-tag-display-limit", deb.string()});
    EXPECT_TRUE(checked.launched) << "lintian is installed by scripts/setup";
    EXPECT_TRUE(checked.succeeded()) << checked.standardOutput << checked.standardError;
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1)
        << "nothing but the package is left in the output folder";
}

// The notices the package ships name what the programs load and read besides what they link:
// FFmpeg's libraries (opened when a clip is first probed), the DejaVu fonts of the PDFs and
// exiftool, each with its Debian copyright text.
TEST(OpenSourceNotices, NameWhatTheProgramsOpenAndReadAtRunTime) {
    const fs::path tree = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    const fs::path notices = tree / "resources/legal/OpenSourceNotices.txt";
    ASSERT_TRUE(fs::exists(notices)) << "built with the application";
    const std::string text = testsupport::readFile(notices);
    for (const char* package : {"libavformat", "libavcodec", "libavutil", "fonts-dejavu-core", "fonts-dejavu-extra",
                                "libimage-exiftool-perl", "libcurl4", "libqt6core6"}) {
        const std::size_t heading = text.find("\n" + std::string(package));
        ASSERT_NE(heading, std::string::npos) << package;
        // The heading is followed by the package's copyright file.
        EXPECT_NE(text.find("Copyright", heading), std::string::npos) << package;
    }
    EXPECT_NE(text.find("Upstream-Name: Image-ExifTool"), std::string::npos) << "exiftool's own copyright text";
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

}  // namespace
