#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace platform {

// Observers of an object's changes, each told with the values given to `notify` (none for an
// `ObserverList<>`, which only says that something changed). Owned by a main-thread object and
// used on the main thread only, so it has no lock.
template <class... Values>
class ObserverList {
public:
    using Observer = std::function<void(const Values&...)>;
    using Id = std::uint64_t;

    // An id that is never given out again by this list.
    Id add(Observer observer) {
        const Id id = ++lastId_;
        observers_.emplace_back(id, std::move(observer));
        return id;
    }

    void remove(Id id) {
        std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
    }

    // Calls every observer registered when the notification starts; an observer may add or
    // remove observers (itself included) from inside its call.
    void notify(const Values&... values) const {
        const auto snapshot = observers_;
        for (const auto& entry : snapshot) entry.second(values...);
    }

private:
    std::vector<std::pair<Id, Observer>> observers_;
    Id lastId_ = 0;
};

}  // namespace platform
