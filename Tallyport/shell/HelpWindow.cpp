/*
 * Builds the help window once, in its constructor: the title and text of each step are looked up
 * in the catalogue, then stacked as wrapped labels in one content widget that scrolls inside a
 * fixed-size frame.
 */
#include "Tallyport/shell/HelpWindow.h"

#include "Tallyport/localisation/L.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tallyport::shell {

namespace {

QLabel* plainLabel(const std::string& text, QFont font, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    // Without this, Qt guesses the format and would render text that looks like markup as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    return label;
}

QFont sized(double points, QFont::Weight weight) {
    QFont font;
    // Sizes are relative to a 13-point body: with a 10-point default font, 17 becomes 10 * 17 /
    // 13, about 13.1.
    font.setPointSizeF(font.pointSizeF() * points / 13.0);
    font.setWeight(weight);
    return font;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> HelpWindow::steps() {
    std::vector<std::pair<std::string, std::string>> result;
    for (int n = 1; n <= 7; ++n) {
        const std::string stem = "help.step" + std::to_string(n);
        result.emplace_back(L::t(stem + ".title"), L::t(stem + ".body"));
    }
    return result;
}

HelpWindow::HelpWindow(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("helpWindow"));
    // Closing deletes the object, so it must be created with new.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(L::t("help.windowTitle")));
    setFixedSize(480, 520);
    // The content follows the viewport's width, which is what makes the labels wrap.
    setWidgetResizable(true);
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);
    layout->addWidget(plainLabel(L::t("help.windowTitle"), sized(17, QFont::Bold), content));
    for (const auto& [title, body] : steps()) {
        auto* step = new QVBoxLayout;
        step->setSpacing(4);
        step->addWidget(plainLabel(title, sized(13, QFont::DemiBold), content));
        auto* bodyText = new ui::TPText(QString::fromStdString(body), sized(12, QFont::Normal),
                                        ui::TP::textSecondary(), content);
        bodyText->setWrapping(true);
        step->addWidget(bodyText);
        layout->addLayout(step);
    }
    // Takes the spare height, keeping short steps together at the top.
    layout->addStretch(1);
    setWidget(content);
}

}  // namespace tallyport::shell
