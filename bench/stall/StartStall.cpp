// The start of a 20,000-file job on local disk, through the window's own start button: the longest
// time the window's event loop went without turning, from the click until the copy is running.
// Offscreen, over a private home and XDG folders in a temporary root (removed at the end). The
// files are listed once before the runs, so the figure is the warm one; each run writes to a
// fresh destination and is cancelled once its copy runs.
//   tallyport-startstall [files] [runs]
#include "StallProbe.h"

#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/engine/preparation/SourceListing.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/ThemeManager.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/ui/Appearance.h"
#include "Tallyport/ui/QtMainExecutor.h"
#include "platform/MainExecutor.h"

#include <QApplication>
#include <QPushButton>
#include <QStyleFactory>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace tallyport;
using namespace tallyport::mainwindow;
namespace fs = std::filesystem;

namespace {

// The card: `count` files of 4 KiB in folders of 200, as a camera writes its clips' pieces.
void makeCard(const fs::path& root, int count) {
    const std::string bytes(4096, 'x');
    for (int i = 0; i < count; ++i) {
        const fs::path folder = root / ("CLIP" + std::to_string(i / 200));
        if (i % 200 == 0) fs::create_directories(folder);
        const fs::path file = folder / ("F" + std::to_string(i) + ".BIN");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            std::exit(1);
        }
        ::close(fd);
    }
}

// One start from the button: the longest gap from the click until the copy runs, in ms; negative
// when the job did not reach its copy.
double oneStart(const fs::path& card, const fs::path& destination) {
    auto* window = new MainWindow(ContentView::create());
    ContentView& content = window->content();
    content.runner().setPlaysSoundAndNotifies(false);
    window->resize(MainWindow::defaultWidth, MainWindow::defaultHeight);
    window->show();
    content.update([&](WindowState& state) {
        state.sourcePaths = {card.string()};
        state.destinationPaths = {destination.string()};
    });
    // What the window does on its own once the route is set (its size scan) is over before the click.
    content.finishBackgroundWork();
    bench::StallProbe::runUntil([] { return false; }, 300);

    auto* start = window->findChild<QPushButton*>(QStringLiteral("startButton"));
    if (!start || !start->isEnabled()) {
        std::fprintf(stderr, "the start button cannot be pressed\n");
        delete window;
        return -1;
    }
    const OffloadRunner& runner = content.runner();
    bench::StallProbe probe;
    probe.start();
    // Clicked from the loop, as a user's click is, so that the probe sees the click's own pass.
    QTimer::singleShot(0, start, [start] { start->click(); });
    const bool copying = bench::StallProbe::runUntil(
        [&runner] { return runner.state().isRunning && runner.state().filesDone > 0; }, 120'000);
    probe.stop();

    content.runner().cancel();
    bench::StallProbe::runUntil([&runner] { return !runner.state().isRunning; }, 120'000);
    delete window;
    return copying ? probe.longestGapMs() : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20'000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    char pattern[] = "/tmp/tallyport-startstall-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    for (const char* folder : {"home", "config", "data", "state", "cache", "runtime"}) fs::create_directories(root / folder);
    fs::permissions(root / "runtime", fs::perms::owner_all);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        auto executor = std::make_shared<ui::QtMainExecutor>();
        platform::MainExecutor::install(executor);
        ThemeManager::setApplyHook([](AppTheme theme) { ui::Appearance::shared().apply(theme); });
        ThemeManager::shared().applyNow();
        JobSettings::shared().setExtractMetadata(false);

        const fs::path card = root / "card";
        makeCard(card, files);
        listAllFiles(card.string(), {});  // warm: the runs measure the window, not a cold disk

        double worst = 0;
        for (int run = 1; run <= runs; ++run) {
            const fs::path destination = root / ("dest" + std::to_string(run));
            fs::create_directories(destination);
            const double gap = oneStart(card, destination);
            if (gap < 0) {
                std::fprintf(stderr, "run %d: the copy did not start\n", run);
                status = 1;
                break;
            }
            std::printf("run %d: longest gap %.1f ms\n", run, gap);
            worst = std::max(worst, gap);
            std::error_code error;
            fs::remove_all(destination, error);
        }
        if (status == 0) {
            std::printf("%-40s longest gap %8.1f ms  (target <= 50 ms, %d files, worst of %d runs)  %s\n",
                        "start of a job (local disk)", worst, files, runs, worst <= 50 ? "met" : "MISSED");
        }
        executor->shutdown();
        ThemeManager::setApplyHook({});
    }
    std::error_code error;
    fs::remove_all(root, error);
    return status;
}
