#pragma once

#include "platform/MainExecutor.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tallyport::updatewindow {

// Runs `work` on the main thread and waits there for its answer; on the main thread itself it
// simply runs it. When the executor drops the task instead (the event loop has ended), the wait
// ends with `abandoned`, so a worker never waits for a loop that will not run again.
template <class T>
T callOnMain(platform::MainExecutor& executor, std::function<T()> work, T abandoned) {
    if (executor.isMainThread()) return work();
    struct Answer {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> value;
        void give(T v) {
            const std::lock_guard hold(mutex);
            if (!value) value = std::move(v);
            done.notify_all();
        }
    };
    // Lives as long as the posted task: run or dropped, it answers once.
    struct Reply {
        std::shared_ptr<Answer> answer;
        T abandoned;
        ~Reply() { answer->give(std::move(abandoned)); }
    };
    auto answer = std::make_shared<Answer>();
    auto reply = std::make_shared<Reply>(answer, std::move(abandoned));
    executor.post([reply, work = std::move(work)] { reply->answer->give(work()); });
    reply.reset();
    std::unique_lock lock(answer->mutex);
    answer->done.wait(lock, [&] { return answer->value.has_value(); });
    return std::move(*answer->value);
}

inline void callOnMain(platform::MainExecutor& executor, const std::function<void()>& work) {
    (void)callOnMain<bool>(executor, [&work] {
        work();
        return true;
    }, false);
}

}  // namespace tallyport::updatewindow
