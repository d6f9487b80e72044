/*
 * Builds the main window's regions and keeps them in step with the shared ContentView, which holds
 * the state that the window draws. Actions from child widgets go into ContentView; changes come
 * back through observers and signals to markDirty, which queues one refresh that pushes the
 * current state into the regions. refresh also opens what the state asks for, namely the history
 * sheet and the alerts passed through one queue. build must run before the first refresh, since
 * refresh dereferences the widgets build creates. Closing during a running job is turned into a
 * question, a cancel and a second close once the job has ended.
 */
#include "Tallyport/mainwindow/MainWindow.h"

#include "Tallyport/mainwindow/AlertQueue.h"
#include "Tallyport/mainwindow/DeviceShelf.h"
#include "Tallyport/mainwindow/FooterBar.h"
#include "Tallyport/mainwindow/HeaderBar.h"
#include "Tallyport/mainwindow/IncidentColumn.h"
#include "Tallyport/mainwindow/IncidentPanel.h"
#include "Tallyport/mainwindow/NewCardAlert.h"
#include "Tallyport/mainwindow/ProfilesMenu.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/mainwindow/RouteView.h"

#include "Tallyport/core/ByteCountText.h"
#include "Tallyport/core/Outcomes.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/core/FormatControls.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/shell/ActivityLogView.h"
#include "Tallyport/shell/HistoryView.h"
#include "Tallyport/ui/Accessibility.h"
#include "Tallyport/ui/Appearance.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/DesktopOpen.h"
#include "Tallyport/ui/QtString.h"
#include "Tallyport/ui/RunnerModel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QPainter>
#include <QPainterPath>
#include <QCloseEvent>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <string>

namespace tallyport::mainwindow {

namespace {

using ui::qt;
// Looks the key up at the moment of the call, so a string picks up a changed language only when
// the code that sets it runs again, as refresh does for the titles and the history button.
QString text(std::string_view key) { return qt(L::t(key)); }
// A catalogue text on a button: a "&" would otherwise be taken for a shortcut marker.
using ui::buttonLabel;

// A widget filled with a token colour at an opacity, resolved when painted.
class Panel : public QWidget {
public:
    // Keeps the token rather than a resolved colour, so a change of appearance needs a repaint and
    // no new widget.
    Panel(ui::DynamicColor fill, double opacity, QWidget* parent) : QWidget(parent), fill_(fill), opacity_(opacity) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The opacity multiplies the token's own alpha instead of replacing it: a token at alpha
        // 0.8 with opacity 0.5 is painted at 0.4.
        QColor colour = fill_.resolve();
        colour.setAlphaF(colour.alphaF() * float(opacity_));
        painter.fillRect(rect(), colour);
    }

private:
    ui::DynamicColor fill_;
    double opacity_;
};

// A hairline in the border token, across (horizontal) or down (vertical).
class Divider : public QWidget {
public:
    // Only the thickness is fixed, at one pixel; the length is left to the layout that holds the
    // line.
    Divider(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
        if (orientation == Qt::Horizontal) setFixedHeight(1);
        else setFixedWidth(1);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), ui::TP::border().resolve()); }
};

// Takes one horizontal margin for both sides, then top and bottom. Setting the layout on the
// region gives the region ownership of it, which is why callers create these layouts without a
// parent.
QWidget* padded(QWidget* region, QLayout* layout, int horizontal, int top, int bottom) {
    layout->setContentsMargins(horizontal, top, horizontal, bottom);
    region->setLayout(layout);
    return region;
}

}  // namespace

// The central area measures its own width: the incident column's width follows it.
class CentralArea : public QWidget {
public:
    CentralArea(std::function<void(int)> resized, QWidget* parent) : QWidget(parent), resized_(std::move(resized)) {}

protected:
    // Reports the width after the base class has handled the event. The callback is called
    // unconditionally, so it must not be empty.
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        resized_(width());
    }

private:
    std::function<void(int)> resized_;
};

// The name of the volume being dragged from the device shelf, centred on the pointer. It takes no
// part in hit testing, so the drag below it keeps the pointer.
class DragLabel : public QWidget {
public:
    // Starts hidden, and being a child of the root widget it is positioned in the same coordinates
    // as the drag point.
    explicit DragLabel(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("dragLabel"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

    // The label is in no layout, so it sizes itself to its text here; the caller must set the text
    // before centring it, because the position depends on this size.
    void setText(const QString& text) {
        text_ = text;
        const QFontMetrics metrics(labelFont());
        resize(metrics.horizontalAdvance(text_) + 16 + 1, ui::textLine(labelFont(), text_).height() + 8);
        update();
    }
    const QString& text() const { return text_; }

    // Used for both measuring and painting; if the two used different fonts, the text would no
    // longer fit the computed size.
    static QFont labelFont() {
        QFont font = QApplication::font();
        // A font whose size was set in pixels reports a point size of -1, so 13 stands in for it.
        // The label is then 11/13 of the body size: 13 gives 11, and 26 gives 22.
        const double body = font.pointSizeF() > 0 ? font.pointSizeF() : 13;
        font.setPointSizeF(11 * body / 13.0);
        font.setWeight(QFont::DemiBold);
        return font;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 5, 5);
        const QColor green = ui::TP::isDark() ? QColor(0x30, 0xD1, 0x58) : QColor(0x34, 0xC7, 0x59);
        painter.fillPath(shape, green);
        painter.setFont(labelFont());
        painter.setPen(Qt::black);
        painter.drawText(rect(), Qt::AlignCenter, text_);
    }

private:
    QString text_;
};

// Returns a pointer the caller does not own: the window deletes itself on close, so anyone keeping
// the pointer needs a guard such as QPointer.
MainWindow* MainWindow::open(ApplicationHooks application) {
    std::shared_ptr<ContentView> content = ContentView::create();
    // The hooks are set before the window exists, because the constructor already builds the
    // regions and refreshes from this content.
    content->setApplicationHooks(std::move(application));
    auto* window = new MainWindow(std::move(content));
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Sized before it is placed, since the placement works from the window's size, and shown last
    // so that it does not appear first at another position.
    window->resize(defaultWidth, defaultHeight);
    // The default size, frame included, may not fit a small screen: the footer would fall below it.
    ui::placeWholeOnScreen(window, QApplication::activeWindow());
    window->show();
    return window;
}

// The order matters here: the runner model must exist before build, which connects the activity
// log to it, and the closing refresh needs every region in place.
MainWindow::MainWindow(std::shared_ptr<ContentView> content, QWidget* parent)
    : QWidget(parent), content_(std::move(content)) {
    setObjectName(QStringLiteral("root"));
    setWindowTitle(QStringLiteral("Tallyport"));
    setMinimumSize(minimumWidth, minimumHeight);
    content_->fillVolumeHooks();
    // The content is shared and can outlive the window, so the hook holds a guarded pointer and
    // does nothing once the window is gone.
    content_->setOpenFolder([window = QPointer<MainWindow>(this)](const std::string& folder) {
        if (window) ui::openOnDesktop(window, ui::DesktopRequest::folder, folder);
    });
    runnerModel_ = new ui::RunnerModel(content_->sharedRunner(), this);
    build();
    connect(runnerModel_, &ui::RunnerModel::changed, this, [this] { markDirty(); });
    connect(&ui::Appearance::shared(), &ui::Appearance::changed, this, [this] { markDirty(); });
    // Unlike the Qt connections above, this observer is not dropped automatically when the window
    // dies; the returned id is kept so that the destructor can remove it.
    contentObserver_ = content_->addObserver([this] { markDirty(); });
    // Only configured here; the timer is started by the first showEvent, so a window that is never
    // shown does not tick.
    refreshTimer_.setInterval(refreshIntervalMs);
    refreshTimer_.setTimerType(Qt::PreciseTimer);
    connect(&refreshTimer_, &QTimer::timeout, this, [this] { content_->handleRefreshTick(); });
    // Called directly rather than through markDirty, so the regions are filled before the window
    // is first shown.
    refresh();
}

// The observer captures a plain `this`, and the content may have other owners; left registered, it
// would call into a destroyed window.
MainWindow::~MainWindow() { content_->removeObserver(contentObserver_); }

// Runs once, from the constructor. Widgets are created with a parent that deletes them, so the
// member pointers set here own nothing.
void MainWindow::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    headerBar_ = new HeaderBar(content_, this);
    column->addWidget(headerBar_);
    column->addWidget(new Divider(Qt::Horizontal, this));

    // The callback reaches incidentColumn_, which is created further down. Qt holds back the
    // resize event of a hidden widget until it is shown, and by then the pointer is set.
    centralArea_ = new CentralArea([this](int width) { centralResized(width); }, this);
    centralArea_->setObjectName(QStringLiteral("centralArea"));
    auto* central = new QHBoxLayout(centralArea_);
    central->setContentsMargins(0, 0, 0, 0);
    central->setSpacing(0);

    auto* left = new QWidget(centralArea_);
    left->setObjectName(QStringLiteral("leftColumn"));
    auto* leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(0, 0, 0, 0);
    leftColumn->setSpacing(0);

    stageTitle_ = new QWidget(left);
    stageTitle_->setObjectName(QStringLiteral("stageTitle"));
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(12);
    stageTitleText_ = new ui::TPText(QString(), ui::TP::Font::screenTitle(), ui::TP::textPrimary(), stageTitle_);
    stageSubtitle_ = new ui::TPText(QString(), ui::TP::Font::note(), ui::TP::textSecondary(), stageTitle_);
    // The subtitle says what to do with the card ("Do not format the card…"): it is never cut, but
    // goes on over more lines beside a title that keeps its width.
    stageSubtitle_->setWrapping(true);
    // With the title fixed at its own size and the subtitle given the stretch, a narrower window
    // takes width from the subtitle, which wraps.
    stageTitleText_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    titleRow->addWidget(stageTitleText_, 0, Qt::AlignBaseline);
    titleRow->addWidget(stageSubtitle_, 1, Qt::AlignBaseline);
    ui::markCombined(stageTitle_);
    ui::markHeading(stageTitle_);
    leftColumn->addWidget(padded(stageTitle_, titleRow, 24, 16, 0));

    mainStage_ = new QWidget(left);
    mainStage_->setObjectName(QStringLiteral("mainStage"));
    mainStage_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    leftColumn->addWidget(mainStage_, 1);
    auto* stageLayout = new QVBoxLayout(mainStage_);
    stageLayout->setContentsMargins(0, 0, 0, 0);
    routeView_ = new RouteView(platform::Clock::system(), mainStage_);
    stageLayout->addWidget(routeView_);
    {
        // The route's callbacks hold the content weakly, so the view does not extend its life;
        // each locks it for the length of one call and does nothing if it is gone.
        std::weak_ptr<ContentView> weak = content_;
        RouteView::Actions actions;
        actions.remove = [weak](const std::string& path) {
            if (auto content = weak.lock()) content->removeEndpoint(path);
        };
        // The result tells the view whether the drop was accepted; false also covers content that
        // no longer exists. The view over the bytes is not a copy and is good only while `list`
        // lives, that is, for this call.
        actions.dropSources = [weak](const QByteArray& list) {
            auto content = weak.lock();
            return content && content->handleSourceDrop(std::string_view(list.constData(), std::size_t(list.size())));
        };
        actions.dropDestinations = [weak](const QByteArray& list) {
            auto content = weak.lock();
            return content &&
                   content->handleDestinationDrop(std::string_view(list.constData(), std::size_t(list.size())));
        };
        actions.zoneFrames = [weak](QRect sources, QRect destinations) {
            auto content = weak.lock();
            if (!content) return;
            const Rect s{double(sources.x()), double(sources.y()), double(sources.width()), double(sources.height())};
            const Rect d{double(destinations.x()), double(destinations.y()), double(destinations.width()),
                         double(destinations.height())};
            // Frames equal to the stored ones stop here. Without this test, reporting the same
            // geometry would count as a state change, mark the window dirty and cause another
            // refresh, which could report the frames again.
            if (content->state().sourcesFrame == s && content->state().destFrame == d) return;
            // Both frames are written in one update, so observers do not see a new source zone
            // beside an old destination zone.
            content->update([&](WindowState& state) {
                state.sourcesFrame = s;
                state.destFrame = d;
            });
        };
        routeView_->setActions(std::move(actions));
    }

    shelfDivider_ = new Divider(Qt::Horizontal, left);
    leftColumn->addWidget(shelfDivider_);
    deviceShelf_ = new Panel(ui::TP::surfaceSunken(), 0.55, left);
    deviceShelf_->setObjectName(QStringLiteral("deviceShelf"));
    auto* shelf = new QVBoxLayout;
    shelfView_ = new DeviceShelf(content_, deviceShelf_);
    shelf->addWidget(shelfView_);
    leftColumn->addWidget(padded(deviceShelf_, shelf, 24, 12, 12));

    central->addWidget(left, 1);
    central->addWidget(new Divider(Qt::Vertical, centralArea_));

    incidentColumn_ = new IncidentPanel(centralArea_);
    incidentColumn_->setObjectName(QStringLiteral("incidentColumn"));
    // Starts at the narrow width; centralResized corrects it when the first resize event arrives.
    incidentColumn_->setFixedWidth(narrowIncidentColumn);
    central->addWidget(incidentColumn_);
    column->addWidget(centralArea_, 1);

    column->addWidget(new Divider(Qt::Horizontal, this));
    footer_ = new FooterBar(content_, this);
    // The log keeps its expanded flag in the window state: it reads it through the first function
    // and writes it through the second, and refresh calls syncExpanded to bring the view in line.
    column->addWidget(footer_);
    // The activity log above the footer's row; the transfer profiles and the copy history in it.
    activityLog_ = new shell::ActivityLogView(
        [this] { return content_->state().logExpanded; },
        [this](bool on) { content_->update([on](WindowState& state) { state.logExpanded = on; }); }, footer_);
    activityLog_->setObjectName(QStringLiteral("activityLog"));
    activityLog_->follow(*runnerModel_);
    footer_->mountLogPanel(activityLog_);
    footer_->mountProfilesMenu(new ProfilesMenu(content_, footer_));
    historyButton_ = new QPushButton(footer_);
    historyButton_->setObjectName(QStringLiteral("historyButton"));
    // The click only sets a flag. refresh sees the flag and opens the sheet, so other code can
    // open the history by setting the same state.
    QObject::connect(historyButton_, &QPushButton::clicked, this,
                     [this] { content_->update([](WindowState& state) { state.showHistory = true; }); });
    footer_->mountHistoryButton(historyButton_);
    alerts_ = new AlertQueue(this);

    // Above the main column, outside its layout, in the root's coordinates.
    dragLabel_ = new DragLabel(this);
}

void MainWindow::centralResized(int width) {
    // The central area spans the whole window, so at the default width of 1280 it passes 1180 and
    // the column is 300 wide; at the minimum of 1040 it is 264. Changing the column does not
    // change the width measured here, so this cannot feed back on itself.
    incidentColumn_->setFixedWidth(width >= wideCentralArea ? wideIncidentColumn : narrowIncidentColumn);
}

void MainWindow::markDirty() {
    // A refresh is already queued and will read the state as it stands when it runs, so this
    // change is covered by it.
    if (dirty_) return;
    dirty_ = true;
    // One redraw per pass of the event loop, however many changes came in it; a queued call also
    // keeps a redraw out of the signal of a control that changed the language.
    QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
}

void MainWindow::refresh() {
    // Cleared before any work, so that a change made while refreshing queues another pass instead
    // of being lost.
    dirty_ = false;
    const WindowState& state = content_->state();
    const RunnerState& runner = content_->runner().state();
    const RouteStage stage = content_->stage();

    headerBar_->refresh();

    switch (stage) {
    case RouteStage::prepare: stageTitleText_->setText(text("screen.prepare")); break;
    case RouteStage::transfer: stageTitleText_->setText(text("screen.transfer")); break;
    case RouteStage::result: stageTitleText_->setText(text("screen.result")); break;
    }
    stageSubtitle_->setText(QString::fromStdString(content_->stageSubtitle()));

    {
        RouteViewModel route;
        route.sources = content_->sourceEndpoints();
        route.destinations = content_->destinationEndpoints();
        route.node = content_->routeNode();
        route.stage = stage;
        route.animateFlow = runner.isRunning && !runner.isPaused;
        const bool dragging = state.draggingDiskPath.has_value();
        // The zone frames and the drag point are both in the root's coordinates, so they compare
        // directly. Without a drag in progress neither side is highlighted, whatever the last
        // point was.
        route.highlightSources = dragging && state.sourcesFrame.contains(state.dragPoint);
        route.highlightDestinations = dragging && state.destFrame.contains(state.dragPoint);
        // Endpoints can be removed only in the prepare stage, not during a transfer or on its
        // result.
        route.canRemove = stage == RouteStage::prepare;
        // Set ahead of the model, so the view already knows the motion preference when it receives
        // a route that may animate.
        routeView_->setReduceMotion(ui::Appearance::shared().reduceMotion());
        routeView_->setModel(std::move(route));
    }

    incidentColumn_->setContent(content_->incidentColumn());

    // The shelf and the line above it hide together, while a job runs and while its result is
    // shown.
    const bool shelfShown = !runner.isRunning && !state.showResult;
    shelfDivider_->setVisible(shelfShown);
    deviceShelf_->setVisible(shelfShown);
    shelfView_->refresh(state);
    // The detected volume stays in the state until the alert is answered, and refresh may run many
    // times before that; asking the queue first keeps one card from queuing several alerts.
    if (state.newlyDetectedVolume && !alerts_->holds("newCard")) openNewCardAlert(*state.newlyDetectedVolume);

    footer_->refresh();
    activityLog_->syncExpanded();
    historyButton_->setText(text("history.title"));
    historyButton_->setToolTip(text("history.title"));
    // showHistory stays true as long as the sheet is open, so the guarded pointer is what keeps
    // later passes from opening a second one. Finishing the sheet clears the flag, otherwise the
    // next refresh would open it again.
    if (state.showHistory && !historySheet_) {
        historySheet_ = shell::HistoryView::openOver(this);
        QObject::connect(historySheet_, &QDialog::finished, this,
                         [this] { content_->update([](WindowState& window) { window.showHistory = false; }); });
    }
    queueRunnerAlerts();

    if (state.draggingDiskPath) {
        dragLabel_->setText(qt(displayName(*state.draggingDiskPath)));
        // Centred on the pointer, using the size setText has just computed. With the pointer at x
        // = 400 and a label 101 wide, 400 - 50.5 = 349.5, cut to 349.
        dragLabel_->move(int(state.dragPoint.x - dragLabel_->width() / 2.0), int(state.dragPoint.y - dragLabel_->height() / 2.0));
        // Raised on each pass of a drag, so that the label stays above its sibling widgets.
        dragLabel_->raise();
        dragLabel_->show();
    } else {
        dragLabel_->hide();
    }
    update();
}

// Called on every refresh, so each alert needs its own guard against being queued again while the
// runner still reports the same condition.
void MainWindow::queueRunnerAlerts() {
    const RunnerState& runner = content_->runner().state();
    std::weak_ptr<ContentView> weak = content_;
    // Compared by id and not by presence: the same shortfall is skipped even after its alert has
    // closed, while a new one with another id gets its own alert.
    if (runner.spaceShortfall && runner.spaceShortfall->id != spaceAlertShown_) {
        // Copied, because the box is built when the queue calls the function, and the runner's
        // state may have changed by then.
        const SpaceShortfall shortfall = *runner.spaceShortfall;
        spaceAlertShown_ = shortfall.id;
        alerts_->enqueue("space:" + shortfall.id, [weak, shortfall](QWidget* parent) {
            auto* box = new QMessageBox(parent);
            box->setObjectName(QStringLiteral("spaceAlert"));
            box->setIcon(QMessageBox::Warning);
            box->setTextFormat(Qt::PlainText);
            box->setWindowTitle(text("space.title"));
            box->setText(text("space.title"));
            box->setInformativeText(qt(
                formatText(L::t("space.message"), {displayName(shortfall.destination), byteCountText(shortfall.needed),
                                                   byteCountText(shortfall.free), byteCountText(shortfall.margin)})));
            QPushButton* proceed = box->addButton(buttonLabel("space.continueAnyway"), QMessageBox::DestructiveRole);
            proceed->setObjectName(QStringLiteral("space.continueAnyway"));
            QPushButton* cancel = box->addButton(buttonLabel("space.cancel"), QMessageBox::RejectRole);
            cancel->setObjectName(QStringLiteral("space.cancel"));
            // Copying onto a disk that may fill up is never what Return does.
            box->setDefaultButton(cancel);
            box->setEscapeButton(cancel);
            // Only the proceed button answers true. Cancel, Escape and a box ended without a click
            // all answer false, so the copy does not go on by accident.
            QObject::connect(box, &QDialog::finished, box, [weak, box, proceed] {
                if (auto content = weak.lock()) content->answerSpaceAlert(box->clickedButton() == proceed);
            });
            return box;
        });
    }
    // No id is remembered here: the queue is the guard while the alert is held, and dismissing it
    // tells the content, so that a later error can raise a new alert.
    if (runner.permissionErrorPath && !alerts_->holds("permission")) {
        const std::string path = *runner.permissionErrorPath;
        alerts_->enqueue("permission", [weak, path](QWidget* parent) {
            auto* box = new QMessageBox(parent);
            box->setObjectName(QStringLiteral("permissionAlert"));
            box->setIcon(QMessageBox::Critical);
            box->setTextFormat(Qt::PlainText);
            box->setWindowTitle(text("permission.title"));
            box->setText(text("permission.title"));
            box->setInformativeText(qt(formatText(L::t("permission.message"), {shownName(path)})));
            // No button opens the system's privacy settings: this desktop has no such pane.
            QPushButton* ok = box->addButton(buttonLabel("completion.ok"), QMessageBox::RejectRole);
            ok->setObjectName(QStringLiteral("completion.ok"));
            box->setEscapeButton(ok);
            QObject::connect(box, &QDialog::finished, box, [weak] {
                if (auto content = weak.lock()) content->dismissPermissionAlert();
            });
            return box;
        });
    }
}

void MainWindow::openNewCardAlert(const VolumeInfo& volume) {
    // Through the window's alert queue: it waits while a space or disk-access alert is up.
    std::weak_ptr<ContentView> weak = content_;
    // The volume is captured by value, since the one in the state may be replaced or cleared while
    // this alert waits its turn.
    alerts_->enqueue("newCard", [weak, volume](QWidget* parent) {
        return makeNewCardAlert(
            parent, volume,
            [weak] {
                if (auto content = weak.lock()) content->acceptNewCard();
            },
            [weak] {
                if (auto content = weak.lock()) content->dismissNewCard();
            });
    });
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show comes from the window system, for example when a minimised window is
    // restored; it is not a new appearance of the window, so nothing is started again.
    if (event->spontaneous()) return;
    content_->handleAppear();
    // The window can be hidden and shown again by the program; restarting a running timer would
    // put off its next tick.
    if (!refreshTimer_.isActive()) refreshTimer_.start();
}

namespace {

// Calls `then` once `idle` holds, looking again on every pass of the event loop's timers.
void whenIdle(std::function<bool()> idle, std::function<void()> then) {
    // When the condition already holds, `then` runs at once, inside the caller's own call, so
    // callers must be ready for that.
    if (idle()) {
        then();
        return;
    }
    // Owned by the application and not by a window, so the wait goes on if the window that began
    // it is deleted. The functions passed in must therefore guard whatever they capture.
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, idle = std::move(idle), then = std::move(then)] {
        if (!idle()) return;
        // Stopped before `then` runs, because `then` may enter an event loop and a further tick
        // would call it twice. deleteLater is needed since the timer is still emitting the signal
        // that led here.
        timer->stop();
        timer->deleteLater();
        then();
    });
    timer->start();
}

}  // namespace

QMessageBox* MainWindow::askToStopTransfer(QWidget* parent, std::function<void(bool stop)> answer) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("stopTransferQuestion"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    // The question is the box's own text, whole: a title bar as narrow as the box cuts it short.
    box->setWindowTitle(QStringLiteral("Tallyport"));
    box->setText(text("quit.running.title"));
    box->setInformativeText(text("quit.running.message"));
    QPushButton* stop = box->addButton(buttonLabel("quit.stop"), QMessageBox::DestructiveRole);
    stop->setObjectName(QStringLiteral("quit.stop"));
    QPushButton* keep = box->addButton(buttonLabel("quit.keepCopying"), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("quit.keepCopying"));
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    // The comparison gives true only for the stop button, so Escape or closing the box means keep
    // copying. `answer` is called for either result, not just for a stop.
    QObject::connect(box, &QDialog::finished, box,
                     [box, stop, answer = std::move(answer)] { answer(box->clickedButton() == stop); });
    // Returns without waiting for the answer, so the caller carries on and the result comes later
    // through `answer`.
    box->open();
    return box;
}

void MainWindow::stopTransfersThen(std::function<void()> then) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // The top-level list also holds dialogs and menus, so the cast picks out the main windows,
        // and those without a running job are skipped.
        if (auto* window = dynamic_cast<MainWindow*>(widget); window && window->content().runner().state().isRunning) {
            window->content().runner().cancel();
        }
    }
    // Cancelling does not end a job on the spot, so the wait polls until no runner is active. With
    // nothing running, `then` is called before this function returns.
    whenIdle([] { return !OffloadRunner::anyRunning(); }, std::move(then));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The close goes through at once when no job runs, or on the second close, made below after
    // the job has stopped.
    if (closingAfterStop_ || !content_->runner().state().isRunning) {
        QWidget::closeEvent(event);
        return;
    }
    event->ignore();
    // A repeated close while the question is open brings that box forward instead of asking twice.
    // The pointer is guarded, so it becomes null when the box deletes itself.
    if (stopQuestion_) {
        stopQuestion_->raise();
        return;
    }
    QPointer<MainWindow> self = this;
    stopQuestion_ = askToStopTransfer(this, [self](bool stop) {
        // A "keep" answer needs no further work, since the close was already ignored and the
        // window simply stays open.
        if (!self || !stop) return;
        self->content_->runner().cancel();
        // A deleted window counts as idle too; otherwise the timer would go on polling for a job
        // that can no longer be reached.
        whenIdle([self] { return !self || !self->content_->runner().state().isRunning; },
                 [self] {
                     if (!self) return;
                     // Must be set before close(), which enters closeEvent again; the flag lets
                     // that pass go straight to the base class.
                     self->closingAfterStop_ = true;
                     self->close();
                 });
    });
}

// Fills the whole root with the background token, resolved at each paint, behind the regions;
// refresh ends with update() so that a change of appearance reaches it.
void MainWindow::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), ui::TP::background().resolve()); }

}  // namespace tallyport::mainwindow
