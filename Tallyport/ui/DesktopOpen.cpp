#include "Tallyport/ui/DesktopOpen.h"

#include "Tallyport/ui/NotOpenedAlert.h"
#include "platform/BackgroundThreads.h"
#include "platform/Examinations.h"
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

// How long the disk holding a target may take to say what stands at its path. A drive that
// stopped answering holds one thread of the examinations, never the request's own.
constexpr std::chrono::milliseconds diskAnswerWithin{3000};

std::atomic<int> outstanding{0};

// The threads of the requests: each ends within the disk's and the opener's bounds, and is joined
// when the next request starts or at the application's end. Made on first use and never
// destroyed; used on the window's thread only.
platform::BackgroundThreads& requests() {
    static auto* const threads = new platform::BackgroundThreads;
    return *threads;
}

// What stands at `path`, asked as a watched disk call: nullopt when the disk did not answer.
std::optional<fs::file_type> typeAt(const std::string& path) {
    auto found = std::make_shared<fs::file_type>(fs::file_type::none);
    std::vector<platform::Examinations::Work> work;
    work.push_back({"desktop " + path, [found, path] {
                        std::error_code error;
                        *found = fs::status(path, error).type();
                    }});
    if (!platform::Examinations::shared().runAll(std::move(work), diskAnswerWithin).front()) return std::nullopt;
    return *found;
}

// The request, made on a thread of its own: whether the desktop opened the target.
bool ask(platform::Workspace& workspace, DesktopRequest request, const std::string& target) {
    if (request == DesktopRequest::url) return workspace.openURL(target);
    // The workspace looks at the path again; the watched look first makes a disk that stopped
    // answering an answer, not a thread that never comes back.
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

void endDesktopRequests() {
    // A request still waiting for its opener's answer holds only what it captured, and its answer
    // would reach no window now: the application's end does not wait for it.
    requests().joinOrLeave(std::chrono::seconds(2));
}

int desktopRequestsOutstanding() { return outstanding.load(); }

}  // namespace tallyport::ui
