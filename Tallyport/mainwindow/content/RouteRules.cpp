#include "Tallyport/mainwindow/content/RouteRules.h"

#include "Tallyport/core/PathText.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/mainwindow/content/WatchedCall.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/BackgroundThreads.h"
#include "platform/MainExecutor.h"
#include "platform/UUID.h"

#include <algorithm>
#include <stop_token>
#include <sys/stat.h>

namespace tallyport::mainwindow {

RouteRules::RouteRules(ContentView& view) : ContentPart(view) {}

void RouteRules::addSource(const std::string& path) {
    StructuredLog& log = log_ ? *log_ : StructuredLog::shared();
    log.log(LogLevel::info, "ui", "source.selected", "Sursă adăugată", std::nullopt, std::nullopt,
            LogFields{{"path", path}});
    update([&](WindowState& state) {
        if (std::find(state.sourcePaths.begin(), state.sourcePaths.end(), path) == state.sourcePaths.end()) {
            state.sourcePaths.push_back(path);
        }
    });
    detectCard(path);
}

void RouteRules::addDestination(const std::string& path) {
    StructuredLog& log = log_ ? *log_ : StructuredLog::shared();
    log.log(LogLevel::info, "ui", "destination.selected", "Destinație adăugată", std::nullopt,
            destinationLogID(path), LogFields{{"path", path}});
    update([&](WindowState& state) {
        if (std::find(state.destinationPaths.begin(), state.destinationPaths.end(), path) ==
            state.destinationPaths.end()) {
            state.destinationPaths.push_back(path);
        }
    });
}

void RouteRules::removeEndpoint(const std::string& path) {
    update([&](WindowState& state) {
        auto& sources = state.sourcePaths;
        if (std::find(sources.begin(), sources.end(), path) != sources.end()) {
            sources.erase(std::remove(sources.begin(), sources.end(), path), sources.end());
            state.cardInfoBySource.erase(path);
            return;
        }
        auto& destinations = state.destinationPaths;
        destinations.erase(std::remove(destinations.begin(), destinations.end(), path), destinations.end());
    });
}

bool RouteRules::handleSourceDrop(std::string_view uriList) {
    const std::vector<std::string> paths = localPathsFromUriList(uriList);
    for (const std::string& path : paths) addSource(path);
    return !paths.empty();
}

bool RouteRules::handleDestinationDrop(std::string_view uriList) {
    const std::vector<std::string> paths = localPathsFromUriList(uriList);
    acceptDestinationsIfDirectories(paths);
    return !paths.empty();
}

void RouteRules::acceptDestinationIfDirectory(const std::string& path) { acceptDestinationsIfDirectories({path}); }

void RouteRules::acceptDestinationsIfDirectories(const std::vector<std::string>& paths) {
    std::weak_ptr<RouteRules> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    if (!main->isMainThread()) {
        main->post([weak, paths] {
            if (auto self = weak.lock()) self->acceptDestinationsIfDirectories(paths);
        });
        return;
    }
    // A dropped folder on a mount that stopped answering would hold the window in its stat. One
    // whose disk does not answer is added all the same, shown offline until it answers: the
    // user chose it, and the route check tells whether it turns out to be a folder. One whose look
    // has waited with no answer joins being checked: the route's check waits for its disk by the
    // job's rule, not the drop. The paths join in the order given, whichever answers first.
    background_.start([weak, main, paths, disks = &view_.volumeDisks(), stop = background_.stopToken()] {
        std::vector<std::shared_ptr<bool>> folders;
        std::vector<VolumeDisks::Look> looks;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            auto folder = std::make_shared<bool>(false);
            folders.push_back(folder);
            looks.push_back({disks->diskOf(paths[i]), [folder, path = paths[i]] {
                                 const platform::DiskCall call;
                                 struct stat info {};
                                 *folder = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
                             }});
        }
        std::stop_source early;
        const std::stop_callback closing(stop, [&early] { early.request_stop(); });
        const std::vector<bool> answered =
            disks->lookAll(std::move(looks), early.get_token(), VolumeDisks::Patience::untilNotAnswering, {},
                           [&early](std::size_t) { early.request_stop(); });
        if (stop.stop_requested()) return;
        // A path, and whether it is not known to be silent (it answered, or is being checked).
        std::vector<std::pair<std::string, bool>> joining;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (!answered[i] || *folders[i]) joining.emplace_back(paths[i], answered[i] || early.stop_requested());
        }
        if (joining.empty()) return;
        main->post([weak, joining = std::move(joining)] {
            auto self = weak.lock();
            if (!self) return;
            for (const auto& [path, responded] : joining) {
                self->addDestination(path);
                if (!responded) self->update([&](WindowState& state) { state.recordSilentDestinations.insert(path); });
            }
        });
    });
}

void RouteRules::detectCard(const std::string& path) {
    CardDetector detector = cardDetector_;
    if (!detector) {
        detector = [](const std::string& root) {
            CardCheck check;
            check.card = CameraCardDetector::detect(root);
            if (!check.card) check.ancestorCard = CameraCardDetector::parentLooksLikeCard(root);
            return check;
        };
    }
    std::weak_ptr<RouteRules> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    // The check walks the card: never on the main thread.
    background_.start([weak, main, detector = std::move(detector), path, disks = &view_.volumeDisks(),
                       stop = background_.stopToken()] {
        // A card that stops answering holds a thread of its disk, not the window's close. The
        // walk's answer is waited for, however long the card takes.
        std::optional<CardCheck> checked = watchedCall<CardCheck>(
            *disks, path, [detector, path] { return detector(path); }, stop, VolumeDisks::Patience::untilAnswered);
        if (!checked) return;
        CardCheck check = std::move(*checked);
        main->post([weak, path, check = std::move(check)] {
            auto self = weak.lock();
            if (!self) return;
            if (check.card) {
                self->update([&](WindowState& state) { state.cardInfoBySource[path] = *check.card; });
                for (const std::string& warning : check.card->warnings) {
                    self->runner().logActivity("⚠ " + displayName(path) + ": " + warning, ActivityKind::warning);
                }
            } else if (check.ancestorCard) {
                self->runner().logActivity(
                    "⚠ " + formatText(L::t("card.warn.subfolder"), {displayName(path), displayName(*check.ancestorCard)}),
                    ActivityKind::warning);
            }
        });
    });
}

}  // namespace tallyport::mainwindow
