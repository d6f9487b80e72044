// The window's incidents: the cached list before a job, and the incident column of each stage.
#include "Tallyport/mainwindow/content/Incidents.h"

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
        prepareIncidents_ =
            IncidentBuilder::prepare(buildPrepareInput(state_, services_.job.depth(), view_.foundJobFolder()));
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
