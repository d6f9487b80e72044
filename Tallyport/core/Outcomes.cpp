/*
 * Translates the transfer enums to and from text, and reduces the outcomes of several destinations
 * to one for the job. A single constant table per enum serves both directions, so a text that was
 * written reads back as the same case. What evaluate returns is what allowsSourceEject and
 * labelKey take as input.
 */
#include "Tallyport/core/Outcomes.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tallyport {

namespace {

// The texts are views of string literals, so a view handed out by rawValue stays valid for the
// whole run. N has to match the rows listed: with too few, the rest would be value-initialised,
// and an empty text would then read back as the enum's first case.
template <typename E, std::size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

// allTransferPhases copies its order from these rows, so they must follow the enum's declaration.
constexpr Table<TransferPhase, 6> kPhases{{
    {TransferPhase::idle, "idle"},
    {TransferPhase::preparing, "preparing"},
    {TransferPhase::copying, "copying"},
    {TransferPhase::verifying, "verifying"},
    {TransferPhase::reporting, "reporting"},
    {TransferPhase::finished, "finished"},
}};
constexpr Table<VerificationDepth, 3> kDepths{{
    {VerificationDepth::sizeOnly, "sizeOnly"},
    {VerificationDepth::streamChecksum, "streamChecksum"},
    {VerificationDepth::readBack, "readBack"},
}};
constexpr Table<DestinationOutcome, 4> kDestinationOutcomes{{
    {DestinationOutcome::verified, "verified"},
    {DestinationOutcome::verifiedWithWarnings, "verifiedWithWarnings"},
    {DestinationOutcome::failed, "failed"},
    {DestinationOutcome::cancelled, "cancelled"},
}};
constexpr Table<TransferOutcome, 5> kTransferOutcomes{{
    {TransferOutcome::success, "success"},
    {TransferOutcome::successWithWarnings, "successWithWarnings"},
    {TransferOutcome::partialFailure, "partialFailure"},
    {TransferOutcome::failure, "failure"},
    {TransferOutcome::cancelled, "cancelled"},
}};

template <typename E, std::size_t N>
std::string_view textOf(const Table<E, N>& table, E value) {
    for (const auto& [v, raw] : table)
        if (v == value) return raw;
    // A value with no row gives an empty view rather than an error, so a new enum case needs its
    // row here too.
    return {};
}

// The match is exact and case-sensitive: "copying" gives a phase, "Copying" and "" give no value.
template <typename E, std::size_t N>
std::optional<E> valueOf(const Table<E, N>& table, std::string_view raw) {
    for (const auto& [v, text] : table)
        if (text == raw) return v;
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(TransferPhase v) { return textOf(kPhases, v); }
std::string_view rawValue(VerificationDepth v) { return textOf(kDepths, v); }
std::string_view rawValue(DestinationOutcome v) { return textOf(kDestinationOutcomes, v); }
std::string_view rawValue(TransferOutcome v) { return textOf(kTransferOutcomes, v); }

std::optional<TransferPhase> transferPhaseFromRaw(std::string_view raw) { return valueOf(kPhases, raw); }
std::optional<VerificationDepth> verificationDepthFromRaw(std::string_view raw) { return valueOf(kDepths, raw); }
std::optional<DestinationOutcome> destinationOutcomeFromRaw(std::string_view raw) {
    return valueOf(kDestinationOutcomes, raw);
}
std::optional<TransferOutcome> transferOutcomeFromRaw(std::string_view raw) {
    return valueOf(kTransferOutcomes, raw);
}

const std::vector<TransferPhase>& allTransferPhases() {
    // Built on the first call and shared afterwards; initialisation of a local static is
    // thread-safe, and callers get a reference to the same vector.
    static const std::vector<TransferPhase> phases = [] {
        std::vector<TransferPhase> all;
        for (const auto& entry : kPhases) all.push_back(entry.first);
        return all;
    }();
    return phases;
}

// The order of the tests is the rule. One cancelled destination outranks failures, so {failed,
// cancelled} is cancelled; {failed, failed} is failure, while {verified, failed} falls through to
// partialFailure. Warnings count only once no destination has failed.
TransferOutcome evaluate(const std::vector<DestinationOutcome>& destinations) {
    auto any = [&](DestinationOutcome o) {
        return std::find(destinations.begin(), destinations.end(), o) != destinations.end();
    };
    if (destinations.empty()) return TransferOutcome::failure;
    if (any(DestinationOutcome::cancelled)) return TransferOutcome::cancelled;
    if (std::all_of(destinations.begin(), destinations.end(),
                    [](DestinationOutcome o) { return o == DestinationOutcome::failed; }))
        return TransferOutcome::failure;
    if (any(DestinationOutcome::failed)) return TransferOutcome::partialFailure;
    if (any(DestinationOutcome::verifiedWithWarnings)) return TransferOutcome::successWithWarnings;
    return TransferOutcome::success;
}

bool allowsSourceEject(TransferOutcome outcome) {
    return outcome == TransferOutcome::success || outcome == TransferOutcome::successWithWarnings;
}

std::string labelKey(TransferOutcome outcome) { return "outcome." + std::string(rawValue(outcome)); }

}  // namespace tallyport
