#pragma once

#include "Tallyport/engine/cloud/CloudUpload.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "platform/BackgroundThreads.h"

#include <QDialog>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class QTabWidget;

namespace tallyport::settingswindow {

// What the window reaches outside itself, replaceable by tests.
struct SettingsWindowOptions {
    // The rclone the Cloud tab asks for its remotes.
    std::string rclone = CloudSyncService::defaultProgram;
    // Asks the user for the report logo: the chosen file, or none when cancelled. By default a
    // file dialog for one existing PNG, JPEG or GIF.
    std::function<std::optional<std::string>(QWidget* parent)> chooseLogoFile;
    // By default the application's update check with its alert.
    std::function<void()> checkForUpdates;
    // By default the whole uninstall of the application, on a thread of its own.
    std::function<void()> uninstall;
};

// Threads of blocking work started by the window's tabs. Each posts its answer to the main
// thread through a token of the tab that asked, so an answer for a tab already gone is dropped;
// the threads themselves are joined when the window goes.
using SettingsBackgroundWork = platform::BackgroundThreads;

// The settings window: one dialog of seven tabs, 560 wide, as high as the selected tab needs.
// Every control stores its setting the moment it changes, a text field once its typing stops;
// there is nothing to save or cancel.
// A change of the interface language builds the tabs anew (first tab selected, view state
// forgotten). GUI thread only.
class SettingsWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr int width = 560;

    explicit SettingsWindow(SettingsWindowOptions options = {}, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // The application's one settings window: made when none is open, then shown and raised.
    static SettingsWindow* showShared();

    QTabWidget* tabs() const { return tabs_; }

protected:
    // Typing that waits for its pause is stored as the window goes, closed or hidden.
    void hideEvent(QHideEvent* event) override;

private:
    void build();

    SettingsWindowOptions options_;
    SettingsBackgroundWork work_;
    QTabWidget* tabs_ = nullptr;
    LanguageStore::ObserverId languageObserver_ = 0;
};

}  // namespace tallyport::settingswindow
