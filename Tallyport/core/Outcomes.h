#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyport {

enum class TransferPhase { idle, preparing, copying, verifying, reporting, finished };
enum class VerificationDepth { sizeOnly, streamChecksum, readBack };
enum class [[nodiscard]] DestinationOutcome { verified, verifiedWithWarnings, failed, cancelled };
enum class [[nodiscard]] TransferOutcome { success, successWithWarnings, partialFailure, failure, cancelled };

// Text forms: exactly the case names.
std::string_view rawValue(TransferPhase v);
std::string_view rawValue(VerificationDepth v);
std::string_view rawValue(DestinationOutcome v);
std::string_view rawValue(TransferOutcome v);

// The case whose text form equals `raw` exactly; no value otherwise.
std::optional<TransferPhase> transferPhaseFromRaw(std::string_view raw);
std::optional<VerificationDepth> verificationDepthFromRaw(std::string_view raw);
std::optional<DestinationOutcome> destinationOutcomeFromRaw(std::string_view raw);
std::optional<TransferOutcome> transferOutcomeFromRaw(std::string_view raw);

// Every phase in declared order.
const std::vector<TransferPhase>& allTransferPhases();

// The job's outcome from its destinations' outcomes.
TransferOutcome evaluate(const std::vector<DestinationOutcome>& destinations);
bool allowsSourceEject(TransferOutcome outcome);
// "outcome." + the text form.
std::string labelKey(TransferOutcome outcome);

}  // namespace tallyport
