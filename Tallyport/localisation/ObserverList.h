#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tallyport {

// Observers of one value, told of each change with the new value. Owned by a main-thread
// object and used on the main thread only, so it has no lock.
template <class Value>
class ObserverList {
public:
    using Observer = std::function<void(const Value&)>;
    using Id = std::uint64_t;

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
    void notify(const Value& value) const {
        const auto snapshot = observers_;
        for (const auto& entry : snapshot) entry.second(value);
    }

private:
    std::vector<std::pair<Id, Observer>> observers_;
    Id lastId_ = 0;
};

}  // namespace tallyport
