/*
 * Keeps callbacks in a map shared between the list and its registrations, and calls them under the
 * map's mutex. A registration made by add holds an id and a share of that state, so it can end
 * itself even after the list is gone.
 */
#include "Tallyport/core/Wakes.h"

#include <utility>

namespace tallyport {

struct WakeList::Registration::Shared {
    std::mutex mutex;
    std::map<std::uint64_t, std::function<void()>> wakes;
    std::uint64_t next = 1;
    bool fired = false;
};

WakeList::Registration& WakeList::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // The wake held so far is removed first; overwriting the fields alone would leave it
        // registered with no handle to end it.
        end();
        shared_ = std::move(other.shared_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

WakeList::Registration::~Registration() { end(); }

void WakeList::Registration::end() {
    if (!shared_) return;
    // The list may be gone: this may hold the last of what it shared, which must outlive the lock.
    const auto shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    shared->wakes.erase(id_);
}

WakeList::WakeList() : shared_(std::make_shared<Registration::Shared>()) {}

WakeList::Registration WakeList::add(std::function<void()> wake) {
    std::lock_guard lock(shared_->mutex);
    // Read under the lock that fireForGood sets it under, so a wake is either in the map when that
    // fires or called here.
    if (shared_->fired) {
        wake();
        return {};
    }
    const std::uint64_t id = shared_->next++;
    shared_->wakes.emplace(id, std::move(wake));
    return Registration(shared_, id);
}

void WakeList::wakeAll() {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [id, wake] : shared_->wakes) wake();
}

void WakeList::fireForGood() {
    std::lock_guard lock(shared_->mutex);
    shared_->fired = true;
    for (const auto& [id, wake] : shared_->wakes) wake();
}

}  // namespace tallyport
