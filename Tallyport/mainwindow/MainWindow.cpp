#include "Tallyport/mainwindow/MainWindow.h"

#include "Tallyport/mainwindow/DeviceShelf.h"
#include "Tallyport/mainwindow/NewCardAlert.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/mainwindow/RouteView.h"

#include "Tallyport/core/Outcomes.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/ui/Accessibility.h"
#include "Tallyport/ui/Appearance.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/RunnerModel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <string>

namespace tallyport::mainwindow {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }
QString text(std::string_view key) { return qt(L::t(key)); }

// A widget filled with a token colour at an opacity, resolved when painted.
class Panel : public QWidget {
public:
    Panel(ui::DynamicColor fill, double opacity, QWidget* parent) : QWidget(parent), fill_(fill), opacity_(opacity) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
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
    Divider(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
        if (orientation == Qt::Horizontal) setFixedHeight(1);
        else setFixedWidth(1);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), ui::TP::border().resolve()); }
};

QWidget* padded(QWidget* region, QLayout* layout, int horizontal, int top, int bottom) {
    layout->setContentsMargins(horizontal, top, horizontal, bottom);
    region->setLayout(layout);
    return region;
}

ui::TPStatus statusOf(TransferOutcome outcome) {
    switch (outcome) {
    case TransferOutcome::success: return ui::TPStatus::verified;
    case TransferOutcome::successWithWarnings: return ui::TPStatus::warning;
    case TransferOutcome::partialFailure:
    case TransferOutcome::failure: return ui::TPStatus::failure;
    case TransferOutcome::cancelled: return ui::TPStatus::neutral;
    }
    return ui::TPStatus::failure;
}

}  // namespace

// The central area measures its own width: the incident column's width follows it.
class CentralArea : public QWidget {
public:
    CentralArea(std::function<void(int)> resized, QWidget* parent) : QWidget(parent), resized_(std::move(resized)) {}

protected:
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
    explicit DragLabel(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("dragLabel"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

    void setText(const QString& text) {
        text_ = text;
        const QFontMetrics metrics(labelFont());
        resize(metrics.horizontalAdvance(text_) + 16 + 1, metrics.height() + 8);
        update();
    }
    const QString& text() const { return text_; }

    static QFont labelFont() {
        QFont font = QApplication::font();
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

MainWindow* MainWindow::open() {
    auto* window = new MainWindow(ContentView::create());
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(defaultWidth, defaultHeight);
    window->show();
    return window;
}

MainWindow::MainWindow(std::shared_ptr<ContentView> content, QWidget* parent)
    : QWidget(parent), content_(std::move(content)) {
    setObjectName(QStringLiteral("root"));
    setWindowTitle(QStringLiteral("Tallyport"));
    setMinimumSize(minimumWidth, minimumHeight);
    content_->fillVolumeHooks();
    build();
    runnerModel_ = new ui::RunnerModel(content_->sharedRunner(), this);
    connect(runnerModel_, &ui::RunnerModel::changed, this, [this] { markDirty(); });
    connect(&ui::Appearance::shared(), &ui::Appearance::changed, this, [this] { markDirty(); });
    contentObserver_ = content_->addObserver([this] { markDirty(); });
    refreshTimer_.setInterval(refreshIntervalMs);
    refreshTimer_.setTimerType(Qt::PreciseTimer);
    connect(&refreshTimer_, &QTimer::timeout, this, [this] { content_->handleRefreshTick(); });
    refresh();
}

MainWindow::~MainWindow() { content_->removeObserver(contentObserver_); }

void MainWindow::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    headerBar_ = new QWidget(this);
    headerBar_->setObjectName(QStringLiteral("headerBar"));
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    projectLabel_ = new QLabel(headerBar_);
    projectLabel_->setTextFormat(Qt::PlainText);
    projectField_ = new QLineEdit(headerBar_);
    projectField_->setObjectName(QStringLiteral("projectName"));
    projectField_->setMaximumWidth(260);
    projectLabel_->setBuddy(projectField_);
    connect(projectField_, &QLineEdit::textEdited, this, [this](const QString& typed) {
        content_->update([&](WindowState& state) { state.projectName = typed.toStdString(); });
    });
    header->addWidget(projectLabel_);
    header->addWidget(projectField_);
    header->addStretch(1);
    column->addWidget(padded(headerBar_, header, 16, 10, 10));
    column->addWidget(new Divider(Qt::Horizontal, this));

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
        std::weak_ptr<ContentView> weak = content_;
        RouteView::Actions actions;
        actions.remove = [weak](const std::string& path) {
            if (auto content = weak.lock()) content->removeEndpoint(path);
        };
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
            if (content->state().sourcesFrame == s && content->state().destFrame == d) return;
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

    incidentColumn_ = new QWidget(centralArea_);
    incidentColumn_->setObjectName(QStringLiteral("incidentColumn"));
    incidentColumn_->setFixedWidth(narrowIncidentColumn);
    auto* incidents = new QVBoxLayout(incidentColumn_);
    incidents->setContentsMargins(16, 16, 16, 16);
    incidents->setSpacing(10);
    incidentHeader_ = new ui::TPSectionHeader(QString(), nullptr, incidentColumn_);
    incidentHeadline_ = new ui::TPStatusBadge(ui::TPStatus::neutral, QString(), incidentColumn_);
    incidentHeadline_->setObjectName(QStringLiteral("incidentHeadline"));
    incidentFootnote_ = new ui::TPText(QString(), ui::TP::Font::detail(), ui::TP::textSecondary(), incidentColumn_);
    incidentFootnote_->setObjectName(QStringLiteral("incidentFootnote"));
    incidentFootnote_->setWrapping(true);
    incidents->addWidget(incidentHeader_);
    incidents->addWidget(incidentHeadline_, 0, Qt::AlignLeft);
    incidents->addWidget(incidentFootnote_);
    incidents->addStretch(1);
    central->addWidget(incidentColumn_);
    column->addWidget(centralArea_, 1);

    column->addWidget(new Divider(Qt::Horizontal, this));
    footer_ = new QWidget(this);
    footer_->setObjectName(QStringLiteral("footer"));
    auto* footerRows = new QVBoxLayout;
    footerRows->setSpacing(8);
    footerStatus_ = new ui::TPText(QString(), ui::TP::Font::label(), ui::TP::textSecondary(), footer_);
    footerStatus_->setObjectName(QStringLiteral("footerStatus"));
    footerRows->addWidget(footerStatus_, 0, Qt::AlignHCenter);
    column->addWidget(padded(footer_, footerRows, 16, 12, 12));

    // Above the main column, outside its layout, in the root's coordinates.
    dragLabel_ = new DragLabel(this);
}

void MainWindow::centralResized(int width) {
    incidentColumn_->setFixedWidth(width >= wideCentralArea ? wideIncidentColumn : narrowIncidentColumn);
}

void MainWindow::markDirty() {
    if (dirty_) return;
    dirty_ = true;
    // One redraw per pass of the event loop, however many changes came in it; a queued call also
    // keeps a redraw out of the signal of a control that changed the language.
    QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
}

void MainWindow::refresh() {
    dirty_ = false;
    const WindowState& state = content_->state();
    const RunnerState& runner = content_->runner().state();
    const RouteStage stage = content_->stage();

    projectLabel_->setText(text("meta.project"));
    if (projectField_->text().toStdString() != state.projectName) {
        const QSignalBlocker quiet(projectField_);
        projectField_->setText(qt(state.projectName));
    }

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
        route.highlightSources = dragging && state.sourcesFrame.contains(state.dragPoint);
        route.highlightDestinations = dragging && state.destFrame.contains(state.dragPoint);
        route.canRemove = stage == RouteStage::prepare;
        routeView_->setReduceMotion(ui::Appearance::shared().reduceMotion());
        routeView_->setModel(std::move(route));
    }

    incidentHeader_->setTitle(text("incidents.title"));
    switch (stage) {
    case RouteStage::prepare:
        if (state.sourcePaths.empty() || state.destinationPaths.empty()) {
            incidentHeadline_->set(ui::TPStatus::neutral, text("incidents.incomplete"));
        } else {
            incidentHeadline_->set(ui::TPStatus::verified, text("prep.state.ready"));
        }
        incidentFootnote_->setText(QString());
        break;
    case RouteStage::transfer:
        incidentHeadline_->set(ui::TPStatus::active, text("incidents.none"));
        incidentFootnote_->setText(text("incidents.transferNote"));
        break;
    case RouteStage::result: {
        const TransferOutcome outcome = runner.lastOutcome.value_or(TransferOutcome::failure);
        incidentHeadline_->set(statusOf(outcome), text(labelKey(outcome)));
        const std::string correlation = formatText(
            L::t("diag.correlation"), {runner.jobID, StructuredLog::shared().sessionID()});
        incidentFootnote_->setText(text("outcomeHelp." + std::string(rawValue(outcome))) + QLatin1Char('\n') +
                                   qt(correlation));
        break;
    }
    }

    const bool shelfShown = !runner.isRunning && !state.showResult;
    shelfDivider_->setVisible(shelfShown);
    deviceShelf_->setVisible(shelfShown);
    shelfView_->refresh(state);
    if (state.newlyDetectedVolume && !newCardAlert_) openNewCardAlert(*state.newlyDetectedVolume);

    footerStatus_->setText(qt(runner.statusText));

    if (state.draggingDiskPath) {
        const std::string& path = *state.draggingDiskPath;
        const std::size_t slash = path.find_last_of('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty()) name = path;
        dragLabel_->setText(qt(name));
        dragLabel_->move(int(state.dragPoint.x - dragLabel_->width() / 2.0), int(state.dragPoint.y - dragLabel_->height() / 2.0));
        dragLabel_->raise();
        dragLabel_->show();
    } else {
        dragLabel_->hide();
    }
    update();
}

void MainWindow::openNewCardAlert(const VolumeInfo& volume) {
    std::weak_ptr<ContentView> weak = content_;
    newCardAlert_ = mainwindow::openNewCardAlert(
        this, volume,
        [this, weak] {
            newCardAlert_ = nullptr;
            if (auto content = weak.lock()) content->acceptNewCard();
        },
        [this, weak] {
            newCardAlert_ = nullptr;
            if (auto content = weak.lock()) content->dismissNewCard();
        });
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    content_->handleAppear();
    if (!refreshTimer_.isActive()) refreshTimer_.start();
}

void MainWindow::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), ui::TP::background().resolve()); }

}  // namespace tallyport::mainwindow
