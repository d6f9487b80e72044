#pragma once

#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/records/HistoryStore.h"
#include "Tallyport/ui/DesignSystem.h"

#include <QDialog>

#include <cstdint>
#include <string>
#include <vector>

class QPushButton;
class QVBoxLayout;
class QWidget;

namespace platform {
class Workspace;
}

namespace tallyport::ui {
class TPText;
}

namespace tallyport::shell {

// The copy history over a main window: every finished job of the store, newest first, with its
// counts and buttons that open its source and destination folders; one entry is deleted at once,
// the whole history after a confirmation. A window-modal sheet shown with open(); it follows the
// store while it is open and lets go of it when it is destroyed. GUI thread only.
class HistoryView : public QDialog {
public:
    // The last component of a path as a folder button names it ("/a/b/" gives "b").
    static std::string lastComponent(const std::string& path);
    // What each destination folder button names: the job folder, or, where several destinations
    // hold job folders of one name, the destination's own folder.
    static std::vector<std::string> destinationLinkNames(const HistoryEntry& entry);

    // The counts line's colour: red once a file was not confirmed, else secondary.
    static ui::DynamicColor countsColor(std::int64_t failCount);

    HistoryView(HistoryStore& store, platform::Workspace& workspace, QWidget* parent);
    ~HistoryView() override;

    // A sheet over `window` on the process's store and desktop, deleted when it closes.
    static HistoryView* openOver(QWidget* window);

private:
    void rebuild();
    void confirmClearAll();
    QWidget* row(const HistoryEntry& entry);

    HistoryStore& store_;
    platform::Workspace& workspace_;
    HistoryStore::ObserverId storeObserver_;
    LanguageStore::ObserverId languageObserver_ = 0;

    ui::TPText* title_;
    QPushButton* clearAll_;
    QPushButton* cancel_;
    QVBoxLayout* body_;
    QWidget* content_ = nullptr;
};

}  // namespace tallyport::shell
