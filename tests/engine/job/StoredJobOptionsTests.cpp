/*
 * Checks how a job request is built from stored options: an empty store gives the defaults, and
 * values written afterwards take their place. Some options go in through JobSettings setters and
 * others straight into the store under their tp_ keys, and one request has to show both.
 */
#include "Tallyport/engine/job/StoredJobOptions.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "platform/Settings.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace tallyport;
using testsupport::TempDir;

namespace {

TEST(StoredJobOptions, StoredValuesBecomeTheRequestAndWrongTypesTheWindowsDefaults) {
    TempDir dir;
    platform::Settings store(dir / "settings.json");
    {
        JobSettings job(store);
        const JobRequest r = jobRequestFromStoredOptions(job, store);
        EXPECT_EQ(r.verificationModel, VerificationModel::xxhash64);
        EXPECT_TRUE(r.generateMHL);
        EXPECT_TRUE(r.retryFailedFiles);
        EXPECT_FALSE(r.ejectSourceWhenDone);
        EXPECT_TRUE(r.resume);
        EXPECT_EQ(r.folderTemplate, "{data}_{proiect}_{card}");
        EXPECT_TRUE(r.sources.empty());
        EXPECT_TRUE(r.destinations.empty());
    }
    store.setString("tp_client", "Client");
    store.setString("tp_operatorName", "Ana");
    store.setString("tp_folderTemplate", "{proiect}");
    store.setBool("tp_generateMHL", false);
    store.setBool("tp_ejectWhenDone", true);
    store.setInteger("tp_retryFailed", 0);  // of another type: the default
    // Made only after the direct writes above, so the test does not depend on whether a
    // JobSettings that already exists would notice them.
    JobSettings job(store);
    job.setVerificationModel(VerificationModel::sha1);
    job.setResumeEnabled(false);
    const JobRequest r = jobRequestFromStoredOptions(job, store);
    EXPECT_EQ(r.meta.client, "Client");
    EXPECT_EQ(r.meta.operatorName, "Ana");
    EXPECT_EQ(r.folderTemplate, "{proiect}");
    EXPECT_FALSE(r.generateMHL);
    EXPECT_TRUE(r.ejectSourceWhenDone);
    // A stored 0 turned into a bool would give false, so true here shows that the integer was
    // passed over.
    EXPECT_TRUE(r.retryFailedFiles);
    EXPECT_EQ(r.verificationModel, VerificationModel::sha1);
    EXPECT_FALSE(r.resume);
}

}  // namespace
