#include "Tallyport/shell/AboutDialog.h"

#include "Tallyport/localisation/L.h"

#include <QDate>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace tallyport::shell {

namespace {

QLabel* plainLabel(const std::string& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setObjectName(QString::fromLatin1(name));
    // Without this, Qt would guess the format and could render a text that looks like markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

}  // namespace

std::string AboutDialog::credits(int year) {
    return L::t("about.credits") + "\n© " + std::to_string(year) + " " + copyrightHolder + ". " + L::t("about.rights");
}

AboutDialog::AboutDialog(const std::string& version, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("aboutDialog"));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setWindowTitle(QString::fromStdString(L::t("menu.about")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    QLabel* name = plainLabel("Tallyport", "aboutName", this);
    QFont big = name->font();
    // Relative to the label's own font: 10 points become 14.
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    name->setFont(big);
    layout->addWidget(name);
    layout->addWidget(plainLabel(L::t("settings.version") + " " + version, "aboutVersion", this));
    layout->addWidget(plainLabel(credits(QDate::currentDate().year()), "aboutCredits", this));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role in a button box, so a click on it arrives as rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(buttons);
    setMinimumWidth(360);
}

}  // namespace tallyport::shell
