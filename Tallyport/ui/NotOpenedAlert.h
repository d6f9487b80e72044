#pragma once

#include <string>

class QWidget;

namespace tallyport::ui {

// Tells the user that the desktop did not open `target` (a file, a folder or an address): no
// opener was found or it refused. A warning that does not block, over `parent`'s window when
// there is one; its object name is "notOpenedAlert". GUI thread only.
void tellNotOpened(QWidget* parent, const std::string& target);

}  // namespace tallyport::ui
