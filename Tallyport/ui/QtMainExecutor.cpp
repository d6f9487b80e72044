#include "Tallyport/ui/QtMainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace tallyport::ui {

QtMainExecutor::QtMainExecutor() : context_(new QObject) {}

QtMainExecutor::~QtMainExecutor() { shutdown(); }

void QtMainExecutor::post(Task task) {
    // The lock keeps shutdown from deleting the context while a post is queuing on it; a queued
    // call holds no pointer to the context once queued, and Qt drops it if the context goes.
    std::lock_guard lock(mutex_);
    if (!context_) return;
    QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

bool QtMainExecutor::isMainThread() const {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void QtMainExecutor::shutdown() {
    std::lock_guard lock(mutex_);
    delete context_;
    context_ = nullptr;
}

}  // namespace tallyport::ui
