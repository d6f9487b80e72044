#pragma once

#include "Tallyport/mainwindow/EndpointView.h"
#include "Tallyport/mainwindow/RouteLayout.h"
#include "platform/Clock.h"

#include <QScrollArea>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

namespace tallyport::mainwindow {

class RouteCanvas;

// What the route draws, rebuilt by the window on a change of its state.
struct RouteViewModel {
    std::vector<RouteEndpoint> sources;
    std::vector<RouteEndpoint> destinations;
    RouteNodeModel node;
    RouteStage stage = RouteStage::prepare;
    bool animateFlow = false;
    bool highlightSources = false;
    bool highlightDestinations = false;
    bool canRemove = false;  // the window offers removal only while preparing
    bool operator==(const RouteViewModel&) const = default;
};

// The sources, the job node and the destinations, joined by connectors painted behind the cards.
// The layout and density follow the viewport's size; each zone takes drops of text/uri-list.
class RouteView : public QScrollArea {
public:
    struct Actions {
        std::function<void(const std::string& path)> remove;
        // The raw text/uri-list of a drop; true when it was taken. A zone without one refuses drops.
        std::function<bool(const QByteArray& uriList)> dropSources;
        std::function<bool(const QByteArray& uriList)> dropDestinations;
        // The zones' frames in the window's coordinates, after every resize, move and scroll.
        std::function<void(QRect sources, QRect destinations)> zoneFrames;
    };

    explicit RouteView(platform::Clock& clock = platform::Clock::system(), QWidget* parent = nullptr);

    void setActions(Actions actions) {
        actions_ = std::move(actions);
        rebuild();
    }
    // Rebuilds the cards only when the model changed.
    void setModel(RouteViewModel model);
    void setReduceMotion(bool on);
    const RouteViewModel& model() const { return model_; }
    RouteLayout::Mode mode() const { return mode_; }
    RouteLayout::Density density() const { return density_; }
    const QTimer& flowTimer() const { return flowTimer_; }
    RouteCanvas* canvas() const { return canvas_; }
    // The phase the connectors were last painted with, in points.
    double paintedPhase() const;
    const Actions& actions() const { return actions_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void rebuild();
    void updateTimer();
    void publishZones();

    platform::Clock& clock_;
    RouteViewModel model_;
    Actions actions_;
    bool reduceMotion_ = false;
    RouteLayout::Mode mode_ = RouteLayout::Mode::horizontal;
    RouteLayout::Density density_ = RouteLayout::Density::large;
    RouteCanvas* canvas_ = nullptr;
    QTimer flowTimer_;
    friend class RouteCanvas;
};

// The route's content: the two zones and the node as child widgets, the connectors painted first.
class RouteCanvas : public QWidget {
public:
    RouteCanvas(RouteView& view, platform::Clock& clock);
    QWidget* sourcesZone = nullptr;
    QWidget* destinationsZone = nullptr;
    QWidget* nodeBox = nullptr;
    std::vector<EndpointView*> sourceCards;
    std::vector<EndpointView*> destinationCards;
    double lastPhase = 0;
    int paints = 0;

    // A connector's end points and control points, in this widget's coordinates.
    struct Curve {
        QPointF start, c1, c2, end;
        QPointF midpoint() const;
    };
    static Curve curve(QPointF start, QPointF end, bool horizontal);
    // The curves as they would be drawn now; empty until the node has geometry.
    std::vector<Curve> sourceCurves() const;
    std::vector<Curve> destinationCurves() const;
    // What a step of the flow repaints: the destination connectors' bounds (a curve lies within its
    // control points), widened by the pen; the whole canvas before the node has geometry.
    QRect flowBounds() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF rectOf(const QWidget* child) const;
    RouteView& view_;
    platform::Clock& clock_;
};

}  // namespace tallyport::mainwindow
