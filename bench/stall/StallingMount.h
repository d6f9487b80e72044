// What the scenarios with a disk that stops answering share: a private mount namespace and home,
// the bench's stalling FUSE filesystem mounted at a point, and the main window over a media folder.
// Needs root.
#pragma once

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/media/VolumeInfo.h"
#include "Tallyport/ui/QtMainExecutor.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tallyport::bench {

// Before any thread: the mounts stay inside this process and its FUSE child. Then a fresh folder
// made from `pattern` (mkdtemp's) holds the run's home and XDG folders. Empty on failure, said
// on standard error with `who`.
inline std::filesystem::path privateMountsAndHome(const char* who, std::string pattern) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "%s: a private mount namespace (run as root): %s\n", who, std::strerror(errno));
        return {};
    }
    if (!::mkdtemp(pattern.data())) return {};
    const std::filesystem::path root = pattern;
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        const std::filesystem::path folder = root / variable;
        std::filesystem::create_directories(folder);
        ::setenv(variable, folder.c_str(), 1);
    }
    return root;
}

inline bool mountedAt(const std::filesystem::path& point) {
    struct stat above {};
    struct stat here {};
    return ::stat(point.parent_path().c_str(), &above) == 0 && ::stat(point.c_str(), &here) == 0 &&
           here.st_dev != above.st_dev;
}

// The stalling filesystem (its arguments: the mount point first) started and mounted at `point`:
// its pid, or -1 when it did not come up (said with `who`).
inline pid_t mountStallingFs(const char* who, const std::filesystem::path& point, std::vector<std::string> arguments) {
    std::string program = TP_STALLING_FS;
    std::vector<char*> argv{program.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "%s: the FUSE filesystem could not start\n", who);
        return -1;
    }
    for (int i = 0; i < 250 && !mountedAt(point); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!mountedAt(point)) {
        std::fprintf(stderr, "%s: the FUSE filesystem did not appear\n", who);
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

inline void unmountStallingFs(const std::filesystem::path& point, pid_t child) {
    ::umount2(point.c_str(), MNT_DETACH);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
}

// The main window over the volumes of `media`, at its default size, not yet shown.
struct BenchWindow {
    std::shared_ptr<ui::QtMainExecutor> executor;
    std::shared_ptr<mainwindow::ContentView> content;
    mainwindow::MainWindow* window = nullptr;

    explicit BenchWindow(const std::filesystem::path& media) : executor(std::make_shared<ui::QtMainExecutor>()) {
        platform::MainExecutor::install(executor);
        VolumeListingSources sources;
        sources.mediaFolders = {media.string()};
        content = mainwindow::ContentView::create(mainwindow::ContentView::Services{
            platform::Settings::shared(), JobSettings::shared(), LanguageStore::shared(), *executor,
            [sources](std::stop_token stop) { return VolumeInfo::detectAll(sources, std::move(stop)); }});
        window = new mainwindow::MainWindow(content);
        window->resize(mainwindow::MainWindow::defaultWidth, mainwindow::MainWindow::defaultHeight);
    }
    // The window, its content and the executor go, in that order.
    void close() {
        delete window;
        window = nullptr;
        content.reset();
        executor->shutdown();
    }
};

}  // namespace tallyport::bench
