#pragma once

#include <chrono>
#include <mutex>

namespace platform {

// Wall-clock time, injectable so tests can make an hour pass without waiting.
class Clock {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;

    // The real clock.
    static Clock& system();
};

// A clock that moves only when told. Thread-safe (`mutex_`).
class ManualClock : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
    TimePoint now() const override;
    void set(TimePoint t);
    void advance(std::chrono::system_clock::duration d);

private:
    mutable std::mutex mutex_;
    TimePoint now_;
};

}  // namespace platform
