#pragma once

#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/content/WindowState.h"
#include "Tallyport/shell/LegalContent.h"

#include <QAction>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>

class QMenuBar;

namespace tallyport::shell {
class AboutDialog;
class LegalWindow;
}  // namespace tallyport::shell

namespace tallyport::app {

// The application object: start-up after the QApplication exists, the one set of menu actions
// every main window's menu bar shows (titled in the current language), and the secondary windows
// it opens. Linux has no global menu bar, so each main window gets a bar of its own made of the
// shared actions. GUI thread only; one per process.
class TallyportApp : public QObject {
public:
    // Start-up: observes the language, queues the did-finish-launching block before the event
    // loop runs, and applies the stored appearance.
    TallyportApp();
    ~TallyportApp() override;

    // The did-finish-launching block: applies the appearance again and logs "app.launched".
    void handleDidFinishLaunching();

    // Opens one more main window with its menu bar (File > New Window, and at launch).
    QWidget* newWindow();
    // What a main window asks of the application when it comes on screen: the update service's
    // transfer probe and its silent check at launch (nothing while no service runs).
    static mainwindow::ApplicationHooks windowHooks();
    // Gives `window` a menu bar of the shared actions.
    QMenuBar* attachMenuBar(QWidget* window);
    // Brings forward the main window that was active last, or opens one (a second start).
    void activate();

    // One terms and one notices window at most: an open one is raised instead of a second.
    shell::LegalWindow* openLegal(const std::optional<std::string>& value);
    // The help window; nothing in the menus opens it.
    QWidget* openHelp();
    // One About window at a time.
    shell::AboutDialog* showAbout();
    void exportDiagnostics();
    void openLogFolder();

    // The hooks of windows built elsewhere: an item stays disabled until its hook is set.
    void setOpenSettings(std::function<void()> open);
    // What File > Settings… does, for the other ways into the settings (the footer's link).
    void openSettings();
    void setCheckForUpdates(std::function<void()> check);
    // What Quit does (tests keep their process): by default every window closes and the loop ends.
    void setQuit(std::function<void()> quit);
    // The program path "app.launched" names: /proc/self/exe unless set (tests name a path of their
    // own, since the one they run from is wherever the build tree happens to be).
    void setExecutable(std::string executable);
    // Quit as the menu and Ctrl+Q ask for it: while a job runs, the user is asked first, and only
    // a stop answer cancels the jobs, waits for their ends and then quits.
    void requestQuit();
    // The question that quit is asking, while it is open.
    QWidget* quitQuestion() const { return quitQuestion_; }
    // A stop signal: every running job is cancelled as a quit's stop answer would, without a
    // question, and the application quits once they have ended.
    void endNow();
    // The session is ending (a logout): while a job runs the user is asked, and keeping it
    // cancels the logout; without a way to ask, the jobs are stopped cleanly before the end.
    // False when the session end was refused.
    bool allowSessionEnd(bool mayAsk);

    // The action whose title is the catalogue text of `key` ("shell.newWindow", "menu.about" ...).
    QAction* action(const std::string& key) const;

    // The "bundle" field of "app.launched": `executable` with the home folder written "~".
    static std::string bundleField(const std::string& executable, const std::string& home);

private:
    QAction* makeAction(const std::string& key, std::function<void()> run);
    void retitle();

    LanguageStore::ObserverId languageObserver_ = 0;
    std::map<std::string, QAction*> actions_;
    // The "Export diagnostics…" title is the catalogue text plus an ellipsis.
    QAction* exportAction_ = nullptr;
    std::function<void()> openSettings_;
    std::function<void()> checkForUpdates_;
    std::function<void()> quit_;
    std::optional<std::string> executable_;
    struct Bar {
        QPointer<QMenu> file;
        QPointer<QMenu> help;
    };
    QList<Bar> bars_;
    QList<QPointer<QWidget>> mainWindows_;
    QPointer<shell::AboutDialog> about_;
    QPointer<QWidget> quitQuestion_;
    bool ending_ = false;
    std::map<shell::LegalContent::Kind, QPointer<shell::LegalWindow>> legal_;
};

}  // namespace tallyport::app
