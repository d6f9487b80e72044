#pragma once

#include "Tallyport/engine/job/IncidentBuilder.h"
#include "Tallyport/mainwindow/content/ContentPart.h"

#include <optional>
#include <vector>

namespace tallyport::mainwindow {

struct IncidentColumnModel;

// The incidents the window shows: those before a job, cached until the window changes, and the
// incident column of each stage.
class Incidents : public ContentPart {
public:
    explicit Incidents(ContentView& view);

    // The incidents before a job, sorted for display, as of the last change of the window or the
    // last tick: built from the window's preparation state and its found job folder, so that
    // neither the column nor the start button lists a destination when it is drawn.
    const std::vector<Incident>& prepareIncidents() const;
    // Whether any of those incidents blocks a start.
    bool prepareBlocksStart() const;
    // What the incident column shows in the current stage.
    IncidentColumnModel incidentColumn();

private:
    friend class ContentView;

    // Built on first read after a change; a change empties it.
    mutable std::optional<std::vector<Incident>> prepareIncidents_;
};

}  // namespace tallyport::mainwindow
