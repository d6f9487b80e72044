/*
 * Builds the settings tab for the profile, the version with its update check, and the uninstall
 * button. The constructor lays out the widgets, fills the profile fields through refresh() and
 * then hands the same refresh() to a store watch. The buttons run the callbacks given to the
 * constructor. startUninstall works apart from the widgets, on a background thread of its own.
 */
#include "Tallyport/settingswindow/SettingsTabs.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/updates/CommercialConfig.h"
#include "Tallyport/updates/SelfUninstaller.h"
#include "Tallyport/updates/window/QtUpdatePrompts.h"
#include "Tallyport/updates/window/WindowUpdates.h"
#include "platform/BackgroundThreads.h"
#include "platform/MainExecutor.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <atomic>
#include <utility>

namespace tallyport::settingswindow {

void AccountTab::startUninstall() {
    static std::atomic<bool> running{false};
    // exchange() sets the flag and returns its old value in one step, so of two quick calls only
    // the first starts an uninstall.
    if (running.exchange(true)) return;
    // The uninstall waits for each alert's answer and for the administrator prompt: never on the
    // main thread, which answers the alerts. The prompts live as long as the process; the thread
    // is joined when the process ends (an alert then answers at once).
    static auto* prompts = new updatewindow::QtUpdatePrompts(platform::MainExecutor::shared());
    static platform::BackgroundThreads uninstalls;
    // The work captures nothing of the tab and uses only statics, so it can outlast the settings
    // window. Quitting is posted to the main executor, because the uninstall itself runs on a
    // background thread.
    uninstalls.start([] {
        const UninstallEnd end = SelfUninstaller::run(
            *prompts, [] { return updatewindow::WindowUpdates::isTransferRunning(); },
            [] { platform::MainExecutor::shared().post([] { QCoreApplication::quit(); }); });
        // Only these two ends allow another try; after any other, the flag stays set and further
        // calls do nothing until the program is started again.
        if (end == UninstallEnd::cancelled || end == UninstallEnd::blockedByTransfer) running = false;
    });
}

AccountTab::AccountTab(std::function<void()> checkForUpdates, std::function<void()> uninstallAction, QWidget* parent)
    : QWidget(parent) {
    auto* page = new QVBoxLayout(this);
    // section() points `form` at the layout of the section it has just made, so each addRow goes
    // to the latest section. Moving a row past the next section() call moves it to another group.
    QFormLayout* form = nullptr;
    page->addWidget(section(catalogueText("profile.title"), this, form));
    name_ = storedTextField("profileName", profileNameKey, this);
    form->addRow(catalogueText("profile.name"), name_);
    email_ = storedTextField("profileEmail", profileEmailKey, this);
    form->addRow(catalogueText("profile.email"), email_);

    page->addWidget(section(QString(), this, form));
    QLabel* version = plainLabel(QStringLiteral("v") + QString::fromStdString(CommercialConfig::currentVersion()), this);
    version->setObjectName(QStringLiteral("version"));
    version->setFont(ui::TP::Font::mono());
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(catalogueText("settings.version"), version);
    auto* check = new QPushButton(literalTitle(catalogueText("menu.checkForUpdates")), this);
    check->setObjectName(QStringLiteral("checkForUpdates"));
    connect(check, &QPushButton::clicked, this, [checkForUpdates = std::move(checkForUpdates)] { checkForUpdates(); });
    form->addRow(check);

    page->addWidget(section(QString(), this, form));
    auto* uninstall = new QPushButton(literalTitle(catalogueText("uninstall.button")), this);
    uninstall->setObjectName(QStringLiteral("uninstall"));
    // Must come before the next line moves uninstallAction away. Without an action the button is
    // disabled and cannot be clicked, so the empty function is not called.
    uninstall->setEnabled(static_cast<bool>(uninstallAction));
    connect(uninstall, &QPushButton::clicked, this, [uninstallAction = std::move(uninstallAction)] { uninstallAction(); });
    form->addRow(uninstall);
    page->addStretch();

    // Comes after both text fields exist, since refresh() writes to them. The watch is made last
    // for the same reason: its callback uses this tab's fields. As a member it is destroyed along
    // with the tab that the callback points to.
    refresh();
    watch_ = std::make_unique<StoreWatch>(platform::Settings::shared(), JobSettings::shared(), [this] { refresh(); });
}

// Copies the stored profile into the fields; a value that is not set shows as an empty field. It
// touches widgets, so it belongs on the main thread.
void AccountTab::refresh() {
    const platform::Settings& store = platform::Settings::shared();
    showText(name_, QString::fromStdString(store.stringValue(profileNameKey).valueOr({})));
    showText(email_, QString::fromStdString(store.stringValue(profileEmailKey).valueOr({})));
}

}  // namespace tallyport::settingswindow
