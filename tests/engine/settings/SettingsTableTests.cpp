/*
 * Holds the table of settings, settings::all, against the code that reads the same keys. Each
 * value is turned into text, so that what the window reads, what the job driver and the other
 * readers take, and the table's default can be compared whatever their type. The fixture works on
 * the process's shared store and clears the table's keys around each test. The tests cover absent
 * and mistyped values, stored values, and the lists of keys derived from the table. A default
 * changed in one reader but not in the table fails here.
 */
#include "Tallyport/core/SettingsTable.h"
#include "Tallyport/engine/job/StoredJobOptions.h"
#include "Tallyport/engine/settings/IOSettings.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/ThemeManager.h"
#include "platform/Settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

using namespace tallyport;

namespace {

std::string shown(bool value) { return value ? "true" : "false"; }
std::string shown(std::int64_t value) { return std::to_string(value); }
std::string shown(std::string_view value) { return std::string(value); }
// Needed beside the string_view overload: without it a const char* would go to the bool overload,
// because a pointer converts to bool by a built-in conversion, and the text would show as "true".
std::string shown(const char* value) { return value; }

// The visited alternative has its own type inside the lambda, so overload resolution picks the
// matching shown().
std::string shownDefault(const settings::Entry& entry) {
    return std::visit([](auto value) { return shown(value); }, entry.defaultValue);
}

// What the window reads for an entry: StoredOptions by key, as the main window and the settings
// window call it.
std::string windowReads(const platform::Settings& store, const settings::Entry& entry) {
    // The type of the table's default chooses the reader, so an entry whose default has the wrong
    // type would be read by the wrong function.
    if (std::holds_alternative<bool>(entry.defaultValue)) return shown(storedOptions::boolValue(store, entry.key));
    if (std::holds_alternative<std::int64_t>(entry.defaultValue))
        return shown(storedOptions::integerValue(store, entry.key));
    return storedOptions::stringValue(store, entry.key);
}

// What the job driver and the engine's own readers take for each key they read: the request the
// driver builds from the store, the job's settings, the start's chunk, the memory limit, the
// language of the catalogue and the appearance.
std::map<std::string, std::string> readersOutsideTheWindow(platform::Settings& store) {
    // The objects are built anew on each call, so a caller has to store its values first. The map
    // is a snapshot and does not follow later changes.
    const JobSettings job(store);
    const JobRequest request = jobRequestFromStoredOptions(job, store);
    const ThemeManager theme(store);
    return {
        {"tp_verificationModel", shown(rawValue(request.verificationModel))},
        {"tp_readBackVerification", shown(request.readBackVerification)},
        {"tp_exclusions", job.exclusionsText()},
        {"tp_resumeEnabled", shown(request.resume)},
        {"tp_extractMetadata", shown(request.extractMetadata)},
        {"tp_metadataCSV", shown(request.metadataCSV)},
        {"tp_generateMHL", shown(request.generateMHL)},
        {"tp_retryFailed", shown(request.retryFailedFiles)},
        {"tp_client", request.meta.client},
        {"tp_operatorName", request.meta.operatorName},
        {"tp_cameraName", request.meta.camera},
        {"tp_logoPath", request.meta.logoPath},
        {"tp_folderTemplate", request.folderTemplate},
        {"tp_ejectWhenDone", shown(request.ejectSourceWhenDone)},
        {"tallyport_chunk_size_mb", shown(IOSettings::chunkSizeMB(store))},
        {"tallyport_ram_limit_mb", shown(IOSettings::ramLimitMB(store))},
        {"tallyport_lang", shown(rawValue(L::current()))},
        {"Tallyport.appTheme", shown(rawValue(theme.current()))},
    };
}

// A value of a type the entry does not have.
void storeAnotherType(platform::Settings& store, const settings::Entry& entry) {
    // Each replacement is a plausible value that still must not be converted: "yes" for a bool,
    // 2.5 for an integer, true for a string. The readers are expected to give the default instead.
    if (std::holds_alternative<bool>(entry.defaultValue))
        store.setString(entry.key, "yes");
    else if (std::holds_alternative<std::int64_t>(entry.defaultValue))
        store.setDouble(entry.key, 2.5);
    else
        store.setBool(entry.key, true);
}

// The language is read from the process's store, which the test main keeps in a private folder;
// so that store is the one every reader is given.
class SettingsTableTest : public ::testing::Test {
protected:
    // Cleared before as well as after: the shared store outlives the test, so keys left by other
    // code in the process would otherwise pass for stored values.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }

    // Removes only the keys in the table; a test that stores another key has to remove it itself.
    static void clear() {
        for (const settings::Entry& entry : settings::all) store().remove(entry.key);
    }
    static platform::Settings& store() { return platform::Settings::shared(); }
};

// The pass with no keys has to run first, because the second fills the store with mistyped values
// that stay until TearDown.
TEST_F(SettingsTableTest, TheWindowAndTheDriverReadEachEntrysDefaultWhenAbsentOrOfAnotherType) {
    for (const bool anotherType : {false, true}) {
        SCOPED_TRACE(anotherType ? "every key of another type" : "no key stored");
        if (anotherType) {
            for (const settings::Entry& entry : settings::all) storeAnotherType(store(), entry);
        }
        const std::map<std::string, std::string> outside = readersOutsideTheWindow(store());
        for (const settings::Entry& entry : settings::all) {
            SCOPED_TRACE(entry.key);
            EXPECT_EQ(windowReads(store(), entry), shownDefault(entry));
            // Some entries may have no reader outside the window; for those only the window's
            // value is compared.
            if (const auto found = outside.find(entry.key); found != outside.end()) {
                EXPECT_EQ(found->second, shownDefault(entry)) << "read outside the window";
            }
        }
        // The other direction: a reader whose key is missing from the table, or spelled
        // differently, would be passed over by the loop above without a failure.
        for (const auto& [key, value] : outside)
            EXPECT_NE(settings::find(key), nullptr) << key << " is not in the table";
    }
}

TEST_F(SettingsTableTest, StoredValuesReachTheWindowAndTheDriverAlike) {
    store().setBool("tp_generateMHL", false);
    store().setString("tp_client", "Fabrica de Film SRL");
    store().setInteger("tallyport_chunk_size_mb", 32);
    // Zero is a real value, meaning no limit, and must come back as "0" and not as the default of
    // 1024.
    store().setInteger("tallyport_ram_limit_mb", 0);
    store().setString("tp_verificationModel", "sha256");
    store().setString("tallyport_lang", "es");
    const std::map<std::string, std::string> expected = {
        {"tp_generateMHL", "false"},     {"tp_client", "Fabrica de Film SRL"}, {"tallyport_chunk_size_mb", "32"},
        {"tallyport_ram_limit_mb", "0"}, {"tp_verificationModel", "sha256"},   {"tallyport_lang", "es"}};
    const std::map<std::string, std::string> outside = readersOutsideTheWindow(store());
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        // find() gives a null pointer for an unknown key, so a key added to `expected` must be in
        // the table, and also in the readers' map, where at() throws if it is absent.
        EXPECT_EQ(windowReads(store(), *settings::find(key)), value);
        EXPECT_EQ(outside.at(key), value);
    }
}

// The window's options are a subset of the table: each bound key must be an entry, but an entry
// need not be bound.
TEST(SettingsTable, TheWindowBindsOnlyTableEntriesAndTheDiagnosticBundleCarriesOnlyHowAJobRan) {
    for (const storedOptions::Option& option : storedOptions::all()) {
        EXPECT_NE(settings::find(option.key), nullptr) << option.key;
        EXPECT_TRUE(storedOptions::isBound(option.key));
    }
    // This key is in the table and read by the driver, yet it is not among the options bound here.
    EXPECT_FALSE(storedOptions::isBound("tp_verificationModel"));

    // The user's profile, client, operator, logo, template and exclusions never leave the machine.
    const std::vector<std::string> carried(settings::diagnosticKeys.begin(), settings::diagnosticKeys.end());
    // Compares the whole list, order included, so adding a key to the diagnostic bundle fails
    // until it is also added here.
    EXPECT_EQ(carried,
              (std::vector<std::string>{"tp_verificationModel", "tp_readBackVerification", "tp_resumeEnabled",
                                        "tp_generateMHL", "tp_retryFailed", "tp_ejectWhenDone", "tp_autoStartOnCard",
                                        "tp_autoOpenDestFolder", "tallyport_chunk_size_mb", "tallyport_ram_limit_mb",
                                        "tallyport_lang", "Tallyport.appTheme"}));
}

}  // namespace
