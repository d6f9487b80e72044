#pragma once

#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/ContentView.h"

#include <QInputDialog>
#include <QPointer>
#include <QToolButton>

#include <memory>

class QMenu;

namespace tallyport::mainwindow {

// The footer's "Transfer profiles" button and its menu over one window's ContentView: one entry
// per stored profile (applies it), "save…" (asks for a name) and a submenu that deletes one. The
// menu is rebuilt at once when the store changes and is locked while the window's job runs. The
// name prompt follows the window state: it is open while showSaveProfilePrompt is set, and its
// field is newProfileName. GUI thread only.
class ProfilesMenu : public QToolButton {
    Q_OBJECT

public:
    // The store is the window's (ContentView::profileStore) and must outlive the widget.
    explicit ProfilesMenu(std::shared_ptr<ContentView> content, QWidget* parent = nullptr);
    ~ProfilesMenu() override;

    QMenu* profilesMenu() const { return menu_; }
    // The name prompt while it is open, else null.
    QInputDialog* namePrompt() const { return prompt_; }

private:
    void rebuild();
    void applyTexts();
    void follow();
    void openPrompt();
    void promptFinished(QInputDialog* dialog, int result);
    void applyAt(int position);
    void deleteAt(int position);

    std::shared_ptr<ContentView> content_;
    TransferProfileStore& store_;
    QMenu* menu_ = nullptr;
    QPointer<QInputDialog> prompt_;
    ContentView::ObserverId contentObserver_ = 0;
    TransferProfileStore::ObserverId storeObserver_ = 0;
    AppLanguage language_;
    bool textsQueued_ = false;
};

}  // namespace tallyport::mainwindow
