/*
 * Stateless rules that turn a size, counts and endpoint data into layout choices, spoken and shown
 * texts, a connector tone and an animation phase. The mode comes first: densityFor and widthsFor
 * take it as input, and artSize and infoColumnWidth then build on the density. The texts are
 * layered too: kindLine goes into accessibilitySummary and roleChipText into
 * badgeAccessibilityText, and both summaries drop their empty parts through joined.
 */
#include "Tallyport/mainwindow/RouteLayout.h"

#include "Tallyport/localisation/L.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tallyport::mainwindow::RouteLayout {

Mode modeFor(double width) {
    if (width >= 950) return Mode::horizontal;
    if (width >= 740) return Mode::compactHorizontal;
    return Mode::stacked;  // NaN lands here too
}

Density densityFor(Mode mode, double height, int sourceCount, int destinationCount) {
    // An empty route counts as one card, so it can still be large in the stacked mode, which asks
    // for n == 1.
    const int n = std::max({sourceCount, destinationCount, 1});
    switch (mode) {
        case Mode::horizontal: return height >= 420 && n <= 2 ? Density::large : Density::compact;
        case Mode::compactHorizontal: return Density::compact;
        case Mode::stacked: return height >= 560 && n == 1 ? Density::large : Density::compact;
    }
    return Density::compact;
}

Widths widthsFor(Mode mode) {
    // The values follow the field order of Widths, so reordering that struct would silently swap
    // them. The outer widths, 196 and 300 or 240 and 380, are repeated in infoColumnWidth and have
    // to change together with it.
    if (mode == Mode::compactHorizontal) return {196, 20, 116, 72, 300};
    return {240, 36, 170, 104, 380};
}

std::optional<std::string> sourceSlotKey(int sourceCount) {
    if (sourceCount == 0) return "route.slot.source";
    return std::nullopt;
}

std::optional<std::string> destinationSlotKey(RouteStage stage, int destinationCount) {
    // Up to three destinations leave room for one more slot; the fourth removes it.
    if (stage != RouteStage::prepare || destinationCount > 3) return std::nullopt;
    return destinationCount == 0 ? "route.slot.destination" : "route.slot.addCopy";
}

int destinationSpacing(int destinationCount) { return destinationCount <= 2 ? 24 : 12; }

int stackedColumns(double width) {
    // Written as a negation so that NaN is caught with zero and negative widths; converting NaN to
    // int below would be undefined.
    if (!(width > 0)) return 1;
    // n columns need 240n + 16(n - 1), so one extra gap makes each take 256: a width of 496 gives
    // 512 / 256 = 2, while 495 gives 1.
    return std::max(1, static_cast<int>(std::floor((width + 16) / 256)));
}

int artSize(Density density) { return density == Density::large ? 150 : 92; }

int infoColumnWidth(bool isSource, bool routeCompact, Density density) {
    if (isSource) return routeCompact ? 196 : 240;
    // Only a destination gives up room for its art and a 12 gap: compact, 300 - 92 - 12 = 196;
    // wide and large, 380 - 150 - 12 = 218.
    return (routeCompact ? 300 : 380) - artSize(density) - 12;
}

bool showsRemove(RouteStage stage, bool hasAction) { return stage == RouteStage::prepare && hasAction; }

std::string kindLine(const RouteEndpoint& endpoint) {
    const DeviceKind kind = endpoint.media ? endpoint.media->kind : DeviceKind::externalDevice;
    std::string line = L::t(labelKey(kind));
    if (endpoint.media && endpoint.media->connectionKey) line += " · " + L::t(*endpoint.media->connectionKey);
    if (!endpoint.detail.empty()) line += " · " + endpoint.detail;
    return line;
}

namespace {
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += ", ";
        out += part;
    }
    return out;
}
}  // namespace

std::string accessibilitySummary(const RouteEndpoint& endpoint) {
    std::string figure = endpoint.figure;
    if (!endpoint.figureCaption.empty()) figure += (figure.empty() ? "" : " ") + endpoint.figureCaption;
    return joined({endpoint.name, kindLine(endpoint), figure, endpoint.secondary});
}

std::string roleChipText(RouteRole role, int sourceCount) {
    switch (role.kind) {
        case RouteRole::Kind::source:
            // A lone source goes unnumbered, whereas a copy shows its number even when it is the
            // only one.
            if (sourceCount < 2) return L::t("role.source");
            return formatText(L::t("role.sourceN"), {std::to_string(role.number)});
        case RouteRole::Kind::destination: return formatText(L::t("role.copyN"), {std::to_string(role.number)});
        case RouteRole::Kind::none: return {};
    }
    return {};
}

std::string badgeAccessibilityText(RouteRole role, bool online, DeviceActivity activity, bool warning,
                                   bool critical, int sourceCount) {
    std::vector<std::string> parts{roleChipText(role, sourceCount), L::t(online ? "badge.online" : "badge.offline")};
    if (activity == DeviceActivity::reading) parts.push_back(L::t("badge.reading"));
    if (activity == DeviceActivity::writing) parts.push_back(L::t("badge.writing"));
    if (activity == DeviceActivity::paused) parts.push_back(L::t("badge.paused"));
    // Critical replaces the warning, so the two are not both spoken.
    if (critical) {
        parts.push_back(L::t("badge.critical"));
    } else if (warning) {
        parts.push_back(L::t("badge.warning"));
    }
    return joined(parts);
}

ConnectorTone destinationConnectorTone(const RouteEndpoint& destination) {
    // A recorded outcome outranks the online state: a verified destination keeps its tone after
    // its disk goes offline.
    if (destination.outcome) {
        switch (*destination.outcome) {
            case DestinationOutcome::verified: return ConnectorTone::verified;
            case DestinationOutcome::verifiedWithWarnings: return ConnectorTone::warning;
            case DestinationOutcome::failed: return ConnectorTone::failure;
            case DestinationOutcome::cancelled: return ConnectorTone::secondary;
        }
    }
    return destination.online ? ConnectorTone::accent : ConnectorTone::tertiary;
}

double flowPhase(std::chrono::system_clock::time_point now) {
    // Counted in whole microseconds: a double of seconds × 24 since 2001 has lost the low digits.
    constexpr std::int64_t referenceDate = 978'307'200;  // 2001-01-01T00:00:00Z in Unix seconds
    const std::int64_t micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() - referenceDate * 1'000'000;
    constexpr std::int64_t period = 20 * 1'000'000;
    // Reducing before multiplying keeps the product small and the result exact: 21 s leaves 1 s,
    // times 24 is 24 s, which wraps to 4 s.
    std::int64_t phase = (micros % period) * 24 % period;
    // The remainder takes the sign of the dividend, so one second before the reference date gives
    // -4 s, shifted here to 16 s.
    if (phase < 0) phase += period;
    return static_cast<double>(phase) / 1e6;
}

}  // namespace tallyport::mainwindow::RouteLayout
