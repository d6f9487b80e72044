#pragma once

#include <chrono>
#include <mutex>

namespace platform {

// Wall-clock time, injectable so tests can make an hour pass without waiting.
class Clock {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using MonotonicPoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // The time that only moves forward, for durations: the wall clock can be set back (or
    // forward) while a job runs.
    virtual MonotonicPoint monotonicNow() const { return std::chrono::steady_clock::now(); }

    // The real clock.
    static Clock& system();
};

// A clock that moves only when told. Thread-safe (`mutex_`). `advance` is time passing (both
// clocks move); `set` is the wall clock being set (the monotonic time stays).
class ManualClock : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
    TimePoint now() const override;
    MonotonicPoint monotonicNow() const override;
    void set(TimePoint t);
    void advance(std::chrono::system_clock::duration d);

private:
    mutable std::mutex mutex_;
    TimePoint now_;
    MonotonicPoint monotonic_;
};

}  // namespace platform
