#pragma once

#include <QWidget>

#include <string>

class QProgressBar;

namespace tallyport::ui {
class TPText;
}

namespace tallyport::updatewindow {

// The small window an update shows from its download to its end: "Tallyport <version>", a status
// of at most two lines, and a busy bar. 360 x 110, titled, with no close, minimise or resize
// control; the user cannot close it, only the road does (finish()).
class UpdateProgressWindow : public QWidget {
public:
    static constexpr int width = 360;
    static constexpr int height = 110;

    explicit UpdateProgressWindow(const std::string& version, QWidget* parent = nullptr);

    void setStatus(const std::string& text);
    QString status() const;
    bool isBusy() const;
    // Stops the busy bar and closes the window.
    void finish();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    ui::TPText* status_;
    QProgressBar* spinner_;
    bool finishing_ = false;
};

}  // namespace tallyport::updatewindow
