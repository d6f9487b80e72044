/*
 * Supplies the real clock as one shared object, and a manual clock whose two times are read and
 * changed under one mutex.
 */
#include "platform/Clock.h"

namespace platform {

namespace {
class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start), monotonic_(std::chrono::hours(1)) {}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Clock::MonotonicPoint ManualClock::monotonicNow() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

void ManualClock::set(TimePoint t) {
    std::lock_guard lock(mutex_);
    now_ = t;
}

void ManualClock::advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    // The two clocks may count in different units, hence the cast. A negative `d` would move the
    // monotonic time back too.
    monotonic_ += std::chrono::duration_cast<MonotonicPoint::duration>(d);
}

}  // namespace platform
