/*
 * Builds the top bar of a window once and keeps it in step with the shared ContentView through
 * refresh(). Edits and clicks go to the ContentView or its runner, and the following refresh()
 * turns the resulting state into texts, visibility, the queue popup and the two modal questions.
 * The popup's visibility is held in the window state as showQueue, so a click outside has to write
 * back to it. The queue's rows are rebuilt only when a text key of what they show has changed.
 * Both questions open without blocking and deliver their answer when they finish.
 */
#include "Tallyport/mainwindow/HeaderBar.h"

#include "Tallyport/core/FormatControls.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/QtString.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

namespace tallyport::mainwindow {

namespace {

using ui::qt;
// A button's text with its keyboard shortcut: setting the text replaces the shortcut with the
// text's mnemonic, so the shortcut is given again after it.
void setButtonText(QPushButton* button, const QString& text, const QKeySequence& shortcut) {
    // Nothing is touched when both already match, so frequent refreshes do not register the
    // shortcut anew each time.
    if (button->text() == text && button->shortcut() == shortcut) return;
    button->setText(text);
    button->setShortcut(shortcut);
}

// A catalogue text on a button: a "&" would otherwise be taken for a shortcut marker.
QString buttonText(const std::string& text) { return qt(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }
using ui::buttonLabel;

// A system font of `points` on the platform's 13-point scale, scaled to the desktop's font.
QFont sized(double points, bool bold) {
    // pointSizeF() is -1 for a font sized in pixels, in which case 13 stands in and `points` is
    // used unchanged. On a 10-point desktop font, sized(11, ...) gives 11 * 10 / 13, about 8.5
    // points.
    QFont font = QApplication::font();
    const double body = font.pointSizeF() > 0 ? font.pointSizeF() : 13;
    font.setPointSizeF(points * body / 13.0);
    font.setBold(bold);
    return font;
}

// The card queue's popup: it closes on a click outside, as a popover does, and the window's
// state follows.
class QueuePopup : public QFrame {
public:
    QueuePopup(std::function<void()> hidden, QWidget* parent)
        : QFrame(parent, Qt::Popup), hidden_(std::move(hidden)) {
        setObjectName(QStringLiteral("queuePopup"));
        setFrameShape(QFrame::StyledPanel);
    }

protected:
    void hideEvent(QHideEvent* event) override {
        QFrame::hideEvent(event);
        // Runs for every hide, whether from a click outside or from refresh(). The callback must
        // be set, as it is called without a test, and must cope with the state already saying that
        // the popup is closed.
        hidden_();
    }

private:
    std::function<void()> hidden_;
};

// The start button, drawn flat in its palette's colours of the state it is in: the style's
// gradient would lighten the accent under its white label, and a disabled button would keep the
// accent. Its colours are tokens bound to its palette (see the constructor).
class StartButton : public QPushButton {
public:
    explicit StartButton(QWidget* parent) : QPushButton(parent) {}

protected:
    // Paints the whole button without the base class, so focus, pressed and disabled looks all
    // have to be drawn here.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The group follows isEnabled() alone, so a window in the background still shows the
        // active colours.
        const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
        QColor fill = palette().color(group, QPalette::Button);
        // A factor of 112 divides the brightness by 1.12: a value of 224 becomes 200 while the
        // button is held down.
        if (isEnabled() && isDown()) fill = fill.darker(112);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        // Half a pixel in on each side keeps the smoothed edge inside the widget: a button 100
        // wide is filled from 0.5 to 99.5.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        if (hasFocus()) {
            painter.setPen(QPen(palette().color(group, QPalette::ButtonText), 1, Qt::DotLine));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(3.5, 3.5, -3.5, -3.5), 4, 4);
        }
        painter.setPen(palette().color(group, QPalette::ButtonText));
        painter.setFont(font());
        // TextShowMnemonic also turns the "&&" written by buttonText() back into one "&"; without
        // the flag both would be drawn.
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, text());
    }
};

}  // namespace

// One line of selectable text, shortened in the middle when it does not fit.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        // With Ignored, the layout neither reserves the text's width nor lets it set a minimum, so
        // a long name is shortened instead of widening the window.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    void setFullText(const QString& text) {
        // Without a change the displayed text is left alone, so a refresh does not disturb a
        // selection the user has made in it.
        if (full_ == text) return;
        full_ = text;
        elide();
    }
    const QString& fullText() const { return full_; }
    QSize sizeHint() const override {
        // The width comes from the full text, as the base class would measure the shortened one.
        // The height is the base class's own.
        return {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()};
    }

protected:
    // Each new width is elided from full_, never from the text shown, so widening the label brings
    // the missing middle back.
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(width(), 1))); }
    QString full_;
};

// Creates every control and its connections once; translated texts and visibility are left to
// refresh(). The handlers change the window state or call the ContentView and its runner, and do
// not restyle the widgets themselves.
HeaderBar::HeaderBar(std::shared_ptr<ContentView> content, QWidget* parent)
    : QWidget(parent), content_(std::move(content)) {
    setObjectName(QStringLiteral("headerBar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(16);

    identity_ = new QWidget(this);
    identity_->setObjectName(QStringLiteral("jobIdentity"));
    auto* identity = new QHBoxLayout(identity_);
    identity->setContentsMargins(0, 0, 0, 0);
    identity->setSpacing(8);
    // The fields show their names as placeholders; the hidden labels name them for assistive
    // tools and tie the name to the field.
    projectLabel_ = new QLabel(identity_);
    projectLabel_->setTextFormat(Qt::PlainText);
    projectLabel_->hide();
    projectField_ = new QLineEdit(identity_);
    projectField_->setObjectName(QStringLiteral("projectName"));
    projectField_->setFixedWidth(170);
    projectLabel_->setBuddy(projectField_);
    auto* chevron = new ui::TPText(QStringLiteral("›"), ui::TP::Font::label(), ui::TP::textTertiary(), identity_);
    chevron->setAccessibleName(QString());
    cardLabel_ = new QLabel(identity_);
    cardLabel_->setTextFormat(Qt::PlainText);
    cardLabel_->hide();
    cardField_ = new QLineEdit(identity_);
    cardField_->setObjectName(QStringLiteral("cardName"));
    cardField_->setFixedWidth(128);
    cardLabel_->setBuddy(cardField_);
    identity->addWidget(projectLabel_);
    identity->addWidget(projectField_);
    identity->addWidget(chevron);
    identity->addWidget(cardLabel_);
    identity->addWidget(cardField_);
    // textEdited fires for the user's typing but not for setText(), so names that refresh() writes
    // into the fields do not come back as edits.
    connect(projectField_, &QLineEdit::textEdited, this, [this](const QString& typed) {
        content_->update([&](WindowState& state) { state.projectName = typed.toStdString(); });
    });
    connect(cardField_, &QLineEdit::textEdited, this, [this](const QString& typed) {
        content_->update([&](WindowState& state) { state.cardName = typed.toStdString(); });
    });
    row->addWidget(identity_);

    preview_ = new ElidedLabel(this);
    preview_->setObjectName(QStringLiteral("previewFolderName"));
    preview_->setFont(ui::TP::Font::mono());
    ui::bindTokenColor(preview_, QPalette::WindowText, ui::TP::textSecondary());
    row->addWidget(preview_, 1);
    row->addSpacing(8);

    queueButton_ = new QPushButton(this);
    queueButton_->setObjectName(QStringLiteral("queueButton"));
    // Flips the wish in the state only; refresh() compares it with the popup's visibility and
    // shows or hides it.
    connect(queueButton_, &QPushButton::clicked, this, [this] {
        content_->update([](WindowState& state) { state.showQueue = !state.showQueue; });
    });
    row->addWidget(queueButton_);
    queuePopup_ = new QueuePopup(
        [this] {
            // The test matters when refresh() itself hides the popup: showQueue is false by then,
            // and the hide must not cause another state update.
            if (content_->state().showQueue) content_->update([](WindowState& state) { state.showQueue = false; });
        },
        this);
    auto* popupColumn = new QVBoxLayout(queuePopup_);
    popupColumn->setContentsMargins(12, 12, 12, 12);
    queueSection_ = new QWidget(queuePopup_);
    queueSection_->setObjectName(QStringLiteral("cardQueueSection"));
    queueSection_->setFixedWidth(380);
    // Given a parent widget, the layout installs itself there and is owned by it.
    // refreshQueueSection() fetches it again with a static_cast, so it has to stay a QVBoxLayout.
    new QVBoxLayout(queueSection_);
    popupColumn->addWidget(queueSection_);

    pauseButton_ = new QPushButton(this);
    pauseButton_->setObjectName(QStringLiteral("pauseButton"));
    connect(pauseButton_, &QPushButton::clicked, this, [this] { content_->runner().togglePause(); });
    cancelButton_ = new QPushButton(this);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    // One button serves two phases, and the phase is read at the click: while a start is being
    // prepared there is no running job to cancel, so the preparation is called off instead.
    connect(cancelButton_, &QPushButton::clicked, this, [this] {
        if (content_->isPreparingStart()) {
            content_->cancelStart();
        } else {
            content_->runner().cancel();
        }
    });
    newTransferButton_ = new QPushButton(this);
    newTransferButton_->setObjectName(QStringLiteral("newTransferButton"));
    connect(newTransferButton_, &QPushButton::clicked, this, [this] {
        content_->update([](WindowState& state) { state.showResult = false; });
    });
    row->addWidget(pauseButton_);
    row->addWidget(cancelButton_);
    row->addWidget(newTransferButton_);

    startButton_ = new StartButton(this);
    startButton_->setObjectName(QStringLiteral("startButton"));
    startButton_->setMinimumHeight(32);
    startButton_->setContentsMargins(4, 0, 4, 0);
    connect(startButton_, &QPushButton::clicked, this, [this] { content_->attemptStart(); });
    // Ctrl+Return is the window's, not the button's: a disabled button ignores its shortcut without
    // a word, and this one says why instead.
    startShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    startShortcut_->setContext(Qt::WindowShortcut);
    connect(startShortcut_, &QShortcut::activated, this, [this] { startOrTellWhyNot(); });
    // Tinted with the accent while it can be pressed; disabled, a plain grey button whose label
    // still reads (the accent with a greyed label looked the same as an enabled one). In dark the
    // accent is light, so its label is dark.
    ui::bindTokenColor(startButton_, QPalette::Button, ui::TP::accent());
    ui::bindTokenColor(startButton_, QPalette::ButtonText,
                       ui::TP::dynamic(QColor(Qt::white), QColor(0x1C, 0x1C, 0x1C)));
    // A pair of its own for the disabled group, which StartButton::paintEvent() selects through
    // isEnabled().
    ui::bindTokenColor(startButton_, QPalette::Button,
                       ui::TP::dynamic(QColor(0xDB, 0xDB, 0xDB), QColor(0x4C, 0x4C, 0x4C)), QPalette::Disabled);
    ui::bindTokenColor(startButton_, QPalette::ButtonText,
                       ui::TP::dynamic(QColor(0x6B, 0x6B, 0x6B), QColor(0xA8, 0xA8, 0xA8)), QPalette::Disabled);
    row->addWidget(startButton_);
}

// Brings every control in line with the current state. It can run at any time and repeatedly:
// fields, popup and dialogs are touched only where they differ from what the state asks for.
void HeaderBar::refresh() {
    const WindowState& state = content_->state();
    const RunnerState& runner = content_->runner().state();

    const bool preparing = content_->isPreparingStart();
    // Disabling the container disables both fields at once, so the names cannot change from the
    // moment a start is being prepared until the job ends.
    identity_->setEnabled(!runner.isRunning && !preparing);
    projectLabel_->setText(qt(L::t("meta.project")));
    projectField_->setPlaceholderText(qt(L::t("meta.project")));
    projectField_->setAccessibleName(qt(L::t("meta.project")));
    // Usually equal, because the typing itself put this name into the state. Setting the text
    // regardless would throw the cursor to the end in the middle of a word.
    if (projectField_->text().toStdString() != state.projectName) {
        const QSignalBlocker quiet(projectField_);
        projectField_->setText(qt(state.projectName));
    }
    cardLabel_->setText(qt(L::t("meta.card")));
    cardField_->setPlaceholderText(qt(L::t("meta.card")));
    cardField_->setAccessibleName(qt(L::t("meta.card")));
    if (cardField_->text().toStdString() != state.cardName) {
        const QSignalBlocker quiet(cardField_);
        cardField_->setText(qt(state.cardName));
    }

    preview_->setFullText(qt(shownName(content_->previewFolderName())));
    preview_->setToolTip(qt(L::t("prep.folder")));

    queueButton_->setText(buttonText(content_->queueButtonTitle()));
    // Kept from before the call, since refreshQueueSection() overwrites the key when it rebuilds;
    // a difference afterwards means that the content changed.
    const std::string queueDrawn = queueSectionDrawn_;
    refreshQueueSection();
    // A line that came or went (why the queue cannot start) resizes the popup shown.
    if (queueSectionDrawn_ != queueDrawn && queuePopup_->isVisible()) {
        queuePopup_->adjustSize();
        // The size has to be settled first, because the popup is centred by its width.
        placeQueuePopup();
    }
    if (state.showQueue && !queuePopup_->isVisible()) {
        // Polished first: the style's frame widens it.
        queuePopup_->ensurePolished();
        queuePopup_->adjustSize();
        placeQueuePopup();
        queuePopup_->show();
        // Placed again in case showing it changed its size. If nothing changed, placeQueuePopup()
        // finds the position already right and does not move it.
        placeQueuePopup();
    } else if (!state.showQueue && queuePopup_->isVisible()) {
        // This reaches the popup's hidden callback, which finds showQueue already false and leaves
        // the state alone.
        queuePopup_->hide();
    }

    pauseButton_->setVisible(runner.isRunning);
    // Shown in both phases that the click handler tells apart: a running job and a start still
    // being prepared.
    cancelButton_->setVisible(runner.isRunning || preparing);
    newTransferButton_->setVisible(!runner.isRunning && state.showResult);
    pauseButton_->setText(buttonLabel(runner.isPaused ? "footer.resume" : "footer.pause"));
    setButtonText(cancelButton_, buttonLabel("footer.cancel"), QKeySequence(Qt::CTRL | Qt::Key_Period));
    newTransferButton_->setText(buttonLabel("result.newTransfer"));

    const ContentView::StartButton start = content_->startButton();
    // The empty sequence leaves the button without a shortcut of its own, since Ctrl+Return
    // belongs to startShortcut_.
    setButtonText(startButton_, buttonText(start.title), QKeySequence());
    startButton_->setEnabled(start.enabled);
    startButton_->setToolTip(qt(start.help));

    // The state keeps asking until it is answered, so refreshes in the meantime must not open a
    // second box; the stored pointer prevents that. The overwrite question below follows the same
    // rule.
    if (state.showDuplicateDialog && !duplicateDialog_) openDuplicateDialog();
    if (state.overwriteQuestion && !overwriteQuestion_) openOverwriteQuestion();
}

// The keyboard's way to start. With the start possible it does what a click does; otherwise it
// shows the reason as a tooltip at the middle of the button's lower edge, and does nothing if
// there is no reason to give.
void HeaderBar::startOrTellWhyNot() {
    // As the window's state is now, which the button shows once its refresh comes.
    const ContentView::StartButton start = content_->startButton();
    if (start.enabled) {
        content_->attemptStart();
    } else if (!start.why.empty()) {
        QToolTip::showText(startButton_->mapToGlobal(QPoint(startButton_->width() / 2, startButton_->height())),
                           qt(start.why), startButton_);
    }
}

// Expects the popup to have its final size. Coordinates are global, as a popup is a window of its
// own.
void HeaderBar::placeQueuePopup() {
    const QPoint below = queueButton_->mapToGlobal(QPoint(queueButton_->width() / 2, queueButton_->height()));
    // Centred below the button, yet whole on its screen: a maximised window puts the button near
    // the screen's right edge.
    QRect place(QPoint(below.x() - queuePopup_->width() / 2, below.y() + 4), queuePopup_->size());
    // The right edge is limited first and the left one last, so a popup wider than the screen
    // keeps its left side visible. For example, a popup 404 wide below a button centred at 1800
    // would span 1598 to 2001; on a screen ending at 1919 it moves to 1516 to 1919.
    if (const QScreen* screen = queueButton_->screen()) {
        const QRect room = screen->availableGeometry();
        place.moveRight(std::min(place.right(), room.right()));
        place.moveLeft(std::max(place.left(), room.left()));
    }
    if (queuePopup_->pos() != place.topLeft()) queuePopup_->move(place.topLeft());
}

// To be called only while the state holds an overwrite question, because the optional is
// dereferenced without a test.
void HeaderBar::openOverwriteQuestion() {
    const OverwriteQuestion question = *content_->state().overwriteQuestion;
    auto* box = new QMessageBox(window());
    box->setObjectName(QStringLiteral("overwriteQuestion"));
    // The box deletes itself once closed, so nothing here has to free it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(qt(L::t("duplicate.overwriteConfirm.title")));
    box->setText(qt(L::t("duplicate.overwriteConfirm.title")));
    box->setInformativeText(qt(formatText(L::t("duplicate.overwriteConfirm.message"),
                                          {shownName(question.folder), std::to_string(question.fileCount)})));
    QPushButton* erase = box->addButton(buttonLabel("duplicate.overwriteConfirm.delete"), QMessageBox::DestructiveRole);
    erase->setObjectName(QStringLiteral("duplicate.overwriteConfirm.delete"));
    QPushButton* cancel = box->addButton(buttonLabel("duplicate.cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("duplicate.cancel"));
    // Deleting is never what Return does.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // The handler holds the content weakly, so an open box does not keep it alive; if it is gone
    // by the time of the answer, the answer is dropped.
    std::weak_ptr<ContentView> weak = content_;
    connect(box, &QDialog::finished, this, [weak, box, erase] {
        // Only a click on the delete button answers true. Cancel, Escape and any other way of
        // closing the box answer false.
        if (auto content = weak.lock()) content->answerOverwriteQuestion(box->clickedButton() == erase);
    });
    overwriteQuestion_ = box;
    // open() returns at once, and the answer arrives later through finished. The pointer is stored
    // beforehand so that a refresh from here on sees the box as open.
    box->open();
}

// Asks what to do about a destination folder that already exists, and passes exactly one answer to
// the ContentView when the box finishes, provided the content still exists.
void HeaderBar::openDuplicateDialog() {
    auto* box = new QMessageBox(window());
    box->setObjectName(QStringLiteral("duplicateDialog"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(qt(L::t("duplicate.title")));
    box->setText(qt(L::t("duplicate.message")));
    // The folder the answers act on: an overwrite empties it in every destination.
    box->setInformativeText(qt(shownName(content_->state().duplicateFolderName)));
    box->setTextFormat(Qt::PlainText);
    struct Choice {
        const char* key;
        QMessageBox::ButtonRole role;
        ContentView::DuplicateAnswer answer;
    };
    // The order is relied on below: the first entry offered becomes the default button and the
    // last one the escape button. Cancel must stay last, and overwrite must not become first.
    const Choice choices[] = {
        {"duplicate.resume", QMessageBox::AcceptRole, ContentView::DuplicateAnswer::resume},
        {"duplicate.newFolder", QMessageBox::AcceptRole, ContentView::DuplicateAnswer::newFolder},
        {"duplicate.overwrite", QMessageBox::DestructiveRole, ContentView::DuplicateAnswer::overwrite},
        {"duplicate.cancel", QMessageBox::RejectRole, ContentView::DuplicateAnswer::cancel},
    };
    // Resuming is offered only into a folder that holds this card's own job.
    const bool offersResume = content_->state().duplicateOffersResume;
    std::vector<std::pair<QAbstractButton*, ContentView::DuplicateAnswer>> buttons;
    for (const Choice& choice : choices) {
        // Without resume the list starts with the new folder, which then takes over as the
        // default.
        if (choice.answer == ContentView::DuplicateAnswer::resume && !offersResume) continue;
        QPushButton* button = box->addButton(buttonLabel(choice.key), choice.role);
        button->setObjectName(QString::fromLatin1(choice.key));
        buttons.emplace_back(button, choice.answer);
    }
    // The first answer that loses nothing: resume when offered, else a new folder.
    box->setDefaultButton(qobject_cast<QPushButton*>(buttons.front().first));
    // The last button is cancel, which is added in every case, so the list is never empty here.
    box->setEscapeButton(buttons.back().first);
    std::weak_ptr<ContentView> weak = content_;
    connect(box, &QDialog::finished, this, [weak, box, buttons] {
        auto content = weak.lock();
        if (!content) return;
        // Cancel is assumed until a clicked button says otherwise, so a box closed without a click
        // on any of them changes nothing.
        ContentView::DuplicateAnswer answer = ContentView::DuplicateAnswer::cancel;
        for (const auto& [button, meaning] : buttons) {
            if (box->clickedButton() == button) answer = meaning;
        }
        content->answerDuplicateDialog(answer);
    });
    duplicateDialog_ = box;
    box->open();
}

// Redraws the popup's content from the state: a header with the add button, then either a note
// that the queue is empty or one row per card followed by the start button. It stores what it drew
// in queueSectionDrawn_, which refresh() also compares to decide about resizing.
void HeaderBar::refreshQueueSection() {
    const WindowState& state = content_->state();
    const bool running = content_->runner().state().isRunning;
    // Rebuilt only when something it shows changed: a rebuild inside a row's own click would
    // delete the button being clicked.
    // "Start queue" follows Start's rule, and says why when it cannot be pressed.
    const bool startEnabled = content_->queueStartEnabled();
    const std::string blocked = content_->queueBlockedReason().value_or("");
    // The translated title is part of the key so that a change of language redraws too. The flags
    // follow as digits: queue idle, a source chosen, no destination, no job running and start
    // disabled give "00100". Anything newly shown in this section has to be added to the key, or
    // its changes will not appear.
    std::string drawn = L::t("queue.title") + '\0' + std::to_string(state.queueRunning) +
                        std::to_string(state.sourcePaths.empty()) + std::to_string(state.destinationPaths.empty()) +
                        std::to_string(running) + std::to_string(startEnabled) + '\0' + blocked;
    // The zero characters keep neighbouring values apart: id "a" with card "bc" would otherwise
    // read the same as id "ab" with card "c".
    for (const QueueItem& item : state.cardQueue) drawn += '\0' + item.id + '\0' + item.card;
    if (drawn == queueSectionDrawn_) return;
    queueSectionDrawn_ = drawn;

    auto* column = static_cast<QVBoxLayout*>(queueSection_->layout());
    // takeAt() hands over the layout item, which is deleted here, but not its widget. The widget
    // goes through deleteLater() because this may be running inside the click of one of those very
    // buttons.
    while (QLayoutItem* item = column->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    column->setContentsMargins(10, 0, 10, 8);
    column->setSpacing(6);

    auto* header = new QWidget(queueSection_);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    auto* title = new ui::TPText(qt(L::t("queue.title")), sized(11, true), ui::TP::textSecondary(), header);
    auto* add = new QPushButton(buttonLabel("queue.add"), header);
    add->setObjectName(QStringLiteral("queueAdd"));
    add->setFont(sized(10, false));
    // Adding needs at least one source and is shut off while a job runs; both conditions are in
    // the key above, so a change to either redraws the button.
    add->setEnabled(!state.sourcePaths.empty() && !running);
    std::weak_ptr<ContentView> weak = content_;
    connect(add, &QPushButton::clicked, this, [weak] {
        if (auto content = weak.lock()) content->addCurrentToQueue();
    });
    headerRow->addWidget(title);
    headerRow->addStretch(1);
    headerRow->addWidget(add);
    column->addWidget(header);

    if (state.cardQueue.empty()) {
        auto* empty = new ui::TPText(qt(L::t("queue.empty")), sized(10, false), ui::TP::textTertiary(), queueSection_);
        empty->setObjectName(QStringLiteral("queueEmpty"));
        column->addWidget(empty);
        // An empty queue gets no start button and no reason for being blocked.
        return;
    }
    for (const QueueItem& item : state.cardQueue) {
        auto* rowWidget = new QWidget(queueSection_);
        rowWidget->setObjectName(QStringLiteral("queueRow"));
        auto* row = new QHBoxLayout(rowWidget);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        auto* name = new ui::TPText(qt(item.card), sized(10, false), ui::TP::textPrimary(), rowWidget);
        auto* remove = new QPushButton(QStringLiteral("✕"), rowWidget);
        remove->setObjectName(QStringLiteral("queueRemove"));
        remove->setFlat(true);
        // The cross says nothing when read aloud, so the button is announced by the name of its
        // card.
        remove->setAccessibleName(qt(item.card));
        // The handler needs its own copy of the id: `item` refers into the queue of the state and
        // may be gone by the time of the click.
        const std::string id = item.id;
        connect(remove, &QPushButton::clicked, this, [weak, id] {
            if (auto content = weak.lock()) content->removeFromQueue(id);
        });
        row->addWidget(name, 1);
        row->addWidget(remove);
        column->addWidget(rowWidget);
    }
    auto* start = new QPushButton(buttonLabel(state.queueRunning ? "queue.running" : "queue.start"), queueSection_);
    start->setObjectName(QStringLiteral("queueStart"));
    start->setFont(sized(10, false));
    // The button's text follows queueRunning, while whether it can be pressed follows
    // queueStartEnabled() alone.
    start->setEnabled(startEnabled);
    start->setToolTip(qt(blocked));
    connect(start, &QPushButton::clicked, this, [weak] {
        if (auto content = weak.lock()) content->startNextInQueue();
    });
    column->addWidget(start, 0, Qt::AlignLeft);
    // The reason stands below the button as text besides being its tooltip. This is the line whose
    // coming and going makes refresh() resize an open popup.
    if (!blocked.empty()) {
        auto* why = new ui::TPText(qt(blocked), sized(10, false), ui::TP::failure(), queueSection_);
        why->setObjectName(QStringLiteral("queueStartBlocked"));
        why->setWrapping(true);
        column->addWidget(why);
    }
}

}  // namespace tallyport::mainwindow
