#include "Tallyport/app/ApplicationEnd.h"

#include "Tallyport/app/InstanceGuard.h"
#include "Tallyport/core/Error.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/engine/job/ProcessEnd.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/records/DiagnosticLog.h"
#include "Tallyport/records/StructuredLog.h"

#include <QCoreApplication>
#include <QString>
#include <QtGlobal>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

namespace tallyport::app {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    return set;
}

InstanceGuard* endingGuard = nullptr;
// Set once the end has begun, by whichever way came first.
std::atomic<bool> endBegun{false};
std::thread::id windowThread;

void writeOutLogs() {
    StructuredLog::shared().flush();
    LogFile::shared().flush();
}

// The end from below the event loop: the instance let go and the logs written out first, then
// what is still out gets the grace, and the process ends without destroying anything.
[[noreturn]] void endHere(int status) {
    if (endingGuard) endingGuard->letGoOfTheLock();
    writeOutLogs();
    (void)endProcess(status);
    writeOutLogs();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

// The display is lost: Qt says so on the window's thread and then calls exit(), which would
// destroy the statics under the threads still running. The end is made here instead.
[[noreturn]] void endForLostDisplay() {
    endBegun.store(true);
    StructuredLog::shared().log(LogLevel::error, "app", "app.displayLost", "Legătura cu ecranul s-a pierdut");
    if (std::this_thread::get_id() == windowThread && OffloadRunner::anyRunning()) {
        // As a quit would: every job cancelled and its end waited for. The loop cannot turn any
        // more (its display is gone), so the engine's tasks for this thread are run here alone.
        mainwindow::MainWindow::stopTransfersThen([] {});
        while (OffloadRunner::anyRunning()) {
            QCoreApplication::sendPostedEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    endHere(1);
}

QtMessageHandler previousHandler = nullptr;

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (previousHandler) previousHandler(type, context, message);
    if (type == QtWarningMsg && message.startsWith(QStringLiteral("The X11 connection broke")) &&
        std::this_thread::get_id() == windowThread && !endBegun.load())
        endForLostDisplay();
}

// Any other exit() under the loop (a library's): the statics may be going already, so only the
// instance is let go, and nothing more is destroyed.
void onExitUnderTheLoop() {
    if (endBegun.exchange(true)) return;
    if (endingGuard) endingGuard->letGoOfTheLock();
    ::_exit(1);
}

[[noreturn]] void onUncaughtException() {
    const std::string what = describeCurrentException();
    endBegun.store(true);
    StructuredLog::shared().log(LogLevel::error, "app", "app.uncaught", "Excepție neprinsă: " + what);
    std::fprintf(stderr, "tallyport: an exception no one caught ends the application: %s\n", what.c_str());
    endHere(70);
}

}  // namespace

void blockStopSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
    const sigset_t set = stopSignals();
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        signalfd_siginfo info{};
        while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (onStop_) onStop_(static_cast<int>(info.ssi_signo));
        }
    });
}

StopSignals::~StopSignals() {
    delete notifier_;
    if (fd_ >= 0) ::close(fd_);
}

void endUnexpectedEndsHere(InstanceGuard& guard) {
    endingGuard = &guard;
    windowThread = std::this_thread::get_id();
    previousHandler = qInstallMessageHandler(onQtMessage);
    std::atexit(onExitUnderTheLoop);
    std::set_terminate(onUncaughtException);
}

int endApplication(InstanceGuard& guard, int status, const std::function<void()>& windDown) {
    endBegun.store(true);
    guard.release();
    writeOutLogs();
    if (windDown) windDown();
    writeOutLogs();
    return endProcess(status);
}

}  // namespace tallyport::app
