// The main window listing its volumes while one of them no longer answers: a FUSE filesystem of
// the bench's own whose statfs takes seconds, as a network share whose server has gone. The
// window lists the volumes when it appears and on every refresh tick; the longest gap of its event
// loop over several ticks is the figure. Needs root (the mounts are made in a private mount
// namespace of the bench's own, so nothing is left on the system).
#include "StallProbe.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/media/VolumeInfo.h"
#include "Tallyport/ui/QtMainExecutor.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"

#include <QApplication>
#include <QStyleFactory>
#include <QTimer>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using namespace tallyport::mainwindow;

constexpr const char* holdSeconds = "5";
constexpr int tickMs = 1000;
constexpr int runMs = 9000;

bool mountedAt(const fs::path& point) {
    struct stat above {};
    struct stat here {};
    return ::stat(point.parent_path().c_str(), &above) == 0 && ::stat(point.c_str(), &here) == 0 &&
           here.st_dev != above.st_dev;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the mounts stay inside this process and its FUSE child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("volume stall: a private mount namespace (run as root)");
        return 1;
    }
    char pattern[] = "/tmp/tallyport-volume-stall-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) return 1;
    const fs::path root = made;
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        const fs::path folder = root / variable;
        fs::create_directories(folder);
        ::setenv(variable, folder.c_str(), 1);
    }
    const fs::path media = root / "media";
    const fs::path card = media / "CARD";
    const fs::path share = media / "SHARE";
    fs::create_directories(card);
    fs::create_directories(share);
    if (::mount("tmpfs", card.c_str(), "tmpfs", 0, "size=16m") != 0) {
        std::perror("volume stall: tmpfs");
        return 1;
    }
    std::string program = TP_STALLING_FS;
    std::string point = share.string();
    char* childArgs[] = {program.data(), point.data(), const_cast<char*>(holdSeconds), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, childArgs, environ) != 0) {
        std::perror("volume stall: the FUSE filesystem");
        return 1;
    }
    for (int i = 0; i < 250 && !mountedAt(share); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!mountedAt(share)) {
        std::fputs("volume stall: the FUSE filesystem did not appear\n", stderr);
        ::kill(child, SIGTERM);
        return 1;
    }

    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        auto executor = std::make_shared<ui::QtMainExecutor>();
        platform::MainExecutor::install(executor);

        VolumeListingSources sources;
        sources.mediaFolders = {media.string()};
        auto content = ContentView::create(ContentView::Services{
            platform::Settings::shared(), JobSettings::shared(), LanguageStore::shared(), *executor,
            [sources] { return VolumeInfo::detectAll(sources); }});
        auto* window = new MainWindow(content);
        window->resize(MainWindow::defaultWidth, MainWindow::defaultHeight);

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
        delete window;
        content.reset();
        executor->shutdown();
    }
    ::umount2(share.c_str(), MNT_DETACH);
    ::umount2(card.c_str(), MNT_DETACH);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    // A thread left behind in the stalled statfs is let go by the end of the process.
    std::_Exit(status);
}
