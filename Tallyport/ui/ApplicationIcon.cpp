/*
 * Paints the application icon in code, once for each listed size, so small sizes are drawn from
 * the shapes and not shrunk from a large bitmap. Later shapes cover earlier ones, so the drawing
 * order matters.
 */
#include "Tallyport/ui/ApplicationIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tallyport::ui {

namespace {

// The drawing of packaging/dev.velmar.tallyport.svg, on its 128-unit grid.
QPixmap drawn(int side) {
    QPixmap pixmap(side, side);
    // A new pixmap's contents are undefined; this also keeps the area outside the rounded tile
    // transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // At side 32 the factor is 0.25, so the 112-unit tile is 28 pixels wide and starts at pixel 2.
    painter.scale(side / 128.0, side / 128.0);
    const QColor ink(0x1f, 0x2a, 0x36), paper(0xe8, 0xee, 0xf4), accent(0x4f, 0xb3, 0xa9);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawRoundedRect(QRectF(8, 8, 112, 112), 24, 24);
    painter.setBrush(paper);
    painter.drawRoundedRect(QRectF(24, 40, 30, 40), 4, 4);
    painter.setBrush(ink);
    painter.drawRoundedRect(QRectF(30, 46, 18, 6), 1, 1);
    painter.setBrush(accent);
    for (const double y : {42.0, 60.0, 78.0}) painter.drawEllipse(QPointF(94, y), 8, 8);
    QPen stroke(accent, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(stroke);
    // Without this the open paths below would be filled as if closed.
    painter.setBrush(Qt::NoBrush);
    QPainterPath fan;
    fan.moveTo(54, 60);
    fan.lineTo(74, 60);
    for (const double y : {42.0, 60.0, 78.0}) {
        // Each branch starts again at the fork and ends at x 86, the left edge of a dot of radius
        // 8 centred at 94.
        fan.moveTo(74, 60);
        fan.lineTo(86, y);
    }
    painter.drawPath(fan);
    QPainterPath check;
    check.moveTo(40, 96);
    check.lineTo(46, 102);
    check.lineTo(58, 90);
    painter.drawPath(check);
    return pixmap;
}

}  // namespace

// Pixmaps need a QGuiApplication, so call this after it has been created.
QIcon applicationIcon() {
    QIcon icon;
    for (const int side : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(drawn(side));
    return icon;
}

}  // namespace tallyport::ui
