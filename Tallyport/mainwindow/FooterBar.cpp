/*
 * Builds the footer's controls once in the constructor and lets refresh() fill them from the
 * shared ContentView and its runner's state, so the widgets hold nothing that a refresh cannot set
 * again. Input goes the other way: the metadata switch writes to the job settings, while the
 * settings link and guide button call hooks shared by all footers. Widgets made elsewhere are
 * mounted into places reserved during construction, so the profiles menu and history button can
 * arrive in either order. Most texts are empty until the first refresh().
 */
#include "Tallyport/mainwindow/FooterBar.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/QtString.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace tallyport::mainwindow {

namespace {

using ui::qt;
QString text(std::string_view key) { return qt(L::t(key)); }
using ui::buttonLabel;

// The function-local static is created on first use, so a hook can be set before any footer
// exists, and every footer then calls the same one.
std::function<void()>& openSettingsHook() {
    static std::function<void()> hook;
    return hook;
}

std::function<void()>& openGuideHook() {
    static std::function<void()> hook;
    return hook;
}

// Secondary text leaves the switch by break and shares the final return, which also covers a value
// outside the enumeration. With no default label, a compiler can still warn about an enumerator
// that has no case.
const ui::DynamicColor& tokenOf(ContentView::StatusColor color) {
    switch (color) {
    case ContentView::StatusColor::textPrimary: return ui::TP::textPrimary();
    case ContentView::StatusColor::verified: return ui::TP::verified();
    case ContentView::StatusColor::warning: return ui::TP::warning();
    case ContentView::StatusColor::failure: return ui::TP::failure();
    case ContentView::StatusColor::textSecondary: break;
    }
    return ui::TP::textSecondary();
}

}  // namespace

// Footers already built use a new hook at the next click, but show or hide the control for it only
// at their next refresh().
void FooterBar::setOpenSettings(std::function<void()> open) { openSettingsHook() = std::move(open); }
void FooterBar::setOpenGuide(std::function<void()> open) { openGuideHook() = std::move(open); }

FooterBar::FooterBar(std::shared_ptr<ContentView> content, QWidget* parent)
    : QWidget(parent), content_(std::move(content)) {
    setObjectName(QStringLiteral("footer"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(16, 12, 16, 12);
    column_->setSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* statusBlock = new QWidget(this);
    auto* statusColumn = new QVBoxLayout(statusBlock);
    statusColumn->setContentsMargins(0, 0, 0, 0);
    statusColumn->setSpacing(2);
    status_ = new ui::TPText(QString(), ui::TP::Font::label(), ui::TP::textSecondary(), statusBlock);
    status_->setObjectName(QStringLiteral("footerStatus"));
    status_->setWrapping(true);
    // At most two lines.
    status_->setMaximumHeight(2 * QFontMetrics(ui::TP::Font::label()).lineSpacing() + 2);
    speed_ = new ui::TPText(QString(), ui::TP::Font::detail(), ui::TP::textSecondary(), statusBlock);
    speed_->setObjectName(QStringLiteral("footerSpeed"));
    metadataProgress_ = new ui::TPText(QString(), ui::TP::Font::detail(), ui::TP::textSecondary(), statusBlock);
    metadataProgress_->setObjectName(QStringLiteral("footerMetadataProgress"));
    // Why Start cannot be pressed, whatever the stage: the result of a job does not show the
    // preparation's incidents.
    startBlocked_ = new ui::TPText(QString(), ui::TP::Font::detail(), ui::TP::failure(), statusBlock);
    startBlocked_->setObjectName(QStringLiteral("footerStartBlocked"));
    startBlocked_->setWrapping(true);
    startBlocked_->setMaximumHeight(2 * QFontMetrics(ui::TP::Font::detail()).lineSpacing() + 2);
    statusColumn->addWidget(status_);
    statusColumn->addWidget(startBlocked_);
    statusColumn->addWidget(speed_);
    statusColumn->addWidget(metadataProgress_);
    // The stretch of 1 gives the status block the row's spare width, which keeps the other
    // controls at the far end.
    row->addWidget(statusBlock, 1, Qt::AlignVCenter);

    metadataToggle_ = new QCheckBox(this);
    metadataToggle_->setObjectName(QStringLiteral("metadataToggle"));
    // toggled also fires when code changes the box, not just on a click; refresh() therefore
    // blocks signals while it sets the box.
    connect(metadataToggle_, &QCheckBox::toggled, this, [this](bool on) { content_->job().setExtractMetadata(on); });
    row->addWidget(metadataToggle_);

    // An empty layout holds the place between the metadata switch and the history slot until
    // mountProfilesMenu() fills it.
    profilesSlot_ = new QHBoxLayout;
    profilesSlot_->setContentsMargins(0, 0, 0, 0);
    row->addLayout(profilesSlot_);
    historySlot_ = new QHBoxLayout;
    historySlot_->setContentsMargins(0, 0, 0, 0);
    row->addLayout(historySlot_);

    settingsLink_ = new QPushButton(this);
    settingsLink_->setObjectName(QStringLiteral("settingsLink"));
    settingsLink_->setFlat(true);
    settingsLink_->setCursor(Qt::PointingHandCursor);
    connect(settingsLink_, &QPushButton::clicked, this, [] {
        // The hook is looked up at the click rather than captured here, and tested first because
        // calling an empty std::function throws.
        if (openSettingsHook()) openSettingsHook()();
    });
    row->addWidget(settingsLink_);

    version_ = new ui::TPText(QString(), ui::TP::Font::mono(), ui::TP::textTertiary(), this);
    version_->setObjectName(QStringLiteral("appVersion"));
    row->addWidget(version_);

    guideButton_ = new QToolButton(this);
    guideButton_->setObjectName(QStringLiteral("guideButton"));
    guideButton_->setAutoRaise(true);
    guideButton_->setText(QStringLiteral("?"));
    connect(guideButton_, &QToolButton::clicked, this, [] {
        if (openGuideHook()) openGuideHook()();
    });
    row->addWidget(guideButton_);

    column_->addLayout(row);
}

void FooterBar::mountLogPanel(QWidget* panel) {
    // Becoming a child hands the panel's ownership to the footer. Index 0 then puts it above the
    // row, which the constructor has already added.
    panel->setParent(this);
    column_->insertWidget(0, panel);
}

void FooterBar::mountProfilesMenu(QWidget* menu) {
    menu->setParent(this);
    profilesSlot_->addWidget(menu);
}

void FooterBar::mountHistoryButton(QWidget* button) {
    button->setParent(this);
    historySlot_->addWidget(button);
}

// Reads everything afresh, texts included, so a repeated call is harmless and a changed language
// shows at the next one.
void FooterBar::refresh() {
    const RunnerState& runner = content_->runner().state();
    status_->setText(qt(content_->footerStatusText()));
    status_->setColor(tokenOf(content_->footerStatusColor()));
    const std::optional<std::string> blocked = content_->footerStartBlockedText();
    // The old reason is cleared as well as hidden, so no stale text stays in the label.
    startBlocked_->setText(blocked ? qt(*blocked) : QString());
    startBlocked_->setVisible(blocked.has_value());
    speed_->setText(qt(runner.speedText));
    // A paused job moves nothing: its last rate is not shown as if it were live.
    // No rate while a disk does not answer: it would describe a moment gone.
    speed_->setVisible(runner.isRunning && !runner.isPaused && !anyDiskSilent(runner) && !runner.speedText.empty());
    metadataProgress_->setText(qt(formatText(L::t("metadata.progress"), {runner.metadataProgress})));
    metadataProgress_->setVisible(runner.isRunning && !runner.metadataProgress.empty());

    metadataToggle_->setText(buttonLabel("metadata.toggle"));
    metadataToggle_->setToolTip(text("metadata.toggleHelp"));
    // The job settings decide the box's state. It is set only when it differs, and silently, since
    // the toggled handler would otherwise write the value straight back to the job.
    if (metadataToggle_->isChecked() != content_->job().extractMetadata()) {
        const QSignalBlocker quiet(metadataToggle_);
        metadataToggle_->setChecked(content_->job().extractMetadata());
    }
    // The choice is fixed while a job runs; a paused job locks it too as long as isRunning stays
    // true.
    metadataToggle_->setEnabled(!runner.isRunning);

    settingsLink_->setText(buttonLabel("settings.open"));
    settingsLink_->setToolTip(text("settings.open"));
    settingsLink_->setVisible(bool(openSettingsHook()));
    version_->setText(QStringLiteral("v") + qt(ContentView::appVersion()));
    guideButton_->setToolTip(text("menu.help"));
    guideButton_->setAccessibleName(text("menu.help"));
    guideButton_->setVisible(bool(openGuideHook()));
}

}  // namespace tallyport::mainwindow
