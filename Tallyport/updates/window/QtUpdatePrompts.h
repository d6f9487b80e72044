#pragma once

#include "Tallyport/updates/UpdatePrompts.h"

#include <QPointer>

namespace platform {
class MainExecutor;
}

namespace tallyport::updatewindow {

class UpdateProgressWindow;

// The update road's alerts and progress window as Qt windows. Callable from any thread: a call
// from a worker runs on the main thread while the worker waits (an alert's answer, or the window
// changed before the road goes on). Once the event loop has ended, an alert answers -1 and the
// window calls do nothing.
class QtUpdatePrompts : public UpdatePrompts {
public:
    explicit QtUpdatePrompts(platform::MainExecutor& main);
    ~QtUpdatePrompts() override;
    QtUpdatePrompts(const QtUpdatePrompts&) = delete;
    QtUpdatePrompts& operator=(const QtUpdatePrompts&) = delete;

    int runAlert(const UpdateAlert& alert) override;
    void showProgress(const std::string& version, std::function<bool()> stop) override;
    void setProgressStoppable(bool stoppable) override;
    void setProgressStatus(const std::string& text) override;
    void closeProgress() override;
    void raiseProgress() override;

    // The open progress window, or null. Main thread.
    UpdateProgressWindow* progressWindow() const;

private:
    platform::MainExecutor& main_;
    QPointer<UpdateProgressWindow> progress_;  // main thread only
};

}  // namespace tallyport::updatewindow
