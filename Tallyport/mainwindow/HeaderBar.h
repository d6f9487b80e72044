#pragma once

#include "Tallyport/mainwindow/ContentView.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>

class QFrame;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QShortcut;
class QVBoxLayout;

namespace tallyport::ui {
class TPText;
}

namespace tallyport::mainwindow {

class ElidedLabel;

// The top row of a main window: the project and card fields, the folder the next start uses, the
// card queue's button and its popup, the job's commands and the start button with its
// duplicate-folder dialog. It draws the window's state on `refresh` and forwards every action to
// the ContentView. GUI thread only.
class HeaderBar : public QWidget {
public:
    HeaderBar(std::shared_ptr<ContentView> content, QWidget* parent);

    void refresh();
    // The duplicate-folder dialog while it is open.
    QMessageBox* duplicateDialog() const { return duplicateDialog_; }
    // The second question of an overwrite while it is open.
    QMessageBox* overwriteQuestion() const { return overwriteQuestion_; }
    // The card queue's popup (shown while the window's showQueue is true).
    QFrame* queuePopup() const { return queuePopup_; }

private:
    void placeQueuePopup();
    void refreshQueueSection();
    void openDuplicateDialog();
    void openOverwriteQuestion();
    // Ctrl+Return: starts as the button would, or, where it is disabled, says why at the button.
    void startOrTellWhyNot();

    std::shared_ptr<ContentView> content_;
    QWidget* identity_ = nullptr;
    QLabel* projectLabel_ = nullptr;
    QLineEdit* projectField_ = nullptr;
    QLabel* cardLabel_ = nullptr;
    QLineEdit* cardField_ = nullptr;
    ElidedLabel* preview_ = nullptr;
    QPushButton* queueButton_ = nullptr;
    QFrame* queuePopup_ = nullptr;
    QWidget* queueSection_ = nullptr;
    std::string queueSectionDrawn_;
    QPushButton* pauseButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* newTransferButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QShortcut* startShortcut_ = nullptr;
    QPointer<QMessageBox> duplicateDialog_;
    QPointer<QMessageBox> overwriteQuestion_;
};

}  // namespace tallyport::mainwindow
