#pragma once

#include <QIcon>

namespace tallyport::settingswindow {

// The tab's symbol in the secondary text colour of the current appearance: the design system's
// glyph where it draws one, else a drawing of this window's own.
QIcon tabSymbol(const char* name);

}  // namespace tallyport::settingswindow
