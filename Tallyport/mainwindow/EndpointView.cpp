/*
 * Draws one endpoint of a route as a card: a device picture beside or above a text column with
 * markers, name, figures, a bar, an outcome and report buttons. EndpointView builds the whole tree
 * of children in its constructor from one RouteEndpoint, so data flows one way, from that value
 * into labels and bars. DeviceBadges paints its markers itself: each resize makes choose() measure
 * the room and store a form and line starts, which paintEvent() then follows. Measuring and
 * painting share the same fonts, gaps and paddings, and these must change together.
 */
#include "Tallyport/mainwindow/EndpointView.h"

#include "Tallyport/core/FormatControls.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/DeviceArt.h"
#include "Tallyport/ui/Accessibility.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/Glyphs.h"
#include "Tallyport/ui/DesktopOpen.h"
#include "Tallyport/ui/QtString.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>

namespace tallyport::mainwindow {

namespace {

using ui::qt;

// Outside text (names, paths, figures) must never be read as markup.
QLabel* plainLabel(const QString& text, const QFont& font, const ui::DynamicColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The format stays on the label, so a text set later, as the endpoint name is, is shown
    // literally too. With Qt's default automatic format, a volume called "<b>A</b>" would lose its
    // tags and turn bold.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    ui::bindTokenColor(label, QPalette::WindowText, color);
    return label;
}

// Tones run in order of gravity from 2 up: 0 is online, 1 offline, 2 a current activity, 3 a
// warning, 4 critical. DeviceBadges::worded() compares these numbers, so a new tone has to fit
// this order and not only get a colour here.
QColor toneColour(int tone) {
    switch (tone) {
        case 0: return ui::TP::verified().resolve();
        case 1: return ui::TP::textTertiary().resolve();
        case 2: return ui::TP::accent().resolve();
        case 3: return ui::TP::warning().resolve();
        default: return ui::TP::failure().resolve();
    }
}

// Opens a report with the desktop, off the window's thread: a folder in the file manager, a file
// in its default application; says so over `from`'s window when the desktop does not.
void openReport(QWidget* from, const std::string& path) { ui::openOnDesktop(from, ui::DesktopRequest::fileOrFolder, path); }

// A report's button; the first one carries the folder symbol, drawn again in the button's text
// colour whenever its palette changes (the appearance, its enabled state).
class ReportButton : public QPushButton {
public:
    // An empty `unavailable` text is what makes the report openable; otherwise that text is the
    // reason shown, and no click handler is connected at all.
    ReportButton(const RouteReport& report, bool withSymbol, QWidget* parent)
        : QPushButton(qt(report.label), parent), withSymbol_(withSymbol) {
        setObjectName(QStringLiteral("reportButton"));
        setProperty("path", qt(report.path));
        setFont(ui::TP::Font::detail());
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        if (report.unavailable.empty()) {
            setAccessibleDescription(qt(shownName(report.path)));
            // The handler keeps its own copy of the path, because `report` is a reference that
            // need not outlive the constructor.
            const std::string path = report.path;
            QObject::connect(this, &QPushButton::clicked, this, [this, path] { openReport(this, path); });
        } else {
            // It says why it does nothing, rather than open a path that is not there.
            setEnabled(false);
            setToolTip(qt(report.unavailable));
            setAccessibleDescription(qt(report.unavailable));
        }
        // An enabled button may see no change event after it is built, so the symbol gets its
        // first drawing here. It must follow setFont(), since the symbol's side is the height of
        // the font.
        drawSymbol();
    }

protected:
    void changeEvent(QEvent* event) override {
        QPushButton::changeEvent(event);
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) drawSymbol();
    }

private:
    // Replaces the whole icon at each call, so that a change of colour leaves nothing of the old
    // drawing. Buttons without a symbol return at once, which lets changeEvent() call this
    // unconditionally.
    void drawSymbol() {
        if (!withSymbol_) return;
        const int side = QFontMetrics(font()).height();
        // The pixmap is sized in device pixels and then told its ratio: a side of 16 at ratio 2
        // gives 32 by 32 pixels that still lay out as 16 by 16. Without the ratio the symbol would
        // be blurred or of the wrong size on a dense screen.
        QPixmap symbol(QSize(side, side) * devicePixelRatioF());
        symbol.setDevicePixelRatio(devicePixelRatioF());
        symbol.fill(Qt::transparent);
        {
            // The inner block ends the painter before the pixmap is copied into the icon; a pixmap
            // should not be copied while it is being painted on.
            QPainter painter(&symbol);
            const auto group = isEnabled() ? QPalette::Active : QPalette::Disabled;
            ui::drawGlyph(painter, "folder", QRectF(0, 0, side, side), palette().color(group, QPalette::ButtonText));
        }
        // The same pixmap for the disabled state: the style would grey it out once more.
        QIcon icon;
        icon.addPixmap(symbol, QIcon::Normal);
        icon.addPixmap(symbol, QIcon::Disabled);
        setIcon(icon);
        setIconSize(QSize(side, side));
    }

    bool withSymbol_;
};

}  // namespace

// Fixes the markers and their order once: online or offline first, then at most one activity, then
// at most one alert. The words are translated here and stored, so the widths measured later are
// those of the language at construction.
DeviceBadges::DeviceBadges(RouteRole role, bool online, DeviceActivity activity, bool warning, bool critical,
                           int sourceCount, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("deviceBadges"));
    chip_ = qt(RouteLayout::roleChipText(role, sourceCount));
    chipFilled_ = role.kind == RouteRole::Kind::source;
    items_.push_back(online ? Item{"circle.fill", qt(L::t("badge.online")), 0}
                            : Item{"circle.dashed", qt(L::t("badge.offline")), 1});
    if (activity == DeviceActivity::reading) items_.push_back({"arrow.down.doc", qt(L::t("badge.reading")), 2});
    if (activity == DeviceActivity::writing) {
        items_.push_back({"arrow.triangle.2.circlepath", qt(L::t("badge.writing")), 2});
    }
    if (activity == DeviceActivity::paused) items_.push_back({"pause.fill", qt(L::t("badge.paused")), 2});
    // Critical hides warning: with both flags set, only the critical marker is added, so the row
    // never shows two alerts.
    if (critical) {
        items_.push_back({"xmark.octagon.fill", qt(L::t("badge.critical")), 4});
    } else if (warning) {
        items_.push_back({"exclamationmark.triangle.fill", qt(L::t("badge.warning")), 3});
    }
    setAccessibleName(qt(RouteLayout::badgeAccessibilityText(role, online, activity, warning, critical, sourceCount)));
    ui::markCombined(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Qt layouts ask heightForWidth() only of a widget whose policy declares it; without this the
    // markers would keep the height of a single line when they wrap.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Decides which markers keep their word in each form. For an offline device with a warning,
// `attention` writes both words, `gravest` only the warning, and `symbols` neither. An online
// marker (tone 0) or an activity (tone 2) has its word only in `full`.
bool DeviceBadges::worded(const Item& item, Form form) {
    switch (form) {
        case Form::full: return true;
        case Form::attention: return item.tone == 1 || item.tone >= 3;
        case Form::gravest: return item.tone >= 3;
        case Form::symbols: return false;
    }
    return false;
}

// Adds by hand the letter spacing of 0.6 per character that paintEvent() puts on its font, as the
// font measured here has none: 10 characters add 6. The 12 is the padding, 6 on each side. An
// empty chip takes no width, and the sums that use this then leave out the gap after it too.
int DeviceBadges::chipWidth() const {
    return chip_.isEmpty()
               ? 0
               : QFontMetrics(ui::TP::Font::roleChip()).horizontalAdvance(chip_) + int(0.6 * chip_.size()) + 12;
}

int DeviceBadges::itemWidth(const Item& item, Form form) const {
    const QFontMetrics detail(ui::TP::Font::detail());
    return detail.height() + (worded(item, form) ? 3 + detail.horizontalAdvance(item.text) : 0);
}

int DeviceBadges::lineHeight() { return QFontMetrics(ui::TP::Font::roleChip()).height() + 6; }

// Width of everything on one line. In `full`, a chip of 60 and markers of 50 and 70 give 60 + 8 +
// 50 + 8 + 70 = 196; the shorter forms use gaps of 4, as paintEvent() does.
int DeviceBadges::width(Form form) const {
    const int spacing = form != Form::full ? 4 : 8;
    int w = chipWidth();
    for (const Item& item : items_) {
        if (w > 0) w += spacing;
        w += itemWidth(item, form);
    }
    return w;
}

// Returns the index of the first marker of each line, so the size of the result is the number of
// lines. With a chip of 60, markers of 50 and 70 and a room of 150, the first marker ends at 118,
// the second would end at 196, and the result is {0, 1}. It measures with all words, so it only
// has meaning for the `full` form.
std::vector<int> DeviceBadges::lineStarts(int room) const {
    // The chip, then each marker with its word, on as many lines as `room` needs: a marker moves to
    // the next line whole, never cut between its symbol and its word.
    std::vector<int> starts{0};
    int x = chipWidth();
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const int w = itemWidth(items_[i], Form::full);
        // The test on x lets an empty line take a marker of whatever width, so no line is left
        // without one; wordsFit() is what rules out a marker wider than the room.
        if (x > 0 && x + 8 + w > room) {
            starts.push_back(static_cast<int>(i));
            x = w;
        } else {
            x += (x > 0 ? 8 : 0) + w;
        }
    }
    return starts;
}

bool DeviceBadges::wordsFit(int room) const {
    // Every marker, and the chip, fits a line of its own.
    if (chipWidth() > room) return false;
    return std::all_of(items_.begin(), items_.end(),
                       [&](const Item& item) { return itemWidth(item, Form::full) <= room; });
}

QSize DeviceBadges::sizeHint() const { return {width(Form::full), lineHeight()}; }

QSize DeviceBadges::minimumSizeHint() const {
    // As narrow as the widest marker with its word: narrower, the words would go.
    int widest = chipWidth();
    for (const Item& item : items_) widest = std::max(widest, itemWidth(item, Form::full));
    return {widest, lineHeight()};
}

int DeviceBadges::heightForWidth(int w) const {
    // The room choose() will find at that width: a card narrower than the markers clips them.
    if (parentWidget() && parentWidget()->width() - x() > 0) w = std::min(w, parentWidget()->width() - x());
    // Only the full form wraps. When a single word does not fit, choose() falls back to a shorter
    // form, which always has one line.
    const int lines = wordsFit(w) ? static_cast<int>(lineStarts(w).size()) : 1;
    return lines * lineHeight() + (lines - 1) * lineGap;
}

void DeviceBadges::choose() {
    // Narrow (a run with several copies, a longer language): the markers keep their words over a
    // second line; only a card too narrow for a single word shows symbols, the words of what needs
    // attention kept as long as they fit.
    // A card narrower than the markers asked for clips them at its edge: only its room counts.
    const int room = parentWidget() ? std::min(QWidget::width(), parentWidget()->width() - x()) : QWidget::width();
    // Symbols alone are the fallback, set first so that it stands when neither loop form below
    // fits. The loop goes from more words to fewer, so the first form that fits keeps the most
    // text.
    form_ = Form::symbols;
    starts_ = {0};
    if (wordsFit(room)) {
        form_ = Form::full;
        starts_ = lineStarts(room);
    } else {
        for (const Form form : {Form::attention, Form::gravest}) {
            if (width(form) <= room) {
                form_ = form;
                break;
            }
        }
    }
    // The words dropped from the drawing come back in the tooltip. In the full form the list is
    // empty, and the empty string removes an earlier tooltip.
    QStringList tips;
    if (form_ != Form::full) {
        for (const Item& item : items_) tips << item.text;
    }
    setToolTip(tips.join(QStringLiteral(", ")));
    // A change of form or of line count can need another height than the layout gave, and the
    // layout learns of it only through updateGeometry(). Asking only when the heights differ
    // avoids a needless layout pass at each resize.
    if (heightForWidth(room) != height()) updateGeometry();
}

void DeviceBadges::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The choice rests on width, so it is made here, before the next paint, and not while
    // painting, where a request for new geometry would come too late for the frame.
    choose();
}

// Follows form_ and starts_ as choose() left them and measures no room itself. Each advance of x
// has to match itemWidth() and width(), or the markers would run past the place reserved for them.
void DeviceBadges::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor primary = ui::TP::textPrimary().resolve();
    double x = 0;
    const double h = lineHeight();
    if (!chip_.isEmpty()) {
        QFont font = ui::TP::Font::roleChip();
        // The same 0.6 that chipWidth() adds per character.
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
        const QFontMetrics metrics(font);
        // The half-unit inset puts the centre of the one-unit outline inside the widget; at 0 half
        // of the stroke would fall outside the edge.
        const QRectF chip(0.5, 0.5, metrics.horizontalAdvance(chip_) + 12, h - 1);
        if (chipFilled_) {
            p.setPen(Qt::NoPen);
            p.setBrush(primary);
        } else {
            p.setPen(QPen(primary, 1));
            p.setBrush(Qt::NoBrush);
        }
        p.drawRoundedRect(chip, 4, 4);
        p.setFont(font);
        p.setPen(chipFilled_ ? ui::TP::background().resolve() : primary);
        p.drawText(chip, Qt::AlignCenter, chip_);
        x = chip.right() + (form_ != Form::full ? 4 : 8);
    }
    const QFont detail = ui::TP::Font::detail();
    const QFontMetrics metrics(detail);
    const double icon = metrics.height() * 0.8;
    p.setFont(detail);
    double y = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (i > 0 && std::find(starts_.begin(), starts_.end(), static_cast<int>(i)) != starts_.end()) {
            x = 0;
            // The same step that heightForWidth() counts: one line height and one lineGap between
            // two lines.
            y += h + lineGap;
        }
        const QColor colour = toneColour(item.tone);
        ui::drawGlyph(p, item.symbol, QRectF(x, y + (h - icon) / 2, icon, icon), colour);
        x += icon;
        if (worded(item, form_)) {
            p.setPen(colour);
            x += 3;
            const int w = metrics.horizontalAdvance(item.text);
            // The rectangle is one unit wider than the measured word, so rounding does not clip
            // its last letter; x still moves on by the measured width.
            p.drawText(QRectF(x, y, w + 1, h), Qt::AlignVCenter | Qt::AlignLeft, item.text);
            x += w;
        }
        x += form_ != Form::full ? 4 : 8;
    }
}

// The parameter is moved into endpoint_ first, so the body reads only the member. A source stacks
// its picture above the text, other roles put it to the left. infoWidth_ is the common measure for
// the column: the markers' room, the shortened name and the place of the caption are all worked
// out from it.
EndpointView::EndpointView(RouteEndpoint endpoint, RouteStage stage, RouteLayout::Density density, int sourceCount,
                           bool routeCompact, std::function<void(const std::string&)> onRemove, QWidget* parent)
    : QWidget(parent), endpoint_(std::move(endpoint)) {
    setObjectName(QStringLiteral("endpoint"));
    setProperty("path", qt(endpoint_.path));
    const bool isSource = endpoint_.role.kind == RouteRole::Kind::source;
    infoWidth_ = RouteLayout::infoColumnWidth(isSource, routeCompact, density);

    QBoxLayout* layout = isSource ? static_cast<QBoxLayout*>(new QVBoxLayout(this))
                                  : static_cast<QBoxLayout*>(new QHBoxLayout(this));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(isSource ? 8 : 12);
    // Without a classification the device is drawn as a generic external one.
    const DeviceKind kind = endpoint_.media ? endpoint_.media->kind : DeviceKind::externalDevice;
    layout->addWidget(new DeviceArt(kind, RouteLayout::artSize(density), !endpoint_.online, this),
                      0, isSource ? Qt::AlignLeft : Qt::AlignVCenter);

    auto* info = new QWidget(this);
    info->setObjectName(QStringLiteral("endpointInfo"));
    info->setMaximumWidth(infoWidth_);
    auto* column = new QVBoxLayout(info);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto* badgeRow = new QHBoxLayout();
    badgeRow->setSpacing(0);
    auto* badges = new DeviceBadges(endpoint_.role, endpoint_.online, endpoint_.activity, endpoint_.warning,
                                    endpoint_.critical, sourceCount, info);
    badgeRow->addWidget(badges, 1);
    // The click handler below calls onRemove without testing it, and an empty std::function throws
    // when called, so showsRemove() has to refuse an empty callback.
    const bool removable = RouteLayout::showsRemove(stage, static_cast<bool>(onRemove));
    // The markers claim the room of the card's text column, not only that of its widest line: a
    // card whose name and figures are short still says "offline" or "writing" in words.
    const int room = infoWidth_ - (removable ? QFontMetrics(font()).height() + 8 : 0);
    // Between two bounds: never below the widest single marker, and otherwise the one-line width
    // as far as the room goes. With a widest marker of 90, a full line of 260 and a room of 180
    // the minimum is 180; a full line of 150 would ask only 150.
    badges->setMinimumWidth(std::max(badges->minimumSizeHint().width(), std::min(badges->sizeHint().width(), room)));
    if (removable) {
        auto* remove = new QToolButton(info);
        remove->setObjectName(QStringLiteral("removeButton"));
        remove->setAutoRaise(true);
        remove->setText(QStringLiteral("✕"));
        remove->setToolTip(qt(L::t("route.remove")));
        remove->setAccessibleName(qt(L::t("route.remove") + " " + endpoint_.name));
        const std::string path = endpoint_.path;
        QObject::connect(remove, &QToolButton::clicked, remove, [onRemove, path] { onRemove(path); });
        badgeRow->addWidget(remove);
    }
    column->addLayout(badgeRow);

    QLabel* name = plainLabel(QString(), ui::TP::Font::deviceName(), ui::TP::textPrimary(), info);
    name->setObjectName(QStringLiteral("endpointName"));
    // Shortened in the middle to about two column widths, less 8 because words seldom fill a line
    // exactly: a column of 200 allows 392. Word wrap then spreads the result over the lines,
    // keeping both ends of a long name visible.
    name->setText(QFontMetrics(name->font()).elidedText(qt(endpoint_.name), Qt::ElideMiddle, infoWidth_ * 2 - 8));
    name->setWordWrap(true);
    name->setToolTip(qt(shownName(endpoint_.path)));
    column->addWidget(name);

    QLabel* kindLine = plainLabel(qt(RouteLayout::kindLine(endpoint_)), ui::TP::Font::detail(), ui::TP::textSecondary(), info);
    kindLine->setObjectName(QStringLiteral("kindLine"));
    kindLine->setWordWrap(true);
    column->addWidget(kindLine);

    const QFont figureFont = density == RouteLayout::Density::large ? ui::TP::Font::figure() : ui::TP::Font::figureCompact();
    QLabel* figure = plainLabel(qt(endpoint_.figure), figureFont, ui::TP::textPrimary(), info);
    figure->setObjectName(QStringLiteral("figure"));
    QLabel* caption = plainLabel(qt(endpoint_.figureCaption), ui::TP::Font::detail(), ui::TP::textSecondary(), info);
    caption->setObjectName(QStringLiteral("figureCaption"));
    // The 4 is the spacing figureLine gets when the two stand side by side. With a column of 200
    // the limit is 184: a figure of 90 and a caption of 70 make 164 and share a line, while a
    // caption of 100 makes 194 and goes below.
    const int beside = QFontMetrics(figureFont).horizontalAdvance(figure->text()) + 4 +
                       QFontMetrics(caption->font()).horizontalAdvance(caption->text());
    // The figure keeps its whole width; the zone's own padding comes off the column's width.
    figure->setMinimumWidth(figure->sizeHint().width());
    const bool fitsBeside = beside <= infoWidth_ - 16;
    QBoxLayout* figureLine = fitsBeside ? static_cast<QBoxLayout*>(new QHBoxLayout())
                                                  : static_cast<QBoxLayout*>(new QVBoxLayout());
    figureLine->setSpacing(fitsBeside ? 4 : 0);
    figureLine->addWidget(figure, 0, Qt::AlignBottom | Qt::AlignLeft);
    if (fitsBeside) {
        figureLine->addWidget(caption, 0, Qt::AlignBottom | Qt::AlignLeft);
    } else {
        // Below the figure the caption has the column's width, over as many lines as it needs
        // (with an alignment Qt would measure it at its hint's width and squeeze its lines).
        caption->setWordWrap(true);
        figureLine->addWidget(caption);
    }
    figureLine->addStretch(1);
    column->addLayout(figureLine);

    // Progress takes precedence over capacity: an endpoint with both shows only the progress bar,
    // and one with neither shows no bar.
    if (endpoint_.progress) {
        auto* bar = new QProgressBar(info);
        bar->setObjectName(QStringLiteral("progressBar"));
        bar->setRange(0, 1000);
        // The fraction is expected between 0 and 1 and is cut to thousandths: 0.4567 becomes 456
        // of 1000, a finer step than whole percents.
        bar->setValue(static_cast<int>(*endpoint_.progress * 1000));
        bar->setTextVisible(false);
        bar->setMaximumWidth(220);
        bar->setFixedHeight(6);
        // Starts at the accent colour for a copy still under way; an outcome, once present,
        // replaces it. It is a pointer because a reference could not be aimed at another colour
        // afterwards.
        const ui::DynamicColor* tint = &ui::TP::accent();
        if (endpoint_.outcome) {
            switch (*endpoint_.outcome) {
                case DestinationOutcome::verified: tint = &ui::TP::verified(); break;
                case DestinationOutcome::verifiedWithWarnings: tint = &ui::TP::warning(); break;
                case DestinationOutcome::failed: tint = &ui::TP::failure(); break;
                case DestinationOutcome::cancelled: tint = &ui::TP::textSecondary(); break;
            }
        }
        ui::bindTokenColor(bar, QPalette::Highlight, *tint);
        column->addWidget(bar);
    } else if (endpoint_.capacity) {
        // The second argument is the free space, derived from total and used: 1000 with 600 used
        // gives 400.
        auto* bar = new ui::TPCapacityBar(endpoint_.capacity->total, endpoint_.capacity->total - endpoint_.capacity->used,
                                          endpoint_.capacity->incoming, info);
        bar->setObjectName(QStringLiteral("capacityBar"));
        bar->setMaximumWidth(220);
        column->addWidget(bar);
    }

    if (!endpoint_.secondary.empty()) {
        QLabel* secondary = plainLabel(qt(endpoint_.secondary), ui::TP::Font::detail(), ui::TP::textTertiary(), info);
        secondary->setObjectName(QStringLiteral("secondary"));
        secondary->setWordWrap(true);
        column->addWidget(secondary);
    }

    if (endpoint_.outcome) {
        ui::TPStatus status = ui::TPStatus::neutral;
        switch (*endpoint_.outcome) {
            case DestinationOutcome::verified: status = ui::TPStatus::verified; break;
            case DestinationOutcome::verifiedWithWarnings: status = ui::TPStatus::warning; break;
            case DestinationOutcome::failed: status = ui::TPStatus::failure; break;
            case DestinationOutcome::cancelled: status = ui::TPStatus::neutral; break;
        }
        // An explicit key wins over the general one; otherwise the key is built from the outcome's
        // raw value, so each raw value needs a "destOutcome." entry in the translations.
        const std::string label = endpoint_.outcomeLabelKey.empty()
                                      ? "destOutcome." + std::string(rawValue(*endpoint_.outcome))
                                      : endpoint_.outcomeLabelKey;
        auto* badge = new ui::TPStatusBadge(status, qt(L::t(label)), info);
        badge->setObjectName(QStringLiteral("outcomeBadge"));
        column->addWidget(badge, 0, Qt::AlignLeft);
    }

    if (!endpoint_.reports.empty()) {
        // The first report (the job folder) with the folder symbol, then a row of the others.
        auto* reports = new QVBoxLayout();
        reports->setSpacing(4);
        // front() is valid only because of the emptiness test above. Of three reports, the first
        // stands alone on its line and the other two share the row below; with a single report
        // that row holds nothing but its stretch.
        reports->addWidget(new ReportButton(endpoint_.reports.front(), true, info), 0, Qt::AlignLeft);
        auto* row = new QHBoxLayout();
        row->setSpacing(4);
        for (std::size_t i = 1; i < endpoint_.reports.size(); ++i) {
            row->addWidget(new ReportButton(endpoint_.reports[i], false, info), 0, Qt::AlignVCenter);
        }
        row->addStretch(1);
        reports->addLayout(row);
        column->addLayout(reports);
    }

    // Added last, so it follows the picture in both directions. The stretch of 1 gives the column
    // the space the picture leaves, and the top alignment keeps its text from being spread over a
    // taller card.
    layout->addWidget(info, 1, Qt::AlignTop);
    setAccessibleName(qt(RouteLayout::accessibilitySummary(endpoint_)));
    ui::markCombined(this);
}

}  // namespace tallyport::mainwindow
