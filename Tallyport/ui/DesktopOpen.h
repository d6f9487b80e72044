#pragma once

#include "platform/Workspace.h"

#include <chrono>
#include <memory>
#include <string>

class QWidget;

namespace tallyport::ui {

// What the desktop is asked to do with a target.
enum class DesktopRequest {
    url,           // an https address
    file,          // a file, with its default application
    folder,        // a folder, in the file manager
    fileOrFolder,  // whichever of the two stands at the path now (a report: a file or a folder)
    reveal,        // a file, selected in the file manager
};

// Asks the desktop, off the window's thread, to open or show `target`, and answers on the window's
// thread: when the desktop did not (the opener failed or said so, the disk holding the target did
// not answer in time), the "not opened" alert naming the target shows over `from`'s window, or on
// its own when `from` is null. A window gone by then is not told. GUI thread only.
void openOnDesktop(QWidget* from, DesktopRequest request, const std::string& target,
                   std::shared_ptr<platform::Workspace> workspace = platform::Workspace::sharedHandle());

// Requests asked for whose answer has not reached the window's thread yet; tests wait for none.
int desktopRequestsOutstanding();

// Waits at most `bound` (what is left of the end's grace) for the threads of the requests still
// being made, and leaves those still waiting for their opener: at the application's end, after
// its event loop. GUI thread only.
void endDesktopRequests(std::chrono::milliseconds bound);

}  // namespace tallyport::ui
