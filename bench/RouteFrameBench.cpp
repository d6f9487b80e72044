// The paint time of one animated frame of the main window's route: four sources and four
// destinations in a running job, 1280 × 800, offscreen. Each frame advances the flow's clock by
// one tick and repaints what the flow's timer asks to be repainted (the destination connectors'
// bounds, with the parts of cards and node inside them), through the window's backing store.
// Also given: the whole view rendered, an upper bound. Prints averages and the share of a 30 fps
// frame (33.3 ms).
#include "Tallyport/mainwindow/RouteView.h"
#include "Tallyport/ui/QtMainExecutor.h"
#include "platform/Clock.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStyleFactory>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace tallyport;
using namespace tallyport::mainwindow;

namespace {

RouteEndpoint endpoint(const std::string& path, RouteRole role, double progress) {
    RouteEndpoint e;
    e.path = path;
    e.name = path.substr(path.find_last_of('/') + 1);
    e.role = role;
    e.activity = role.kind == RouteRole::Kind::source ? DeviceActivity::reading : DeviceActivity::writing;
    e.figure = "128 GB";
    e.figureCaption = "to copy";
    e.progress = progress;
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;

    platform::ManualClock clock;
    RouteView view(clock);
    RouteViewModel model;
    for (int i = 1; i <= 4; ++i) {
        model.sources.push_back(endpoint("/media/crew/A00" + std::to_string(i), RouteRole::source(i), 0.4));
        model.destinations.push_back(endpoint("/mnt/copy" + std::to_string(i), RouteRole::destination(i), 0.4));
    }
    model.stage = RouteStage::transfer;
    model.node.stage = RouteStage::transfer;
    model.node.phaseText = "In-stream verification";
    model.node.method = "xxHash64 · checksum per copy";
    model.node.percent = 40;
    model.animateFlow = true;
    view.setModel(model);
    view.resize(1280, 800);
    view.show();
    QApplication::processEvents();

    QImage image(view.size() * view.devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
    auto measure = [&](const char* label, const std::function<void()>& frame) {
        std::vector<double> ms;
        ms.reserve(frames);
        for (int i = 0; i < frames + 20; ++i) {
            clock.advance(std::chrono::milliseconds(34));
            const auto start = std::chrono::steady_clock::now();
            frame();
            const auto end = std::chrono::steady_clock::now();
            if (i >= 20) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());  // warm-up left out
        }
        double sum = 0;
        for (double v : ms) sum += v;
        std::sort(ms.begin(), ms.end());
        const double average = sum / static_cast<double>(ms.size());
        std::printf("%-28s average %7.3f ms, median %7.3f ms, p95 %7.3f ms, share of a 33.3 ms frame %.3f\n", label,
                    average, ms[ms.size() / 2], ms[ms.size() * 95 / 100], average / (1000.0 / 30.0));
    };
    std::printf("route, 4 sources + 4 destinations, 1280x800, running (target: a flow step <= 0.100 of a frame)\n");
    RouteCanvas* canvas = view.canvas();
    const QRect step = canvas->flowBounds();
    const int paintsBefore = canvas->paints;
    measure("flow step (what it repaints)", [&] { canvas->repaint(canvas->flowBounds()); });
    std::printf("  the step repaints %dx%d of the %dx%d canvas; %d paints in %d frames\n", step.width(), step.height(),
                canvas->width(), canvas->height(), canvas->paints - paintsBefore, frames + 20);
    measure("whole view rendered", [&] {
        QPainter painter(&image);
        view.render(&painter);
    });
    return 0;
}
