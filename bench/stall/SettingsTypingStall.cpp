// Typing into a settings field while a job copies: the window's event loop must keep turning
// while the job's thread writes, syncs and looks texts up, and while the typed text is stored.
// A real job (1,500 files of 1 MiB, one destination, on the disk that holds TMPDIR or /var/tmp)
// runs through the main window; once it copies, 50 characters are typed into the Reports tab's
// client field by key events, one every 30 ms, then the field is left alone for a second, so
// that a store after a pause falls inside the measure too, and the window is closed. The
// longest gap of the loop over all of that is the figure; the same time of the job without typing
// is measured first, since the job's own work on the loop (progress, painting) counts there too,
// and the longest single key event is printed beside it.
#include "StallProbe.h"

#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/settingswindow/SettingsWindow.h"
#include "Tallyport/ui/QtMainExecutor.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTabWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tallyport;

namespace {

constexpr int kFiles = 1500;
constexpr std::size_t kFileBytes = 1 << 20;
constexpr int kCharacters = 50;
constexpr int kKeyIntervalMs = 30;
constexpr int kQuietAfterMs = 1000;

fs::path makeRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/tallyport-stall-typing.XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

void makeCard(const fs::path& card) {
    fs::create_directories(card);
    std::vector<char> bytes(kFileBytes);
    for (int file = 0; file < kFiles; ++file) {
        for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>((at * 31 + file * 7) >> 3);
        char name[32];
        std::snprintf(name, sizeof name, "C%04d.MP4", file);
        std::ofstream(card / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

void typeKey(QWidget* field, QChar character) {
    const QString text(character);
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, text);
    QApplication::sendEvent(field, &press);
    QApplication::sendEvent(field, &release);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = makeRoot();
    if (root.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    // The settings, logs and history of this run stay inside its own root.
    for (const char* variable :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const fs::path folder = root / "home" / variable;
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        setenv(variable, folder.c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int status = 0;
    {
        QApplication app(argc, argv);
        auto executor = std::make_shared<ui::QtMainExecutor>();
        platform::MainExecutor::install(executor);
        makeCard(root / "A001");
        fs::create_directories(root / "dest");

        auto* window = new mainwindow::MainWindow(mainwindow::ContentView::create());
        window->content().runner().setPlaysSoundAndNotifies(false);
        window->show();
        window->content().update([&](mainwindow::WindowState& state) {
            state.sourcePaths = {(root / "A001").string()};
            state.destinationPaths = {(root / "dest").string()};
            state.projectName = "Stall";
            state.cardName = "A001";
        });
        window->content().attemptStart();
        const auto& runner = window->content().runner();
        const bool copying = bench::StallProbe::runUntil(
            [&] { return runner.state().isRunning && runner.state().filesDone > 0; }, 60'000);
        if (!copying) {
            std::fprintf(stderr, "the job did not start copying\n");
            status = 1;
        }

        auto* settings = new settingswindow::SettingsWindow;
        settings->show();
        settings->tabs()->setCurrentWidget(settings->tabs()->findChild<QWidget*>(QStringLiteral("settingsTab.reports")));
        auto* client = settings->findChild<QLineEdit*>(QStringLiteral("clientName"));
        bench::StallProbe::runUntil([] { return false; }, 200);
        client->setFocus();

        // The job's own cost to the loop, for comparison: the same time without typing.
        bench::StallProbe probe;
        probe.start();
        bench::StallProbe::runUntil([] { return false; }, kCharacters * kKeyIntervalMs + kQuietAfterMs);
        probe.stop();
        probe.report("the job alone (no typing)", 50);

        probe.start();
        const QString text = QStringLiteral("Productie de test, ziua a doua, camera A si camera B.");
        int typed = 0;
        double longestKeyMs = 0;
        QTimer keys;
        keys.setInterval(kKeyIntervalMs);
        QObject::connect(&keys, &QTimer::timeout, [&] {
            if (typed < kCharacters) {
                QElapsedTimer key;
                key.start();
                typeKey(client, text.at(typed));
                longestKeyMs = std::max(longestKeyMs, static_cast<double>(key.nsecsElapsed()) / 1e6);
            }
            ++typed;
        });
        keys.start();
        bench::StallProbe::runUntil([&] { return typed >= kCharacters; }, 60'000);
        keys.stop();
        bench::StallProbe::runUntil([] { return false; }, kQuietAfterMs);
        settings->close();
        delete settings;
        bench::StallProbe::runUntil([] { return false; }, 100);
        probe.stop();
        const bool ranThroughout = runner.state().isRunning;
        probe.report("settings typing during a job", 50);
        std::printf("%-40s longest key event %6.2f ms\n", "", longestKeyMs);
        const std::string stored = platform::Settings::shared().stringValue("tp_client").valueOr("");
        if (stored != text.left(kCharacters).toStdString()) {
            std::fprintf(stderr, "stored \"%s\", typed \"%s\"\n", stored.c_str(),
                         text.left(kCharacters).toStdString().c_str());
            status = 1;
        }
        if (!ranThroughout) std::fprintf(stderr, "note: the job ended before the typing did\n");
        if (probe.longestGapMs() > 50) status = 1;

        window->content().runner().cancel();
        bench::StallProbe::runUntil([&] { return !runner.state().isRunning; }, 120'000);
        delete window;
        executor->shutdown();
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
