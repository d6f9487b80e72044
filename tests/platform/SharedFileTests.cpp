/*
 * Checks that a file shared between programs is updated from its current content and never
 * replaced blindly. The first test lets two programs write settings through stores of their own
 * and then looks for lost keys. The second drives updateSharedFile directly with a change callback
 * that records each text it is given, which shows when the callback is asked again.
 */
#include "platform/SharedFile.h"

#include "platform/Settings.h"
#include "tests/platform/ChildPrograms.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// The job driver and the application each hold the settings in memory and write them: every
// write applies only its own keys to the file as it is then, so neither drops the other's.
TEST(SharedFile, TwoProgramsChangingTheSettingsKeepEachOthersKeys) {
    TempDir dir;
    const fs::path file = dir / "Tallyport/settings.json";
    {
        platform::Settings before(file);
        before.setString("tp_exclusions", ".XML");
        before.setBool("tp_resumeEnabled", true);
    }
    auto program = [&file](const std::string& name, bool removesResume) {
        // Both steps of a program need the same store, which exists only once the first step has
        // run. The shared pointer gives the two lambdas one common slot that the first fills and
        // the second uses.
        auto store = std::make_shared<std::unique_ptr<platform::Settings>>();
        return testsupport::Programs::Program{
            [store, file] { *store = std::make_unique<platform::Settings>(file); },
            [store, name, removesResume] {
                for (int i = 0; i < 40; ++i) (*store)->setInteger(name + "_" + std::to_string(i), i);
                if (removesResume) (*store)->remove("tp_resumeEnabled");
                return true;
            }};
    };
    const auto statuses = testsupport::Programs::run({program("driver", true), program("window", false)});
    ASSERT_EQ(statuses, (std::vector<int>{0, 0}));

    platform::Settings after(file);
    for (const std::string name : {"driver", "window"}) {
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(after.integerValue(name + "_" + std::to_string(i)).valueOr(-1), i) << name << " " << i;
        }
    }
    EXPECT_EQ(after.stringValue("tp_exclusions").valueOr(""), ".XML");
    // Only the driver removed this key. The window never changed it, so its writes must not bring
    // it back.
    EXPECT_FALSE(after.contains("tp_resumeEnabled"));
}

// A file that cannot be decoded and cannot be moved aside is never replaced.
TEST(SharedFile, ADamagedFileThatCannotBeMovedAsideIsNotReplaced) {
    TempDir dir;
    const fs::path file = dir / "history.json";
    writeFile(file, "[{\"dateText\": broken");
    platform::SharedFileIO stuck;
    stuck.moveAside = [](const fs::path&) {
        errno = EACCES;
        return fs::path();
    };
    std::vector<std::string> seen;
    // Gets the file's text, or null when there is no file. Returning nothing means the text cannot
    // be decoded, which leads to the move aside.
    const auto change = [&seen](const std::string* current) -> std::optional<std::string> {
        seen.push_back(current ? *current : "<none>");
        if (current) return std::nullopt;
        return std::string("[]");
    };
    const auto refused = platform::updateSharedFile(file, change, 0644, stuck);
    EXPECT_EQ(refused.failedStep, platform::SharedFileStep::moveAside);
    EXPECT_EQ(refused.error, EACCES);
    EXPECT_EQ(readFile(file), "[{\"dateText\": broken");
    // One call only: once the move fails, the change is not asked for a fresh start.
    EXPECT_EQ(seen, std::vector<std::string>{"[{\"dateText\": broken"});

    seen.clear();
    const auto moved = platform::updateSharedFile(file, change);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(readFile(file), "[]");
    EXPECT_EQ(readFile(moved.movedAsideTo), "[{\"dateText\": broken");
    // With the real move the change is called twice, first with the damaged text, then with no
    // file, and its answer "[]" becomes the new content.
    EXPECT_EQ(seen, (std::vector<std::string>{"[{\"dateText\": broken", "<none>"}));
}
