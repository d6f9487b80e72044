#include "Tallyport/shell/HistoryView.h"

#include "Tallyport/core/Outcomes.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/ui/Accessibility.h"
#include "Tallyport/ui/Appearance.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/Glyphs.h"
#include "Tallyport/ui/DesktopOpen.h"
#include "Tallyport/ui/QtString.h"
#include "platform/Workspace.h"

#include <QApplication>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

namespace tallyport::shell {

namespace {

using ui::qt;

// A text of data or of the catalogue on a button: "&" would otherwise mark a shortcut and vanish.
QString buttonText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The desktop font scaled as the platform's point sizes scale from its 13-point body text.
QFont systemFont(double points, QFont::Weight weight = QFont::Normal) {
    QFont font = QApplication::font();
    const double body = font.pointSizeF() > 0 ? font.pointSizeF() : 13;
    font.setPointSizeF(points * body / 13.0);
    font.setWeight(weight);
    return font;
}

ui::TPText* text(const QString& value, QFont font, ui::DynamicColor colour, const char* name, QWidget* parent) {
    auto* label = new ui::TPText(value, std::move(font), std::move(colour), parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

// A bold title one line tall draws an underscore on its very last row, where the title's edge, a
// scaled screen or a screenshot made smaller takes it away: "2026-12-17_Proj_C1" would read
// "2026-12-17 Proj C1". A row more above and below its ink (the isolates around the name may come
// from a taller font) keeps it inside, the text still centred.
ui::TPText* title(const QString& value, QFont font, const char* name, QWidget* parent) {
    ui::TPText* label = text(value, std::move(font), ui::TP::textPrimary(), name, parent);
    label->setFixedHeight(label->sizeHint().height() + 2);
    return label;
}

// A summary over at most two lines; a longer one is cut after the second.
ui::TPText* summary(const QString& value, const char* name, QWidget* parent) {
    ui::TPText* label = text(value, systemFont(11), ui::TP::textSecondary(), name, parent);
    label->setWrapping(true);
    label->setMaximumHeight(QFontMetrics(systemFont(11)).lineSpacing() * 2);
    return label;
}

}  // namespace

std::string HistoryView::lastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos || trimmed.size() == 1) return trimmed;
    return trimmed.substr(slash + 1);
}

std::vector<std::string> HistoryView::destinationLinkNames(const HistoryEntry& entry) {
    const auto& targets = entry.destinationTargetPaths;
    std::vector<std::string> names;
    for (const std::string& target : targets) names.push_back(lastComponent(target));
    const bool shared = std::any_of(names.begin(), names.end(), [&names](const std::string& name) {
        return std::count(names.begin(), names.end(), name) > 1;
    });
    if (!shared) return names;
    // Every destination holds a job folder of the same name: the links differ by their drive.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const bool rootKnown = entry.destinationPaths.size() == targets.size();
        names[i] = lastComponent(rootKnown ? entry.destinationPaths[i]
                                           : std::filesystem::path(targets[i]).parent_path().string());
    }
    return names;
}

ui::DynamicColor HistoryView::countsColor(std::int64_t failCount) {
    // The platform's own red, not the failure token.
    if (failCount >= 1) return ui::TP::dynamic(QColor(255, 59, 48), QColor(255, 69, 58));
    return ui::TP::textSecondary();
}

HistoryView::HistoryView(HistoryStore& store, std::shared_ptr<platform::Workspace> workspace, QWidget* parent)
    : QDialog(parent), store_(store), workspace_(std::move(workspace)) {
    setObjectName(QStringLiteral("historyView"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(480, 480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout();
    title_ = title(QString(), systemFont(17, QFont::Bold), "title", this);
    ui::markHeading(title_);
    header->addWidget(title_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    clearAll_ = new QPushButton(this);
    clearAll_->setObjectName(QStringLiteral("clearAll"));
    clearAll_->setAutoDefault(false);
    connect(clearAll_, &QPushButton::clicked, this, [this] { confirmClearAll(); });
    header->addWidget(clearAll_, 0, Qt::AlignVCenter);
    layout->addLayout(header);

    body_ = new QVBoxLayout();
    body_->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(body_, 1);

    auto* footer = new QHBoxLayout();
    clearedNote_ = new QLabel(this);
    clearedNote_->setObjectName(QStringLiteral("clearedNote"));
    clearedNote_->setTextFormat(Qt::PlainText);
    clearedNote_->setFont(systemFont(11));
    clearedNote_->hide();
    footer->addWidget(clearedNote_, 0, Qt::AlignVCenter);
    footer->addStretch(1);
    cancel_ = new QPushButton(this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    // Return must not press anything on this sheet; Escape (the dialog's own) cancels.
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(cancel_);
    layout->addLayout(footer);

    storeObserver_ = store_.addObserver([this] { rebuild(); });
    watcher_ = new QFileSystemWatcher(this);
    const std::filesystem::path file = store_.fileURL();
    watcher_->addPath(QString::fromStdString(file.parent_path().string()));
    if (std::filesystem::exists(file)) watcher_->addPath(QString::fromStdString(file.string()));
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this] { fileChanged(); });
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { fileChanged(); });
    connect(&ui::Appearance::shared(), &ui::Appearance::changed, this, [this] { rebuild(); });
    QPointer<HistoryView> self(this);
    languageObserver_ = LanguageStore::shared().addObserver([self](AppLanguage) {
        if (!self) return;
        QMetaObject::invokeMethod(self.data(), [self] { if (self) self->rebuild(); }, Qt::QueuedConnection);
    });
    rebuild();
    // What the file holds now: jobs recorded since the store last read or wrote it.
    store_.refresh();
}

void HistoryView::fileChanged() {
    // A save replaces the file by a rename, which ends the watch on the old one: watch the new.
    const std::filesystem::path file = store_.fileURL();
    const QString path = QString::fromStdString(file.string());
    if (!watcher_->files().contains(path) && std::filesystem::exists(file)) watcher_->addPath(path);
    store_.refresh();
}

HistoryView::~HistoryView() {
    store_.removeObserver(storeObserver_);
    LanguageStore::shared().removeObserver(languageObserver_);
}

HistoryView* HistoryView::openOver(QWidget* window) {
    auto* sheet = new HistoryView(HistoryStore::shared(), platform::Workspace::sharedHandle(), window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}

void HistoryView::rebuild() {
    const QString title = qt(L::t("history.title"));
    setWindowTitle(title);
    title_->setText(title);
    clearAll_->setText(buttonText(qt(L::t("history.clearAll"))));
    const int side = QFontMetrics(clearAll_->font()).height();
    clearAll_->setIcon(ui::glyphIcon("trash", side, palette().color(QPalette::ButtonText)));
    clearAll_->setIconSize(QSize(side, side));
    cancel_->setText(buttonText(qt(L::t("activation.cancel"))));
    if (cleared_) clearedNote_->setText(qt(formatText(L::t("history.cleared"), {std::to_string(*cleared_)})));
    clearedNote_->setVisible(cleared_.has_value());
    QPalette secondaryNote = clearedNote_->palette();
    secondaryNote.setColor(QPalette::WindowText, ui::TP::textSecondary().resolve());
    clearedNote_->setPalette(secondaryNote);

    const std::vector<HistoryEntry>& entries = store_.entries();
    clearAll_->setVisible(!entries.empty());

    // Deleting an entry reaches here only from a queued call, never from inside one of the rows'
    // own signals, so the old rows can go at once.
    delete content_;
    if (entries.empty()) {
        content_ = new QWidget(this);
        content_->setObjectName(QStringLiteral("emptyHistory"));
        auto* column = new QVBoxLayout(content_);
        column->setContentsMargins(0, 0, 0, 0);
        column->addStretch(1);
        auto* empty = new QLabel(qt(L::t("history.empty")), content_);
        empty->setObjectName(QStringLiteral("emptyText"));
        empty->setTextFormat(Qt::PlainText);
        empty->setAlignment(Qt::AlignHCenter);
        empty->setFont(systemFont(13));
        QPalette secondary = empty->palette();
        secondary.setColor(QPalette::WindowText, ui::TP::textSecondary().resolve());
        empty->setPalette(secondary);
        column->addWidget(empty);
        column->addStretch(1);
    } else {
        auto* scroll = new QScrollArea(this);
        scroll->setObjectName(QStringLiteral("rows"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* list = new QWidget(scroll);
        list->setAutoFillBackground(false);
        auto* column = new QVBoxLayout(list);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) column->addWidget(row(*it));
        column->addStretch(1);
        scroll->setWidget(list);
        scroll->viewport()->setAutoFillBackground(false);
        content_ = scroll;
    }
    body_->addWidget(content_);
}

QWidget* HistoryView::row(const HistoryEntry& entry) {
    // A row's rounded card on the control background.
    auto* card = new ui::TPRoundedFrame(8, QPalette::Base);
    card->setObjectName(QStringLiteral("historyRow"));
    auto* layout = new QHBoxLayout(card);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setAlignment(Qt::AlignTop);

    auto* column = new QVBoxLayout();
    column->setSpacing(3);
    // Names by the one rule: hidden characters shown, each text of names isolated from its label.
    column->addWidget(title(ui::qtName(entry.folderName), systemFont(13, QFont::DemiBold), "folderName", card));
    column->addWidget(text(qt(entry.dateText), systemFont(11), ui::TP::textSecondary(), "dateText", card));
    column->addWidget(summary(qt(L::t("history.source") + isolatedName(entry.sourcesSummary)), "sourcesSummary", card));
    column->addWidget(summary(qt(L::t("history.destination") + isolatedName(entry.destSummary)), "destSummary", card));
    const std::string counts = L::t("history.ok") + std::to_string(entry.okCount) + "  " + L::t("history.skipped") +
                               std::to_string(entry.skipCount) + "  " + L::t("history.failed") +
                               std::to_string(entry.failCount);
    // The counts alone read as a whole card where a job was stopped or a destination was given up
    // after its copies (no file counted failed): the job's verdict is said with them, and a job
    // that failed anywhere is red whatever its counts.
    const std::optional<TransferOutcome> outcome =
        entry.outcome ? transferOutcomeFromRaw(*entry.outcome) : std::optional<TransferOutcome>();
    const bool failed = outcome == TransferOutcome::partialFailure || outcome == TransferOutcome::failure;
    if (outcome) {
        const std::string said = entry.notStarted ? L::t("history.notStarted") : L::t(labelKey(*outcome));
        column->addWidget(text(qt(said), systemFont(11, QFont::DemiBold),
                               failed ? countsColor(1) : ui::TP::textSecondary(), "outcome", card));
    }
    column->addWidget(text(qt(counts), systemFont(11), countsColor(failed ? 1 : entry.failCount), "counts", card));

    if (!entry.sourcePaths.empty() || !entry.destinationTargetPaths.empty()) {
        auto* links = new QVBoxLayout();
        links->setSpacing(3);
        links->setContentsMargins(0, 2, 0, 0);
        const QFont font = systemFont(11);
        const int room = 330;
        auto addLink = [&](const std::string& key, const std::string& path, const std::string& shown,
                           const char* name) {
            const QString label = qt(L::t(key) + ": " + isolatedName(shown));
            auto* link = new QPushButton(card);
            link->setObjectName(QString::fromLatin1(name));
            link->setFlat(true);
            link->setAutoDefault(false);
            link->setCursor(Qt::PointingHandCursor);
            link->setFont(font);
            link->setText(buttonText(QFontMetrics(font).elidedText(label, Qt::ElideMiddle, room)));
            link->setAccessibleName(label);
            link->setToolTip(qt(shownName(path)));
            QPalette colours = link->palette();
            colours.setColor(QPalette::ButtonText, colours.color(QPalette::Link));
            link->setPalette(colours);
            link->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px; text-align: left; }"));
            // Only a folder is opened: a file standing at the path now, or nothing, is left alone.
            connect(link, &QPushButton::clicked, this, [this, path] {
                ui::openOnDesktop(this, ui::DesktopRequest::folder, path, workspace_);
            });
            links->addWidget(link, 0, Qt::AlignLeft);
        };
        for (const std::string& path : entry.sourcePaths) addLink("history.openSource", path, lastComponent(path), "openSource");
        const std::vector<std::string> targets = destinationLinkNames(entry);
        for (std::size_t i = 0; i < targets.size(); ++i)
            addLink("history.openDestination", entry.destinationTargetPaths[i], targets[i], "openDestination");
        column->addLayout(links);
    }
    layout->addLayout(column, 1);

    auto* remove = new QToolButton(card);
    remove->setObjectName(QStringLiteral("delete"));
    remove->setAutoRaise(true);
    const int side = QFontMetrics(systemFont(13)).height();
    remove->setIcon(ui::glyphIcon("trash", side, ui::TP::textSecondary().resolve()));
    remove->setIconSize(QSize(side, side));
    // Removed on the next pass: the removal rebuilds the rows, this button's among them.
    connect(remove, &QToolButton::clicked, this, [this, entry] {
        QMetaObject::invokeMethod(this, [this, entry] { store_.remove(entry); }, Qt::QueuedConnection);
    });
    layout->addWidget(remove, 0, Qt::AlignTop);

    ui::markCombined(card);
    return card;
}

void HistoryView::confirmClearAll() {
    auto* confirm = new QMessageBox(this);
    confirm->setObjectName(QStringLiteral("clearAllConfirm"));
    confirm->setAttribute(Qt::WA_DeleteOnClose);
    confirm->setWindowModality(Qt::WindowModal);
    confirm->setIcon(QMessageBox::Warning);
    confirm->setText(qt(L::t("history.clearAllConfirm")));
    confirm->setTextFormat(Qt::PlainText);
    QPushButton* clear = confirm->addButton(buttonText(qt(L::t("history.clearAll"))), QMessageBox::DestructiveRole);
    clear->setObjectName(QStringLiteral("confirmClearAll"));
    QPushButton* keep = confirm->addButton(buttonText(qt(L::t("activation.cancel"))), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("cancelClearAll"));
    confirm->setEscapeButton(keep);
    confirm->setDefaultButton(keep);
    // What the sheet shows as the user decides is what goes; a job recorded meanwhile stays.
    connect(confirm, &QMessageBox::finished, this, [this, confirm, clear, shown = store_.entries()] {
        if (confirm->clickedButton() != clear) return;
        cleared_ = shown.size();
        store_.removeAll(shown);  // rebuilds the sheet through the store's observer
    });
    confirm->open();
}

}  // namespace tallyport::shell
