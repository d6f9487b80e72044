#pragma once

#include "Tallyport/engine/job/IncidentBuilder.h"
#include "Tallyport/engine/job/RunnerState.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/RouteModels.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the incident column beside the route says in each stage of a job, as plain values: the
// panel only draws them. No Qt, no I/O: everything is built from state the window already holds.
namespace tallyport::mainwindow {

struct IncidentColumnModel {
    std::string headline;  // in the interface language
    RouteStatus status = RouteStatus::neutral;
    std::vector<Incident> incidents;  // in display order
    std::vector<std::string> passed;  // checks that passed, in the interface language
    std::optional<std::string> footnote;
    bool operator==(const IncidentColumnModel&) const = default;
};

struct IncidentColumnInputs {
    RouteStage stage = RouteStage::prepare;
    const WindowState& window;
    const RunnerState& runner;
    const std::vector<Incident>& prepareIncidents;
    std::vector<std::string> preparePassed;
    std::vector<std::string> resultFigures;
    std::string sessionID;  // of the structured log, for support
};

// The builder's input before a job, field by field from the window's state: its preparation
// findings, its cards' warnings, its destinations short of space, the verification depth, the
// devices known only by the fallback rule, and the earlier job folder a start would resume
// (`earlierJobFolder`, ignored without destinations).
IncidentBuilder::PrepareInput buildPrepareInput(const WindowState& window, VerificationDepth depth,
                                                const std::optional<std::string>& earlierJobFolder);

IncidentColumnModel buildIncidentColumn(const IncidentColumnInputs& in);

// An incident's text in the interface language: the catalogue text of `key` with `args` (names,
// paths, lists of them, one a line) shown by the one rule for showing names, so that a name
// reads as it does on the route.
std::string incidentText(std::string_view key, const std::vector<std::string>& args);
// The path an incident is about, as shown.
std::string incidentSubjectText(const Incident& incident);

}  // namespace tallyport::mainwindow
