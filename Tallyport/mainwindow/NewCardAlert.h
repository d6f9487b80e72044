#pragma once

#include "Tallyport/media/VolumeInfo.h"

#include <functional>

class QMessageBox;
class QWidget;

namespace tallyport::mainwindow {

// The question asked when a card or drive is mounted while the window is open: add it as a
// source, or ignore it. Opened window-modal over `window` without blocking; exactly one of `add`
// and `dismiss` runs when it closes (any close other than "add" dismisses). It deletes itself.
// Its buttons are named by their catalogue keys. GUI thread only.
QMessageBox* openNewCardAlert(QWidget* window, const VolumeInfo& volume, std::function<void()> add,
                              std::function<void()> dismiss);
// The same alert, made but not opened: for a queue of alerts that opens it when its turn comes.
QMessageBox* makeNewCardAlert(QWidget* window, const VolumeInfo& volume, std::function<void()> add,
                              std::function<void()> dismiss);

}  // namespace tallyport::mainwindow
