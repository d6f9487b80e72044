#pragma once

#include <QLocalServer>
#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tallyport::app {

// One running Tallyport per user: two copies would each rewrite the settings and the history
// from memory and undo each other's changes. The first start holds an exclusive lock on
// "instance.lock" in the guard folder and listens on a local socket beside it; a later start
// finds the lock taken, sends "activate" to the holder and is told to exit. The kernel drops the
// lock of a holder that dies, so the next start holds it. GUI thread only.
class InstanceGuard : public QObject {
public:
    enum class Role {
        holder,      // this process runs the application
        handedOver,  // another copy was told to come forward: exit 0
        unguarded,   // no socket could be used: run without the guard
    };

    // $XDG_RUNTIME_DIR/Tallyport, else the cache folder.
    static std::filesystem::path defaultFolder();

    explicit InstanceGuard(std::filesystem::path folder = defaultFolder());
    ~InstanceGuard() override;

    // Takes the lock or hands over. `onActivate` runs on the GUI thread each time a later start
    // asks the holder to come forward. Call once.
    Role acquire(std::function<void()> onActivate);
    // Lets go of the instance at the application's end: the socket is closed and removed and the
    // lock dropped, so that a later start becomes the holder even while this process still ends.
    void release();
    // Only drops the lock (an end that cannot run Qt any more): a later start then holds it and
    // replaces the socket file left behind.
    void letGoOfTheLock();
    // Why the guard is not in force (for the log), when acquire() gave `unguarded`.
    const std::string& failure() const { return failure_; }

private:
    std::filesystem::path folder_;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
    std::function<void()> onActivate_;
    std::string failure_;
};

}  // namespace tallyport::app
