#pragma once

#include "platform/Examinations.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tallyport::mainwindow {

// One call of the window's work that reaches a disk, made as an examination of `key` on a thread
// that is left behind if it does not come back, and waited for by the calling (background) thread
// for at most `limit`, or until `stop` is asked for because the window is going. Its result, or
// none when it did not answer: a mount that stopped answering then holds one thread, never the
// window nor its close.
template <class Result, class Work>
std::optional<Result> watchedCall(platform::Examinations& examinations, std::string key, Work work,
                                  std::chrono::milliseconds limit, std::stop_token stop) {
    auto slot = std::make_shared<std::optional<Result>>();
    std::vector<platform::Examinations::Work> pieces;
    pieces.push_back({std::move(key), [slot, work = std::move(work)]() mutable { *slot = work(); }});
    const std::vector<bool> answered = examinations.runAll(std::move(pieces), limit, std::move(stop));
    if (!answered.front()) return std::nullopt;
    return std::move(*slot);
}

}  // namespace tallyport::mainwindow
