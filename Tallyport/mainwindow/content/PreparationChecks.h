#pragma once

#include "Tallyport/mainwindow/content/ContentPart.h"
#include "Tallyport/disk/VolumeDisks.h"
#include "platform/Volumes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tallyport::mainwindow {

// Walks the sources: a folder's listed files (exclusions applied), a single file's own size (0
// when unreadable), nothing for a missing path; collisions only between two sources or more.
SourceScan scanSourceSizes(const std::vector<std::string>& sources, const std::vector<std::string>& exclusions);

// The checks before a job: the preflight issues, the capacities and the disconnected
// destinations of the route, and the size scan of its sources.
class PreparationChecks : public ContentPart {
public:
    explicit PreparationChecks(ContentView& view);

    // The preparation checks, capacities and disconnected destinations, made on a thread of
    // their own (one run at a time; a request while one is out runs once it is back) and applied
    // only if the route is still the one checked. A route path whose disk does not answer is
    // left out of the checks, and a destination that does not is not answering. With
    // `scanSources`, the sources' sizes and name collisions measured on a thread of its own and
    // applied only if no newer scan has started and the sources are still the ones it measured.
    void refreshPreparation(bool scanSources);
    // Replaces how a route path is asked whether it answers, and its volume's size, and the disks
    // every look of the window is made on (tests; the process's own when none).
    using PathExaminer = std::function<std::optional<VolumeCapacity>(const std::string& path)>;
    void setPathExaminer(PathExaminer examiner, VolumeDisks* disks) {
        pathExaminer_ = std::move(examiner);
        disks_ = disks;
    }
    // The disks every look of the window is made on.
    VolumeDisks& disks() const { return disks_ ? *disks_ : VolumeDisks::shared(); }
    // Replaces the size scan (tests).
    void setSourceScanner(SourceScanner scanner) { sourceScanner_ = std::move(scanner); }
    // Where removable drives are mounted; the user's media folders unless replaced (tests).
    void setMediaFolders(std::vector<std::string> folders) { mediaFolders_ = std::move(folders); }

private:
    std::weak_ptr<PreparationChecks> weak_from_this() { return weakPart(this); }
    // What the checks are asked about, what they need, what they found.
    struct PreparationInputs;
    struct PreparationSeams {
        platform::Volumes volumes;
        std::vector<std::string> mediaFolders;
        VolumeDisks* disks = nullptr;
        // The route's own disk, for the checks across its paths.
        std::shared_ptr<Disk> routeDisk;
        PathExaminer examinePath;
        std::stop_token stop;
        // Told, off the window's thread, of route paths whose look has waited with no answer:
        // they are being checked.
        std::function<void(std::vector<std::string> paths)> waiting;
    };
    struct PreparationCheck {
        std::vector<PreflightIssue> issues;
        std::map<std::string, VolumeCapacity> capacities;
        std::vector<std::string> disconnected;
        // The sources and the destinations that did not answer their look.
        std::set<std::string> silentSources;
        std::set<std::string> silentDestinations;
    };
    static PreparationCheck checkPreparation(const PreparationInputs& inputs, const PreparationSeams& seams);
    void startPreparationCheck();

    std::uint64_t scanGeneration_ = 0;
    SourceScanner sourceScanner_;
    std::optional<std::vector<std::string>> mediaFolders_;
    bool preparationOut_ = false;
    bool preparationAgain_ = false;
    PathExaminer pathExaminer_;
    VolumeDisks* disks_ = nullptr;
    // The checks across the route's paths are calls of no one volume: they are counted here, and
    // while one waits unanswered none of the route's disks can be trusted.
    std::shared_ptr<Disk> routeDisk_ = std::make_shared<Disk>();
};

}  // namespace tallyport::mainwindow
