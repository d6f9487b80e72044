/*
 * Builds a fixed-size modal alert from an UpdateAlert and reports which button was clicked. The
 * constructor sets the symbol beside a column of title, scrolling text and buttons, and each
 * button ends the dialog with its index plus one. runModal() takes that one off again, which keeps
 * the first button apart from a dialog closed without a choice.
 */
#include "Tallyport/updates/window/UpdateAlertDialog.h"

#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/QtString.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace tallyport::updatewindow {

namespace {

constexpr int textWidth = 360;
constexpr int textMaxHeight = 320;

using ui::qt;

// A button would take a single "&" for a shortcut marker and hide it.
QString buttonText(const std::string& text) { return qt(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

}  // namespace

UpdateAlertDialog::UpdateAlertDialog(const UpdateAlert& alert, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("updateAlert"));
    setWindowTitle(QStringLiteral("Tallyport"));
    setModal(true);

    auto* symbol = new QLabel(this);
    symbol->setObjectName(QStringLiteral("alertSymbol"));
    const auto icon = alert.style == UpdateAlert::Style::warning ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation;
    symbol->setPixmap(style()->standardIcon(icon).pixmap(48, 48));
    symbol->setAlignment(Qt::AlignTop);

    auto* title = new QLabel(qt(alert.title), this);
    title->setObjectName(QStringLiteral("alertTitle"));
    // QLabel's default format would render text that looks like HTML as rich text.
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    title->setFont(ui::TP::Font::panelTitle());
    title->setFixedWidth(textWidth);

    auto* text = new QLabel(qt(alert.text));
    text->setObjectName(QStringLiteral("alertText"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setFont(ui::TP::Font::label());
    text->setFixedWidth(textWidth);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Long release notes scroll instead of growing the alert past the screen.
    auto* scroller = new QScrollArea(this);
    scroller->setObjectName(QStringLiteral("alertScroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area takes ownership of the label, which was made without a parent.
    scroller->setWidget(text);
    // The scroll area does not resize its widget by default, so the label must take its full
    // wrapped height itself.
    text->adjustSize();
    const int scrollBar = scroller->verticalScrollBar()->sizeHint().width();
    // Room for the bar beside the text: with a bar 14 wide the area is 374, and no line is cut
    // off.
    scroller->setFixedWidth(textWidth + scrollBar);
    // A text 200 high gets an area of 200; one 500 high gets 320 and scrolls.
    scroller->setFixedHeight(std::min(text->heightForWidth(textWidth), textMaxHeight));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // The first button rightmost, as on every alert of the desktop; the default is the alert's.
    const int defaultIndex = static_cast<int>(alert.defaultButton);
    // Counts down with a signed index, so three buttons are added as 2, 1, 0, and an empty list
    // starts at -1 and adds none.
    for (int index = static_cast<int>(alert.buttons.size()) - 1; index >= 0; --index) {
        auto* button = new QPushButton(buttonText(alert.buttons[static_cast<std::size_t>(index)]), this);
        button->setObjectName(QStringLiteral("alertButton%1").arg(index));
        // Buttons in a dialog are auto-default unless told otherwise, and a focused one would then
        // take Enter from the alert's default.
        button->setAutoDefault(index == defaultIndex);
        button->setDefault(index == defaultIndex);
        // The second button, index 1, ends with code 2, and runModal() answers 1.
        connect(button, &QPushButton::clicked, this, [this, index] { done(index + 1); });
        buttons->addWidget(button);
    }

    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    column->addWidget(title);
    column->addWidget(scroller);
    column->addSpacing(6);
    column->addLayout(buttons);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 20, 20, 16);
    row->setSpacing(16);
    row->addWidget(symbol, 0, Qt::AlignTop);
    row->addLayout(column);
    // Keeps the dialog at its layout's size hint, so the user cannot resize it.
    row->setSizeConstraint(QLayout::SetFixedSize);
}

// Escape ends exec() with 0, which becomes -1 here.
int UpdateAlertDialog::runModal() { return exec() - 1; }

}  // namespace tallyport::updatewindow
