/*
 * Draws a named glyph into a 16 by 16 transparent pixmap, its colour fixed at the time of the
 * call.
 */
#include "Tallyport/settingswindow/TabSymbols.h"

#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/Glyphs.h"

#include <QPainter>
#include <QPixmap>

namespace tallyport::settingswindow {

namespace {

constexpr int side = 16;

}  // namespace

QIcon tabSymbol(const char* name) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    (void)ui::drawGlyph(painter, name, QRectF(0.5, 0.5, side - 1, side - 1), ui::TP::textSecondary().resolve());
    // Painting ends before the icon takes the pixmap.
    painter.end();
    return QIcon(pixmap);
}

}  // namespace tallyport::settingswindow
