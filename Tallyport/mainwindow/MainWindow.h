#pragma once

#include "Tallyport/mainwindow/ContentView.h"

#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace tallyport::shell {
class ActivityLogView;
class HistoryView;
}  // namespace tallyport::shell

namespace tallyport::ui {
class RunnerModel;
class TPSectionHeader;
class TPStatusBadge;
class TPText;
}  // namespace tallyport::ui

namespace tallyport::mainwindow {

class AlertQueue;
class CentralArea;
class DeviceShelf;
class DragLabel;
class FooterBar;
class HeaderBar;
class IncidentPanel;
class RouteView;

// One main window: it draws its ContentView's state in the regions of the window and forwards
// the user's actions to it. The widget is the "root" space: the drag label and the route's drop
// zones are measured in its coordinates. Any change (of the state, the runner, the stored
// options, the language or the appearance) marks the window dirty, and it is redrawn once on the
// next pass of the event loop. GUI thread only.
class MainWindow : public QWidget {
public:
    static constexpr int defaultWidth = 1280;
    static constexpr int defaultHeight = 800;
    static constexpr int minimumWidth = 1040;
    static constexpr int minimumHeight = 640;
    // The incident column's widths, and the central area's width from which the wider one is used.
    static constexpr int narrowIncidentColumn = 264;
    static constexpr int wideIncidentColumn = 300;
    static constexpr int wideCentralArea = 1180;
    static constexpr int refreshIntervalMs = 4000;

    // Opens one more main window over the shared stores, shown, at its default size; it deletes
    // itself when closed.
    static MainWindow* open(ApplicationHooks application = {});

    explicit MainWindow(std::shared_ptr<ContentView> content, QWidget* parent = nullptr);
    ~MainWindow() override;

    ContentView& content() const { return *content_; }
    const QTimer& refreshTimer() const { return refreshTimer_; }
    // Redraws now what a pending pass would redraw (tests, and the pass itself).
    void refresh();

    HeaderBar& headerBar() const { return *headerBar_; }
    FooterBar& footer() const { return *footer_; }
    // The window's alerts, one shown at a time.
    AlertQueue& alerts() const { return *alerts_; }
    // The question a close asks while this window's job runs, while it is open.
    QMessageBox* stopQuestion() const { return stopQuestion_; }

    // Asks, window-modal over `parent`, whether to stop the running transfer. "Keep copying" is
    // the default and what Escape does; `answer` is called with true only for the stop answer.
    // The box deletes itself once answered.
    static QMessageBox* askToStopTransfer(QWidget* parent, std::function<void(bool stop)> answer);
    // Cancels the job of every main window and calls `then` on the GUI thread once no job runs:
    // a cancelled job ends as any cancel does, each destination with its documents.
    static void stopTransfersThen(std::function<void()> then);

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // Closing the window ends its job: while one runs, the close asks first.
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    void markDirty();
    void centralResized(int width);
    // Queues the space and disk-access alerts the runner asks for.
    void queueRunnerAlerts();
    // The one place the new-card alert is opened from.
    void openNewCardAlert(const VolumeInfo& volume);

    std::shared_ptr<ContentView> content_;
    ui::RunnerModel* runnerModel_ = nullptr;
    QTimer refreshTimer_;
    ContentView::ObserverId contentObserver_ = 0;
    bool dirty_ = false;

    HeaderBar* headerBar_ = nullptr;
    QWidget* stageTitle_ = nullptr;
    ui::TPText* stageTitleText_ = nullptr;
    ui::TPText* stageSubtitle_ = nullptr;
    QWidget* mainStage_ = nullptr;
    RouteView* routeView_ = nullptr;
    CentralArea* centralArea_ = nullptr;
    IncidentPanel* incidentColumn_ = nullptr;
    QWidget* shelfDivider_ = nullptr;
    QWidget* deviceShelf_ = nullptr;
    DeviceShelf* shelfView_ = nullptr;
    FooterBar* footer_ = nullptr;
    AlertQueue* alerts_ = nullptr;
    // The space shortfall whose alert was queued last: one alert per shortfall.
    std::string spaceAlertShown_;
    shell::ActivityLogView* activityLog_ = nullptr;
    QPushButton* historyButton_ = nullptr;
    QPointer<shell::HistoryView> historySheet_;
    DragLabel* dragLabel_ = nullptr;
    QPointer<QMessageBox> stopQuestion_;
    // The job was stopped on the user's word: the close that follows asks nothing.
    bool closingAfterStop_ = false;
};

}  // namespace tallyport::mainwindow
