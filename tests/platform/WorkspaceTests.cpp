// The desktop workspace with a fake opener that writes down its arguments and answers as the test
// tells it (an exit code, a signal, or staying in the foreground as a viewer does): a refused
// request never reaches it, and its exit status is the workspace's answer.
#include "platform/Workspace.h"

#include "tests/support/ScopedEnv.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        runs_ = dir_.path() / "runs.txt";
        answer_ = dir_.path() / "answer";
        answerWith("0");
        opener_ = dir_.path() / "fake-xdg-open";
        testsupport::writeFile(opener_, "#!/bin/sh\n"
                                        "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + runs_.string() + "'\n"
                                        "echo >> '" + runs_.string() + "'\n"
                                        "case \"$(cat '" + answer_.string() + "')\" in\n"
                                        "  kill) kill -KILL $$ ;;\n"
                                        "  stay) while [ \"$(cat '" + answer_.string() +
                                            "' 2>/dev/null)\" = stay ]; do sleep 0.05; done ;;\n"
                                        "  *) exit \"$(cat '" + answer_.string() + "')\" ;;\n"
                                        "esac\n");
        fs::permissions(opener_, fs::perms::owner_all);
    }
    // A viewer kept in the foreground goes once the answer changes or the folder goes.
    void TearDown() override { answerWith("0"); }

    void answerWith(const std::string& answer) { testsupport::writeFile(answer_, answer); }
    // The arguments of each opener run so far, one "[a][b]" each.
    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::ifstream in(runs_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    testsupport::TempDir dir_;
    fs::path runs_;
    fs::path answer_;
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

    // Nothing refused reached the opener; each accepted call reaches it with exactly its one argument.
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(workspace.openURL("https://wa.me/40?text=a%20b"));
    EXPECT_TRUE(workspace.openPath(file));
    EXPECT_TRUE(workspace.openFolder(folder));
    EXPECT_EQ(runs(), (std::vector<std::string>{"[https://wa.me/40?text=a%20b]", "[" + file.string() + "]",
                                                "[" + folder.string() + "]"}));
}

// The opener's exit status is the answer: "no method available" (3) or any failure is not opened,
// even though the opener was started. One that stays in the foreground (a viewer of a bare session)
// has opened the file, and the call does not wait for it beyond its bound.
TEST_F(WorkspaceTest, TheOpenersExitStatusIsTheAnswer) {
    platform::DesktopWorkspace workspace(opener_.string(), std::chrono::milliseconds(400));
    const fs::path file = dir_.path() / "clip.mov";
    testsupport::writeFile(file, "x");
    const struct {
        const char* answer;
        bool opened;
    } cases[] = {{"0", true}, {"3", false}, {"4", false}, {"1", false}, {"kill", false}, {"stay", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        answerWith(c.answer);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(workspace.openPath(file), c.opened);
        // Bounded by the answer's wait, however long the opener stays.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
        EXPECT_EQ(runs().back(), "[" + file.string() + "]");
    }
}

TEST_F(WorkspaceTest, RevealWithoutASessionBusOpensTheParentFolder) {
    platform::DesktopWorkspace workspace(opener_.string());
    const fs::path file = dir_.path() / "Card" / "report.pdf";
    fs::create_directory(file.parent_path());
    testsupport::writeFile(file, "%PDF");
    EXPECT_TRUE(workspace.revealFile(file));
    EXPECT_EQ(runs(), std::vector<std::string>{"[" + file.parent_path().string() + "]"});
    answerWith("3");
    EXPECT_FALSE(workspace.revealFile(file));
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
