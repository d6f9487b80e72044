#pragma once

#include "Tallyport/mainwindow/RouteModels.h"

#include <chrono>
#include <optional>
#include <string>

// The route graphic's rules that need no widget: which layout and density a size gets, which
// empty slots a zone shows, spacings and widths, the connectors' colours and the flow's phase.
namespace tallyport::mainwindow::RouteLayout {

enum class Mode { horizontal, compactHorizontal, stacked };
enum class Density { large, compact };

// 950 pt and wider is horizontal, from 740 pt compact horizontal, else stacked (also for NaN).
Mode modeFor(double width);
// n is the larger side of the route, at least 1.
Density densityFor(Mode mode, double height, int sourceCount, int destinationCount);

// Fixed widths of the horizontal layouts' pieces.
struct Widths {
    int sources;
    int gap;  // minimum of each flexible space
    int node;
    int nodeBox;
    int destinations;
};
Widths widthsFor(Mode mode);

// The empty slot of each zone: its catalogue key, or none.
std::optional<std::string> sourceSlotKey(int sourceCount);
std::optional<std::string> destinationSlotKey(RouteStage stage, int destinationCount);
// Space between destination cards in a column: 24 pt for up to two, 12 pt from three on.
int destinationSpacing(int destinationCount);
// Columns of the stacked layout's destination grid: adaptive columns of at least 240 pt, 16 pt apart.
int stackedColumns(double width);

// The width of a card's text column.
int infoColumnWidth(bool isSource, bool routeCompact, Density density);
int artSize(Density density);
// The remove button is offered only while preparing, and only with an action to call.
bool showsRemove(RouteStage stage, bool hasAction);
// What kind of device the card shows, then its connection, then the card summary, joined by " · ".
std::string kindLine(const RouteEndpoint& endpoint);
// The card's spoken summary: name, kind line, figure with caption, secondary.
std::string accessibilitySummary(const RouteEndpoint& endpoint);

// The role chip's text ("SOURCE", "SOURCE 2", "COPY 1"); empty for no role.
std::string roleChipText(RouteRole role, int sourceCount);
// The badges' spoken text, the same for the full and the compact form.
std::string badgeAccessibilityText(RouteRole role, bool online, DeviceActivity activity, bool warning,
                                   bool critical, int sourceCount);

// The tone of the connector to a destination.
enum class ConnectorTone { verified, warning, failure, secondary, accent, tertiary };
ConnectorTone destinationConnectorTone(const RouteEndpoint& destination);

// The flow's phase at `now`: seconds since 2001-01-01 × 24, modulo 20.
double flowPhase(std::chrono::system_clock::time_point now);

}  // namespace tallyport::mainwindow::RouteLayout
