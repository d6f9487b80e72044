#include "Tallyport/ui/DesktopOpen.h"

#include "Tallyport/ui/NotOpenedAlert.h"
#include "platform/BackgroundThreads.h"
#include "Tallyport/disk/VolumeDisks.h"
#include "platform/MainExecutor.h"

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace tallyport::ui {

namespace {

namespace fs = std::filesystem;

std::atomic<int> outstanding{0};

// The threads of the requests: each ends within the disk's and the opener's bounds, and is joined
// when the next request starts or at the application's end. Made on first use and never
// destroyed; used on the window's thread only.
platform::BackgroundThreads& requests() {
    static auto* const threads = new platform::BackgroundThreads;
    return *threads;
}

// What stands at `path`, asked as a look of the disk that holds it: nullopt when that disk does
// not answer. A disk that stopped answering holds one thread of its own, however many opens are
// asked of it, never the request's.
std::optional<fs::file_type> typeAt(const std::string& path) {
    auto found = std::make_shared<fs::file_type>(fs::file_type::none);
    VolumeDisks& disks = VolumeDisks::shared();
    std::vector<VolumeDisks::Look> looks;
    looks.push_back({disks.diskOf(path), [found, path] {
                         const platform::DiskCall call;
                         std::error_code error;
                         *found = fs::status(path, error).type();
                     }});
    if (!disks.lookAll(std::move(looks)).front()) return std::nullopt;
    return *found;
}

// The request, made on a thread of its own: whether the desktop opened the target.
bool ask(platform::Workspace& workspace, DesktopRequest request, const std::string& target) {
    if (request == DesktopRequest::url) return workspace.openURL(target);
    // The workspace's opener looks at the path again, in a child bounded by its own time; the look
    // first makes a disk that stopped answering an answer, not a thread that never comes back.
    const std::string probed = request == DesktopRequest::reveal ? fs::path(target).parent_path().string() : target;
    const std::optional<fs::file_type> type = typeAt(probed);
    if (!type) return false;
    switch (request) {
        case DesktopRequest::file: return workspace.openPath(target);
        case DesktopRequest::folder: return workspace.openFolder(target);
        case DesktopRequest::fileOrFolder:
            return *type == fs::file_type::directory ? workspace.openFolder(target) : workspace.openPath(target);
        case DesktopRequest::reveal: return workspace.revealFile(target);
        case DesktopRequest::url: break;
    }
    return false;
}

}  // namespace

void openOnDesktop(QWidget* from, DesktopRequest request, const std::string& target,
                   std::shared_ptr<platform::Workspace> workspace) {
    ++outstanding;
    // Made here and only run here; the thread just carries it.
    std::function<void(bool)> answer = [window = QPointer<QWidget>(from), told = from != nullptr, target](bool opened) {
        --outstanding;
        if (opened || (told && !window)) return;
        tellNotOpened(window, target);
    };
    platform::MainExecutor* main = &platform::MainExecutor::shared();
    try {
        // The thread holds what it uses (the workspace, the answer); the main executor lives as
        // long as the process, and after the event loop the answer is dropped.
        requests().start([main, workspace = std::move(workspace), request, target, answer]() mutable {
            const bool opened = workspace && ask(*workspace, request, target);
            workspace.reset();
            main->post([answer = std::move(answer), opened] { answer(opened); });
        });
    } catch (const std::system_error&) {
        answer(false);
    }
}

void endDesktopRequests(std::chrono::milliseconds bound) {
    // A request still waiting for its opener's answer holds only what it captured, and its answer
    // would reach no window now: the application's end does not wait for it.
    requests().joinOrLeave(bound);
}

int desktopRequestsOutstanding() { return outstanding.load(); }

}  // namespace tallyport::ui
