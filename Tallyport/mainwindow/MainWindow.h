#pragma once

#include "Tallyport/mainwindow/ContentView.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QMessageBox;

namespace tallyport::ui {
class RunnerModel;
class TPSectionHeader;
class TPStatusBadge;
class TPText;
}  // namespace tallyport::ui

namespace tallyport::mainwindow {

class CentralArea;
class DeviceShelf;
class DragLabel;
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
    static MainWindow* open();

    explicit MainWindow(std::shared_ptr<ContentView> content, QWidget* parent = nullptr);
    ~MainWindow() override;

    ContentView& content() const { return *content_; }
    const QTimer& refreshTimer() const { return refreshTimer_; }
    // Redraws now what a pending pass would redraw (tests, and the pass itself).
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void build();
    void markDirty();
    void centralResized(int width);
    // The one place the new-card alert is opened from.
    void openNewCardAlert(const VolumeInfo& volume);

    std::shared_ptr<ContentView> content_;
    ui::RunnerModel* runnerModel_ = nullptr;
    QTimer refreshTimer_;
    ContentView::ObserverId contentObserver_ = 0;
    bool dirty_ = false;

    QWidget* headerBar_ = nullptr;
    QLabel* projectLabel_ = nullptr;
    QLineEdit* projectField_ = nullptr;
    QWidget* stageTitle_ = nullptr;
    ui::TPText* stageTitleText_ = nullptr;
    ui::TPText* stageSubtitle_ = nullptr;
    QWidget* mainStage_ = nullptr;
    RouteView* routeView_ = nullptr;
    CentralArea* centralArea_ = nullptr;
    QWidget* incidentColumn_ = nullptr;
    ui::TPSectionHeader* incidentHeader_ = nullptr;
    ui::TPStatusBadge* incidentHeadline_ = nullptr;
    ui::TPText* incidentFootnote_ = nullptr;
    QWidget* shelfDivider_ = nullptr;
    QWidget* deviceShelf_ = nullptr;
    DeviceShelf* shelfView_ = nullptr;
    QPointer<QMessageBox> newCardAlert_;
    QWidget* footer_ = nullptr;
    ui::TPText* footerStatus_ = nullptr;
    DragLabel* dragLabel_ = nullptr;
};

}  // namespace tallyport::mainwindow
