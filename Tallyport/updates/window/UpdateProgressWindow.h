#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QProgressBar;
class QPushButton;

namespace tallyport::ui {
class TPText;
}

namespace tallyport::updatewindow {

// The small window an update shows from its download to its end: "Tallyport <version>", a status
// of at most two lines, and a busy bar. 360 x 110, titled, with no close, minimise or resize
// control; only the road closes it (finish()). While the road can still be stopped (a stopper is
// set and stoppable), a Cancel button below makes it 36 points taller: Cancel, Quit and the
// closing of the application's last window ask the stopper, and the window closes when it
// agrees. Meanwhile the window does not keep the application running on its own.
class UpdateProgressWindow : public QWidget {
public:
    static constexpr int width = 360;
    static constexpr int height = 110;
    static constexpr int cancelRowHeight = 36;

    explicit UpdateProgressWindow(const std::string& version, QWidget* parent = nullptr);

    // What stops the road; answers whether it stops. Makes the window stoppable.
    void setStopper(std::function<bool()> stop);
    void setStoppable(bool stoppable);
    bool isStoppable() const { return stoppable_; }

    void setStatus(const std::string& text);
    QString status() const;
    bool isBusy() const;
    // Stops the busy bar and closes the window.
    void finish();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Asks the stopper; when the road stops, the window may close. Whether it stopped.
    bool stopRoad();
    void retitle();

    ui::TPText* status_;
    QProgressBar* spinner_;
    QPushButton* cancel_;
    std::function<bool()> stop_;
    bool stoppable_ = false;
    bool finishing_ = false;
};

}  // namespace tallyport::updatewindow
