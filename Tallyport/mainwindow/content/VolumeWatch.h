#pragma once

#include "Tallyport/mainwindow/content/ContentPart.h"

#include <functional>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace tallyport::mainwindow {

// Volumes: polling, new cards and the classification of the paths the window shows.
class VolumeWatch : public ContentPart {
public:
    explicit VolumeWatch(ContentView& view);

    // Asks for a fresh snapshot of the volumes on a thread of its own (none while one is still
    // out) and applies it on the main thread when it comes back.
    void refreshVolumesAndDetectNew();
    // A snapshot applied: the first one only tells what was already mounted. Later, a volume not
    // known before is offered in the new-card alert or, with automatic start and a destination,
    // queued as a card; a destination that comes back (or a volume inside or around one) only
    // becomes known. A vanished volume's classification is forgotten, so that the next medium
    // mounted there is classified afresh. `holdingFiles`: the new volumes found holding a file,
    // looked into off the window's thread; only those are queued.
    void applyVolumeSnapshot(std::vector<VolumeInfo> snapshot, const std::set<std::string>& holdingFiles);
    // The new-card alert's answers: add the offered volume as a source, or offer nothing.
    void acceptNewCard();
    void dismissNewCard();
    // Classifies every shown path (volumes, sources, destinations) not yet in mediaByPath, one
    // after the other on a thread of its own, through the process-wide cache; each verdict is
    // posted to the main thread. A run under way when a newer one starts goes on to its end.
    void classifyNewPaths();
    // Asks, off the window's thread, which device holds each classified path of the route now;
    // a path whose device changed since its classification is forgotten and classified afresh.
    // One check out at a time.
    void checkClassifiedDevices();
    // Replaces the classification of one path (tests); it runs off the main thread.
    using PathClassifier = std::function<MediaClass(const std::string& path)>;
    void setPathClassifier(PathClassifier classifier) { pathClassifier_ = std::move(classifier); }
    // Points the volume and classification hooks at this part.
    void fillVolumeHooks();

private:
    std::weak_ptr<VolumeWatch> weak_from_this() { return weakPart(this); }

    PathClassifier pathClassifier_;
    bool volumeListingOut_ = false;
    bool deviceCheckOut_ = false;
};

}  // namespace tallyport::mainwindow
