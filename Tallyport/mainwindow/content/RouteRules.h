#pragma once

#include "Tallyport/mainwindow/content/ContentPart.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallyport::mainwindow {

// The route's rules: what joins or leaves the sources and destinations, by choice or by a drop,
// and the camera-card check of every source added.
class RouteRules : public ContentPart {
public:
    explicit RouteRules(ContentView& view);

    // Adding logs the choice every time and never makes a duplicate; a source is checked for a
    // camera card on every add, off the main thread.
    void addSource(const std::string& path);
    void addDestination(const std::string& path);
    // Takes the path out of the sources (with its card info) if it is one, else out of the
    // destinations.
    void removeEndpoint(const std::string& path);
    // A drop of a text/uri-list on the sources or destinations zone. True when it held at least
    // one local file; every one of them is then added (a destination only when it is a folder).
    bool handleSourceDrop(std::string_view uriList);
    bool handleDestinationDrop(std::string_view uriList);
    // Adds the path as a destination, on the main thread, when it names an existing folder or
    // does not answer (then shown offline until it does). Asked off the window's thread.
    // Any thread.
    void acceptDestinationIfDirectory(const std::string& path);
    void acceptDestinationsIfDirectories(const std::vector<std::string>& paths);
    // The camera-card check of a source, on a thread of its own; the result lands in
    // cardInfoBySource and the activity log.
    void detectCard(const std::string& path);
    // Replaces the camera-card check (tests).
    void setCardDetector(CardDetector detector) { cardDetector_ = std::move(detector); }

private:
    std::weak_ptr<RouteRules> weak_from_this() { return weakPart(this); }

    CardDetector cardDetector_;
};

}  // namespace tallyport::mainwindow
