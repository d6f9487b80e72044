#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace tallyport::app {

class InstanceGuard;

// The signals that end the application as a quit does (a session manager's or kill's terminate,
// a closed terminal's hang-up, Ctrl-C): blocked in main before any thread exists, so that only the
// StopSignals' descriptor receives them.
void blockStopSignals();

// Turns each stop signal into `onStop` on the window's thread. GUI thread only.
class StopSignals : public QObject {
public:
    explicit StopSignals(std::function<void(int signal)> onStop);
    ~StopSignals() override;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::function<void(int)> onStop_;
};

// Ends that come from below the event loop end the same way: a lost display (which Qt tells
// before it calls exit()) cancels the running jobs as a quit would, waiting for their ends through
// the main executor's tasks alone, lets go of the instance, writes out the logs and ends through
// endProcess; so does an exception no one caught, or a thread that could not be started, without
// the cancel (the thread that threw cannot go on). Any other exit() under the loop only lets go of
// the instance and ends at once. Called once, after the QApplication exists.
void endUnexpectedEndsHere(InstanceGuard& guard);

// The application's end, once its event loop is over, whatever ended it: the instance is let go
// (its lock and socket) and the logs written out before anything is waited for, so that a start
// made meanwhile opens a window; then `windDown` (what main still holds) and endProcess, within
// the one grace.
int endApplication(InstanceGuard& guard, int status, const std::function<void()>& windDown);

}  // namespace tallyport::app
