#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

namespace tallyport::ui {

// A colour with a light and a dark variant, resolved each time it is drawn, so that switching the
// appearance repaints with the other variant without rebuilding anything. Immutable.
struct DynamicColor {
    QColor light;
    QColor dark;

    QColor resolve() const;
};

// How well something is going, in rising order of concern after `active`.
enum class TPStatus { neutral, active, verified, warning, failure };

// The design tokens every window draws with: colours (made once, on first use, and shared) and
// text styles. The process-wide dark flag is set by the appearance and read at paint time from the
// GUI thread.
namespace TP {

bool isDark();
void setDark(bool dark);

DynamicColor dynamic(QColor light, QColor dark);

const DynamicColor& accent();
const DynamicColor& verified();
const DynamicColor& warning();
const DynamicColor& failure();
const DynamicColor& surface();
const DynamicColor& surfaceSunken();
const DynamicColor& border();
const DynamicColor& consoleBackground();
const DynamicColor& info();
const DynamicColor& textPrimary();
const DynamicColor& textSecondary();
const DynamicColor& textTertiary();
const DynamicColor& background();

// The application palette of one variant, built from the tokens.
QPalette palette(bool dark);

const DynamicColor& tone(TPStatus status);
// The symbol each status shows (a name the glyph painter draws).
const char* symbolName(TPStatus status);

// Text styles, scaled from the desktop font as the platform's styles scale from its 13-point
// body text, so that they follow the user's font size.
namespace Font {
QFont sectionTitle();
QFont label();
QFont detail();
QFont note();
QFont panelTitle();
QFont figure();
QFont figureCompact();
QFont deviceName();
QFont roleChip();
QFont screenTitle();
QFont mono();
}  // namespace Font

}  // namespace TP

}  // namespace tallyport::ui
