#pragma once
// Stands a job start in its listing of the sources: the lister it gives lists a folder as a start
// does, but its first call waits until the test lets it go. Give it to the runner with
// setSourceLister; the start is then held on the thread that prepares it, before any job folder
// is held. The hold must be let go before the runner goes (the runner waits for its thread):
// declare it after the runner, or release it.
#include "Tallyport/engine/preparation/SourceListing.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class ListingHold {
public:
    ListingHold() : state_(std::make_shared<State>()) {}
    ~ListingHold() { release(); }
    ListingHold(const ListingHold&) = delete;
    ListingHold& operator=(const ListingHold&) = delete;

    std::function<tallyport::SourceListing(const std::string&, const std::vector<std::string>&)> lister() const {
        return [state = state_](const std::string& root, const std::vector<std::string>& exclusions) {
            {
                std::unique_lock lock(state->mutex);
                if (!state->reached) {
                    state->reached = true;
                    state->changed.notify_all();
                    state->changed.wait(lock, [&] { return state->released; });
                }
            }
            return tallyport::listSourceFiles(root, exclusions);
        };
    }

    bool reached() const {
        std::lock_guard lock(state_->mutex);
        return state_->reached;
    }
    // Waits on the calling thread until a listing is held; false after the deadline.
    bool waitUntilReached(std::chrono::seconds deadline = std::chrono::seconds(60)) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, deadline, [this] { return state_->reached; });
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace testsupport
