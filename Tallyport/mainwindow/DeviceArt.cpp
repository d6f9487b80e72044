/*
 * Draws pictures of storage devices from vector shapes whose main proportions are fractions of a
 * canvas width and height. DeviceArt::paint chooses a shadow and a shape function by device kind;
 * the shape functions build on small helpers for colours, gradients, fills and outlines.
 * DeviceArt::image runs paint on a transparent image and can turn the result grey and half
 * transparent, and the widget's paint event draws that image, made afresh each time. The helpers
 * leave the painter's pen, brush, font and rotation changed, so the save and restore in paint are
 * what protect the caller's painter.
 */
#include "Tallyport/mainwindow/DeviceArt.h"

#include "Tallyport/ui/Accessibility.h"
#include "Tallyport/ui/DesignSystem.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

namespace tallyport::mainwindow {

namespace {

QColor grey(double g, double alpha = 1) { return QColor::fromRgbF(float(g), float(g), float(g), float(alpha)); }
QColor white(double alpha) { return QColor::fromRgbF(1, 1, 1, float(alpha)); }
QColor black(double alpha) { return QColor::fromRgbF(0, 0, 0, float(alpha)); }
QColor rgb(double r, double g, double b, double alpha = 1) {
    return QColor::fromRgbF(float(r), float(g), float(b), float(alpha));
}

// Three stops of one shaded material, used from top to bottom: light edge, main colour, dark edge.
// The dark appearance takes darker values of the same material, as in aluminium, where the body
// goes from 0.82 to 0.70.
struct Tone {
    QColor highlight, body, shadow;
};
Tone aluminium(bool dark) { return dark ? Tone{grey(0.90), grey(0.70), grey(0.44)} : Tone{grey(0.97), grey(0.82), grey(0.58)}; }
Tone graphite(bool dark) { return dark ? Tone{grey(0.40), grey(0.22), grey(0.10)} : Tone{grey(0.44), grey(0.26), grey(0.13)}; }
const QColor led = rgb(0.36, 0.86, 0.96);

// Spreads the colours evenly from start to end: three colours land at 0, 0.5 and 1. A single
// colour is placed at 0, because the division by n - 1 would otherwise be zero by zero.
QLinearGradient gradient(QPointF from, QPointF to, std::initializer_list<QColor> colours) {
    QLinearGradient g(from, to);
    const int n = static_cast<int>(colours.size());
    int i = 0;
    for (const QColor& c : colours) g.setColorAt(n == 1 ? 0 : double(i++) / (n - 1), c);
    return g;
}
// The gradient is fixed to the coordinates of this rectangle, not to the path it later fills. A
// path that reaches beyond the rectangle gets the plain end colours there.
QLinearGradient vertical(const QRectF& r, std::initializer_list<QColor> colours) {
    return gradient(r.topLeft(), r.bottomLeft(), colours);
}
QLinearGradient toneGradient(const QRectF& r, const Tone& t) { return vertical(r, {t.highlight, t.body, t.shadow}); }
QLinearGradient gold(QPointF from, QPointF to) { return gradient(from, to, {rgb(0.96, 0.84, 0.50), rgb(0.70, 0.54, 0.22)}); }

QPainterPath rounded(const QRectF& r, double radius) {
    QPainterPath p;
    p.addRoundedRect(r, radius, radius);
    return p;
}

void specular(QPainter& p, QPointF from, QPointF to, double alpha) {
    p.setPen(QPen(white(alpha), 1));
    p.drawLine(from, to);
}

// Without a pen the shape covers just its path. An outline left over from an earlier stroke would
// widen it.
void fill(QPainter& p, const QPainterPath& path, const QBrush& brush) {
    p.setPen(Qt::NoPen);
    p.setBrush(brush);
    p.drawPath(path);
}

// The brush has to be cleared, since a preceding fill leaves its own set and drawPath would paint
// the inside again.
void stroke(QPainter& p, const QPainterPath& path, const QPen& pen) {
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

// A blur of radius `radius` around an ellipse, as a radial gradient that fades out past its edge.
void softEllipse(QPainter& p, const QRectF& e, double radius, const QColor& colour) {
    const QRectF outer = e.adjusted(-radius, -radius, radius, radius);
    p.save();
    p.translate(outer.center());
    // Scaling to the outer box lets a circle of radius 1 stand for the whole ellipse, so the
    // circular gradient is stretched to the same proportions.
    p.scale(outer.width() / 2, outer.height() / 2);
    QRadialGradient g(QPointF(0, 0), 1);
    // The share of the outer ellipse that the original one takes up, measured on the shorter
    // sides. For a 9 by 9 ellipse and a radius of 3 the outer box is 15 by 15 and this is 0.6, so
    // the colour stays full up to 0.45 and fades out from there to 1.
    const double inner = std::min(e.width(), e.height()) / std::min(outer.width(), outer.height());
    g.setColorAt(0, colour);
    // The lower bound matters for an ellipse that is small against its radius: the stop would
    // become negative, and Qt accepts stops only from 0 to 1.
    g.setColorAt(std::max(0.0, inner - 0.15), colour);
    QColor clear = colour;
    clear.setAlphaF(0);
    g.setColorAt(1, clear);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QPointF(0, 0), 1, 1);
    p.restore();
}

// Painter transforms act on a point in reverse order of the calls: it is moved so that the centre
// lies at the origin, turned, and moved back. Positive degrees turn clockwise on screen. The
// transform stays in force for what is drawn afterwards.
void rotateAbout(QPainter& p, QPointF centre, double degrees) {
    p.translate(centre);
    p.rotate(degrees);
    p.translate(-centre);
}

void card(QPainter& p, double w, double h, bool dark, bool cfexpress) {
    // The shadow has been drawn by now, so only the card tilts and the shadow stays level.
    rotateAbout(p, {0.5 * w, 0.48 * h}, -7);
    const QRectF b(0.25 * w, 0.08 * h, 0.5 * w, 0.72 * h);
    fill(p, rounded(b, 0.028 * w), vertical(b, {grey(dark ? 0.26 : 0.30), grey(0.14), grey(0.06)}));
    // A pen of width 1 reaches half a unit to both sides of its path. Moving the path in by 0.5
    // keeps the outline within the body.
    stroke(p, rounded(b.adjusted(0.5, 0.5, -0.5, -0.5), 0.028 * w), QPen(white(0.2), 1));
    specular(p, {b.left() + 5, b.top() + 2}, {b.right() - 5, b.top() + 2}, 0.45);
    if (!cfexpress) {
        const QRectF label(b.left() + 0.12 * b.width(), b.top() + 0.18 * b.height(), 0.76 * b.width(), 0.46 * b.height());
        fill(p, rounded(label, 3), grey(0.3));
        int i = 0;
        for (double length : {0.70, 0.55, 0.40}) {
            // The first line sits 8 below the label's top and each further one 0.24 of the label's
            // height lower, so the offsets are 0, 0.24 and 0.48.
            const double y = label.top() + 8 + 0.24 * i++ * label.height();
            p.fillRect(QRectF(label.left() + 6, y, length * label.width(), 2), white(0.35));
        }
    } else {
        const QRectF band(b.left(), b.top() + 0.16 * b.height(), b.width(), 0.25 * b.height());
        p.fillRect(band, gradient(band.topLeft(), band.bottomRight(), {rgb(0.72, 0.15, 0.13), rgb(0.44, 0.07, 0.07)}));
        QFont font;
        // QFont takes only pixel sizes above zero. At a width of 10 the product is 0.56, which
        // truncates to 0, so the minimum of 1 steps in.
        font.setPixelSize(std::max(1, int(0.056 * w)));
        font.setWeight(QFont::Black);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(band, Qt::AlignCenter, QStringLiteral("CFexpress"));
        font.setPixelSize(std::max(1, int(0.075 * w)));
        font.setWeight(QFont::Bold);
        p.setFont(font);
        p.setPen(white(0.85));
        const QPointF c(b.center().x(), b.top() + 0.62 * b.height());
        // The box is centred on c and far larger than the letter, so centred alignment puts the
        // letter on that point without measuring it.
        p.drawText(QRectF(c.x() - w, c.y() - w, 2 * w, 2 * w), Qt::AlignCenter, QStringLiteral("B"));
    }
    for (int i = 0; i < 9; ++i) {
        // Nine contacts start at 0.12 to 0.88 of the card's width. Each is 0.05 wide at a step of
        // 0.095, which leaves gaps of 0.045 and ends the last one at 0.93, inside the body.
        const double x = b.left() + b.width() * (0.12 + 0.095 * i);
        const QRectF contact(x, b.bottom() - 0.09 * b.height(), 0.05 * b.width(), 0.06 * b.height());
        p.fillRect(contact, gold({x, b.bottom() - 10}, {x, b.bottom()}));
    }
}

void sd(QPainter& p, double w, double h, bool dark) {
    rotateAbout(p, {0.5 * w, 0.46 * h}, 8);
    const QRectF b(0.31 * w, 0.06 * h, 0.38 * w, 0.76 * h);
    const double r = 4;
    // Used both across and down, so the missing top right corner is cut at 45 degrees whatever the
    // card's proportions.
    const double cut = 0.22 * b.width();
    QPainterPath body;
    // The outline runs clockwise from just after the top left corner. The other three corners are
    // rounded by curves whose control point is the corner itself.
    body.moveTo(b.left() + r, b.top());
    body.lineTo(b.right() - cut, b.top());
    body.lineTo(b.right(), b.top() + cut);
    body.lineTo(b.right(), b.bottom() - r);
    body.quadTo(b.right(), b.bottom(), b.right() - r, b.bottom());
    body.lineTo(b.left() + r, b.bottom());
    body.quadTo(b.left(), b.bottom(), b.left(), b.bottom() - r);
    body.lineTo(b.left(), b.top() + r);
    body.quadTo(b.left(), b.top(), b.left() + r, b.top());
    body.closeSubpath();
    fill(p, body, toneGradient(b, graphite(dark)));
    stroke(p, body, QPen(white(0.22), 1));
    const QRectF label(b.left() + 0.1 * b.width(), b.top() + 0.28 * b.height(), 0.8 * b.width(), 0.58 * b.height());
    fill(p, rounded(label, 3), gradient(label.topLeft(), label.bottomRight(), {rgb(0.17, 0.31, 0.53), rgb(0.08, 0.14, 0.28)}));
    QFont font;
    font.setPixelSize(std::max(1, int(0.1 * w)));
    font.setWeight(QFont::Black);
    p.setFont(font);
    p.setPen(white(0.92));
    p.drawText(label, Qt::AlignCenter, QStringLiteral("SD"));
    for (int i = 0; i < 5; ++i) {
        // The fifth contact starts at 0.58 of the width and ends at 0.655. The slanted corner
        // begins at 0.78, so the row stays clear of it.
        const double x = b.left() + b.width() * (0.1 + 0.12 * i);
        p.fillRect(QRectF(x, b.top() + 3, 0.075 * b.width(), 0.14 * b.height()), gold({x, b.top()}, {x, b.top() + 20}));
    }
    // The tab is 5 wide and starts 3 left of the body: 3 stick out and 2 overlap, so no gap shows
    // at the edge.
    fill(p, rounded(QRectF(b.left() - 3, b.top() + 0.18 * b.height(), 5, 0.14 * b.height()), 1.5), grey(0.86));
}

void ssd(QPainter& p, double w, double h, bool dark) {
    const QRectF f(0.1 * w, 0.52 * h, 0.8 * w, 0.2 * h);
    // Height of the top face as seen from above. The face reaches from 0.26 to 0.52 of the canvas
    // height, where the front begins.
    const double d = 0.26 * h;
    const Tone tone = aluminium(dark);
    QPainterPath top;
    // The back edge runs from 0.17 to 0.93 of the canvas width, 0.76 against the front's 0.8.
    // Being shorter, it makes the face look as if it recedes.
    top.moveTo(f.left() + 0.07 * w, f.top() - d);
    top.lineTo(f.right() + 0.03 * w, f.top() - d);
    top.lineTo(f.right(), f.top());
    top.lineTo(f.left(), f.top());
    top.closeSubpath();
    fill(p, top, gradient({f.left(), f.top() - d}, {f.right(), f.top()}, {tone.highlight, tone.body}));
    stroke(p, top, QPen(white(0.7), 0.8));
    fill(p, rounded(f, 4), vertical(f, {tone.body, tone.shadow, grey(0.3)}));
    for (double y : {0.22, 0.39, 0.56, 0.73}) {
        p.fillRect(QRectF(f.left() + 0.14 * f.width(), f.top() + y * f.height(), 0.62 * f.width(), 1.2), black(0.25));
    }
    const double lx = f.left() + 0.05 * f.width();
    // The glow goes under the light. Both are centred 2.5 right of lx: the glow is 9 wide and
    // starts 2 earlier, the light is 5 wide.
    softEllipse(p, QRectF(lx - 2, f.center().y() - 4.5, 9, 9), 3, QColor::fromRgbF(led.redF(), led.greenF(), led.blueF(), 0.5));
    fill(p, [&] {
        QPainterPath c;
        c.addEllipse(QRectF(lx, f.center().y() - 2.5, 5, 5));
        return c;
    }(), led);
    fill(p, rounded(QRectF(f.right() - 0.14 * f.width(), f.center().y() - 3, 0.08 * f.width(), 6), 3), black(0.85));
    specular(p, {f.left() + 0.08 * w, f.top() - d + 1.5}, {f.right(), f.top() - d + 1.5}, 0.8);
}

void enclosure(QPainter& p, double w, double h, bool dark) {
    const QRectF f(0.24 * w, 0.12 * h, 0.42 * w, 0.74 * h);
    // One offset for depth, shared by the side and the top face. Both use it for the back top
    // right corner, so they meet there; changing it in one face alone would open the box.
    const double dx = 0.12 * w, dy = 0.06 * h;
    QPainterPath side;
    side.moveTo(f.right(), f.top());
    side.lineTo(f.right() + dx, f.top() - dy);
    side.lineTo(f.right() + dx, f.bottom() - dy);
    side.lineTo(f.right(), f.bottom());
    side.closeSubpath();
    fill(p, side, gradient({f.right(), 0}, {f.right() + dx, 0}, {grey(0.14), grey(0.06)}));
    QPainterPath top;
    top.moveTo(f.left(), f.top());
    top.lineTo(f.left() + dx, f.top() - dy);
    top.lineTo(f.right() + dx, f.top() - dy);
    top.lineTo(f.right(), f.top());
    top.closeSubpath();
    fill(p, top, grey(dark ? 0.26 : 0.30));
    fill(p, rounded(f, 3), vertical(f, {grey(0.24), grey(0.13), grey(0.07)}));
    stroke(p, rounded(f, 3), QPen(white(0.16), 1));
    for (int bay = 0; bay < 2; ++bay) {
        // The bays cover 0.1 to 0.44 and 0.5 to 0.84 of the front's height. Only the upper one has
        // its light on.
        const QRectF r(f.left() + 0.1 * f.width(), f.top() + (bay == 0 ? 0.1 : 0.5) * f.height(), 0.8 * f.width(),
                       0.34 * f.height());
        fill(p, rounded(r, 2), black(0.55));
        stroke(p, rounded(r, 2), QPen(white(0.1), 1));
        for (double y : {0.18, 0.32, 0.46, 0.60, 0.74}) {
            p.fillRect(QRectF(r.left() + 0.12 * r.width(), r.top() + y * r.height(), 0.62 * r.width(), 1.6), grey(0.3));
        }
        QPainterPath light;
        light.addEllipse(QRectF(r.right() - 0.12 * r.width(), r.center().y() - 2, 4, 4));
        fill(p, light, bay == 0 ? led : grey(0.45));
    }
    specular(p, {f.left() + 3, f.top() + 1.5}, {f.right() - 3, f.top() + 1.5}, 0.3);
}

void usb(QPainter& p, double w, double h, bool dark) {
    rotateAbout(p, {0.5 * w, 0.48 * h}, -16);
    const QRectF b(0.16 * w, 0.38 * h, 0.48 * w, 0.21 * h);
    // The plug starts 1 inside the body and is drawn before it, so the body covers the joint even
    // at its smoothed edge.
    const QRectF plug(b.right() - 1, b.top() + 0.14 * b.height(), 0.19 * w, 0.72 * b.height());
    p.fillRect(plug, toneGradient(plug, aluminium(dark)));
    for (double x : {0.30, 0.62}) {
        p.fillRect(QRectF(plug.left() + x * plug.width(), plug.top() + 0.22 * plug.height(), 0.16 * plug.width(),
                          0.22 * plug.height()),
                   black(0.7));
    }
    const QPainterPath body = rounded(b, 0.45 * b.height());
    fill(p, body, vertical(b, {grey(dark ? 0.26 : 0.30), grey(0.14), grey(0.06)}));
    stroke(p, body, QPen(white(0.22), 1));
    const double ring = 0.36 * b.height();
    QPainterPath circle;
    // The ring is 0.36 of the body's height across and starts 0.18 above the middle, which centres
    // it vertically.
    circle.addEllipse(QRectF(b.left() + 0.25 * b.height(), b.center().y() - 0.18 * b.height(), ring, ring));
    stroke(p, circle, QPen(grey(0.6), 1.5));
    specular(p, {b.left() + 0.8 * b.height(), b.top() + 2}, {b.right() - 6, b.top() + 2}, 0.45);
}

void laptop(QPainter& p, double w, double h, bool dark) {
    const Tone tone = aluminium(dark);
    const QRectF lid(0.19 * w, 0.10 * h, 0.62 * w, 0.54 * h);
    fill(p, rounded(lid, 6), toneGradient(lid, tone));
    // Taken from the width for all four sides, so that the frame around the screen is equally
    // thick everywhere.
    const double inset = 0.018 * w;
    const QRectF screen = lid.adjusted(inset, inset, -inset, -inset);
    fill(p, rounded(screen, 3), gradient(screen.topLeft(), screen.bottomRight(), {grey(0.22), grey(0.05)}));
    QPainterPath glare;
    glare.moveTo(screen.topLeft());
    glare.lineTo(screen.left() + 0.45 * screen.width(), screen.top());
    glare.lineTo(screen.left(), screen.top() + 0.7 * screen.height());
    glare.closeSubpath();
    fill(p, glare, white(0.07));
    QPainterPath base;
    base.moveTo(0.1 * w, lid.bottom() + 2);
    base.lineTo(0.9 * w, lid.bottom() + 2);
    base.lineTo(0.86 * w, lid.bottom() + 0.08 * h);
    base.lineTo(0.14 * w, lid.bottom() + 0.08 * h);
    base.closeSubpath();
    fill(p, base, gradient({0.5 * w, lid.bottom()}, {0.5 * w, lid.bottom() + 0.08 * h}, {tone.highlight, tone.shadow}));
}

void folder(QPainter& p, double w, double h, bool dark) {
    const QRectF r(0.22 * w, 0.24 * h, 0.56 * w, 0.52 * h);
    const QColor ink = grey(dark ? 0.8 : 0.28);
    // The outline grows with the canvas but never gets thinner than 1.2, so that a small folder
    // stays visible.
    const QPen pen(ink, std::max(0.011 * w, 1.2));
    QPainterPath tab;
    tab.moveTo(r.left(), r.top() + 6);
    tab.lineTo(r.left(), r.top() - 0.06 * h + 4);
    tab.quadTo(QPointF(r.left(), r.top() - 0.06 * h), QPointF(r.left() + 4, r.top() - 0.06 * h));
    tab.lineTo(r.left() + 0.34 * r.width(), r.top() - 0.06 * h);
    tab.lineTo(r.left() + 0.42 * r.width(), r.top());
    tab.closeSubpath();
    stroke(p, tab, pen);
    stroke(p, rounded(r, 4), pen);
    QColor half = ink;
    half.setAlphaF(0.5);
    QPen dashed(half, 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    dashed.setMiterLimit(10);
    // Setting a pattern turns the solid pen into a custom dashed one. Its lengths count in pen
    // widths, here 3 on and 3 off at width 1. Flat caps keep them exact, where square ones would
    // lengthen each dash into the gap.
    dashed.setDashPattern({3, 3});
    p.setPen(dashed);
    p.drawLine(QPointF(r.left() + 10, r.top() + 0.3 * r.height()), QPointF(r.right() - 10, r.top() + 0.3 * r.height()));
}

void unknownExternal(QPainter& p, double w, double h, bool dark) {
    const QRectF b(0.22 * w, 0.26 * h, 0.48 * w, 0.5 * h);
    fill(p, rounded(b, 0.04 * w), toneGradient(b, graphite(dark)));
    stroke(p, rounded(b.adjusted(0.5, 0.5, -0.5, -0.5), 0.04 * w), QPen(white(0.22), 1));
    QPen dashed(white(0.14), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    dashed.setDashPattern({4, 3});
    const double inset = 0.05 * w;
    stroke(p, rounded(b.adjusted(inset, inset, -inset, -inset), 0.02 * w), dashed);
    QPainterPath cable(QPointF(b.right(), b.center().y() + 0.18 * b.height()));
    cable.cubicTo(QPointF(b.right() + 0.08 * w, b.center().y() + 0.2 * b.height()), QPointF(0.8 * w, 0.4 * h),
                  QPointF(0.9 * w, 0.4 * h));
    stroke(p, cable, QPen(grey(dark ? 0.55 : 0.35), std::max(0.018 * w, 2.0), Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin));
    // The plug spans 0.37 to 0.43 of the height around the cable's end at 0.4, and is drawn later,
    // so it hides the round cap.
    const QRectF plug(0.86 * w, 0.37 * h, 0.07 * w, 0.06 * h);
    fill(p, rounded(plug, 2), gradient({0, b.top()}, {0, b.bottom()}, {aluminium(dark).highlight, aluminium(dark).body, aluminium(dark).shadow}));
    specular(p, {b.left() + 6, b.top() + 2}, {b.right() - 6, b.top() + 2}, 0.45);
}

}  // namespace

void DeviceArt::paint(QPainter& p, DeviceKind kind, QSizeF size, bool dark) {
    const double w = size.width();
    const double h = size.height();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The folder is a flat outline and leaves before the shadow is drawn. The switches below
    // therefore have no case for it.
    if (kind == DeviceKind::folder) {
        folder(p, w, h, dark);
        p.restore();
        return;
    }
    // Width of the shadow and height of its centre, as shares of the canvas. Kinds without a case
    // of their own keep these values.
    double t = 0.7, o = 0.8;
    switch (kind) {
        case DeviceKind::cfexpress: t = 0.5, o = 0.84; break;
        case DeviceKind::sdCard: t = 0.4, o = 0.84; break;
        case DeviceKind::memoryCard: t = 0.5, o = 0.84; break;
        case DeviceKind::ssd: t = 0.84, o = 0.76; break;
        case DeviceKind::hdd: t = 0.62, o = 0.86; break;
        case DeviceKind::usbStick: t = 0.58, o = 0.70; break;
        case DeviceKind::internalVolume: t = 0.82, o = 0.74; break;
        default: break;
    }
    // Centred across the canvas: for the ssd, 0.84 gives a shadow from 0.08 to 0.92 of the width,
    // with its middle at 0.76 of the height. It has to come before the device, which then covers
    // its upper part.
    softEllipse(p, QRectF(w * (0.5 - t / 2), h * o - 0.035 * h, t * w, 0.07 * h), 0.03 * w, black(dark ? 0.65 : 0.28));
    switch (kind) {
        case DeviceKind::cfexpress: card(p, w, h, dark, true); break;
        case DeviceKind::memoryCard: card(p, w, h, dark, false); break;
        case DeviceKind::sdCard: sd(p, w, h, dark); break;
        case DeviceKind::ssd: ssd(p, w, h, dark); break;
        case DeviceKind::hdd: enclosure(p, w, h, dark); break;
        case DeviceKind::usbStick: usb(p, w, h, dark); break;
        case DeviceKind::internalVolume: laptop(p, w, h, dark); break;
        // A kind added to the enum without a case here still gets a picture, the one for an
        // unknown device, and the default shadow.
        default: unknownExternal(p, w, h, dark); break;
    }
    p.restore();
}

QImage DeviceArt::image(DeviceKind kind, double size, bool dimmed, bool dark, qreal devicePixelRatio) {
    const QSizeF canvas(size, 0.78 * size);
    // The pixel size is rounded: a size of 52 at ratio 2 gives 104 by 81.12, hence 104 by 81
    // pixels.
    QImage art((canvas * devicePixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    // With the ratio set, a painter on the image works in logical units, so paint gets the same
    // canvas at each ratio.
    art.setDevicePixelRatio(devicePixelRatio);
    // A new QImage holds undefined pixels, so it has to be cleared before shapes are blended onto
    // it.
    art.fill(Qt::transparent);
    {
        // The block ends the painter before the image is returned or read below.
        QPainter p(&art);
        paint(p, kind, canvas, dark);
    }
    if (!dimmed) return art;
    // Saturation 0 and opacity 0.5.
    QImage out(art.size(), QImage::Format_ARGB32);
    out.setDevicePixelRatio(devicePixelRatio);
    // In the premultiplied format a half transparent pixel stores darkened colours. Converting
    // first gives the true grey, and matches the output, whose pixels are not premultiplied
    // either.
    const QImage straight = art.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < straight.height(); ++y) {
        const QRgb* in = reinterpret_cast<const QRgb*>(straight.constScanLine(y));
        QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < straight.width(); ++x) {
            // qGray weighs red, green and blue as 11, 16 and 5 parts of 32. An opaque pixel of 92,
            // 219, 245 gives 5741 / 32, so grey 179, and its alpha of 255 becomes 127.
            const int g = qGray(in[x]);
            line[x] = qRgba(g, g, g, qAlpha(in[x]) / 2);
        }
    }
    return out;
}

DeviceArt::DeviceArt(DeviceKind kind, double size, bool dimmed, QWidget* parent)
    : QWidget(parent), kind_(kind), size_(size), dimmed_(dimmed) {
    setObjectName(QStringLiteral("deviceArt"));
    // Widgets have whole sizes, so a fraction is rounded up rather than cut off: a size of 52
    // needs a height of 40.56 and gets 41.
    setFixedSize(int(std::ceil(size)), int(std::ceil(0.78 * size)));
    ui::markHidden(this);
}

void DeviceArt::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Appearance and pixel ratio are read at each paint, so a repaint is enough to follow a change
    // of either.
    const QImage art = image(kind_, size_, dimmed_, ui::TP::isDark(), devicePixelRatioF());
    // Splits what the rounding up added evenly between the two sides.
    p.drawImage(QPointF((width() - size_) / 2, (height() - 0.78 * size_) / 2), art);
}

}  // namespace tallyport::mainwindow
