#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace tallyport::ui {

// Our own drawings of the symbol names the windows use, so that a symbol looks the same on every
// desktop whatever icon theme is installed. A ".fill" symbol is a solid shape with its mark cut
// out, so the background shows through. An unknown name draws nothing and answers false.
bool drawGlyph(QPainter& painter, const char* symbolName, const QRectF& box, const QColor& color);

// The glyph as a button's icon, `side` pixels square, in the colour given (fixed once drawn: make it
// again when the appearance changes).
QIcon glyphIcon(const char* symbolName, int side, const QColor& color);

}  // namespace tallyport::ui
