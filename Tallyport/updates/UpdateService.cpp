/*
 * Puts each check and each accepted update on a jthread held in one list, and sends a check's
 * result back through the executor to the presenter. Both public checks meet in check(), where the
 * flag picks the presenter call; an accepted offer returns from the presenter to startUpdate().
 * Queued results hold the service weakly, so they do not keep it alive.
 */
#include "Tallyport/updates/UpdateService.h"

#include "platform/MainExecutor.h"

#include <atomic>

namespace tallyport {

namespace {

// Once per process, whatever window or service asks.
std::atomic<bool> launchCheckDoneInProcess{false};

}  // namespace

std::shared_ptr<UpdateService> UpdateService::create(Setup setup) {
    const std::shared_ptr<UpdateService> service(new UpdateService(std::move(setup)));
    const std::weak_ptr<UpdateService> weak = service;
    UpdatePresenter::Setup presentation = service->setup_.presentation;
    // The service owns the presenter, so a strong pointer here would form a cycle and neither
    // would be freed.
    presentation.startUpdate = [weak](const kivo::ReleaseManifest& manifest) {
        if (const auto self = weak.lock()) self->startUpdate(manifest);
    };
    service->presenter_ = std::make_unique<UpdatePresenter>(std::move(presentation));
    return service;
}

UpdateService::UpdateService(Setup setup) : setup_(std::move(setup)) {}

UpdateService::~UpdateService() {
    std::vector<std::jthread> workers;
    {
        // Swapped out so that the joins run with the lock free.
        const std::lock_guard hold(workersLock_);
        workers.swap(workers_);
    }
    // Each jthread asks its worker to stop, then joins, as the vector goes.
}

void UpdateService::checkAndShowAlert() { check(false); }

void UpdateService::checkSilentlyAtLaunch() {
    std::atomic<bool>& done = setup_.launchCheckDone ? *setup_.launchCheckDone : launchCheckDoneInProcess;
    // exchange() reads and sets in one step, before the check runs, so a failed check is not
    // repeated.
    if (done.exchange(true)) return;
    check(true);
}

void UpdateService::check(bool launch) {
    const std::weak_ptr<UpdateService> weak = weak_from_this();
    runWorker([weak, launch, checkNow = setup_.check, executor = setup_.executor](std::stop_token) {
        UpdateCheckResult result = checkNow();
        // Only the main thread touches the presenter; a service gone by then shows nothing.
        executor->post([weak, launch, result = std::move(result)] {
            const auto self = weak.lock();
            if (!self) return;
            if (launch)
                self->presenter_->presentLaunchCheck(result);
            else
                self->presenter_->present(result, false);
        });
    });
}

void UpdateService::startUpdate(const kivo::ReleaseManifest& manifest) {
    // The manifest is copied, since the caller's reference may end before the worker runs.
    runWorker([update = setup_.update, manifest](std::stop_token stop) { (void)update(manifest, std::move(stop)); });
}

void UpdateService::runWorker(std::function<void(std::stop_token)> work) {
    const std::lock_guard hold(workersLock_);
    workers_.emplace_back(std::move(work));
}

}  // namespace tallyport
