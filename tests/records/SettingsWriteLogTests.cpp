/*
 * Checks that a setting which cannot be saved still holds in memory and leaves a warning record
 * naming its key in the shared structured log.
 */
#include "Tallyport/records/SettingsWriteLog.h"

#include "Tallyport/records/StructuredLog.h"
#include "platform/Settings.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace {

using namespace tallyport;

TEST(SettingsWriteLog, ASettingThatDoesNotReachTheFileIsAWarningRecord) {
    logSettingsWriteFailures();
    testsupport::TempDir dir;
    // A plain file stands where the store's folder should be, so the save fails whatever rights
    // the user has.
    testsupport::writeFile(dir / "not a folder", "x");
    platform::Settings store(dir / "not a folder" / "settings.json");
    store.setBool("tp_generateMHL", false);
    EXPECT_EQ(store.boolValue("tp_generateMHL").valueOr(true), false);  // kept in memory

    StructuredLog::shared().flush();
    std::ifstream in(StructuredLog::shared().currentFile());
    // One record when the unreadable file was met on opening, one for the key that was set.
    bool foundKey = false;
    for (std::string line; std::getline(in, line);) {
        // Exceptions are off here: a line that does not parse comes back discarded and is skipped.
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded() || record.value("event", "") != "settings.writeFailed") continue;
        EXPECT_EQ(record.value("level", ""), "warning");
        foundKey = foundKey || record["fields"].value("key", "") == "tp_generateMHL";
    }
    EXPECT_TRUE(foundKey);
    // The handler belongs to the whole process, so it is taken off before other tests run.
    platform::Settings::setWriteFailureHandler({});
}

}  // namespace
