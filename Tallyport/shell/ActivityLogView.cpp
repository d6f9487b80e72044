/*
 * Shows log entries as rows of a read-only text list, under a header that folds, filters and
 * copies it and a badge that counts warnings and failures. Changes of the runner model reach
 * setLines() through follow(); it compares the new entries with those held and, where they
 * overlap, only removes rows at the top and adds rows at the end. lines_ holds the unfiltered
 * entries, the document only the rows that pass filter_, and shownCount_ must equal the number of
 * those rows. The expanded state is kept behind the two callbacks, not here.
 */
#include "Tallyport/shell/ActivityLogView.h"

#include "Tallyport/core/FormatControls.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/ui/Appearance.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/Glyphs.h"
#include "Tallyport/ui/QtString.h"
#include "Tallyport/ui/RunnerModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <utility>

namespace tallyport::shell {

namespace {

using ui::qt;


}  // namespace

// The filter is a plain piece of text, not a pattern. It is tested against the line as logged,
// before appendRow() replaces hidden characters with marks.
bool ActivityLogView::matches(const std::string& line, const QString& filter) {
    return filter.isEmpty() || QString::fromUtf8(line.data(), qsizetype(line.size())).contains(filter, Qt::CaseInsensitive);
}

// Keeps the order and any duplicates; an empty filter lets every line through.
std::vector<std::string> ActivityLogView::visible(const std::vector<std::string>& lines, const QString& filter) {
    if (filter.isEmpty()) return lines;
    std::vector<std::string> shown;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(shown),
                 [&](const std::string& line) { return matches(line, filter); });
    return shown;
}

// A notice is drawn in the warning colour but does not count here, so coloured rows can show while
// the badge stays hidden.
bool ActivityLogView::needsAttention(ActivityKind kind) {
    return kind == ActivityKind::warning || kind == ActivityKind::failure;
}

int ActivityLogView::warningCount(const std::vector<ActivityEntry>& lines) {
    return int(std::count_if(lines.begin(), lines.end(),
                             [](const ActivityEntry& line) { return needsAttention(line.kind); }));
}

const ui::DynamicColor& ActivityLogView::color(ActivityKind kind) {
    switch (kind) {
        case ActivityKind::failure: return ui::TP::failure();
        case ActivityKind::warning:
        case ActivityKind::notice: return ui::TP::warning();
        // These kinds share the secondary colour below. As there is no default branch, a compiler
        // that checks switches can point out a kind added later.
        case ActivityKind::info:
        case ActivityKind::success:
        case ActivityKind::section: break;
    }
    return ui::TP::textSecondary();
}

ActivityLogView::ActivityLogView(std::function<bool()> isExpanded, std::function<void(bool)> setExpanded,
                                 QWidget* parent)
    : QWidget(parent), isExpanded_(std::move(isExpanded)), setExpanded_(std::move(setExpanded)) {
    setObjectName(QStringLiteral("activityLog"));
    // As high as the header and, while expanded, the list: never stretched by the footer.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    toggle_ = new QPushButton(this);
    toggle_->setObjectName(QStringLiteral("toggle"));
    toggle_->setFlat(true);
    toggle_->setCursor(Qt::PointingHandCursor);
    QFont toggleFont = ui::TP::Font::detail();
    toggleFont.setWeight(QFont::DemiBold);
    toggle_->setFont(toggleFont);
    connect(toggle_, &QPushButton::clicked, this, [this] {
        // The new state goes to the callback first, and syncExpanded() reads it back, so the
        // header shows the state that was really kept.
        setExpanded_(!isExpanded_());
        syncExpanded();
    });
    header->addWidget(toggle_, 0, Qt::AlignVCenter);
    badge_ = new ui::TPStatusBadge(ui::TPStatus::warning, QString(), this);
    badge_->setObjectName(QStringLiteral("warningBadge"));
    badge_->hide();
    header->addWidget(badge_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    filterField_ = new QLineEdit(this);
    filterField_->setObjectName(QStringLiteral("filter"));
    filterField_->setFixedWidth(200);
    filterField_->setFont(ui::TP::Font::note());
    filterField_->setClearButtonEnabled(false);
    connect(filterField_, &QLineEdit::textChanged, this, [this] { filterChanged(); });
    header->addWidget(filterField_, 0, Qt::AlignVCenter);
    copy_ = new QPushButton(this);
    copy_->setObjectName(QStringLiteral("copy"));
    copy_->setFont(ui::TP::Font::note());
    connect(copy_, &QPushButton::clicked, this, [this] { copyShown(); });
    header->addWidget(copy_, 0, Qt::AlignVCenter);
    layout->addLayout(header);

    // The list inside draws on the console's rounded background transparently.
    console_ = new ui::TPRoundedFrame(6, ui::TP::consoleBackground(), ui::TP::border(), this);
    console_->setObjectName(QStringLiteral("console"));
    console_->setFixedHeight(140);
    auto* consoleLayout = new QVBoxLayout(console_);
    consoleLayout->setContentsMargins(1, 1, 1, 1);
    list_ = new QPlainTextEdit(console_);
    list_->setObjectName(QStringLiteral("lines"));
    list_->setReadOnly(true);
    list_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Rows are inserted and removed through cursors, and each such edit would otherwise be kept in
    // the undo history.
    list_->setUndoRedoEnabled(false);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setFont(ui::TP::Font::mono());
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->document()->setDocumentMargin(8);
    QPalette clear = list_->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    list_->setPalette(clear);
    list_->viewport()->setAutoFillBackground(false);
    consoleLayout->addWidget(list_);
    layout->addWidget(console_);

    connect(&ui::Appearance::shared(), &ui::Appearance::changed, this, [this] {
        // The rows' colours were resolved when they were written; write them again in the new
        // variant, in the same place.
        const int offset = list_->verticalScrollBar()->value();
        rebuildList();
        list_->verticalScrollBar()->setValue(offset);
        // The chevron and the title colour were resolved for the old appearance too.
        syncExpanded();
    });
    // Texts are set again on the next pass: the language may change from inside a control's own
    // signal.
    QPointer<ActivityLogView> self(this);
    languageObserver_ = LanguageStore::shared().addObserver([self](AppLanguage) {
        if (!self) return;
        // The widget may be deleted between the notice and the queued call, so the pointer is
        // checked again when the call runs.
        QMetaObject::invokeMethod(self.data(), [self] { if (self) self->retranslate(); }, Qt::QueuedConnection);
    });
    retranslate();
    updateBadge();
    syncExpanded();
}

ActivityLogView::~ActivityLogView() { LanguageStore::shared().removeObserver(languageObserver_); }

void ActivityLogView::retranslate() {
    toggle_->setText(qt(L::t("log.title")));
    toggle_->setAccessibleDescription(qt(L::t("log.toggleHint")));
    filterField_->setPlaceholderText(qt(L::t("log.filter")));
    copy_->setText(qt(L::t("log.copy")));
}

// Reads the state from the callback each time, so it must be called after every change of that
// state and of the appearance. The filter stays in force while its field is hidden.
void ActivityLogView::syncExpanded() {
    const bool expanded = isExpanded_();
    const QColor secondary = ui::TP::textSecondary().resolve();
    QPalette palette = toggle_->palette();
    palette.setColor(QPalette::ButtonText, secondary);
    toggle_->setPalette(palette);
    const int side = QFontMetrics(toggle_->font()).height();
    // The chevron points down while expanded, right while collapsed.
    toggle_->setIcon(ui::glyphIcon(expanded ? "chevron.down" : "chevron.right", side, secondary));
    toggle_->setIconSize(QSize(side, side));
    filterField_->setVisible(expanded);
    copy_->setVisible(expanded);
    console_->setVisible(expanded);
}

// Shows the model's current lines at once and again after each change. The connection ends when
// either object is destroyed, so the captured reference to the model is not used after it.
void ActivityLogView::follow(ui::RunnerModel& model) {
    const auto entries = [&model] {
        const auto& state = model.state();
        std::vector<ActivityEntry> lines;
        lines.reserve(state.activityLines.size());
        for (std::size_t i = 0; i < state.activityLines.size(); ++i) {
            // Kinds are matched to lines by index. With five lines and three kinds, the last two
            // lines count as info.
            lines.emplace_back(state.activityLines[i],
                               i < state.activityKinds.size() ? state.activityKinds[i] : ActivityKind::info);
        }
        return lines;
    };
    connect(&model, &ui::RunnerModel::changed, this, [this, entries] { setLines(entries()); });
    setLines(entries());
}

// Brings the rows in line with `next` while changing as few as it can, then decides where the list
// is scrolled to.
void ActivityLogView::setLines(const std::vector<ActivityEntry>& next) {
    const bool first = !displayed_;
    displayed_ = true;
    if (next == lines_) return;
    // Both are read before any row changes, since editing the document moves the scroll bar's
    // range.
    const bool wasAtBottom = atBottom();
    const int offset = list_->verticalScrollBar()->value();
    const int shownBefore = shownCount_;

    // The longest tail of the old lines that the new ones begin with: what came before it was
    // dropped, what follows it was appended.
    const std::size_t n = lines_.size();
    // dropped == n stands for "no overlap". With old lines A B C D and new ones C D E, d = 0 fails
    // because four lines do not fit in three, d = 1 fails because B is not C, and d = 2 matches C
    // D: two lines were dropped and E was appended.
    std::size_t dropped = n;
    for (std::size_t d = 0; d < n; ++d) {
        const std::size_t kept = n - d;
        if (kept <= next.size() && std::equal(lines_.begin() + std::ptrdiff_t(d), lines_.end(), next.begin())) {
            dropped = d;
            break;
        }
    }
    // Also taken when there were no old lines, as n is then 0.
    if (dropped == n) {
        lines_ = next;
        rebuildList();
    } else {
        for (std::size_t i = 0; i < dropped; ++i) {
            // A dropped line that the filter hid has no row to remove. lines_ must still hold the
            // old entries here, so it is replaced only after both loops.
            if (shows(lines_[i])) removeFirstRow();
        }
        // The new lines start after the kept ones: in the example above at index 4 - 2 = 2, which
        // is E.
        for (std::size_t i = n - dropped; i < next.size(); ++i) {
            if (shows(next[i])) appendRow(next[i]);
        }
        lines_ = next;
    }
    updateBadge();

    // The first call leaves the scroll position alone, even when it brought no lines.
    if (first) return;
    // A changed number of rows scrolls to the newest one, even if the reader had scrolled up.
    if (shownCount_ != shownBefore) {
        if (shownCount_ >= 1) scrollToBottom();
    } else if (wasAtBottom) {
        // A full list drops a line for each it gains: its length stays the same, and a list that
        // was following the newest line keeps following it.
        scrollToBottom();
    } else {
        // The bar keeps its value, not its text: after one row left at the top and one came at the
        // end, the same value shows rows one further on.
        list_->verticalScrollBar()->setValue(offset);
    }
}

// The rows are written anew for each change of the filter text, but the view jumps to the end only
// when their number differs.
void ActivityLogView::filterChanged() {
    filter_ = filterField_->text();
    const int shownBefore = shownCount_;
    rebuildList();
    if (shownCount_ != shownBefore && shownCount_ >= 1) scrollToBottom();
}

void ActivityLogView::rebuildList() {
    list_->clear();
    // Reset before the loop, because appendRow() takes a count of 0 to mean an empty document.
    shownCount_ = 0;
    for (const ActivityEntry& line : lines_) {
        if (shows(line)) appendRow(line);
    }
}

void ActivityLogView::appendRow(const ActivityEntry& line) {
    QTextCursor cursor(list_->document());
    cursor.movePosition(QTextCursor::End);
    // An empty document already has one block, which the first row uses. Three rows therefore take
    // two new blocks, and no blank row appears at either end.
    if (shownCount_ > 0) cursor.insertBlock();
    QTextCharFormat format;
    format.setForeground(color(line.kind).resolve());
    // One line is one row: by the name rule, a line break or any other hidden character a name
    // brings into the line is shown as a mark, so no name forges a row, passes for another or
    // reorders the row.
    const std::string shown = shownName(line.text);
    cursor.insertText(QString::fromUtf8(shown.data(), qsizetype(shown.size())), format);
    ++shownCount_;
}

bool ActivityLogView::shows(const ActivityEntry& line) const { return matches(line.text, filter_); }

void ActivityLogView::removeFirstRow() {
    // A document keeps at least one block, so the last row cannot be removed together with its
    // block; clearing leaves the empty block that appendRow() expects.
    if (shownCount_ <= 1) {
        list_->clear();
        shownCount_ = 0;
        return;
    }
    QTextCursor cursor(list_->document()->firstBlock());
    // The selection runs to the start of the second row and so takes in the line break; without
    // it, an empty row would stay at the top.
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    --shownCount_;
}

void ActivityLogView::updateBadge() {
    // Counts all entries held, not the rows shown, so a filter cannot hide that there are
    // warnings.
    const int count = warningCount(lines_);
    badge_->set(ui::TPStatus::warning, QString::number(count));
    badge_->setVisible(count >= 1);
}

bool ActivityLogView::atBottom() const {
    const QScrollBar* bar = list_->verticalScrollBar();
    // When all rows fit, value and maximum are equal, so a short list counts as being at the
    // bottom and follows new lines.
    return bar->value() >= bar->maximum();
}

void ActivityLogView::scrollToBottom() {
    QScrollBar* bar = list_->verticalScrollBar();
    bar->setValue(bar->maximum());
}

// Built from the entries rather than the rows, so the text carries the characters as logged, not
// the marks that appendRow() shows for them.
QString ActivityLogView::shownText() const {
    QStringList shown;
    for (const ActivityEntry& line : lines_) {
        if (shows(line)) shown << QString::fromUtf8(line.text.data(), qsizetype(line.text.size()));
    }
    return shown.join(QLatin1Char('\n'));
}

void ActivityLogView::copyShown() const { QGuiApplication::clipboard()->setText(shownText()); }

}  // namespace tallyport::shell
