/*
 * Carries each prompt through callOnMain, so that windows are made and changed on the main thread
 * while a worker waits. At most one progress window is held: showProgress() makes it,
 * closeProgress() lets it go, and outside that span the other progress calls find a null pointer
 * and do nothing.
 */
#include "Tallyport/updates/window/QtUpdatePrompts.h"

#include "Tallyport/updates/window/MainThreadCall.h"
#include "Tallyport/updates/window/UpdateAlertDialog.h"
#include "Tallyport/updates/window/UpdateProgressWindow.h"

namespace tallyport::updatewindow {

QtUpdatePrompts::QtUpdatePrompts(platform::MainExecutor& main) : main_(main) {}

QtUpdatePrompts::~QtUpdatePrompts() { delete progress_.data(); }

UpdateProgressWindow* QtUpdatePrompts::progressWindow() const { return progress_; }

int QtUpdatePrompts::runAlert(const UpdateAlert& alert) {
    return callOnMain<int>(main_, [alert] {
        // No parent: a window closed while the alert is open must not take the alert with it.
        UpdateAlertDialog dialog(alert);
        return dialog.runModal();
    }, -1);
}

void QtUpdatePrompts::showProgress(const std::string& version, std::function<bool()> stop) {
    // References are enough here: callOnMain returns only once the task has run or been dropped.
    callOnMain(main_, [this, &version, &stop] {
        delete progress_.data();
        progress_ = new UpdateProgressWindow(version);
        // Set before show(), so the window first appears at its final height, Cancel row included.
        progress_->setStopper(std::move(stop));
        progress_->show();
        progress_->raise();
        progress_->activateWindow();
    });
}

void QtUpdatePrompts::setProgressStatus(const std::string& text) {
    callOnMain(main_, [this, &text] {
        if (progress_) progress_->setStatus(text);
    });
}

void QtUpdatePrompts::setProgressStoppable(bool stoppable) {
    callOnMain(main_, [this, stoppable] {
        if (progress_) progress_->setStoppable(stoppable);
    });
}

void QtUpdatePrompts::closeProgress() {
    callOnMain(main_, [this] {
        if (!progress_) return;
        // finish() marks the window as finishing first; a plain close() could ask the stopper or
        // be refused.
        progress_->finish();
        progress_->deleteLater();
        progress_ = nullptr;
    });
}

void QtUpdatePrompts::raiseProgress() {
    callOnMain(main_, [this] {
        if (!progress_) return;
        progress_->raise();
        progress_->activateWindow();
    });
}

}  // namespace tallyport::updatewindow
