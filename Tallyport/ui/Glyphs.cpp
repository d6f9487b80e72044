/*
 * Draws a fixed set of symbols by name with QPainter and can turn one into a button icon.
 * drawGlyph fits a centred square into the box, then picks the drawing by comparing names; nearly
 * all coordinates are fractions of that square, so a symbol scales with its box. Solid symbols
 * with a mark are one area minus another, filled in a single call, while outlined ones are drawn
 * with a pen. The tab symbols come last, through a table of functions that rely on the pen and
 * brush drawGlyph has just set. The painter's state is saved before and restored after the
 * drawing.
 */
#include "Tallyport/ui/Glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPixmap>

#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace tallyport::ui {

namespace {

// Turns a line into the area a round pen of `width` would cover. Cutting out and uniting work on
// areas, so an open line such as the checkmark has to pass through here before it can be
// subtracted from a shape.
QPainterPath stroked(const QPainterPath& path, double width) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(path);
}

// A closed shape of `points` corners around the centre, alternating between two radii when they
// differ (the seal's scallops).
QPainterPath polygonPath(QPointF centre, double outer, double inner, int points, double startAngle) {
    QPainterPath path;
    for (int i = 0; i < points; ++i) {
        // Even corners take the outer radius and odd ones the inner. When the radii differ,
        // `points` must be even, or the first and last corners would both be outer ones side by
        // side.
        const double radius = (i % 2 == 0) ? outer : inner;
        // The painter's y axis points down, so growing angles run clockwise on screen and a start
        // of -pi/2 puts the first corner at the top.
        const double angle = startAngle + 2 * std::numbers::pi * i / points;
        const QPointF p(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
        if (i == 0) path.moveTo(p);
        else path.lineTo(p);
    }
    path.closeSubpath();
    return path;
}

// An open line in fractions of `r`, with no width of its own: the seal widens it with stroked() to
// cut it out, and the shield draws it directly with its pen.
QPainterPath checkmark(const QRectF& r) {
    QPainterPath path;
    path.moveTo(r.left() + r.width() * 0.30, r.top() + r.height() * 0.52);
    path.lineTo(r.left() + r.width() * 0.45, r.top() + r.height() * 0.66);
    path.lineTo(r.left() + r.width() * 0.70, r.top() + r.height() * 0.36);
    return path;
}

// The second moveTo starts a separate stroke, so no line joins the end of the first diagonal to
// the start of the second.
QPainterPath cross(const QRectF& r) {
    QPainterPath path;
    const double a = 0.34, b = 0.66;
    path.moveTo(r.left() + r.width() * a, r.top() + r.height() * a);
    path.lineTo(r.left() + r.width() * b, r.top() + r.height() * b);
    path.moveTo(r.left() + r.width() * b, r.top() + r.height() * a);
    path.lineTo(r.left() + r.width() * a, r.top() + r.height() * b);
    return path;
}

// The mark is taken out of the shape before filling, so its pixels are never painted and no
// background colour has to be known here.
void fillCutOut(QPainter& painter, const QPainterPath& shape, const QPainterPath& mark, const QColor& color) {
    painter.fillPath(shape.subtracted(mark), color);
}

void circlePath2(QPainter& painter, const QRectF& r, const QColor& color) {
    // Two arcs, each ending in an arrowhead, chasing each other round the circle.
    const double line = std::max(1.4, r.width() * 0.11);
    // The inset leaves room for the arrowheads, which are wider than the line. In a square of 100
    // the ring's radius is 34 and a head reaches 18 * 0.8 = 14.4 further out, to 48.4 from the
    // centre, just inside the edge at 50.
    const QRectF ring = r.adjusted(r.width() * 0.16, r.height() * 0.16, -r.width() * 0.16, -r.height() * 0.16);
    QPen pen(color, line, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // drawArc counts in sixteenths of a degree, counter-clockwise from three o'clock. The arcs
    // cover 20 to 160 and 200 to 340 degrees, which leaves a gap of 40 degrees on either side for
    // the heads.
    painter.drawArc(ring, 20 * 16, 140 * 16);
    painter.drawArc(ring, 200 * 16, 140 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    const QPointF c = ring.center();
    const double radius = ring.width() / 2;
    const double head = r.width() * 0.18;
    for (double degrees : {20.0, 200.0}) {
        // Negated because drawArc counts counter-clockwise, while cos and sin on a downward y axis
        // run clockwise. Thus 20 degrees lands to the right of the centre and above it, where the
        // first arc starts.
        const double angle = -degrees * std::numbers::pi / 180;
        const QPointF tip(c.x() + radius * std::cos(angle), c.y() + radius * std::sin(angle));
        // The head points along the arc's direction of travel (clockwise on screen, at its start).
        const QPointF along(-std::sin(angle), std::cos(angle));
        const QPointF outward(std::cos(angle), std::sin(angle));
        QPolygonF triangle;
        // The apex lies one head length ahead of the arc's end, and the base straddles the ring,
        // 1.6 head lengths wide.
        triangle << tip + along * head << tip + outward * (head * 0.8) << tip - outward * (head * 0.8);
        painter.drawPolygon(triangle);
    }
}

// The settings window's tab symbols, outlines drawn with the painter's pen.
QPointF at(const QRectF& r, double x, double y) { return {r.left() + r.width() * x, r.top() + r.height() * y}; }

// The teeth are the outer ends of eight thick spokes drawn from the centre. They reach 0.42 of the
// width, past the ring, whose outer edge is at 0.27 plus half its pen, or 0.315.
void gear(QPainter& painter, const QRectF& r) {
    const QPointF centre = r.center();
    QPainterPath teeth;
    for (int i = 0; i < 8; ++i) {
        const double angle = i * std::numbers::pi / 4;
        const QPointF tip(centre.x() + std::cos(angle) * r.width() * 0.42, centre.y() + std::sin(angle) * r.height() * 0.42);
        teeth.moveTo(centre);
        teeth.lineTo(tip);
    }
    // Only the colour of the caller's pen is kept. The flat cap ends each tooth squarely at 0.42;
    // a round one would add half the pen's width, 0.08, to its length.
    painter.setPen(QPen(painter.pen().color(), r.width() * 0.16, Qt::SolidLine, Qt::FlatCap));
    painter.drawPath(teeth);
    painter.setPen(QPen(painter.pen().color(), r.width() * 0.09));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, r.width() * 0.27, r.height() * 0.27);
    painter.drawEllipse(centre, r.width() * 0.09, r.height() * 0.09);
}

void document(QPainter& painter, const QRectF& r) {
    // The corner radius is in painter units, not a fraction of `r`, so it stays the same at every
    // size.
    painter.drawRoundedRect(QRectF(at(r, 0.2, 0.08), at(r, 0.8, 0.92)), 1.5, 1.5);
    for (double y : {0.35, 0.52, 0.69}) painter.drawLine(at(r, 0.33, y), at(r, 0.67, y));
}

void gauge(QPainter& painter, const QRectF& r) {
    // The dial's box runs from 0.16 to 1.0, which puts its centre at 0.58. The half circle
    // therefore ends exactly on the base line, and the needle starts from the same centre.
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
    // The rectangle runs between the centres of the two outer ellipses (0.24 and 0.74) and down to
    // their common bottom at 0.78, which gives the cloud a flat base without corners.
    shape.addRect(QRectF(at(r, 0.24, 0.56), at(r, 0.74, 0.78)));
    // simplified() merges the overlapping pieces into one outline; without it the pen would also
    // trace the edges inside the cloud.
    painter.drawPath(shape.simplified());
}

void person(QPainter& painter, const QRectF& r) {
    // The one unit inset holds the outer half of drawGlyph's 1.3 wide pen, which would otherwise
    // spill over the square.
    painter.drawEllipse(r.adjusted(1, 1, -1, -1));
    painter.drawEllipse(QRectF(at(r, 0.36, 0.22), at(r, 0.64, 0.5)));
    // The shoulders' ellipse reaches below the square, to 1.1, but only its top from 20 to 160
    // degrees is drawn, and that ends at about 0.75.
    painter.drawArc(QRectF(at(r, 0.24, 0.58), at(r, 0.76, 1.1)), 20 * 16, 140 * 16);
}

void stethoscope(QPainter& painter, const QRectF& r) {
    QPainterPath tube;
    tube.moveTo(at(r, 0.18, 0.1));
    tube.lineTo(at(r, 0.18, 0.42));
    tube.quadTo(at(r, 0.18, 0.66), at(r, 0.38, 0.66));
    tube.quadTo(at(r, 0.58, 0.66), at(r, 0.58, 0.42));
    tube.lineTo(at(r, 0.58, 0.1));
    // The second tube leaves from the lowest point of the U between the ear pieces and ends at
    // 0.7, the bottom edge of the circle drawn below (centre 0.6, radius 0.1).
    tube.moveTo(at(r, 0.38, 0.66));
    tube.quadTo(at(r, 0.38, 0.92), at(r, 0.62, 0.92));
    tube.quadTo(at(r, 0.8, 0.92), at(r, 0.8, 0.7));
    painter.drawPath(tube);
    painter.drawEllipse(at(r, 0.8, 0.6), r.width() * 0.1, r.height() * 0.1);
}

using Outline = void (*)(QPainter&, const QRectF&);

// Finds the drawing for an exact name, or null, which drawGlyph takes as an unknown symbol. A new
// tab symbol needs a function of this signature and an entry here.
Outline tabOutline(const char* symbolName) {
    static const std::pair<const char*, Outline> outlines[] = {
        {"gearshape", gear},         {"doc.text", document},          {"speedometer", gauge},
        {"icloud", cloud},           {"person.crop.circle", person}, {"stethoscope", stethoscope},
    };
    for (const auto& [name, outline] : outlines) {
        if (std::strcmp(symbolName, name) == 0) return outline;
    }
    return nullptr;
}

}  // namespace

// `symbolName` must not be null, since it goes straight into strcmp. Names must match exactly,
// including the case of the letters.
bool drawGlyph(QPainter& painter, const char* symbolName, const QRectF& box, const QColor& color) {
    const double side = std::min(box.width(), box.height());
    // The largest square that fits, centred: a box of 40 by 20 at the origin gives one from x 10
    // to 30 and y 0 to 20, so symbols are never stretched.
    const QRectF r(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    // The branches change pen and brush freely and rely on the restore at the end, so none of them
    // may return early.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    bool known = true;
    if (std::strcmp(symbolName, "circle") == 0) {
        const double line = std::max(1.4, side * 0.11);
        painter.setPen(QPen(color, line));
        painter.setBrush(Qt::NoBrush);
        // Pulled in by a whole line width, since half of the line falls outside the ellipse it
        // follows.
        painter.drawEllipse(r.adjusted(line, line, -line, -line));
    } else if (std::strcmp(symbolName, "pause.fill") == 0) {
        // Two upright bars, as on a player's pause key.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        const double bar = side * 0.2, radius = side * 0.05;
        // The bars cover 0.24 to 0.44 and 0.56 to 0.76 of the width, which is symmetrical about
        // the middle; a new bar width needs new left edges too.
        painter.drawRoundedRect(QRectF(at(r, 0.24, 0.18), QSizeF(bar, side * 0.64)), radius, radius);
        painter.drawRoundedRect(QRectF(at(r, 0.56, 0.18), QSizeF(bar, side * 0.64)), radius, radius);
    } else if (std::strcmp(symbolName, "arrow.triangle.2.circlepath") == 0) {
        circlePath2(painter, r, color);
    } else if (std::strcmp(symbolName, "checkmark.seal.fill") == 0) {
        // Twenty-four corners alternating between the two radii give twelve scallops, the first of
        // them at the top.
        const QPainterPath seal = polygonPath(r.center(), side * 0.5, side * 0.42, 24, -std::numbers::pi / 2);
        fillCutOut(painter, seal, stroked(checkmark(r), side * 0.11), color);
    } else if (std::strcmp(symbolName, "exclamationmark.triangle.fill") == 0) {
        QPainterPath triangle;
        triangle.moveTo(r.center().x(), r.top() + side * 0.06);
        triangle.lineTo(r.right() - side * 0.02, r.bottom() - side * 0.08);
        triangle.lineTo(r.left() + side * 0.02, r.bottom() - side * 0.08);
        triangle.closeSubpath();
        // The stroke lies half outside the triangle, so uniting the two rounds the corners and
        // pushes each edge out by 0.04 of the side.
        const QPainterPath rounded = triangle.united(stroked(triangle, side * 0.08));
        QPainterPath mark;
        mark.moveTo(r.center().x(), r.top() + side * 0.36);
        mark.lineTo(r.center().x(), r.top() + side * 0.62);
        QPainterPath cut = stroked(mark, side * 0.1);
        // Bar and dot are cut together as one path. The bar's round end reaches 0.62 + 0.05 = 0.67
        // and the dot starts at 0.70, so a thin strip of the triangle keeps them apart.
        cut.addEllipse(QPointF(r.center().x(), r.top() + side * 0.76), side * 0.06, side * 0.06);
        fillCutOut(painter, rounded, cut, color);
    } else if (std::strcmp(symbolName, "xmark.octagon.fill") == 0) {
        // Equal radii make a regular octagon, and starting half a step round (pi / 8) lays its top
        // and bottom edges flat instead of standing it on a corner.
        const QPainterPath octagon = polygonPath(r.center(), side * 0.5, side * 0.5, 8, std::numbers::pi / 8);
        fillCutOut(painter, octagon, stroked(cross(r), side * 0.1), color);
    } else if (std::strcmp(symbolName, "circle.fill") == 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(r.adjusted(side * 0.2, side * 0.2, -side * 0.2, -side * 0.2));
    } else if (std::strcmp(symbolName, "circle.dashed") == 0) {
        const double line = std::max(1.2, side * 0.09);
        QPen pen(color, line);
        // Dash and gap are counted in pen widths, so the pattern grows with the line.
        pen.setDashPattern({1.5, 1.5});
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(r.adjusted(side * 0.2, side * 0.2, -side * 0.2, -side * 0.2));
    } else if (std::strcmp(symbolName, "checkmark.shield") == 0) {
        // An outlined shield with a checkmark inside.
        const double line = std::max(1.4, side * 0.07);
        QPainterPath shield;
        // The outline runs clockwise from the top middle, down the right side to the tip and up
        // the left. The left curves mirror the right ones, so a change on one side needs its
        // counterpart on the other.
        shield.moveTo(r.center().x(), r.top() + side * 0.06);
        shield.cubicTo(r.center().x() + side * 0.2, r.top() + side * 0.16, r.right() - side * 0.12, r.top() + side * 0.16,
                       r.right() - side * 0.12, r.top() + side * 0.2);
        shield.cubicTo(r.right() - side * 0.12, r.top() + side * 0.62, r.center().x() + side * 0.14, r.bottom() - side * 0.12,
                       r.center().x(), r.bottom() - side * 0.04);
        shield.cubicTo(r.center().x() - side * 0.14, r.bottom() - side * 0.12, r.left() + side * 0.12, r.top() + side * 0.62,
                       r.left() + side * 0.12, r.top() + side * 0.2);
        shield.cubicTo(r.left() + side * 0.12, r.top() + side * 0.16, r.center().x() - side * 0.2, r.top() + side * 0.16,
                       r.center().x(), r.top() + side * 0.06);
        painter.setPen(QPen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(shield);
        const QRectF inner = r.adjusted(side * 0.22, side * 0.2, -side * 0.22, -side * 0.16);
        painter.drawPath(checkmark(inner));
    } else if (std::strcmp(symbolName, "arrow.down.doc") == 0) {
        // A page with a downward arrow.
        const double line = std::max(1.2, side * 0.08);
        painter.setPen(QPen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(r.adjusted(side * 0.2, side * 0.08, -side * 0.2, -side * 0.08), side * 0.08, side * 0.08);
        const double x = r.center().x();
        // The shaft and both barbs end at the same point, 0.28 above the bottom; the barbs start
        // 0.12 higher and 0.12 aside, which makes them slope at 45 degrees.
        painter.drawLine(QPointF(x, r.top() + side * 0.28), QPointF(x, r.bottom() - side * 0.28));
        painter.drawLine(QPointF(x - side * 0.12, r.bottom() - side * 0.4), QPointF(x, r.bottom() - side * 0.28));
        painter.drawLine(QPointF(x + side * 0.12, r.bottom() - side * 0.4), QPointF(x, r.bottom() - side * 0.28));
    } else if (std::strcmp(symbolName, "folder") == 0) {
        // An outlined folder: its tab on the upper left, the body below.
        const double line = std::max(1.2, side * 0.08);
        painter.setPen(QPen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        const double left = r.left() + side * 0.08, right = r.right() - side * 0.08;
        const double top = r.top() + side * 0.2, bottom = r.bottom() - side * 0.2;
        QPainterPath folder;
        folder.moveTo(left, bottom);
        folder.lineTo(left, top);
        folder.lineTo(left + side * 0.3, top);
        folder.lineTo(left + side * 0.38, top + side * 0.1);
        folder.lineTo(right, top + side * 0.1);
        folder.lineTo(right, bottom);
        folder.closeSubpath();
        painter.drawPath(folder);
        // Marks the folder's front, 0.12 of the side below the body's upper edge.
        painter.drawLine(QPointF(left, top + side * 0.22), QPointF(right, top + side * 0.22));
    } else if (std::strcmp(symbolName, "chevron.down") == 0 || std::strcmp(symbolName, "chevron.right") == 0) {
        painter.setPen(QPen(color, std::max(1.2, side * 0.12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        // Shared by both directions: `a` and `b` are the ends of the arms, `m` the middle and `d`
        // the depth. The extra 1 below is in painter units and deepens the angle: at side 20 the
        // arms run from 7 to 12, not from 8 to 12.
        const double a = side * 0.3, b = side * 0.7, m = side * 0.5, d = side * 0.2;
        const double x = r.left(), y = r.top();
        QPainterPath path;
        if (std::strcmp(symbolName, "chevron.down") == 0) {
            path.moveTo(x + a, y + m - d / 2 - 1);
            path.lineTo(x + m, y + m + d / 2);
            path.lineTo(x + b, y + m - d / 2 - 1);
        } else {
            path.moveTo(x + m - d / 2, y + a);
            path.lineTo(x + m + d / 2 + 1, y + m);
            path.lineTo(x + m - d / 2, y + b);
        }
        painter.drawPath(path);
    } else if (std::strcmp(symbolName, "trash") == 0) {
        // An outlined bin: a lid with its handle over a body with two ribs.
        painter.setPen(QPen(color, std::max(1.2, side * 0.08), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawLine(at(r, 0.18, 0.26), at(r, 0.82, 0.26));
        painter.drawRoundedRect(QRectF(at(r, 0.4, 0.14), QSizeF(side * 0.2, side * 0.12)), 1, 1);
        QPainterPath body;
        // The body stays open at the top, where the lid's line already closes it, and narrows
        // towards the foot; the ribs lean inwards with its sides.
        body.moveTo(at(r, 0.26, 0.26));
        body.lineTo(at(r, 0.31, 0.86));
        body.lineTo(at(r, 0.69, 0.86));
        body.lineTo(at(r, 0.74, 0.26));
        painter.drawPath(body);
        painter.drawLine(at(r, 0.43, 0.38), at(r, 0.44, 0.74));
        painter.drawLine(at(r, 0.57, 0.38), at(r, 0.56, 0.74));
    } else if (std::strcmp(symbolName, "checkmark") == 0) {
        QPainterPath check;
        // Wider than checkmark(), from 0.18 to 0.82 instead of 0.30 to 0.70, because here the mark
        // stands alone and not inside a shape.
        check.moveTo(at(r, 0.18, 0.55));
        check.lineTo(at(r, 0.40, 0.76));
        check.lineTo(at(r, 0.82, 0.26));
        painter.setPen(QPen(color, std::max(1.2, side * 0.13), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(check);
    } else if (std::strcmp(symbolName, "info.circle.fill") == 0) {
        // A filled circle with an "i" cut out.
        const QRectF disc = r.adjusted(side * 0.06, side * 0.06, -side * 0.06, -side * 0.06);
        QPainterPath shape;
        shape.addEllipse(disc);
        QPainterPath mark;
        const double stem = disc.width() * 0.14;
        const double cx = disc.center().x();
        // The dot is one and a half stems wide. On a disc 100 high it spans 17.5 to 38.5 and the
        // stem 42 to 78, so the two stay separate.
        mark.addEllipse(QPointF(cx, disc.top() + disc.height() * 0.28), stem * 0.75, stem * 0.75);
        mark.addRect(QRectF(cx - stem / 2, disc.top() + disc.height() * 0.42, stem, disc.height() * 0.36));
        fillCutOut(painter, shape, mark, color);
    } else if (const Outline outline = tabOutline(symbolName)) {
        // This pen has a fixed width whatever the box, and the tab functions take their colour
        // from it; the empty brush keeps their closed shapes hollow.
        painter.setPen(QPen(color, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        outline(painter, r);
    } else {
        known = false;
    }
    painter.restore();
    return known;
}

// An unknown name gives a fully transparent icon rather than an error, since drawGlyph's answer is
// dropped.
QIcon glyphIcon(const char* symbolName, int side, const QColor& color) {
    QPixmap picture(side, side);
    // A new pixmap's contents are undefined, so it has to be cleared before a glyph that leaves
    // pixels untouched is drawn on it.
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    (void)drawGlyph(painter, symbolName, QRectF(0, 0, side, side), color);
    // Painting ends before the pixmap is handed to the icon, as it should not be shared while a
    // painter is active on it.
    painter.end();
    return QIcon(picture);
}

}  // namespace tallyport::ui
