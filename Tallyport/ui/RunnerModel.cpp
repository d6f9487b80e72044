#include "Tallyport/ui/RunnerModel.h"

#include <QMetaObject>

namespace tallyport::ui {

RunnerModel::RunnerModel(std::shared_ptr<OffloadRunner> runner, QObject* parent)
    : QObject(parent), runner_(std::move(runner)) {
    observer_ = runner_->addObserver([this] {
        if (pending_) return;
        pending_ = true;
        // Queued on this object: dropped by Qt if the model is gone before the next pass.
        QMetaObject::invokeMethod(
            this,
            [this] {
                pending_ = false;
                Q_EMIT changed();
            },
            Qt::QueuedConnection);
    });
}

RunnerModel::~RunnerModel() { runner_->removeObserver(observer_); }

}  // namespace tallyport::ui
