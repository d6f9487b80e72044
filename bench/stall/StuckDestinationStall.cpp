// The main window with a route whose second destination is a drive that stops answering: a FUSE
// filesystem of the bench's own whose every call waits while a flag file exists. The drive is
// held for 10 s while the refresh tick runs and a name is typed into the header; then the window
// is closed while it is still held. The figures: the longest gap of the event loop over the hold,
// and how long the close took to end the program's window. Needs root (the mounts are made in a
// private mount namespace of the bench's own, so nothing is left on the system).
#include "StallProbe.h"
#include "StallingMount.h"

#include "Tallyport/mainwindow/RouteModels.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyleFactory>
#include <QTimer>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using namespace tallyport::mainwindow;

constexpr int tickMs = 1000;
constexpr int holdMs = 10000;
constexpr double gapTargetMs = 50;
constexpr double closeTargetMs = 2000;

// Types `text` into `field` key by key, as a user would.
void typeInto(QLineEdit* field, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QApplication::sendEvent(field, &release);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = bench::privateMountsAndHome("stuck destination stall", "/tmp/tallyport-destination-stall-XXXXXX");
    if (root.empty()) return 1;
    const fs::path media = root / "media";
    const fs::path card = root / "A001";
    const fs::path shuttle = media / "SHUTTLE1";
    const fs::path stuck = media / "SHUTTLE2";
    const fs::path flag = root / "hold";
    fs::create_directories(card / "DCIM");
    std::ofstream(card / "DCIM/C0001.MP4") << "clip";
    fs::create_directories(shuttle);
    fs::create_directories(stuck);
    const pid_t child = bench::mountStallingFs("stuck destination stall", stuck, {stuck.string(), "0", flag.string()});
    if (child < 0) return 1;

    int status = 0;
    double closeMs = 0;
    {
        QApplication app(argc, argv);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        bench::BenchWindow stage(media);
        auto& content = stage.content;
        auto* window = stage.window;
        window->show();
        content->update([&](WindowState& s) {
            s.sourcePaths = {card.string()};
            s.destinationPaths = {shuttle.string(), stuck.string()};
            s.projectName = "Film";
            s.cardName = "A001";
        });
        auto stuckOnline = [&] {
            for (const RouteEndpoint& endpoint : content->destinationEndpoints()) {
                if (endpoint.path == stuck.string()) return endpoint.online;
            }
            return false;
        };
        // The route checked while every disk answers.
        bench::StallProbe::runUntil([&] { return content->startButton().enabled; }, 10000);

        // The drive stops answering; the ticks run closer together than the window's own.
        std::ofstream(flag).put('\n');
        bench::StallProbe probe;
        probe.start();
        QTimer ticks;
        QObject::connect(&ticks, &QTimer::timeout, [&content] { content->handleRefreshTick(); });
        ticks.start(tickMs);
        auto* project = window->findChild<QLineEdit*>(QStringLiteral("projectName"));
        QTimer::singleShot(2500, window, [project] {
            if (!project) return;
            project->setFocus();
            project->selectAll();
            typeInto(project, QStringLiteral("Nunta"));
        });
        bench::StallProbe::runUntil([] { return false; }, holdMs);
        ticks.stop();
        probe.stop();
        probe.report("(e) a route destination that stopped answering", gapTargetMs);
        std::printf("    typed name %s; the held drive is %s; Start %s\n",
                    content->state().projectName == "Nunta" ? "shown" : "NOT shown",
                    stuckOnline() ? "ONLINE" : "offline", content->startButton().enabled ? "ENABLED" : "blocked");

        // Closed while the drive is still held.
        QElapsedTimer closing;
        closing.start();
        window->close();
        stage.close();
        closeMs = static_cast<double>(closing.nsecsElapsed()) / 1e6;
        std::printf("%-40s %8.1f ms  (target <= %.0f ms)  %s\n", "    the window's close while held", closeMs,
                    closeTargetMs, closeMs <= closeTargetMs ? "met" : "MISSED");
        std::fflush(stdout);
        status = probe.longestGapMs() <= gapTargetMs && closeMs <= closeTargetMs ? 0 : 1;
    }
    std::error_code ignored;
    fs::remove(flag, ignored);
    bench::unmountStallingFs(stuck, child);
    fs::remove_all(root, ignored);
    // A thread left behind on the held drive is let go by the end of the process.
    std::_Exit(status);
}
