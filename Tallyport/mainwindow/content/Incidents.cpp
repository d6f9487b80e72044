// The window's incidents: the cached list before a job, and the incident column of each stage.
#include "Tallyport/mainwindow/content/Incidents.h"

#include "Tallyport/core/PathText.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/IncidentColumn.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/records/StructuredLog.h"

#include <algorithm>

namespace tallyport::mainwindow {

Incidents::Incidents(ContentView& view) : ContentPart(view) {}

const std::vector<Incident>& Incidents::prepareIncidents() const {
    if (!prepareIncidents_) {
        IncidentBuilder::PrepareInput input = buildPrepareInput(state_, services_.job.depth(), view_.foundJobFolder());
        // A drive whose looks answer may still hold a job's writes: it is told as such. One gone,
        // or not answering its looks, is told as that.
        const std::vector<std::string>& held = runner().state().destinationsHeld;
        for (const std::string& path : state_.destinationPaths) {
            if (state_.destinationGone(path) || state_.destinationSilent(path)) continue;
            if (std::find(held.begin(), held.end(), path) != held.end()) input.heldDestinations.push_back(path);
        }
        std::vector<Incident> incidents = IncidentBuilder::prepare(input);
        // What disables the start button blocks in the column too: an overwrite that could not
        // empty the folder would meet the same files again, and a card that did not answer
        // cannot be read.
        for (Incident& incident : incidents) {
            if (incident.id == "refused" && state_.refusedStart == StartRefusal::overwriteIncomplete)
                incident.blocksStart = true;
        }
        for (const std::string& source : state_.sourcePaths) {
            if (!state_.sourceSilent(source)) continue;
            Incident silent;
            silent.id = "silent-source-" + source;
            silent.severity = Incident::Severity::blocking;
            silent.titleKey = "incident.sourceSilent.title";
            silent.titleArgs = {lastPathComponent(source)};
            silent.causeKey = "incident.sourceSilent.cause";
            silent.causeArgs = {source};
            silent.actionKey = "incident.sourceSilent.action";
            silent.subject = source;
            silent.blocksStart = true;
            incidents.push_back(std::move(silent));
        }
        prepareIncidents_ = IncidentBuilder::sorted(std::move(incidents));
    }
    return *prepareIncidents_;
}

bool Incidents::prepareBlocksStart() const {
    const std::vector<Incident>& incidents = prepareIncidents();
    return std::any_of(incidents.begin(), incidents.end(), [](const Incident& incident) { return incident.blocksStart; });
}

IncidentColumnModel Incidents::incidentColumn() {
    const RouteStage current = view_.stage();
    const StructuredLog& log = log_ ? *log_ : StructuredLog::shared();
    IncidentColumnInputs inputs{current, state_, runner().state(), prepareIncidents(), {}, {}, log.sessionID()};
    // Only the stage shown needs its checks.
    if (current == RouteStage::prepare) inputs.preparePassed = view_.preparePassed();
    if (current == RouteStage::result) inputs.resultFigures = view_.resultFigures();
    return buildIncidentColumn(inputs);
}

}  // namespace tallyport::mainwindow
