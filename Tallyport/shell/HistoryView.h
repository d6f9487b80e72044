#pragma once

#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/records/HistoryStore.h"
#include "Tallyport/ui/DesignSystem.h"

#include <QDialog>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QFileSystemWatcher;
class QLabel;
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
// the whole history after a confirmation, which the sheet then reports. A window-modal sheet
// shown with open(); it follows the store while it is open and lets go of it when it is
// destroyed. The history file is shared with the job driver and other windows' processes: the
// store reads it again when the sheet opens and whenever the file or its folder changes (a save
// replaces the file by a rename), so their jobs appear too. GUI thread only.
class HistoryView : public QDialog {
public:
    // The last component of a path as a folder button names it ("/a/b/" gives "b").
    static std::string lastComponent(const std::string& path);
    // What each destination folder button names: the job folder, or, where several destinations
    // hold job folders of one name, the destination's own folder.
    static std::vector<std::string> destinationLinkNames(const HistoryEntry& entry);

    // The counts line's colour: red once a file was not confirmed, else secondary.
    static ui::DynamicColor countsColor(std::int64_t failCount);

    HistoryView(HistoryStore& store, std::shared_ptr<platform::Workspace> workspace, QWidget* parent);
    ~HistoryView() override;

    // A sheet over `window` on the process's store and desktop, deleted when it closes.
    static HistoryView* openOver(QWidget* window);

private:
    void rebuild();
    void confirmClearAll();
    void fileChanged();
    QWidget* row(const HistoryEntry& entry);

    HistoryStore& store_;
    std::shared_ptr<platform::Workspace> workspace_;
    HistoryStore::ObserverId storeObserver_;
    LanguageStore::ObserverId languageObserver_ = 0;

    ui::TPText* title_;
    QPushButton* clearAll_;
    QPushButton* cancel_;
    QLabel* clearedNote_;
    QVBoxLayout* body_;
    QWidget* content_ = nullptr;
    QFileSystemWatcher* watcher_;
    std::optional<std::size_t> cleared_;  // how many jobs the last clear-all removed
};

}  // namespace tallyport::shell
