// The main window listing its volumes while one of them no longer answers: a FUSE filesystem of
// the bench's own whose statfs takes seconds, as a network share whose server has gone. The
// window lists the volumes when it appears and on every refresh tick; the longest gap of its event
// loop over several ticks is the figure. Needs root (the mounts are made in a private mount
// namespace of the bench's own, so nothing is left on the system).
#include "StallProbe.h"
#include "StallingMount.h"

#include <QApplication>
#include <QStyleFactory>
#include <QTimer>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using namespace tallyport::mainwindow;

constexpr const char* holdSeconds = "5";
constexpr int tickMs = 1000;
constexpr int runMs = 9000;

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = bench::privateMountsAndHome("volume stall", "/tmp/tallyport-volume-stall-XXXXXX");
    if (root.empty()) return 1;
    const fs::path media = root / "media";
    const fs::path card = media / "CARD";
    const fs::path share = media / "SHARE";
    fs::create_directories(card);
    fs::create_directories(share);
    if (::mount("tmpfs", card.c_str(), "tmpfs", 0, "size=16m") != 0) {
        std::perror("volume stall: tmpfs");
        return 1;
    }
    const pid_t child = bench::mountStallingFs("volume stall", share, {share.string(), holdSeconds});
    if (child < 0) return 1;

    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        bench::BenchWindow stage(media);
        auto& content = stage.content;
        auto* window = stage.window;

        // The window's first layout and paint are not the listing's: the probe starts once it is
        // on screen. Its first listing, asked for as it came on screen, is still under way then.
        window->show();
        QCoreApplication::processEvents();
        bench::StallProbe probe;
        probe.start();
        // Ticks closer together than the window's own, so that a few pass in the run.
        QTimer ticks;
        QObject::connect(&ticks, &QTimer::timeout, [&content] { content->handleRefreshTick(); });
        ticks.start(tickMs);
        bench::StallProbe::runUntil([] { return false; }, runMs);
        ticks.stop();
        probe.stop();
        probe.report("(d) volumes with a stalled mount", 100);

        bool listed = false;
        bool unavailable = false;
        for (const VolumeInfo& volume : content->state().volumes) {
            if (volume.path != share.string()) continue;
            listed = true;
            unavailable = !volume.available;
        }
        std::printf("    the stalled mount is %s\n",
                    !listed ? "not listed" : unavailable ? "listed as unavailable" : "listed as available");
        std::fflush(stdout);
        status = probe.longestGapMs() <= 100 ? 0 : 1;
        stage.close();
    }
    bench::unmountStallingFs(share, child);
    ::umount2(card.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    // A thread left behind in the stalled statfs is let go by the end of the process.
    std::_Exit(status);
}
