/*
 * Shows alerts first in, first out: enqueue appends and tries to show, and the shown alert's
 * finished signal frees the slot and posts the next try to the event loop.
 */
#include "Tallyport/mainwindow/AlertQueue.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QWidget>

#include <algorithm>

namespace tallyport::mainwindow {

AlertQueue::AlertQueue(QWidget* window) : QObject(window), window_(window) {}

bool AlertQueue::holds(const std::string& key) const {
    // Alerts without a key never count as duplicates, so several can wait together.
    if (key.empty()) return false;
    if (current_ && currentKey_ == key) return true;
    return std::any_of(waiting_.begin(), waiting_.end(), [&](const Entry& entry) { return entry.key == key; });
}

bool AlertQueue::enqueue(const std::string& key, Maker make) {
    if (holds(key)) return false;
    waiting_.push_back(Entry{key, std::move(make)});
    showNext();
    return true;
}

void AlertQueue::showNext() {
    // An enqueue between a closing and its queued call may already have opened the next alert;
    // that call then stops here.
    if (current_ || waiting_.empty()) return;
    Entry entry = std::move(waiting_.front());
    waiting_.pop_front();
    QMessageBox* box = entry.make(window_);
    if (!box) {
        // A maker that returns null gives up its turn to the next in line.
        showNext();
        return;
    }
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    current_ = box;
    currentKey_ = entry.key;
    connect(box, &QDialog::finished, this, [this, box] {
        if (current_ != box) return;
        current_ = nullptr;
        currentKey_.clear();
        // Not inside the closing alert's own signal.
        QMetaObject::invokeMethod(this, [this] { showNext(); }, Qt::QueuedConnection);
    });
    box->open();
}

}  // namespace tallyport::mainwindow
