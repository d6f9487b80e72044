#pragma once
// What the job tests of the main window share: a shown window over a fresh ContentView whose
// runner plays no sound, the stored options reset, small cards on disk, the job folder names the
// template gives now, and waiting for a job to end.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/engine/preparation/NamingTemplate.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/AlertQueue.h"
#include "Tallyport/mainwindow/HeaderBar.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "platform/Settings.h"

#include <QAbstractButton>
#include <QFrame>
#include <QPushButton>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace jobtest {

namespace fs = std::filesystem;
using namespace tallyport;
using namespace tallyport::mainwindow;

// A shown main window, closed and deleted with the object. Its window keeps the end-of-job hook
// that ContentView::create installs.
class JobWindow {
public:
    explicit JobWindow(std::shared_ptr<ContentView> content = ContentView::create())
        : window_(new MainWindow(std::move(content))) {
        window_->content().runner().setPlaysSoundAndNotifies(false);
        window_->resize(MainWindow::defaultWidth, MainWindow::defaultHeight);
        window_->show();
        guitest::settle();
    }
    ~JobWindow() { delete window_; }
    JobWindow(const JobWindow&) = delete;
    JobWindow& operator=(const JobWindow&) = delete;

    MainWindow* operator->() const { return window_; }
    MainWindow* get() const { return window_; }
    ContentView& content() const { return window_->content(); }
    OffloadRunner& runner() const { return window_->content().runner(); }
    const RunnerState& runnerState() const { return window_->content().runner().state(); }

    void route(const std::vector<fs::path>& sources, const std::vector<fs::path>& destinations) const {
        content().update([&](WindowState& state) {
            state.sourcePaths.clear();
            for (const auto& path : sources) state.sourcePaths.push_back(path.string());
            state.destinationPaths.clear();
            for (const auto& path : destinations) state.destinationPaths.push_back(path.string());
        });
    }
    void name(const std::string& project, const std::string& card) const {
        content().update([&](WindowState& state) {
            state.projectName = project;
            state.cardName = card;
        });
    }
    // The route's checks and the search for an earlier job folder run off the window's thread:
    // their answers are shown once the view's background work has ended and what it posted back
    // has run (an answer for an older route asks again, which a few rounds see through).
    void awaitChecks() const {
        for (int round = 0; round < 3; ++round) {
            content().finishBackgroundWork();
            guitest::settle();
        }
    }
    // Waits until the start being prepared (by the window or its runner) is decided, and the
    // window has drawn what followed.
    bool decided() const {
        const bool done = guitest::waitUntil([this] { return !content().isPreparingStart(); });
        guitest::settle();
        return done;
    }
    // Waits until no start is prepared and no job runs, and the window has drawn what followed.
    bool waitForIdle() const {
        const bool idle =
            guitest::waitUntil([this] { return !content().isPreparingStart() && !runnerState().isRunning; });
        guitest::settle();
        return idle;
    }
    // The dialog the start asks through, once the start's search is over.
    QMessageBox* duplicateDialog() const {
        decided();
        return window_->headerBar().duplicateDialog();
    }
    QMessageBox* alert() const {
        guitest::settle();
        return window_->alerts().current();
    }

private:
    MainWindow* window_;
};

// Clicks the button of a message box whose objectName is the catalogue key.
inline bool answer(QMessageBox* box, const char* key) {
    if (!box) return false;
    auto* button = box->findChild<QAbstractButton*>(QString::fromLatin1(key));
    if (!button) return false;
    button->click();
    guitest::settle();
    return true;
}

// Resets what a job test changes in the shared stores.
inline void resetStores() {
    for (const auto& option : storedOptions::all()) platform::Settings::shared().remove(option.key);
    JobSettings::shared().setResumeEnabled(true);
    JobSettings::shared().setExtractMetadata(false);
    JobSettings::shared().setExclusionsText("");
    LanguageStore::shared().setLang(AppLanguage::en);
    guitest::settle();
}

// The job folder name the template gives now (with the time), or without the date and time.
inline std::string folderNow(const std::string& project, const std::string& card,
                             const std::string& folderTemplate = "{data}_{proiect}_{card}") {
    return NamingTemplate::expand(folderTemplate, {project, card, "", "", std::chrono::system_clock::now()}, true);
}
inline std::string timeless(const std::string& project, const std::string& card,
                            const std::string& folderTemplate = "{data}_{proiect}_{card}") {
    return NamingTemplate::expand(folderTemplate, {project, card, "", "", {}}, false);
}

// A card folder holding two clips.
inline fs::path makeCard(const fs::path& root, unsigned seed = 1) {
    testsupport::writeFile(root / "C0001.MP4", testsupport::patternBytes(40'000, seed));
    testsupport::writeFile(root / "C0002.MP4", testsupport::patternBytes(3'000, seed + 1));
    return root;
}

inline std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace jobtest
