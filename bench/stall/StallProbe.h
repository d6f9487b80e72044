// The longest time the window's event loop went without turning. A zero-interval timer ticks on
// every pass of the loop; the probe keeps the widest gap between two ticks while it runs. A
// scenario starts the probe, drives the window the way a user would, lets the loop run until its
// work is done, and prints the gap: anything that blocks the loop (a disk, a lock, a child, a big
// layout) shows as one long gap.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace tallyport::bench {

class StallProbe {
public:
    StallProbe() {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }

    void start() {
        longestMs_ = 0;
        ticks_ = 0;
        clock_.start();
        lastMs_ = 0;
        timer_.start();
    }

    void stop() { timer_.stop(); }

    // Runs the event loop until `done` holds (checked on every pass) or `limitMs` passes.
    // Returns whether `done` held.
    static bool runUntil(const std::function<bool()>& done, int limitMs) {
        QElapsedTimer wall;
        wall.start();
        while (!done()) {
            if (wall.elapsed() > limitMs) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    double longestGapMs() const { return longestMs_; }
    long ticks() const { return ticks_; }

    // One line a scenario: its name, the longest gap, the target and whether it was met.
    void report(const char* scenario, double targetMs) const {
        std::printf("%-40s longest gap %8.1f ms  (target <= %.0f ms, %ld ticks)  %s\n", scenario, longestMs_,
                    targetMs, ticks_, longestMs_ <= targetMs ? "met" : "MISSED");
        std::fflush(stdout);
    }

private:
    void tick() {
        const double now = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
        longestMs_ = std::max(longestMs_, now - lastMs_);
        lastMs_ = now;
        ++ticks_;
    }

    QTimer timer_;
    QElapsedTimer clock_;
    double lastMs_ = 0;
    double longestMs_ = 0;
    long ticks_ = 0;
};

}  // namespace tallyport::bench
