#pragma once

#include "Tallyport/updates/UpdatePrompts.h"

#include <QDialog>

namespace tallyport::updatewindow {

// One modal alert of the update road: its symbol, a bold title, the text (release notes come
// from the network, so it is plain text, selectable and scrolled when long) and its buttons,
// the first rightmost and the default. exec() gives the index of the button chosen plus one, or
// 0 when the alert was closed without one.
class UpdateAlertDialog : public QDialog {
public:
    explicit UpdateAlertDialog(const UpdateAlert& alert, QWidget* parent = nullptr);

    // The index of the chosen button, -1 for none.
    int runModal();
};

}  // namespace tallyport::updatewindow
