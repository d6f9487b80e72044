/*
 * Lays out and paints the route graphic: source cards, the job node and destination cards on one
 * canvas, joined by curves. A changed model goes through setModel to rebuild, which makes a new
 * canvas with new child widgets instead of patching the old ones; a resize can lead there too, as
 * mode and density derive from the viewport's size. The canvas keeps pointers to its cards and
 * node box and reads their geometry whenever it paints, so curves are not stored. While the flow
 * moves, a timer repaints the destination curves' area, and the dashes' phase comes from the
 * clock, not from counted ticks.
 */
#include "Tallyport/mainwindow/RouteView.h"

#include "Tallyport/localisation/L.h"
#include "Tallyport/ui/Accessibility.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/Glyphs.h"
#include "Tallyport/ui/QtString.h"

#include <QBoxLayout>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include <algorithm>

namespace tallyport::mainwindow {

namespace {

using ui::qt;

// Both the enter and the drop handler of a zone test for this type, so a drag that does not offer
// it is refused.
const QString uriListType = QStringLiteral("text/uri-list");

QLabel* plainLabel(const std::string& text, const QFont& font, const ui::DynamicColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    // QLabel's default would show a text that looks like HTML as rich text; names and paths may
    // hold "<" or "&" and must appear as they are.
    label->setTextFormat(Qt::PlainText);
    label->setText(qt(text));
    label->setFont(font);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    ui::bindTokenColor(label, QPalette::WindowText, color);
    return label;
}

// Neutral shares the accent with active; the node box tells them apart by its outline, which for
// neutral is thinner and takes the border colour.
const ui::DynamicColor& statusColour(RouteStatus status) {
    switch (status) {
        case RouteStatus::neutral:
        case RouteStatus::active: return ui::TP::accent();
        case RouteStatus::verified: return ui::TP::verified();
        case RouteStatus::warning: return ui::TP::warning();
        case RouteStatus::failure: return ui::TP::failure();
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a status is added without a colour.
    return ui::TP::accent();
}

// RouteLayout picks the tone from the endpoint; only the colour it is drawn in is settled here.
const ui::DynamicColor& toneColour(RouteLayout::ConnectorTone tone) {
    using Tone = RouteLayout::ConnectorTone;
    switch (tone) {
        case Tone::verified: return ui::TP::verified();
        case Tone::warning: return ui::TP::warning();
        case Tone::failure: return ui::TP::failure();
        case Tone::secondary: return ui::TP::textSecondary();
        case Tone::accent: return ui::TP::accent();
        case Tone::tertiary: return ui::TP::textTertiary();
    }
    return ui::TP::accent();
}

// A zone of the route: takes drops of file lists when it has an action, outlined while highlighted.
class DropZone : public QWidget {
public:
    // The action and the highlight are taken when the zone is built, so a later change of either
    // in the view shows only after the next rebuild. Drops stay enabled without an action; the
    // handlers then ignore them.
    DropZone(const char* name, std::function<bool(const QByteArray&)> action, bool highlighted, QWidget* parent)
        : QWidget(parent), action_(std::move(action)), highlighted_(highlighted) {
        setObjectName(QString::fromLatin1(name));
        setAcceptDrops(true);
    }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (action_ && event->mimeData()->hasFormat(uriListType)) {
            event->acceptProposedAction();
        } else {
            event->ignore();
        }
    }
    void dropEvent(QDropEvent* event) override {
        // The order counts: calling an empty std::function throws, so it is tested first, and the
        // action runs last, only on data of the right type. Its result decides whether the drop is
        // reported as taken.
        if (action_ && event->mimeData()->hasFormat(uriListType) && action_(event->mimeData()->data(uriListType))) {
            event->acceptProposedAction();
        } else {
            event->ignore();
        }
    }
    void paintEvent(QPaintEvent*) override {
        if (!highlighted_) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ui::TP::accent().resolve(), 2));
        // A pen 2 wide reaches 1 to each side of its path, so the inset of 1 keeps the stroke
        // inside the widget: at a width of 200 the path runs from 1 to 199 and the stroke from 0
        // to 200.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }

private:
    std::function<bool(const QByteArray&)> action_;
    bool highlighted_;
};

// An empty place in a zone, with a dashed outline and what may be dropped there.
class Slot : public QWidget {
public:
    Slot(const std::string& key, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("slot"));
        // The key stays the same in every language, while the label's text follows the catalogue.
        setProperty("key", qt(key));
        setFixedHeight(96);
        setMaximumWidth(240);
        setMinimumWidth(160);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 12, 12, 12);
        QLabel* text = plainLabel(L::t(key), ui::TP::Font::label(), ui::TP::textSecondary(), this);
        // plainLabel centres horizontally only; the slot has a fixed height, so its text is
        // centred vertically as well.
        text->setAlignment(Qt::AlignCenter);
        layout->addWidget(text);
        setAccessibleName(text->text());
        ui::markCombined(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(ui::TP::textTertiary().resolve(), 1);
        // Counted in pen widths, and the pen is 1 wide, so this is 5 on and 4 off.
        pen.setDashPattern({5, 4});
        p.setPen(pen);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

// The job node's square: its stage symbol and, while a job runs, the percentage.
class NodeBox : public QWidget {
public:
    // The box keeps its own copy of the node: setModel replaces the view's model before rebuild
    // removes the old box, which must not be left reading changed data.
    NodeBox(const RouteNodeModel& node, int side, QWidget* parent) : QWidget(parent), node_(node) {
        setObjectName(QStringLiteral("nodeBox"));
        setFixedSize(side, side);
    }
    // False until the first resize event, which Qt holds back until the widget is about to be
    // shown. The canvas draws no curves before then, since the positions would mean nothing yet.
    bool placed = false;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        placed = true;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The larger margin below leaves room for the shadow, the same shape moved down by 4. With
        // a side of 104 the box ends at 99 and its shadow at 103, still inside the widget.
        const QRectF box = QRectF(rect()).adjusted(2, 1, -2, -5);
        QLinearGradient fill(box.topLeft(), box.bottomLeft());
        fill.setColorAt(0, ui::TP::surface().resolve());
        fill.setColorAt(1, ui::TP::surfaceSunken().resolve());
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 46));
        p.drawRoundedRect(box.translated(0, 4), 14, 14);
        p.setBrush(fill);
        const bool neutral = node_.status == RouteStatus::neutral;
        const double line = neutral ? 1 : 2.5;
        p.setPen(QPen(neutral ? ui::TP::border().resolve() : statusColour(node_.status).resolve(), line));
        // Insetting by half the line's width makes a thicker outline grow inwards: at 2.5 the path
        // lies 1.25 inside, and the outer edge stays where it is with a line of 1.
        p.drawRoundedRect(box.adjusted(line / 2, line / 2, -line / 2, -line / 2), 14, 14);

        // Kept for a stage that is neither transfer nor result, such as prepare. In the result
        // stage the status chooses the symbol.
        const char* symbol = "checkmark.shield";
        if (node_.stage == RouteStage::transfer) symbol = "arrow.triangle.2.circlepath";
        if (node_.stage == RouteStage::result) {
            switch (node_.status) {
                case RouteStatus::neutral: symbol = "circle"; break;
                case RouteStatus::active: symbol = "arrow.triangle.2.circlepath"; break;
                case RouteStatus::verified: symbol = "checkmark.seal.fill"; break;
                case RouteStatus::warning: symbol = "exclamationmark.triangle.fill"; break;
                case RouteStatus::failure: symbol = "xmark.octagon.fill"; break;
            }
        }
        const QColor colour = statusColour(node_.status).resolve();
        const double glyph = 30;
        // Symbol and percentage are centred as one group; without a percentage this is 0 and the
        // symbol is centred alone. With a text height of 16 it is 20, so the symbol starts (30 +
        // 20) / 2 = 25 above the centre.
        const double percentHeight = node_.percent ? QFontMetrics(ui::TP::Font::figureCompact()).height() + 4 : 0;
        const double top = box.center().y() - (glyph + percentHeight) / 2;
        ui::drawGlyph(p, symbol, QRectF(box.center().x() - glyph / 2, top, glyph, glyph), colour);
        if (node_.percent) {
            p.setFont(ui::TP::Font::figureCompact());
            p.setPen(ui::TP::textPrimary().resolve());
            p.drawText(QRectF(box.left(), top + glyph + 4, box.width(), percentHeight), Qt::AlignHCenter | Qt::AlignTop,
                       QString::number(*node_.percent) + QLatin1Char('%'));
        }
    }

private:
    RouteNodeModel node_;
};

// Builds the node's column of box and texts, and passes the box back through `box` so that the
// canvas can aim its curves at the box and not at the whole block. A width of 0 leaves the block
// to size itself, as the stacked layout does.
QWidget* nodeBlock(const RouteNodeModel& node, int side, int width, QWidget* parent, QWidget** box) {
    auto* block = new QWidget(parent);
    block->setObjectName(QStringLiteral("routeNode"));
    if (width > 0) block->setFixedWidth(width);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    *box = new NodeBox(node, side, block);
    column->addWidget(*box, 0, Qt::AlignHCenter);
    QFont phaseFont = ui::TP::Font::label();
    phaseFont.setWeight(QFont::DemiBold);
    column->addWidget(plainLabel(node.phaseText, phaseFont, ui::TP::textPrimary(), block));
    column->addWidget(plainLabel(node.method, ui::TP::Font::detail(), ui::TP::textSecondary(), block));
    if (node.rateText) {
        // Each rate stays whole on its line where it fits ("write" over its figure reads as two
        // things): the line breaks between the rates only.
        const QFontMetrics mono(ui::TP::Font::mono());
        QStringList rates = qt(*node.rateText).split(QStringLiteral(" · "));
        for (QString& rate : rates) {
            // No-break spaces hold a rate together, while the separators joined in below keep
            // ordinary ones. In a column of 120, a rate 110 wide is held whole; one of 130 keeps
            // its spaces so that it can still wrap.
            if (width <= 0 || mono.horizontalAdvance(rate) <= width) rate.replace(QLatin1Char(' '), QChar(0x00A0));
        }
        auto* label = plainLabel(rates.join(QStringLiteral(" · ")).toStdString(), ui::TP::Font::mono(),
                                 ui::TP::textSecondary(), block);
        label->setObjectName(QStringLiteral("nodeRates"));
        column->addWidget(label);
    }
    if (node.etaText) column->addWidget(plainLabel(*node.etaText, ui::TP::Font::detail(), ui::TP::textTertiary(), block));
    // The block's name holds the phase and the method; the rates and the estimate are left out of
    // it.
    block->setAccessibleName(qt(node.phaseText + ", " + node.method));
    ui::markCombined(block);
    return block;
}

}  // namespace

// The cubic Bézier at t = 0.5, where the weights are 1/8, 3/8, 3/8 and 1/8. For x values 0, 50, 50
// and 100 this gives 18.75 + 18.75 + 12.5 = 50.
QPointF RouteCanvas::Curve::midpoint() const { return 0.125 * start + 0.375 * c1 + 0.375 * c2 + 0.125 * end; }

// Both control points lie halfway along the main axis, each level with its own end, so the curve
// leaves and arrives parallel to that axis. Horizontally from (0, 0) to (100, 40) they are (50, 0)
// and (50, 40).
RouteCanvas::Curve RouteCanvas::curve(QPointF start, QPointF end, bool horizontal) {
    if (horizontal) {
        const double half = (end.x() - start.x()) / 2;
        return {start, {start.x() + half, start.y()}, {end.x() - half, end.y()}, end};
    }
    const double half = (end.y() - start.y()) / 2;
    return {start, {start.x(), start.y() + half}, {end.x(), end.y() - half}, end};
}

RouteCanvas::RouteCanvas(RouteView& view, platform::Clock& clock) : view_(view), clock_(clock) {
    setObjectName(QStringLiteral("routeContent"));
}

// Cards sit inside a zone and the box inside its block, so their own positions are relative to
// those parents; mapTo climbs to the canvas, which must be an ancestor of the child.
QRectF RouteCanvas::rectOf(const QWidget* child) const { return {QPointF(child->mapTo(this, QPoint(0, 0))), QSizeF(child->size())}; }

std::vector<RouteCanvas::Curve> RouteCanvas::sourceCurves() const {
    std::vector<Curve> curves;
    // The cast holds because rebuild stores here only the box that nodeBlock made, which is a
    // NodeBox.
    const auto* box = static_cast<const NodeBox*>(nodeBox);
    if (!box || !box->placed) return curves;
    const QRectF n = rectOf(box);
    const bool horizontal = view_.mode_ != RouteLayout::Mode::stacked;
    for (const EndpointView* card : sourceCards) {
        const QRectF s = rectOf(card);
        // The curves meet at the middle of the node's near edge, 6 clear of card and box: with a
        // card ending at 200 and a box starting at 300, the curve runs from 206 to 294.
        curves.push_back(horizontal ? curve({s.right() + 6, s.center().y()}, {n.left() - 6, n.center().y()}, true)
                                    : curve({s.center().x(), s.bottom() + 6}, {n.center().x(), n.top() - 6}, false));
    }
    return curves;
}

// These curves start at the node and end at the card, which gives the moving dashes their
// direction. They keep the order of the cards, and paintEvent relies on that to find each curve's
// destination.
std::vector<RouteCanvas::Curve> RouteCanvas::destinationCurves() const {
    std::vector<Curve> curves;
    const auto* box = static_cast<const NodeBox*>(nodeBox);
    if (!box || !box->placed) return curves;
    const QRectF n = rectOf(box);
    const bool horizontal = view_.mode_ != RouteLayout::Mode::stacked;
    for (const EndpointView* card : destinationCards) {
        const QRectF d = rectOf(card);
        curves.push_back(horizontal ? curve({n.right() + 6, n.center().y()}, {d.left() - 6, d.center().y()}, true)
                                    : curve({n.center().x(), n.bottom() + 6}, {d.center().x(), d.top() - 6}, false));
    }
    return curves;
}

// A Bézier curve stays within the hull of its four points, so their extremes enclose it without
// solving for its own. With no curves the whole canvas is returned.
QRect RouteCanvas::flowBounds() const {
    const std::vector<Curve> curves = destinationCurves();
    if (curves.empty()) return rect();
    QRectF bounds;
    for (const Curve& c : curves) {
        const double left = std::min({c.start.x(), c.c1.x(), c.c2.x(), c.end.x()});
        const double right = std::max({c.start.x(), c.c1.x(), c.c2.x(), c.end.x()});
        const double top = std::min({c.start.y(), c.c1.y(), c.c2.y(), c.end.y()});
        const double bottom = std::max({c.start.y(), c.c1.y(), c.c2.y(), c.end.y()});
        // Uniting a null rectangle with another gives the other, so the empty start does not pull
        // the canvas's origin into the result.
        bounds = bounds.united(QRectF(QPointF(left, top), QPointF(right, bottom)));
    }
    // Half the pen, its round caps and antialiasing.
    return bounds.adjusted(-4, -4, 4, 4).toAlignedRect();
}

void RouteCanvas::paintEvent(QPaintEvent*) {
    ++paints;
    QPainter p(this);
    p.fillRect(rect(), ui::TP::background().resolve());
    const std::vector<Curve> sources = sourceCurves();
    const std::vector<Curve> destinations = destinationCurves();
    if (sources.empty() && destinations.empty()) return;
    p.setRenderHint(QPainter::Antialiasing);
    auto path = [](const Curve& c) {
        QPainterPath shape(c.start);
        shape.cubicTo(c.c1, c.c2, c.end);
        return shape;
    };
    constexpr double width = 2.5;
    QPen pen(ui::TP::textSecondary().resolve(), width, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    p.setPen(pen);
    for (const Curve& c : sources) p.drawPath(path(c));

    const RouteViewModel& model = view_.model_;
    const bool moving = model.animateFlow && !view_.reduceMotion_;
    // With reduced motion the dashes are still drawn but stand at phase 0. The value is kept
    // because paintedPhase reports it.
    lastPhase = moving ? RouteLayout::flowPhase(clock_.now()) : 0;
    // Bounded by both lists, since the curves come from the cards of the last rebuild and the
    // tones from the view's current model.
    for (std::size_t i = 0; i < destinations.size() && i < model.destinations.size(); ++i) {
        pen.setColor(toneColour(RouteLayout::destinationConnectorTone(model.destinations[i])).resolve());
        if (model.animateFlow) {
            // Qt counts dashes and their offset in pen widths: 10 pt on, 10 pt off.
            pen.setDashPattern({10 / width, 10 / width});
            // A negative offset pushes the pattern towards the curve's end, so a growing phase
            // moves the dashes from node to card. In pen widths the pattern is 4 on, 4 off, and a
            // phase of 5 gives an offset of -2.
            pen.setDashOffset(-lastPhase / width);
        } else {
            pen.setStyle(Qt::SolidLine);
        }
        p.setPen(pen);
        p.drawPath(path(destinations[i]));
    }
}

RouteView::RouteView(platform::Clock& clock, QWidget* parent) : QScrollArea(parent), clock_(clock) {
    setObjectName(QStringLiteral("routeView"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    flowTimer_.setInterval(34);  // at most 30 redraws a second
    connect(&flowTimer_, &QTimer::timeout, this, [this] {
        // Only the moving dashes change: the cards and the node beside them are not repainted.
        if (canvas_) canvas_->update(canvas_->flowBounds());
    });
    // Gives the view a canvas with both zones before any call to setModel.
    rebuild();
}

double RouteView::paintedPhase() const { return canvas_ ? canvas_->lastPhase : 0; }

void RouteView::setModel(RouteViewModel model) {
    // Any difference, even in one figure's text, replaces all the cards, so an equal model must
    // stop here to leave the widgets in place.
    if (model == model_) return;
    model_ = std::move(model);
    rebuild();
}

void RouteView::setReduceMotion(bool on) {
    if (on == reduceMotion_) return;
    reduceMotion_ = on;
    updateTimer();
    // The timer may just have stopped with the dashes midway; this repaint puts them back at phase
    // 0. No rebuild is needed, as no widget depends on the setting.
    if (canvas_) canvas_->update();
}

void RouteView::updateTimer() {
    const bool run = model_.animateFlow && !reduceMotion_;
    // Starting a running QTimer begins its interval again, so rebuilds coming faster than the
    // interval would keep putting off the next redraw without this test.
    if (run && !flowTimer_.isActive()) flowTimer_.start();
    if (!run) flowTimer_.stop();
}

void RouteView::rebuild() {
    const QSize size = viewport()->size();
    // Mode and density are stored before the widgets are made: the cards take the density, the
    // canvas reads the mode when it paints, and resizeEvent compares both with the new size.
    mode_ = RouteLayout::modeFor(size.width());
    density_ = RouteLayout::densityFor(mode_, size.height(), static_cast<int>(model_.sources.size()),
                                       static_cast<int>(model_.destinations.size()));
    const bool routeCompact = mode_ == RouteLayout::Mode::compactHorizontal;
    const bool stacked = mode_ == RouteLayout::Mode::stacked;
    const int sourceCount = static_cast<int>(model_.sources.size());
    const int destinationCount = static_cast<int>(model_.destinations.size());
    // Empty when the model does not allow removal, whatever action is set.
    const std::function<void(const std::string&)> remove = model_.canRemove ? actions_.remove : nullptr;
    const RouteLayout::Widths widths = RouteLayout::widthsFor(mode_);

    auto* canvas = new RouteCanvas(*this, clock_);
    auto* sources = new DropZone("sourcesZone", actions_.dropSources, model_.highlightSources, canvas);
    auto* destinations = new DropZone("destinationsZone", actions_.dropDestinations, model_.highlightDestinations, canvas);
    canvas->sourcesZone = sources;
    canvas->destinationsZone = destinations;

    QBoxLayout* sourceLayout = stacked ? static_cast<QBoxLayout*>(new QHBoxLayout(sources))
                                       : static_cast<QBoxLayout*>(new QVBoxLayout(sources));
    sourceLayout->setContentsMargins(8, 8, 8, 8);
    sourceLayout->setSpacing(stacked ? 24 : 16);
    if (auto key = RouteLayout::sourceSlotKey(sourceCount)) sourceLayout->addWidget(new Slot(*key, sources));
    for (const RouteEndpoint& e : model_.sources) {
        auto* card = new EndpointView(e, model_.stage, density_, sourceCount, routeCompact, remove, sources);
        canvas->sourceCards.push_back(card);
        // In a column the card takes the column's width: with an alignment, Qt would size it to its
        // hint's width but measure the column at the full width, and wrapped texts would be squeezed.
        if (stacked) {
            sourceLayout->addWidget(card, 0, Qt::AlignTop);
        } else {
            sourceLayout->addWidget(card);
        }
    }

    const auto slotKey = RouteLayout::destinationSlotKey(model_.stage, destinationCount);
    if (stacked) {
        auto* grid = new QGridLayout(destinations);
        grid->setContentsMargins(8, 8, 8, 8);
        grid->setHorizontalSpacing(16);
        grid->setVerticalSpacing(16);
        // The 48 is the canvas's margins of 24 on both sides and the 16 the zone's of 8, so a
        // viewport of 700 leaves 636 for the cards. The result is a divisor below and must be at
        // least 1.
        const int columns = RouteLayout::stackedColumns(size.width() - 48 - 16);
        int index = 0;
        for (const RouteEndpoint& e : model_.destinations) {
            auto* card = new EndpointView(e, model_.stage, density_, sourceCount, false, remove, destinations);
            // Cards are stored in the model's order, here and in the column below; paintEvent
            // pairs curve and destination by index, so another order would colour the wrong curve.
            canvas->destinationCards.push_back(card);
            grid->addWidget(card, index / columns, index % columns, Qt::AlignTop | Qt::AlignLeft);
            ++index;
        }
        // After the loop the index is the number of cards, so the slot takes the next free cell:
        // with 4 cards in 3 columns, row 1, column 1.
        if (slotKey) grid->addWidget(new Slot(*slotKey, destinations), index / columns, index % columns, Qt::AlignTop);
    } else {
        auto* column = new QVBoxLayout(destinations);
        column->setContentsMargins(8, 8, 8, 8);
        column->setSpacing(RouteLayout::destinationSpacing(destinationCount));
        for (const RouteEndpoint& e : model_.destinations) {
            auto* card = new EndpointView(e, model_.stage, density_, sourceCount, routeCompact, remove, destinations);
            canvas->destinationCards.push_back(card);
            column->addWidget(card);
        }
        if (slotKey) column->addWidget(new Slot(*slotKey, destinations), 0, Qt::AlignLeft);
    }

    QWidget* box = nullptr;
    if (stacked) {
        QWidget* block = nodeBlock(model_.node, 104, 0, canvas, &box);
        auto* column = new QVBoxLayout(canvas);
        column->setContentsMargins(24, 16, 24, 16);
        column->setSpacing(24);
        column->addStretch(1);
        column->addWidget(sources, 0, Qt::AlignHCenter);
        column->addWidget(block, 0, Qt::AlignHCenter);
        column->addWidget(destinations, 0, Qt::AlignHCenter);
        column->addStretch(1);
    } else {
        QWidget* block = nodeBlock(model_.node, widths.nodeBox, widths.node, canvas, &box);
        sources->setFixedWidth(widths.sources);
        destinations->setFixedWidth(widths.destinations);
        auto* row = new QHBoxLayout(canvas);
        row->setContentsMargins(24, 16, 24, 16);
        row->setSpacing(0);
        row->addWidget(sources, 0, Qt::AlignVCenter);
        // The gap is the least distance the curves get; the equal stretches on both sides of the
        // node share what is left, so 100 to spare adds 50 to each.
        row->addSpacing(widths.gap);
        row->addStretch(1);
        row->addWidget(block, 0, Qt::AlignVCenter);
        row->addSpacing(widths.gap);
        row->addStretch(1);
        row->addWidget(destinations, 0, Qt::AlignVCenter);
    }
    canvas->nodeBox = box;
    // Switched before setWidget, which can scroll the area while it swaps the content:
    // publishZones would then reach through this pointer into the canvas being deleted.
    canvas_ = canvas;
    setWidget(canvas);  // deletes the previous content
    updateTimer();
    publishZones();
}

void RouteView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    const QSize size = viewport()->size();
    // Worked out from the new size and compared with what the last rebuild used, so a resize
    // within the same mode and density keeps its widgets, unless stacked.
    const RouteLayout::Mode mode = RouteLayout::modeFor(size.width());
    const RouteLayout::Density density = RouteLayout::densityFor(
        mode, size.height(), static_cast<int>(model_.sources.size()), static_cast<int>(model_.destinations.size()));
    // The stacked grid's columns follow the width too.
    if (mode != mode_ || density != density_ || mode == RouteLayout::Mode::stacked) {
        rebuild();
    } else {
        publishZones();
    }
}

void RouteView::moveEvent(QMoveEvent* event) {
    QScrollArea::moveEvent(event);
    // The frames are in window coordinates, so they change when the view moves within its window,
    // even though nothing inside it does.
    publishZones();
}

void RouteView::scrollContentsBy(int dx, int dy) {
    QScrollArea::scrollContentsBy(dx, dy);
    // Scrolling moves the canvas, and the zones with it, under a viewport that stays put.
    publishZones();
}

// mapTo needs the window to be an ancestor of the zones, so rebuild calls this only after
// setWidget has taken the canvas in. The frames are the zones' full rectangles, not clipped to the
// visible part of the scroll area.
void RouteView::publishZones() {
    if (!actions_.zoneFrames || !canvas_) return;
    QWidget* root = window();
    auto frame = [root](QWidget* zone) { return QRect(zone->mapTo(root, QPoint(0, 0)), zone->size()); };
    actions_.zoneFrames(frame(canvas_->sourcesZone), frame(canvas_->destinationsZone));
}

}  // namespace tallyport::mainwindow
