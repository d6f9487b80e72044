/*
 * Paints the small widgets the windows share and sizes them from the same font metrics they are
 * painted with, so that hint and drawing agree. Colours follow the appearance in two ways. The
 * painted widgets keep tokens or a status and resolve them in paintEvent, so a repaint is enough.
 * Widgets drawn from their palette have their tokens stored by bindTokenColor in a dynamic
 * property, and reapplyTokenColors must run after the dark flag changes, since a palette holds
 * colours already resolved. A last function fits a window to its screen before it is shown.
 */
#include "Tallyport/ui/Components.h"

#include "Tallyport/ui/Accessibility.h"
#include "Tallyport/ui/Glyphs.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tallyport::ui {

namespace {

// The bindings live on the widget, so that they go with it: a map from group and role to the
// token's two variants.
const char* const tokenColorsProperty = "tpTokenColors";

// Both numbers go into one string because a QVariantMap is keyed by strings: Window bound in every
// group is "5:10". applyBindings splits at the same colon, so the two must change together.
QString bindingKey(QPalette::ColorGroup group, QPalette::ColorRole role) {
    return QString::number(int(group)) + QLatin1Char(':') + QString::number(int(role));
}

// Starts from the widget's present palette, so roles without a binding keep their colours.
void applyBindings(QWidget* widget, const QVariantMap& bindings) {
    QPalette palette = widget->palette();
    // A role bound in every group first, so that a binding of one group stands over it.
    for (const bool everyGroup : {true, false}) {
        // The map iterates in key order, where "1:0" (Disabled) comes before "5:0" (All). In a
        // single pass the colour for every group would therefore overwrite the disabled one.
        for (auto it = bindings.begin(); it != bindings.end(); ++it) {
            const QStringList parts = it.key().split(QLatin1Char(':'));
            const QVariantList variants = it.value().toList();
            if (parts.size() != 2 || variants.size() != 2) continue;
            const auto group = QPalette::ColorGroup(parts[0].toInt());
            if ((group == QPalette::All) != everyGroup) continue;
            const DynamicColor color{variants[0].value<QColor>(), variants[1].value<QColor>()};
            palette.setColor(group, QPalette::ColorRole(parts[1].toInt()), color.resolve());
        }
    }
    widget->setPalette(palette);
}

}  // namespace

// Binding the same group and role again replaces the earlier token. All the bindings are applied
// again, not just the new one, so that a role bound for every group does not flatten an earlier
// binding of the same role for one group.
void bindTokenColor(QWidget* widget, QPalette::ColorRole role, const DynamicColor& color, QPalette::ColorGroup group) {
    QVariantMap bindings = widget->property(tokenColorsProperty).toMap();
    bindings.insert(bindingKey(group, role), QVariantList{color.light, color.dark});
    widget->setProperty(tokenColorsProperty, bindings);
    applyBindings(widget, bindings);
}

// Looks up the exact pair only: a role bound with QPalette::All is not found when asked for
// QPalette::Disabled.
std::optional<DynamicColor> boundTokenColor(const QWidget* widget, QPalette::ColorRole role,
                                            QPalette::ColorGroup group) {
    const QVariantList variants =
        widget->property(tokenColorsProperty).toMap().value(bindingKey(group, role)).toList();
    if (variants.size() != 2) return std::nullopt;
    return DynamicColor{variants[0].value<QColor>(), variants[1].value<QColor>()};
}

void reapplyTokenColors() {
    for (QWidget* widget : QApplication::allWidgets()) {
        // A widget that was never bound has no such property and keeps its palette untouched.
        const QVariant bindings = widget->property(tokenColorsProperty);
        if (bindings.isValid()) applyBindings(widget, bindings.toMap());
    }
}

TPText::TPText(QString text, QFont font, DynamicColor color, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), font_(std::move(font)), color_(std::move(color)) {
    setAccessibleName(text_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TPText::setText(QString text) {
    if (text == text_) return;
    text_ = std::move(text);
    // The cached line goes before updateGeometry, because the size hints the layout then asks for
    // are computed from it.
    line_.reset();
    setAccessibleName(text_);
    updateGeometry();
    update();
}

void TPText::setTextFont(QFont font) {
    // Replaces the whole font, letter spacing included, so tracking has to be set after the font,
    // not before.
    font_ = std::move(font);
    line_.reset();
    updateGeometry();
    update();
}

void TPText::setColor(DynamicColor color) {
    color_ = std::move(color);
    // A colour changes no measure, so the cached line and the geometry stay.
    update();
}

void TPText::setTracking(double points) {
    font_.setLetterSpacing(QFont::AbsoluteSpacing, points);
    line_.reset();
    updateGeometry();
    update();
}

void TPText::setWrapping(bool on) {
    wrapping_ = on;
    // The cached line depends on the mode: wrapping measures the sample letters alone, a single
    // line its own text too.
    line_.reset();
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(on);
    policy.setVerticalPolicy(on ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    setSizePolicy(policy);
    updateGeometry();
}

namespace {

// Letters whose ink reaches farthest above and below the baseline in the catalogue's languages.
const QString& inkSample() {
    static const QString sample = QStringLiteral("ÁÉÍÓÚÂÎȘȚÑÇÜÅ_gjpqy|()");
    return sample;
}

}  // namespace

TextLine textLine(const QFont& font, const QString& text) {
    const QFontMetrics metrics(font);
    double ascent = metrics.ascent();
    double descent = metrics.descent();
    QRect ink = metrics.tightBoundingRect(inkSample());
    if (!text.isEmpty()) {
        // The line as laid out: its ascent and descent are those of every font its glyphs come from.
        QTextLayout layout(text, font);
        layout.beginLayout();
        const QTextLine line = layout.createLine();
        layout.endLayout();
        if (line.isValid()) {
            ascent = std::max(ascent, line.ascent());
            descent = std::max(descent, line.descent());
        }
        ink = ink.united(metrics.tightBoundingRect(text));
    }
    // The ink's last row is `bottom` below the baseline: bottom + 1 rows.
    return {std::max(int(std::ceil(ascent)), -ink.top()), std::max(int(std::ceil(descent)), ink.bottom() + 1)};
}

// Measured on first need and kept, which is why the field is mutable: the const size hints and the
// painting share one result.
TextLine TPText::line() const {
    if (!line_) line_ = textLine(font_, wrapping_ ? QString() : text_);
    return *line_;
}

// The height of 1 << 20 only keeps the rectangle from limiting the text, and the width is kept at
// 1 or more. With 14 rows needed above and an ascent of 12, 2 rows are added to the wrapped
// height. An empty text takes no height here, while a single line keeps its rows even when empty.
int TPText::heightForWidth(int width) const {
    if (text_.isEmpty()) return 0;
    const QFontMetrics metrics(font_);
    const TextLine rows = line();
    // The lines as wrapped, and the ink the first reaches above and the last below them.
    const int lines = metrics.boundingRect(QRect(0, 0, std::max(1, width), 1 << 20), Qt::TextWordWrap, text_).height();
    return lines + std::max(0, rows.above - metrics.ascent()) + std::max(0, rows.below - metrics.descent());
}

QSize TPText::sizeHint() const {
    const QFontMetrics metrics(font_);
    // The height is for the width the widget has now, which need not be the 20 letters hinted
    // beside it.
    if (wrapping_) return {metrics.horizontalAdvance(QStringLiteral("m")) * 20, heightForWidth(width() > 0 ? width() : 200)};
    return {metrics.horizontalAdvance(text_) + 1, line().height()};
}

QSize TPText::minimumSizeHint() const {
    const QFontMetrics metrics(font_);
    const int height = wrapping_ ? sizeHint().height() : line().height();
    // A long text may shrink to the width of three ellipses, but a shorter one asks for no more
    // than its own: with an ellipsis of 10 and a hint of 25, the minimum is 25, not 30.
    return {std::min(sizeHint().width(), metrics.horizontalAdvance(QStringLiteral("…")) * 3), height};
}

void TPText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font_);
    painter.setPen(color_.resolve());
    const QFontMetrics metrics(font_);
    // In a height of 20, a line of 12 rows above and 4 below has its baseline at (20 - 16) / 2 +
    // 12 = 14.
    const TextLine rows = line();
    if (wrapping_) {
        // The same extra rows heightForWidth added at the top; without this shift the first line's
        // tall accents would be cut off.
        const int above = std::max(0, rows.above - metrics.ascent());
        painter.drawText(rect().adjusted(0, above, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text_);
        return;
    }
    // The baseline placed by hand: centring the text's own line box would move it with the fonts
    // its glyphs come from.
    painter.drawText(QPointF(0, rows.baselineIn(height())), metrics.elidedText(text_, Qt::ElideRight, width()));
}

TPSectionHeader::TPSectionHeader(const QString& title, QWidget* trailing, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    title_ = new TPText(QString(), TP::Font::sectionTitle(), TP::textSecondary(), this);
    title_->setTracking(0.6);
    markHeading(title_);
    // The title is created empty and filled here, so that the first text is put in upper case by
    // the same path as later ones.
    setTitle(title);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    // The layout makes the trailing widget a child of the header, which then owns it.
    if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);
}

void TPSectionHeader::setTitle(const QString& title) { title_->setText(title.toUpper()); }

TPRoundedFrame::TPRoundedFrame(double radius, Fill fill, std::optional<DynamicColor> border, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(std::move(fill)), border_(std::move(border)) {}

void TPRoundedFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A one-pixel pen is centred on its path: on a width of 100 the path runs from 0.5 to 99.5 and
    // the stroke covers exactly the first and the last pixel column.
    const double inset = border_ ? 0.5 : 0;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius_, radius_);
    const auto* token = std::get_if<DynamicColor>(&fill_);
    // A role is read from this widget's own palette, so a token bound to that role with
    // bindTokenColor reaches the fill.
    painter.fillPath(shape, token ? token->resolve() : palette().color(std::get<QPalette::ColorRole>(fill_)));
    if (border_) {
        painter.setPen(QPen(border_->resolve(), 1));
        painter.drawPath(shape);
    }
}

TPStatusBadge::TPStatusBadge(TPStatus status, QString text, QWidget* parent)
    : QWidget(parent), status_(status), text_(std::move(text)) {
    markCombined(this);
    setAccessibleName(text_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TPStatusBadge::set(TPStatus status, QString text) {
    if (status == status_ && text == text_) return;
    status_ = status;
    text_ = std::move(text);
    setAccessibleName(text_);
    updateGeometry();
    update();
}

namespace {
// Shared by sizeHint and paintEvent: a different font in either would make the text miss the room
// measured for it.
QFont badgeFont() {
    QFont font = TP::Font::detail();
    font.setWeight(QFont::DemiBold);
    return font;
}
constexpr int kPadX = 8;
constexpr int kPadY = 3;
constexpr int kIconGap = 4;
}  // namespace

// The symbol gets a square as high as the text's line. With a line of 14 and a text 40 wide the
// badge is 8 + 14 + 4 + 40 + 8 = 74 by 20; without text the gap goes too, leaving 30 by 20.
QSize TPStatusBadge::sizeHint() const {
    const QFontMetrics metrics(badgeFont());
    const int icon = metrics.height();
    const int textWidth = text_.isEmpty() ? 0 : kIconGap + metrics.horizontalAdvance(text_);
    return {kPadX + icon + textWidth + kPadX, kPadY + metrics.height() + kPadY};
}

void TPStatusBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor tone = TP::tone(status_).resolve();
    QColor fill = tone;
    // Multiplied, not set, because a tone may be translucent itself: the neutral one has an alpha
    // of 0.70 in the dark variant, so its fill gets 0.098.
    fill.setAlphaF(tone.alphaF() * 0.14f);
    const QRectF box = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);

    const QFont font = badgeFont();
    const QFontMetrics metrics(font);
    // The small image scale: the symbol a little smaller than the text's line.
    const double icon = metrics.height() * 0.8;
    // Centred in the square that sizeHint reserves: with a line of 15 the symbol is 12 wide and
    // starts at 8 + 1.5.
    const QRectF iconBox(kPadX + (metrics.height() - icon) / 2, (height() - icon) / 2, icon, icon);
    drawGlyph(painter, TP::symbolName(status_), iconBox, tone);
    if (!text_.isEmpty()) {
        painter.setFont(font);
        painter.setPen(tone);
        const QRect textBox(kPadX + metrics.height() + kIconGap, 0, width() - kPadX * 2 - metrics.height() - kIconGap,
                            height());
        painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter, text_);
    }
}

TPCapacityBar::TPCapacityBar(std::int64_t total, std::int64_t free, std::int64_t incoming, QWidget* parent)
    : QWidget(parent), total_(total), free_(free), incoming_(incoming) {
    markHidden(this);
    // Here and in paintEvent, height is the class's own constant, which hides QWidget::height().
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TPCapacityBar::set(std::int64_t total, std::int64_t free, std::int64_t incoming) {
    total_ = total;
    free_ = free;
    incoming_ = incoming;
    update();
}

void TPCapacityBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const double w = width();
    const double h = height;
    double used = 0;
    double incoming = 0;
    // A total below 1 leaves both shares at zero, which avoids the division and draws the empty
    // track alone.
    if (total_ >= 1) {
        used = double(total_ - free_) / double(total_);
        incoming = double(incoming_) / double(total_);
    }
    // Compared in bytes, since the width drawn below is cut to the bar and no longer shows the
    // excess.
    const bool overCapacity = free_ < incoming_;

    auto capsule = [h](double x, double width) {
        QPainterPath path;
        // Half the shorter side, so that a used part 2 wide gets a radius of 1 instead of 3.
        const double radius = std::min(width, h) / 2;
        path.addRoundedRect(QRectF(x, 0, width, h), radius, radius);
        return path;
    };
    // Continuous corners have no counterpart here: every capsule is a plain rounded rectangle.
    painter.setClipPath(capsule(0, w));
    painter.fillPath(capsule(0, w), TP::surfaceSunken().resolve());
    const double usedWidth = std::clamp(w * used, 0.0, w);
    if (usedWidth > 0) painter.fillPath(capsule(0, usedWidth), TP::textTertiary().resolve());
    // Cut to what the used part leaves. With 100 in total, 30 free and 50 incoming on a bar 200
    // wide, the used part takes 140 and the incoming part min(100, 60) = 60, in the failure
    // colour.
    const double incomingWidth = std::max(0.0, std::min(w * incoming, w - w * used));
    if (incomingWidth > 0) {
        // A plain rectangle is enough: the clip set above rounds it where it meets the end of the
        // bar.
        painter.fillRect(QRectF(w * used, 0, incomingWidth, h),
                         (overCapacity ? TP::failure() : TP::accent()).resolve());
    }
}

void placeWholeOnScreen(QWidget* window, const QWidget* over) {
    QScreen* screen = over ? over->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    // A title bar and thin borders, as most window managers draw them, until a shown window says.
    QMargins frame(4, 28, 4, 4);
    // Equal rectangles mean that no frame is known for it, so the estimate stands.
    if (over && over->isVisible() && over->frameGeometry() != over->geometry()) {
        const QRect inner = over->geometry();
        const QRect outer = over->frameGeometry();
        frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    }
    // Qt sets WA_Resized once a window is given a size explicitly, and that size is then
    // respected. The resize below sets it too, so a second call starts from the size of the first.
    const QSize wanted = window->testAttribute(Qt::WA_Resized) ? window->size() : window->sizeHint();
    // A room of 800 by 600 with the estimated frame leaves 792 by 568. The minimum size is applied
    // last and wins, so the result can still exceed the room.
    const QSize size = wanted.boundedTo(room.marginsRemoved(frame).size()).expandedTo(window->minimumSize());
    window->resize(size);
    QRect place(QPoint(), size.grownBy(frame));
    place.moveCenter(over && over->isVisible() ? over->frameGeometry().center() : room.center());
    // Right and bottom come before left and top, so that a window too big for the room keeps its
    // title bar's start in view. In a room from 0 to 1919, a frame 2000 wide first moves to -80,
    // then back to 0, and overhangs on the right.
    place.moveRight(std::min(place.right(), room.right()));
    place.moveBottom(std::min(place.bottom(), room.bottom()));
    place.moveLeft(std::max(place.left(), room.left()));
    place.moveTop(std::max(place.top(), room.top()));
    // A top-level window's position is its frame's.
    window->move(place.topLeft());
}

}  // namespace tallyport::ui
