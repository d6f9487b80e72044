#pragma once

#include <QIcon>

namespace tallyport::ui {

// The application's icon, the one the desktop entry names, drawn so that a window shows it with
// no image plugin: the card, the fan-out to three copies and the check. Sizes 16 to 256.
QIcon applicationIcon();

}  // namespace tallyport::ui
