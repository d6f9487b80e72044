#pragma once
// Stands a job start in its listing of the sources: the lister it gives lists a folder as a start
// does, but its first call waits until the test lets it go. Give it to the runner with
// setSourceLister; the start is then held on the thread that prepares it, before any job folder
// is held. The hold must be let go before the runner goes (the runner waits for its thread):
// declare it after the runner, or release it.
#include "Tallyport/engine/preparation/SourceListing.h"
#include "tests/support/Gate.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class ListingHold {
public:
    ListingHold() : gate_(std::make_shared<Gate>()) {}
    ~ListingHold() { release(); }
    ListingHold(const ListingHold&) = delete;
    ListingHold& operator=(const ListingHold&) = delete;

    std::function<tallyport::SourceListing(const std::string&, const std::vector<std::string>&)> lister() const {
        return [gate = gate_](const std::string& root, const std::vector<std::string>& exclusions) {
            gate->passFirst();
            return tallyport::listSourceFiles(root, exclusions);
        };
    }

    bool reached() const { return gate_->reached(); }
    // Waits on the calling thread until a listing is held; false after the deadline.
    bool waitUntilReached(std::chrono::seconds deadline = std::chrono::seconds(60)) const {
        return gate_->waitUntilEntered(1, deadline);
    }
    void release() { gate_->open(); }

private:
    std::shared_ptr<Gate> gate_;
};

}  // namespace testsupport
