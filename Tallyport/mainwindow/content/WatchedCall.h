#pragma once

#include "Tallyport/disk/VolumeDisks.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tallyport::mainwindow {

// One look of the window's work at the disk holding `path`, made as a piece of that disk and
// waited for by the calling (background) thread until it returns, its disk is told as not
// answering (by `patience`), or `stop` is asked for because the window is going. Its result, or
// none when it did not answer: a mount that stopped answering then holds one thread of its disk,
// never the window nor its close.
template <class Result, class Work>
std::optional<Result> watchedCall(VolumeDisks& disks, const std::string& path, Work work, std::stop_token stop,
                                  VolumeDisks::Patience patience = VolumeDisks::Patience::untilNotAnswering) {
    auto slot = std::make_shared<std::optional<Result>>();
    std::vector<VolumeDisks::Look> looks;
    looks.push_back({disks.diskOf(path), [slot, work = std::move(work)]() mutable { *slot = work(); }});
    if (!disks.lookAll(std::move(looks), std::move(stop), patience).front()) return std::nullopt;
    return std::move(*slot);
}

}  // namespace tallyport::mainwindow
