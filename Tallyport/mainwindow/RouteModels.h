#pragma once

#include "Tallyport/core/Outcomes.h"
#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/engine/job/RunnerState.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/media/MediaClassifier.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The plain values the route graphic draws, built from a window's state and its runner's. No Qt:
// the widgets only read them, and they are rebuilt on a change of state, never while painting.
namespace tallyport::mainwindow {

struct RouteRole {
    enum class Kind { source, destination, none };
    Kind kind = Kind::none;
    int number = 0;  // position in its list plus one
    static RouteRole source(int n) { return {Kind::source, n}; }
    static RouteRole destination(int n) { return {Kind::destination, n}; }
    bool operator==(const RouteRole&) const = default;
};

enum class DeviceActivity { idle, reading, writing, paused, done };

// The design system's status families, in the same order, so that the widgets map them one to one.
enum class RouteStatus { neutral, active, verified, warning, failure };

struct RouteCapacity {
    std::int64_t total = 0;
    std::int64_t used = 0;
    std::int64_t incoming = 0;
    bool operator==(const RouteCapacity&) const = default;
};

struct RouteReport {
    std::string label;
    std::string path;
    // Why the report cannot be opened now (its destination went away); empty when it can.
    std::string unavailable = {};
    bool operator==(const RouteReport&) const = default;
};

// One source or destination of the route, identified by its path.
struct RouteEndpoint {
    std::string path;
    std::string name;
    std::optional<MediaClass> media;
    RouteRole role;
    bool online = true;
    bool warning = false;
    // What is wrong with it stops the job or fails its copy (an offline destination, files that
    // failed there): its marker is a critical one, as its incident is; it outranks `warning`.
    bool critical = false;
    DeviceActivity activity = DeviceActivity::idle;
    std::string figure;
    std::string figureCaption;
    std::string detail;
    std::string secondary;
    std::optional<RouteCapacity> capacity;
    std::optional<double> progress;
    std::optional<DestinationOutcome> outcome;
    // The catalogue key of the words on its outcome's badge (a disk that stopped answering says so).
    std::string outcomeLabelKey;
    std::vector<RouteReport> reports;
    bool operator==(const RouteEndpoint&) const = default;
};

// The job node between the sources and the destinations.
struct RouteNodeModel {
    RouteStage stage = RouteStage::prepare;
    std::string method;
    std::string phaseText;
    std::optional<int> percent;
    std::optional<std::string> rateText;
    std::optional<std::string> etaText;
    std::optional<TransferOutcome> verdict;
    RouteStatus status = RouteStatus::neutral;
    bool operator==(const RouteNodeModel&) const = default;
};

// What the models are built from: the window's state, the runner's, and the job options.
struct RouteInputs {
    const WindowState& window;
    const RunnerState& runner;
    RouteStage stage = RouteStage::prepare;
    VerificationModel model = VerificationModel::xxhash64;
    VerificationDepth jobDepth = VerificationDepth::streamChecksum;
    double readBytesPerSecond = 0;
    double writeBytesPerSecond = 0;
    std::optional<double> etaSeconds;
};

std::vector<RouteEndpoint> buildSourceEndpoints(const RouteInputs& in);
std::vector<RouteEndpoint> buildDestinationEndpoints(const RouteInputs& in);
RouteNodeModel buildRouteNode(const RouteInputs& in);
std::vector<std::string> buildPreparePassed(const RouteInputs& in);
std::vector<std::string> buildResultFigures(const RouteInputs& in);
std::string stageSubtitle(const RouteInputs& in);
// The catalogue key of what a job's (or a queue run's) outcome means. Verified with warnings
// speaks of retries where any copy was recovered, else of missing documents where one is missing.
std::string outcomeHelpKey(TransferOutcome outcome, const std::vector<DestinationResult>& results);
// Whether a call of the card or of a destination has gone unanswered a few seconds.
bool anyDiskSilent(const RunnerState& runner);

// Seconds as "mm:ss" below an hour, else "h:mm:ss", rounded half away from zero. Counted in 64-bit
// integers, since an estimate early in a long job can be 10^13 s; a value that is not finite or is
// negative gives "00:00".
std::string duration(double seconds);

// The name a file manager shows for a path: its last component, "/" for the root, and the bytes
// that are not UTF-8 replaced by U+FFFD.
std::string displayName(std::string_view path);

// The local paths of a text/uri-list: one URI a line, "#" lines are comments, only file URIs
// whose host is empty or "localhost", percent-decoded into raw path bytes (a name that is not
// UTF-8 keeps its bytes). Other schemes and malformed lines add nothing.
std::vector<std::string> localPathsFromUriList(std::string_view uriList);

}  // namespace tallyport::mainwindow
