#pragma once

#include "Tallyport/media/MediaClassifier.h"
#include "platform/Volumes.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tallyport {

// Where the probe learns about devices. Tests point the volume layer at a fake tree and replace
// the capacity and udev look-ups.
struct DeviceFactSources {
    platform::VolumeRoots roots;
    std::function<std::optional<platform::Capacity>(const std::string&)> capacity = platform::capacityOf;
    // The udev properties of a whole disk, by its device number.
    std::function<std::map<std::string, std::string>(dev_t)> udevProperties = platform::udevProperties;
};

// Finds out what device lies behind a path and remembers the verdict for the life of the
// process. The verdicts live in one process-wide map behind one mutex, held for a single
// look-up, store or removal and never while facts are gathered.
class MediaProbe {
public:
    MediaProbe() = delete;

    // The cached verdict of `path` (the text exactly as given) when there is one, whatever
    // `cameraCard` says; otherwise the facts are gathered, the camera-card answer given or (for
    // a volume root) found from the folders at the path, and the verdict is stored. Blocks on
    // the disk: never call it on the main thread. Two callers racing on one path both gather;
    // the later store stays.
    static MediaClass classify(const std::string& path, std::optional<bool> cameraCard = std::nullopt,
                               const DeviceFactSources& sources = {});

    // The facts of the volume and disk holding `path`, without the camera-card answer. A path
    // that does not exist, or on no known volume, has every volume fact absent and counts as a
    // volume root.
    static MediaFacts gatherFacts(const std::string& path, const DeviceFactSources& sources = {});

    static std::optional<MediaClass> cached(const std::string& path);
    static void store(const std::string& path, const MediaClass& verdict);
    // So that a card inserted later at a re-used mount point is probed afresh.
    static void forget(const std::string& path);
};

}  // namespace tallyport
