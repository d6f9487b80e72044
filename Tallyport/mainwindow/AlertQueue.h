#pragma once

#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>
#include <string>

class QMessageBox;
class QWidget;

namespace tallyport::mainwindow {

// The alerts of one window, shown one at a time: each waits until the one before it has been
// answered, then opens window-modal (never a nested event loop). An alert is made only when its
// turn comes; its maker connects the alert's own answer, which runs before the next one opens.
// GUI thread only.
class AlertQueue : public QObject {
public:
    using Maker = std::function<QMessageBox*(QWidget* parent)>;

    explicit AlertQueue(QWidget* window);

    // Queues an alert. With a key, it is dropped while an alert of that key is waiting or shown
    // (one alert per value of what it reports); false when dropped.
    bool enqueue(const std::string& key, Maker make);
    bool holds(const std::string& key) const;
    // The alert shown now, if any.
    QMessageBox* current() const { return current_; }
    std::size_t waiting() const { return waiting_.size(); }

private:
    struct Entry {
        std::string key;
        Maker make;
    };
    void showNext();

    QWidget* window_;
    std::deque<Entry> waiting_;
    QPointer<QMessageBox> current_;
    std::string currentKey_;
};

}  // namespace tallyport::mainwindow
