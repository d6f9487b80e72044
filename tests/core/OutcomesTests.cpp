/*
 * Fixes how the outcomes of single destinations combine into one transfer outcome, and which of
 * those results permit ejecting the source. It also fixes the text forms of phases, verification
 * depths and outcomes, reading them in both directions and rejecting near misses. The tests share
 * no state and can run in any order.
 */
#include "Tallyport/core/Outcomes.h"

#include <gtest/gtest.h>

using namespace tallyport;

namespace {
using D = DestinationOutcome;
using T = TransferOutcome;
}  // namespace

// A cancelled destination decides first, so verified, cancelled and failed together give
// cancelled. Next come failures: all failed, or no destinations at all, is a failure, while failed
// beside verified is a partial failure. Warnings count only when nothing failed, and plain success
// needs every destination verified without them.
TEST(Outcomes, EvaluateDecidesByTheFirstRuleThatApplies) {
    const std::vector<std::pair<std::vector<D>, T>> table{
        {{}, T::failure},
        {{D::cancelled}, T::cancelled},
        {{D::verified, D::cancelled, D::failed}, T::cancelled},
        {{D::failed}, T::failure},
        {{D::failed, D::failed}, T::failure},
        {{D::failed, D::verified}, T::partialFailure},
        {{D::verifiedWithWarnings, D::failed}, T::partialFailure},
        {{D::verified, D::verifiedWithWarnings}, T::successWithWarnings},
        {{D::verified, D::verified}, T::success},
        {{D::verified}, T::success},
    };
    for (const auto& [destinations, expected] : table) {
        std::string names;
        for (D d : destinations) names += std::string(rawValue(d)) + " ";
        EXPECT_EQ(evaluate(destinations), expected) << "[" << names << "]";
        // Running the list backwards shows that the result depends on which outcomes are present
        // and not on their positions.
        std::vector<D> reversed(destinations.rbegin(), destinations.rend());
        EXPECT_EQ(evaluate(reversed), expected) << "reversed [" << names << "]";
    }
}

TEST(Outcomes, OnlySuccessesAllowSourceEject) {
    EXPECT_TRUE(allowsSourceEject(T::success));
    EXPECT_TRUE(allowsSourceEject(T::successWithWarnings));
    // A partial failure has at least one verified destination, yet still refuses the eject because
    // another one failed.
    EXPECT_FALSE(allowsSourceEject(T::partialFailure));
    EXPECT_FALSE(allowsSourceEject(T::failure));
    EXPECT_FALSE(allowsSourceEject(T::cancelled));
}

TEST(Outcomes, LabelKeysUseTheCaseName) {
    EXPECT_EQ(labelKey(T::success), "outcome.success");
    EXPECT_EQ(labelKey(T::successWithWarnings), "outcome.successWithWarnings");
    EXPECT_EQ(labelKey(T::partialFailure), "outcome.partialFailure");
    EXPECT_EQ(labelKey(T::failure), "outcome.failure");
    EXPECT_EQ(labelKey(T::cancelled), "outcome.cancelled");
}

TEST(Outcomes, TextFormsRoundTripExactly) {
    const std::vector<std::string> phases{"idle", "preparing", "copying", "verifying", "reporting", "finished"};
    // The size is asserted first because the loop indexes both lists by the same number. The order
    // of the phases is checked as well, not just their names.
    ASSERT_EQ(allTransferPhases().size(), phases.size());
    for (std::size_t i = 0; i < phases.size(); ++i) {
        EXPECT_EQ(rawValue(allTransferPhases()[i]), phases[i]);
        EXPECT_EQ(transferPhaseFromRaw(phases[i]), allTransferPhases()[i]);
    }
    for (const char* raw : {"sizeOnly", "streamChecksum", "readBack"})
        EXPECT_EQ(rawValue(*verificationDepthFromRaw(raw)), raw);
    for (const char* raw : {"verified", "verifiedWithWarnings", "failed", "cancelled"})
        EXPECT_EQ(rawValue(*destinationOutcomeFromRaw(raw)), raw);
    for (const char* raw : {"success", "successWithWarnings", "partialFailure", "failure", "cancelled"})
        EXPECT_EQ(rawValue(*transferOutcomeFromRaw(raw)), raw);
}

TEST(Outcomes, TextFormsRejectAnythingButTheExactCaseName) {
    // The parsers neither trim nor fold case, so a leading or trailing space is enough to get an
    // empty optional.
    for (const char* raw : {"", "Idle", "idle ", " idle", "IDLE"}) EXPECT_FALSE(transferPhaseFromRaw(raw)) << raw;
    for (const char* raw : {"ReadBack", "readback", "readBack "}) EXPECT_FALSE(verificationDepthFromRaw(raw)) << raw;
    for (const char* raw : {"Verified", "verified\n", "canceled"}) EXPECT_FALSE(destinationOutcomeFromRaw(raw)) << raw;
    for (const char* raw : {"Success", "partialfailure", "success "}) EXPECT_FALSE(transferOutcomeFromRaw(raw)) << raw;
}
