// scripts/package on the tree these tests were built in: the .deb it makes is the one an update
// would accept, and it holds what the installed application needs.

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

    const std::string depends = run("/usr/bin/dpkg-deb", {"--field", deb.string(), "Depends"}).standardOutput;
    EXPECT_NE(depends.find("pkexec"), std::string::npos) << depends;
    // Loaded at run time, so named by the script rather than found by dpkg-shlibdeps.
    for (const char* library : {"libavformat", "libavcodec", "libavutil"})
        EXPECT_NE(depends.find(library), std::string::npos) << depends;
    EXPECT_NE(depends.find("libc6 (>="), std::string::npos) << depends << " (dpkg-shlibdeps)";
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1)
        << "nothing but the package is left in the output folder";
}

}  // namespace
