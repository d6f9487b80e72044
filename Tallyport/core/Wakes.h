#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tallyport {

// Wake-ups for owners that wait on a condition of their own (a pass for its files, a copier for
// its writers) and must also end that wait when something else happens (a disk given up, a pause,
// a cancel). Each owner adds a function that takes its own lock and notifies its condition; the
// thing that happens calls them all. A registration lasts as long as its handle: a call of it in
// progress ends before the handle's destruction does, and none begins after, so a wake never
// reaches an owner that went. Hence an owner never holds the lock its wake takes while it makes or
// drops a handle. Thread-safe: every field behind one lock, which the calls are made under.
class WakeList {
public:
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept = default;
        Registration& operator=(Registration&& other) noexcept;
        ~Registration();

    private:
        friend class WakeList;
        struct Shared;
        Registration(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
        void end();
        std::shared_ptr<Shared> shared_;
        std::uint64_t id_ = 0;
    };

    WakeList();
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;

    // Adds `wake`; on a list that has fired for good (`fireForGood`), calls it at once instead.
    [[nodiscard]] Registration add(std::function<void()> wake);
    // Calls every wake added and still registered.
    void wakeAll();
    // Calls every wake, and from now on calls at once each one added: what happened stays so (a
    // disk given up).
    void fireForGood();

private:
    std::shared_ptr<Registration::Shared> shared_;
};

}  // namespace tallyport
