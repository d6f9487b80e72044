// The job driver stays for the card's eject after the job's end and says what came of it, with
// the job's exit status. The card is a real mount, described as a USB card reader's removable
// disk by a sysfs tree of the test's own bound over /sys in the test's private mount namespace;
// udisksctl is a stand-in script found first in the driver's PATH.
#include "Tallyport/engine/settings/StoredOptions.h"
#include "Tallyport/localisation/L.h"
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/FakeVolumeTree.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace {

using namespace jobtest;

#ifdef TP_OFFLOAD_DRIVER

class DriverEjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // /sys is replaced for this process only: never where the namespace is shared.
        if (!testsupport::privateMountNamespace) GTEST_SKIP() << "no private mount namespace here";
        card_ = std::make_unique<TmpfsMount>(root_ / "media/CARD", 16 * 1'048'576);
        SKIP_UNLESS_MOUNTED(*card_);
        writeFile(cardPath() / "CLIP/C0001.MP4", patternBytes(600'000, 81));
        writeFile(cardPath() / "CLIP/C0002.MP4", patternBytes(90'000, 82));
        struct stat st {};
        ASSERT_EQ(::stat(cardPath().c_str(), &st), 0);
        const std::string devno = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        testsupport::FakeSystem system(root_ / "system");
        system.addDisk(testsupport::kUsbPath, "sdtp", true, {{"sdtp1", devno}});
        sys_ = std::make_unique<BindMount>(system.roots().sys, "/sys");
        SKIP_UNLESS_MOUNTED(*sys_);

        auto& settings = platform::Settings::shared();
        settings.setInteger(storedOptions::chunkSizeMB, 1);
        settings.setInteger(storedOptions::ramLimitMB, 0);
        settings.remove(storedOptions::folderTemplate);
        settings.setBool(storedOptions::ejectSourceWhenDone, true);
        writeFile(held(), "");
    }

    void TearDown() override {
        // A stand-in still waiting (a stopped driver leaves its eject running) ends now. It waits
        // while a file exists, not until one appears: the test's folder goes right after this, and
        // a stand-in that missed a file made here would wait on, forever, after the test.
        std::error_code ignored;
        fs::remove(held(), ignored);
        platform::Settings::shared().remove(storedOptions::ejectSourceWhenDone);
    }

    fs::path cardPath() const { return root_ / "media/CARD"; }
    fs::path calls() const { return root_ / "calls"; }
    fs::path held() const { return root_ / "held"; }
    // The body of a stand-in that does not answer until the test ends.
    std::string silent() const { return "while [ -e '" + held().string() + "' ]; do sleep 0.05; done"; }

    // udisksctl as a script: it notes its arguments, then runs `body`.
    void standIn(const std::string& body) const {
        const fs::path program = root_ / "bin/udisksctl";
        writeFile(program, "#!/bin/sh\necho \"$@\" >> '" + calls().string() + "'\n" + body + "\n");
        fs::permissions(program, fs::perms::owner_all);
    }

    // The driver's child options: this process's environment with the stand-in first in PATH and
    // the client's time-out, when given.
    platform::ProcessOptions driver(const fs::path& destination, const std::string& timeoutSeconds) const {
        std::map<std::string, std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
        const auto path = environment.find("PATH");
        environment["PATH"] = (root_ / "bin").string() + (path == environment.end() ? "" : ":" + path->second);
        if (timeoutSeconds.empty()) {
            environment.erase("TP_EJECT_TIMEOUT_S");
        } else {
            environment["TP_EJECT_TIMEOUT_S"] = timeoutSeconds;
        }
        platform::ProcessOptions options;
        options.program = TP_OFFLOAD_DRIVER;
        options.arguments = {"--source", cardPath().string(), "--dest", destination.string(), "--folder-name", "Zi 1"};
        options.environment = std::move(environment);
        options.timeout = std::chrono::minutes(2);
        return options;
    }

    TempDir root_;
    std::unique_ptr<TmpfsMount> card_;
    std::unique_ptr<BindMount> sys_;
};

// The card as the eject names it, and its disk's nodes as udisksctl is given them.
constexpr const char* kUnmount = "unmount --block-device /dev/sdtp1 --no-user-interaction\n";
constexpr const char* kPowerOff = "power-off --block-device /dev/sdtp --no-user-interaction\n";

TEST_F(DriverEjectTest, TheDriverSaysWhatCameOfTheCardsEjectAndExitsWithTheJobsStatus) {
    struct Case {
        const char* what;
        std::string body;     // the stand-in's behaviour after noting its arguments
        std::string timeout;  // TP_EJECT_TIMEOUT_S
        std::string said;     // the line the driver ends with
        std::string called;   // what the stand-in was asked
    };
    const std::string notEjected = L::t("eject.notEjectedStatus");
    const std::vector<Case> cases = {
        {"ejected", "exit 0", "", formatText(L::t("eject.ejected"), {"CARD"}), std::string(kUnmount) + kPowerOff},
        {"refused with a message", "echo 'Error unmounting /dev/sdtp1: target is busy' >&2\nexit 1", "",
         formatText(notEjected, {"CARD: Error unmounting /dev/sdtp1: target is busy"}), kUnmount},
        // Ended at its time-out, and the card is never powered off while still mounted.
        {"silent past its time-out", silent(), "1",
         formatText(notEjected, {formatText(L::t("eject.noAnswer"), {"CARD", "udisksctl", "1"})}), kUnmount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standIn(c.body);
        fs::remove(calls());
        const fs::path destination = root_ / (std::string("dest ") + c.what);
        fs::create_directories(destination);
        const auto started = std::chrono::steady_clock::now();
        const platform::ProcessResult result = platform::Process::run(driver(destination, c.timeout));
        ASSERT_FALSE(result.timedOut) << result.standardOutput;
        EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
        EXPECT_TRUE(result.standardOutput.ends_with(c.said + "\n")) << result.standardOutput;
        EXPECT_EQ(fs::exists(calls()) ? readFile(calls()) : "", c.called);
        // The copies were verified before the card was touched.
        EXPECT_EQ(copiesIn(destination / "Zi 1").size(), 2u);
        // A client that hangs keeps the driver no longer than the eject's own bound.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    }
}

// A card the system does not mark as removable, with eject on: the driver says once, truly, that
// it was not ejected, never that it went out, and udisksctl is not asked.
TEST_F(DriverEjectTest, ACardTheSystemDoesNotMarkRemovableIsToldNotEjectedAndNothingElse) {
    struct stat st {};
    ASSERT_EQ(::stat(cardPath().c_str(), &st), 0);
    const std::string devno = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    testsupport::FakeSystem fixed(root_ / "fixed system");
    fixed.addDisk(testsupport::kSataPath, "sdtp", false, {{"sdtp1", devno}});
    BindMount sys(fixed.roots().sys, "/sys");
    SKIP_UNLESS_MOUNTED(sys);
    standIn("exit 0");
    fs::remove(calls());
    const fs::path destination = root_ / "dest fixed";
    fs::create_directories(destination);
    const platform::ProcessResult result = platform::Process::run(driver(destination, ""));
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    const std::string why = formatText(L::t("eject.notEjectable"), {"CARD"});
    EXPECT_TRUE(result.standardOutput.ends_with(formatText(L::t("eject.notEjectedStatus"), {why}) + "\n"))
        << result.standardOutput;
    EXPECT_EQ(result.standardOutput.find(formatText(L::t("eject.ejected"), {"CARD"})), std::string::npos)
        << result.standardOutput;
    EXPECT_FALSE(fs::exists(calls()));
}

// A stop signal while the driver waits for the eject ends the wait: the card's fate is not known,
// and the driver says so instead of claiming either.
TEST_F(DriverEjectTest, AStopSignalDuringTheEjectsWaitEndsItWithoutAVerdict) {
    standIn(silent());
    const fs::path destination = root_ / "dest";
    fs::create_directories(destination);
    platform::Process driverProcess(driver(destination, ""));
    ASSERT_TRUE(driverProcess.start());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(calls()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(calls())) << "the eject never began";
    ASSERT_EQ(::kill(driverProcess.pid(), SIGINT), 0);
    const platform::ProcessResult result = driverProcess.wait();
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_TRUE(result.standardOutput.ends_with(L::t("eject.unconfirmed") + "\n")) << result.standardOutput;
    EXPECT_EQ(result.standardOutput.find(formatText(L::t("eject.ejected"), {"CARD"})), std::string::npos);
}

#endif  // TP_OFFLOAD_DRIVER

}  // namespace
