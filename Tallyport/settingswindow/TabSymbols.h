#pragma once

#include <QIcon>

namespace tallyport::settingswindow {

// The tab's symbol, the design system's glyph, in the secondary text colour of the current
// appearance.
QIcon tabSymbol(const char* name);

}  // namespace tallyport::settingswindow
