#pragma once

#include "Tallyport/core/Outcomes.h"
#include "Tallyport/engine/destination/DestinationResult.h"
#include "Tallyport/engine/job/RunnerState.h"
#include "Tallyport/engine/preparation/DestinationNames.h"
#include "Tallyport/engine/preparation/Preflight.h"
#include "Tallyport/media/MetadataSummary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallyport {

// One problem of a job in three short texts (what happened, why, what to do) and its gravity.
// It holds catalogue keys and their arguments only: the window looks the texts up in the
// interface language when it shows them, each argument filling the next "%@" in order.
struct Incident {
    // Compared by raw value: blocking is the gravest.
    enum class Severity : int { info = 0, warning = 1, blocking = 2 };

    std::string id;  // the kind of incident and its subject
    Severity severity = Severity::info;
    std::string titleKey;
    std::vector<std::string> titleArgs;
    std::string causeKey;
    std::vector<std::string> causeArgs;
    std::optional<std::string> actionKey;  // none when there is no advice
    std::vector<std::string> actionArgs;
    std::string subject;  // the path the incident is about, or ""
    bool blocksStart = false;

    bool operator==(const Incident&) const = default;
};

// Turns the engine's raw findings into incidents before a job, while it runs and after it. Pure
// functions of their input: no state, no side effects, no failure, no text looked up.
class IncidentBuilder {
public:
    IncidentBuilder() = delete;

    // What the window gathers before a job starts.
    struct PrepareInput {
        std::vector<PreflightIssue> issues;  // in the order found
        // A source path and one warning of that source's camera-card check, already in the
        // interface language.
        std::vector<std::pair<std::string, std::string>> cardWarnings;
        // A destination path and the bytes by which its free space falls short of the job.
        std::vector<std::pair<std::string, std::int64_t>> spaceShortfalls;
        VerificationDepth depth = VerificationDepth::streamChecksum;
        // Sources, then destinations, whose device kind is only a fallback guess.
        std::vector<std::string> unknownDevices;
        std::optional<std::string> resumeFolder;  // the job folder the job would resume into
        // Destinations that no longer reach the drive they were added on.
        std::vector<std::string> disconnectedDestinations;
        // Destinations still on the drive they were added on whose disk does not answer.
        std::vector<std::string> silentDestinations;
        // Destinations a job gave up whose drive still holds its writes, though its looks answer.
        std::vector<std::string> heldDestinations;
        // Paths a transfer profile named that were not there when it was applied, and its name.
        std::vector<std::string> missingProfilePaths;
        std::string profileName;
        // Why the engine refused the last start, and the job folder it was about.
        std::optional<StartRefusal> refusedStart;
        std::string refusedFolder;
        // With a start refused because a disk did not answer: the paths on that disk.
        std::vector<std::string> silentPaths;
        // What each destination could not hold when the start was refused for it.
        std::vector<DestinationNameRefusal> nameRefusals;
        // What an overwrite could not remove, when that refused the start, in the order found.
        std::vector<std::string> unremovedPaths;
    };

    // How many of a destination's unholdable names an incident lists; the rest are counted.
    static constexpr std::size_t listedNameCount = 5;

    // In display order.
    static std::vector<Incident> prepare(const PrepareInput& input);
    // One incident per destination that cannot hold some names of the job, listing the first
    // `shown` of them and counting the rest.
    static std::vector<Incident> nameRefusals(const std::vector<DestinationNameRefusal>& refusals,
                                              std::size_t shown = listedNameCount);
    static std::vector<Incident> transfer(const std::vector<DestinationLiveState>& states);
    static std::vector<Incident> result(const std::vector<DestinationResult>& results);
    // In production order, not sorted: the window appends it to `result`'s list and sorts both.
    static std::vector<Incident> metadata(const std::optional<MetadataSummary>& summary);
    // Gravest first; incidents of equal severity keep their order.
    static std::vector<Incident> sorted(std::vector<Incident> incidents);
};

}  // namespace tallyport
