/*
 * Draws the incident column as a vertically scrolling area: a headline with its status mark, the
 * incidents with the passed checks below them, and a footnote. `setContent` compares the new model
 * and the interface language with what is already drawn, updates headline and footnote in place,
 * and has `rebuildSections` replace the middle part whole. An incident row is built once from its
 * Incident and not updated later; a change makes new rows. The custom-painted widgets keep colour
 * tokens and resolve them at each paint.
 */
#include "Tallyport/mainwindow/IncidentPanel.h"

#include "Tallyport/ui/Accessibility.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/Glyphs.h"
#include "Tallyport/ui/QtString.h"

#include <QAction>
#include <QClipboard>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cstring>
#include <utility>

namespace tallyport::mainwindow {

namespace {

using ui::qt;

// Works on its own copy of the font, so the caller's font keeps its weight.
QFont semibold(QFont font) {
    font.setWeight(QFont::DemiBold);
    return font;
}

const char* severitySymbol(Incident::Severity severity) {
    switch (severity) {
    case Incident::Severity::info: return "info.circle.fill";
    case Incident::Severity::warning: return "exclamationmark.triangle.fill";
    case Incident::Severity::blocking: return "xmark.octagon.fill";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can still warn when a new severity is left out.
    return "info.circle.fill";
}

// Hands back the token, not a resolved colour: the row's bar and the mark resolve it each time
// they paint.
const ui::DynamicColor& severityColour(Incident::Severity severity) {
    switch (severity) {
    case Incident::Severity::info: return ui::TP::info();
    case Incident::Severity::warning: return ui::TP::warning();
    case Incident::Severity::blocking: return ui::TP::failure();
    }
    return ui::TP::info();
}

// Gives a catalogue key, not text; the row looks it up in the language current when it is built.
std::string severityKey(Incident::Severity severity) {
    switch (severity) {
    case Incident::Severity::info: return "severity.info";
    case Incident::Severity::warning: return "severity.warning";
    case Incident::Severity::blocking: return "severity.blocking";
    }
    return "severity.info";
}

// A hairline in the border token.
class Hairline : public QWidget {
public:
    // Only the height is fixed; the width comes from the layout.
    explicit Hairline(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), ui::TP::border().resolve()); }
};

// The scrolled column, over the surface colour whatever the appearance.
class Surface : public QWidget {
public:
    explicit Surface(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), ui::TP::surface().resolve()); }
};

}  // namespace

// A symbol in a token colour, as tall as the first line of the text beside it, so that both share
// that line.
class StatusMark : public QWidget {
public:
    StatusMark(const char* symbol, ui::DynamicColor colour, const QFont& lineFont, double scale, QWidget* parent)
        : QWidget(parent), symbol_(symbol), colour_(std::move(colour)), scale_(scale) {
        // Only the font's line height is used, for both sides, so the mark stays square. It is
        // measured once, here: a later change of font needs a new mark.
        const int line = QFontMetrics(lineFont).height();
        setFixedSize(line, line);
    }
    void set(const char* symbol, ui::DynamicColor colour) {
        symbol_ = symbol;
        colour_ = std::move(colour);
        update();
    }
    const char* symbol() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // The glyph is a centred square inside the widget. With a line of 20 and a scale of 0.9,
        // side is 18 and the box starts at 1, 1.
        const double side = width() * scale_;
        const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
        (void)ui::drawGlyph(painter, symbol_, box, colour_.resolve());
    }

private:
    // Only the pointer is kept, so the characters must outlive the mark, as a string literal does.
    const char* symbol_;
    ui::DynamicColor colour_;
    double scale_;
};

// Keeps two forms of the same path: `text_` is what is painted, measured and spoken, `path_` is
// what `copy` puts on the clipboard.
IncidentSubject::IncidentSubject(QString text, QString path, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), path_(std::move(path)) {
    setObjectName(QStringLiteral("incidentSubject"));
    setAccessibleName(text_);
    setFont(ui::TP::Font::mono());
    // Without a focus policy a click would not bring the key presses that `keyPressEvent` handles,
    // nor the focus loss that clears the selection.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    // However long the path, the row keeps the column's width.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* copyAction = new QAction(qt(L::t("log.copy")), this);
    connect(copyAction, &QAction::triggered, this, [this] {
        // Selects before copying, so that the highlight marks what went to the clipboard however
        // the menu was opened.
        selected_ = true;
        update();
        copy();
    });
    addAction(copyAction);
    // Qt builds the menu from the widget's own actions, so no context menu handler is needed.
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

// Elides for the width of the moment, so a resize needs no stored state. The cut is in the middle,
// which keeps the start of the path and its last component in view as far as they fit.
QString IncidentSubject::shownText() const {
    return QFontMetrics(font()).elidedText(text_, Qt::ElideMiddle, width());
}

// The path itself, which a paste must reach, not its shown form.
void IncidentSubject::copy() const { QGuiApplication::clipboard()->setText(path_); }

// The width is that of the whole text, but the Ignored policy set in the constructor lets the
// layout give less; only the height is binding.
QSize IncidentSubject::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text_) + 1, ui::textLine(font(), text_).height()};
}

// A minimum width of zero lets the column become narrower than the path, which is then elided.
QSize IncidentSubject::minimumSizeHint() const { return {0, ui::textLine(font(), text_).height()}; }

void IncidentSubject::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QString shown = shownText();
    const QFontMetrics metrics(font());
    QColor ink = ui::TP::textTertiary().resolve();
    if (selected_) {
        // The band is two pixels wider than the text but never wider than the widget. In a widget
        // 200 wide with 150 of text it is 152 wide. Right to left, its last pixel is moved to 199,
        // so it starts at 48 and the text at 50.
        QRect band(0, 0, std::min(width(), metrics.horizontalAdvance(shown) + 2), height());
        if (isRightToLeft()) band.moveRight(width() - 1);
        painter.fillRect(band, palette().color(QPalette::Highlight));
        ink = palette().color(QPalette::HighlightedText);
    }
    painter.setPen(ink);
    // The baseline placed by hand: the isolates around a path may come from a font with a taller
    // line, which centring the text's own line would follow down past the underscores' row.
    const int x = isRightToLeft() ? width() - metrics.horizontalAdvance(shown) : 0;
    // The line is measured from the full `text_`, as in `sizeHint`, not from the elided form, so
    // height and baseline agree and the text does not shift when the width changes.
    painter.drawText(QPointF(x, ui::textLine(font(), text_).baselineIn(height())), shown);
}

void IncidentSubject::mousePressEvent(QMouseEvent* event) {
    // A path is only useful whole: any press selects all of it.
    selected_ = true;
    setFocus(Qt::MouseFocusReason);
    update();
    // Accepted here, the press does not travel on to the row or the scroll area.
    event->accept();
}

void IncidentSubject::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::SelectAll)) {
        selected_ = true;
        update();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        // With nothing selected, the shortcut is consumed all the same and the clipboard keeps
        // what it had.
        if (selected_) copy();
        return;
    }
    // The base class ignores keys it has no use for, which passes them on to the parents.
    QWidget::keyPressEvent(event);
}

void IncidentSubject::focusOutEvent(QFocusEvent* event) {
    // The context menu takes the focus for a moment; the selection it copies stays.
    if (event->reason() != Qt::PopupFocusReason) {
        // Focus moving elsewhere ends the selection, so clicking another path takes the highlight
        // off this one.
        selected_ = false;
        update();
    }
    QWidget::focusOutEvent(event);
}

QString IncidentRow::fmt(std::string_view key, const std::vector<std::string>& args) {
    return qt(incidentText(key, args));
}

// Builds the lines from top to bottom: severity, title, cause, then advice and path where the
// incident has them. The body reads `incident_`, as the parameter has already been moved from.
IncidentRow::IncidentRow(Incident incident, QWidget* parent) : QWidget(parent), incident_(std::move(incident)) {
    setObjectName(QStringLiteral("incidentRow"));
    auto* lines = new QVBoxLayout(this);
    // The left inset is the side on which `paintEvent` draws the severity bar in a left-to-right
    // layout.
    lines->setContentsMargins(8, 0, 0, 0);
    lines->setSpacing(4);

    const ui::DynamicColor& tone = severityColour(incident_.severity);
    auto* severity = new QWidget(this);
    severity->setObjectName(QStringLiteral("incidentSeverity"));
    auto* severityRow = new QHBoxLayout(severity);
    severityRow->setContentsMargins(0, 0, 0, 0);
    severityRow->setSpacing(4);
    const QString severityText = qt(L::t(severityKey(incident_.severity)));
    severityRow->addWidget(new StatusMark(severitySymbol(incident_.severity), tone, ui::TP::Font::roleChip(), 0.9, severity),
                           0, Qt::AlignTop);
    auto* severityLabel = new ui::TPText(severityText.toUpper(), ui::TP::Font::roleChip(), tone, severity);
    severityLabel->setObjectName(QStringLiteral("incidentSeverityText"));
    severityLabel->setTracking(0.6);
    // Spoken as written: an upper-case word may be spelled out letter by letter.
    severityLabel->setAccessibleName(severityText);
    severityRow->addWidget(severityLabel, 1);
    lines->addWidget(severity);

    auto* title = new ui::TPText(fmt(incident_.titleKey, incident_.titleArgs), semibold(ui::TP::Font::label()),
                                 ui::TP::textPrimary(), this);
    title->setObjectName(QStringLiteral("incidentTitle"));
    title->setWrapping(true);
    lines->addWidget(title);

    auto* cause = new ui::TPText(fmt(incident_.causeKey, incident_.causeArgs), ui::TP::Font::detail(),
                                 ui::TP::textSecondary(), this);
    cause->setObjectName(QStringLiteral("incidentCause"));
    cause->setWrapping(true);
    lines->addWidget(cause);

    // Advice is optional: a queue card that succeeded, for one, carries no action key.
    if (incident_.actionKey) {
        const QString prefix = qt(L::t("incident.actionPrefix"));
        const QString advice = fmt(*incident_.actionKey, incident_.actionArgs);
        // Markup only of our own making: both texts are escaped, so neither a catalogue text nor
        // an argument (often a path) is ever read as markup.
        auto* action = new QLabel(QStringLiteral("<b>") + prefix.toHtmlEscaped() + QStringLiteral(" </b>") +
                                      advice.toHtmlEscaped(),
                                  this);
        action->setObjectName(QStringLiteral("incidentAction"));
        action->setTextFormat(Qt::RichText);
        action->setFont(ui::TP::Font::detail());
        action->setWordWrap(true);
        // The label's text holds tags, so the spoken name is put together again from the plain,
        // unescaped parts.
        action->setAccessibleName(prefix + QLatin1Char(' ') + advice);
        lines->addWidget(action);
    }

    // An incident need not be about a single path: when two or more sources stop answering
    // together, the subject is empty and no path line is added.
    if (!incident_.subject.empty()) {
        lines->addWidget(new IncidentSubject(qt(incidentSubjectText(incident_)), qt(incident_.subject), this));
    }

    ui::markCombined(this);
}

void IncidentRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const double x = isRightToLeft() ? width() - barWidth : 0;
    // The bar spans the full height of the row at its leading edge: x is 0 left to right, and the
    // width less `barWidth` right to left.
    painter.fillRect(QRectF(x, 0, barWidth, height()), severityColour(incident_.severity).resolve());
}

// Makes the parts that last as long as the panel. `setContent` and `rebuildSections` use them
// without a null check, so they must all exist before the call at the end.
IncidentPanel::IncidentPanel(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    // With the surface resized to the viewport, the content has to fit the width: texts wrap and
    // paths are elided instead of scrolling sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(true);

    auto* surface = new Surface(this);
    surface->setObjectName(QStringLiteral("incidentSurface"));
    column_ = new QVBoxLayout(surface);
    column_->setContentsMargins(16, 16, 16, 16);
    column_->setSpacing(12);

    headline_ = new QWidget(surface);
    headline_->setObjectName(QStringLiteral("incidentHeadline"));
    auto* headlineRow = new QHBoxLayout(headline_);
    headlineRow->setContentsMargins(0, 0, 0, 0);
    headlineRow->setSpacing(8);
    headlineMark_ = new StatusMark(ui::TP::symbolName(ui::TPStatus::neutral), ui::TP::tone(ui::TPStatus::neutral),
                                   ui::TP::Font::panelTitle(), 0.85, headline_);
    headlineText_ = new ui::TPText(QString(), ui::TP::Font::panelTitle(), ui::TP::textPrimary(), headline_);
    headlineText_->setObjectName(QStringLiteral("incidentHeadlineText"));
    headlineText_->setWrapping(true);
    headlineRow->addWidget(headlineMark_, 0, Qt::AlignTop);
    headlineRow->addWidget(headlineText_, 1);
    ui::markCombined(headline_);
    column_->addWidget(headline_);

    // An empty placeholder that holds the place between headline and footnote; `rebuildSections`
    // finds the position by this widget when it puts the real sections in.
    sections_ = new QWidget(surface);
    column_->addWidget(sections_);

    footnote_ = new ui::TPText(QString(), ui::TP::Font::detail(), ui::TP::textTertiary(), surface);
    footnote_->setObjectName(QStringLiteral("incidentFootnote"));
    footnote_->setWrapping(true);
    footnote_->hide();
    column_->addWidget(footnote_);
    // Takes up the spare height, so that a short column stays at the top.
    column_->addStretch(1);

    // Must come before `setContent`, since `rebuildSections` takes its parent from `widget()`.
    setWidget(surface);
    // Passes the member to itself, so the contents compare equal and only a `language_` that
    // differs from the current language lets this call draw.
    setContent(content_);
}

void IncidentPanel::setContent(const IncidentColumnModel& content) {
    // Returning early keeps the existing rows, and with them a path the user has selected. The
    // language is compared too, because incidents carry catalogue keys: the same content can need
    // new text.
    if (language_ == L::current() && content == content_) return;
    content_ = content;
    language_ = L::current();

    // The status families are the design system's, in the same order.
    const auto status = static_cast<ui::TPStatus>(content_.status);
    headlineMark_->set(ui::TP::symbolName(status), ui::TP::tone(status));
    headlineText_->setText(qt(content_.headline));
    footnote_->setText(content_.footnote ? qt(*content_.footnote) : QString());
    // A missing footnote hides the label, so that it takes no space in the column.
    footnote_->setVisible(content_.footnote.has_value());
    // Comes after `content_` is stored, as the rebuild reads its incidents and checks from there.
    rebuildSections();
}

// Builds a complete new widget beside the old one and swaps the two at the end, so no row has to
// be matched with an earlier one.
void IncidentPanel::rebuildSections() {
    QWidget* surface = widget();
    auto* sections = new QWidget(surface);
    sections->setObjectName(QStringLiteral("incidentSections"));
    auto* parts = new QVBoxLayout(sections);
    parts->setContentsMargins(0, 0, 0, 0);
    parts->setSpacing(12);

    if (!content_.incidents.empty()) {
        auto* header = new ui::TPSectionHeader(qt(L::t("incidents.title")), nullptr, sections);
        header->setObjectName(QStringLiteral("incidentsHeader"));
        parts->addWidget(header);
        for (const Incident& incident : content_.incidents) parts->addWidget(new IncidentRow(incident, sections));
    }
    if (!content_.passed.empty()) {
        // Added whenever there are passed checks, even with no incidents above; it then separates
        // them from the headline.
        auto* divider = new Hairline(sections);
        divider->setObjectName(QStringLiteral("checksDivider"));
        parts->addWidget(divider);
        auto* header = new ui::TPSectionHeader(qt(L::t("prep.checks")), nullptr, sections);
        header->setObjectName(QStringLiteral("checksHeader"));
        parts->addWidget(header);
        const QString ok = qt(L::t("severity.ok"));
        for (const std::string& passed : content_.passed) {
            auto* line = new QWidget(sections);
            line->setObjectName(QStringLiteral("passedCheck"));
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(6);
            row->addWidget(new StatusMark("checkmark", ui::TP::textSecondary(), ui::TP::Font::detail(), 0.9, line), 0,
                           Qt::AlignTop);
            auto* text = new ui::TPText(qt(passed), ui::TP::Font::detail(), ui::TP::textSecondary(), line);
            text->setWrapping(true);
            row->addWidget(text, 1);
            ui::markCombined(line);
            // The checkmark is only painted, so the word for it is put into the spoken name.
            line->setAccessibleName(ok + QStringLiteral(": ") + qt(passed));
            parts->addWidget(line);
        }
    }
    // A hidden widget gets no spacing from the layout. In a transfer without incidents both lists
    // are empty, and headline and footnote stay 12 apart instead of 24.
    sections->setVisible(!content_.incidents.empty() || !content_.passed.empty());

    // The layout hands back the item that held the old section; both are ours to delete.
    delete column_->replaceWidget(sections_, sections);
    // Deletes the old rows at once, not on return to the event loop, so `setContent` must not be
    // called from an event handler of a row or of a path inside it.
    delete sections_;
    sections_ = sections;
}

}  // namespace tallyport::mainwindow
