#include "Tallyport/settingswindow/TabSymbols.h"

#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/Glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <cstring>
#include <numbers>

namespace tallyport::settingswindow {

namespace {

constexpr int side = 16;

QPointF at(const QRectF& r, double x, double y) { return {r.left() + r.width() * x, r.top() + r.height() * y}; }

void gear(QPainter& painter, const QRectF& r) {
    const QPointF centre = r.center();
    QPainterPath teeth;
    for (int i = 0; i < 8; ++i) {
        const double angle = i * std::numbers::pi / 4;
        const QPointF tip(centre.x() + std::cos(angle) * r.width() * 0.42, centre.y() + std::sin(angle) * r.height() * 0.42);
        teeth.moveTo(centre);
        teeth.lineTo(tip);
    }
    painter.setPen(QPen(painter.pen().color(), r.width() * 0.16, Qt::SolidLine, Qt::FlatCap));
    painter.drawPath(teeth);
    painter.setPen(QPen(painter.pen().color(), r.width() * 0.09));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, r.width() * 0.27, r.height() * 0.27);
    painter.drawEllipse(centre, r.width() * 0.09, r.height() * 0.09);
}

void document(QPainter& painter, const QRectF& r) {
    painter.drawRoundedRect(QRectF(at(r, 0.2, 0.08), at(r, 0.8, 0.92)), 1.5, 1.5);
    for (double y : {0.35, 0.52, 0.69}) painter.drawLine(at(r, 0.33, y), at(r, 0.67, y));
}

void gauge(QPainter& painter, const QRectF& r) {
    const QRectF dial(at(r, 0.08, 0.16), at(r, 0.92, 1.0));
    painter.drawArc(dial, 0, 180 * 16);
    painter.drawLine(at(r, 0.5, 0.58), at(r, 0.74, 0.34));
    painter.drawLine(at(r, 0.08, 0.58), at(r, 0.92, 0.58));
}

void cloud(QPainter& painter, const QRectF& r) {
    QPainterPath shape;
    shape.addEllipse(QRectF(at(r, 0.06, 0.42), at(r, 0.42, 0.78)));
    shape.addEllipse(QRectF(at(r, 0.24, 0.22), at(r, 0.68, 0.66)));
    shape.addEllipse(QRectF(at(r, 0.54, 0.40), at(r, 0.94, 0.78)));
    shape.addRect(QRectF(at(r, 0.24, 0.56), at(r, 0.74, 0.78)));
    painter.drawPath(shape.simplified());
}

void person(QPainter& painter, const QRectF& r) {
    painter.drawEllipse(r.adjusted(1, 1, -1, -1));
    painter.drawEllipse(QRectF(at(r, 0.36, 0.22), at(r, 0.64, 0.5)));
    painter.drawArc(QRectF(at(r, 0.24, 0.58), at(r, 0.76, 1.1)), 20 * 16, 140 * 16);
}

void stethoscope(QPainter& painter, const QRectF& r) {
    QPainterPath tube;
    tube.moveTo(at(r, 0.18, 0.1));
    tube.lineTo(at(r, 0.18, 0.42));
    tube.quadTo(at(r, 0.18, 0.66), at(r, 0.38, 0.66));
    tube.quadTo(at(r, 0.58, 0.66), at(r, 0.58, 0.42));
    tube.lineTo(at(r, 0.58, 0.1));
    tube.moveTo(at(r, 0.38, 0.66));
    tube.quadTo(at(r, 0.38, 0.92), at(r, 0.62, 0.92));
    tube.quadTo(at(r, 0.8, 0.92), at(r, 0.8, 0.7));
    painter.drawPath(tube);
    painter.drawEllipse(at(r, 0.8, 0.6), r.width() * 0.1, r.height() * 0.1);
}

}  // namespace

QIcon tabSymbol(const char* name) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = ui::TP::textSecondary().resolve();
    const QRectF box(0.5, 0.5, side - 1, side - 1);
    if (!ui::drawGlyph(painter, name, box, color)) {
        painter.setPen(QPen(color, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        if (std::strcmp(name, "gearshape") == 0) gear(painter, box);
        else if (std::strcmp(name, "doc.text") == 0) document(painter, box);
        else if (std::strcmp(name, "speedometer") == 0) gauge(painter, box);
        else if (std::strcmp(name, "icloud") == 0) cloud(painter, box);
        else if (std::strcmp(name, "person.crop.circle") == 0) person(painter, box);
        else if (std::strcmp(name, "stethoscope") == 0) stethoscope(painter, box);
    }
    painter.end();
    return QIcon(pixmap);
}

}  // namespace tallyport::settingswindow
