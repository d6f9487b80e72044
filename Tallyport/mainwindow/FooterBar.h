#pragma once

#include "Tallyport/mainwindow/ContentView.h"

#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QHBoxLayout;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tallyport::ui {
class TPText;
}

namespace tallyport::mainwindow {

// The bottom band of a main window: the activity log panel above one row of the status line, the
// metadata switch, the transfer profiles menu, the copy history, the settings link, the version
// and the user guide. The log panel, the history button and the profiles menu are widgets of
// their own, mounted into their places. GUI thread only.
class FooterBar : public QWidget {
public:
    FooterBar(std::shared_ptr<ContentView> content, QWidget* parent);

    void refresh();

    // Where the widgets made elsewhere go: the activity log panel above the row, the profiles
    // menu after the metadata switch, the history button before the settings link.
    void mountLogPanel(QWidget* panel);
    void mountProfilesMenu(QWidget* menu);
    void mountHistoryButton(QWidget* button);

    // What the settings link and the guide button open, for every window; while one is not set,
    // its control is not shown.
    static void setOpenSettings(std::function<void()> open);
    static void setOpenGuide(std::function<void()> open);

private:
    std::shared_ptr<ContentView> content_;
    QVBoxLayout* column_ = nullptr;
    ui::TPText* status_ = nullptr;
    ui::TPText* speed_ = nullptr;
    ui::TPText* metadataProgress_ = nullptr;
    ui::TPText* startBlocked_ = nullptr;
    QCheckBox* metadataToggle_ = nullptr;
    QHBoxLayout* profilesSlot_ = nullptr;
    QHBoxLayout* historySlot_ = nullptr;
    QPushButton* settingsLink_ = nullptr;
    ui::TPText* version_ = nullptr;
    QToolButton* guideButton_ = nullptr;
};

}  // namespace tallyport::mainwindow
