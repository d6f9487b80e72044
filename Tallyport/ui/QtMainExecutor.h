#pragma once

#include "platform/MainExecutor.h"

#include <mutex>

class QObject;

namespace tallyport::ui {

// The main executor of a windowed process: tasks run on the Qt event loop of the GUI thread, in
// the order each thread posted them. Made on the GUI thread once the QApplication exists, and
// installed before any runner, so every engine object posts here. `mutex_` guards `context_`.
class QtMainExecutor : public platform::MainExecutor {
public:
    QtMainExecutor();
    ~QtMainExecutor() override;

    void post(Task task) override;
    bool isMainThread() const override;

    // Called once the event loop has ended: the context goes, and every later post is dropped,
    // since nothing would run it and a task must not run after the objects it serves are gone.
    void shutdown();

private:
    std::mutex mutex_;
    QObject* context_;
};

}  // namespace tallyport::ui
