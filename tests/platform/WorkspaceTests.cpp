// The desktop workspace with a fake opener that writes its arguments into a FIFO: the test reads
// what the detached opener was given, and a refused request is shown by the next accepted one
// arriving first.
#include "platform/Workspace.h"

#include "tests/support/ScopedEnv.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fifo_ = dir_.path() / "argv.fifo";
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        opener_ = dir_.path() / "fake-xdg-open";
        testsupport::writeFile(opener_, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" +
                                            fifo_.string() + "'\n");
        fs::permissions(opener_, fs::perms::owner_all);
    }

    // The arguments of the next opener that runs, as "[a][b]".
    std::string nextArguments() {
        std::ifstream in(fifo_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testsupport::TempDir dir_;
    fs::path fifo_;
    fs::path opener_;
    testsupport::ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

TEST_F(WorkspaceTest, OnlyHttpsAddressesAndAbsolutePathsReachTheOpener) {
    platform::DesktopWorkspace workspace(opener_.string());
    const fs::path file = dir_.path() / "clip.mov";
    testsupport::writeFile(file, "x");
    const fs::path folder = dir_.path() / "Card";
    fs::create_directory(folder);

    struct Case {
        const char* name;
        std::function<bool()> call;
    };
    const std::vector<Case> refused = {
        {"option as url", [&] { return workspace.openURL("-x"); }},
        {"help as url", [&] { return workspace.openURL("--help"); }},
        {"http url", [&] { return workspace.openURL("http://example.org/"); }},
        {"file url", [&] { return workspace.openURL("file:///etc/passwd"); }},
        {"bare scheme", [&] { return workspace.openURL("https://"); }},
        {"option as path", [&] { return workspace.openPath("-x"); }},
        {"relative path", [&] { return workspace.openPath("clip.mov"); }},
        {"missing path", [&] { return workspace.openPath(dir_.path() / "gone.mov"); }},
        {"relative folder", [&] { return workspace.openFolder("Card"); }},
        {"file as folder", [&] { return workspace.openFolder(file); }},
        {"relative reveal", [&] { return workspace.revealFile("clip.mov"); }},
    };
    for (const Case& c : refused) EXPECT_FALSE(c.call()) << c.name;

    // Each accepted call reaches the opener with exactly its one argument, and nothing refused
    // above ran before it (the FIFO would hold that first).
    EXPECT_TRUE(workspace.openURL("https://wa.me/40?text=a%20b"));
    EXPECT_EQ(nextArguments(), "[https://wa.me/40?text=a%20b]");
    EXPECT_TRUE(workspace.openPath(file));
    EXPECT_EQ(nextArguments(), "[" + file.string() + "]");
    EXPECT_TRUE(workspace.openFolder(folder));
    EXPECT_EQ(nextArguments(), "[" + folder.string() + "]");
}

TEST_F(WorkspaceTest, RevealWithoutASessionBusOpensTheParentFolder) {
    platform::DesktopWorkspace workspace(opener_.string());
    const fs::path file = dir_.path() / "Card" / "report.pdf";
    fs::create_directory(file.parent_path());
    testsupport::writeFile(file, "%PDF");
    EXPECT_TRUE(workspace.revealFile(file));
    EXPECT_EQ(nextArguments(), "[" + file.parent_path().string() + "]");
}

TEST_F(WorkspaceTest, AMissingOpenerIsReportedAndTheInstalledWorkspaceIsShared) {
    platform::DesktopWorkspace missing((dir_.path() / "no-such-opener").string());
    EXPECT_FALSE(missing.openURL("https://example.org/"));

    auto mine = std::make_shared<platform::DesktopWorkspace>(opener_.string());
    platform::Workspace::install(mine);
    EXPECT_EQ(&platform::Workspace::shared(), mine.get());
    platform::Workspace::install(nullptr);
    EXPECT_NE(&platform::Workspace::shared(), mine.get());
}

}  // namespace
