#include "Tallyport/shell/LegalWindow.h"

#include "Tallyport/ui/DesignSystem.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tallyport::shell {

namespace {

QFont titleFont() {
    QFont font;
    font.setPointSizeF(font.pointSizeF() * 15.0 / 13.0);
    font.setBold(true);
    return font;
}

}  // namespace

LegalWindow::LegalWindow(LegalContent::Kind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
    setObjectName(QStringLiteral("legalWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(560, 520);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(12, 12, 12, 12);
    title_ = new QLabel(header);
    title_->setObjectName(QStringLiteral("legalTitle"));
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(titleFont());
    headerLayout->addWidget(title_);
    headerLayout->addStretch(1);
    if (kind_ == LegalContent::Kind::terms) {
        picker_ = new QComboBox(header);
        picker_->setObjectName(QStringLiteral("legalLanguage"));
        picker_->setFixedWidth(120);
        // The languages' own names, the same in every interface language.
        picker_->addItem(QStringLiteral("Română"), static_cast<int>(AppLanguage::ro));
        picker_->addItem(QStringLiteral("English"), static_cast<int>(AppLanguage::en));
        picker_->addItem(QStringLiteral("Español"), static_cast<int>(AppLanguage::es));
        connect(picker_, &QComboBox::activated, this, [this](int index) {
            LanguageStore::shared().setLang(static_cast<AppLanguage>(picker_->itemData(index).toInt()));
        });
        headerLayout->addWidget(picker_);
    }
    layout->addWidget(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    layout->addWidget(divider);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    text_ = new QLabel(scroll);
    text_->setObjectName(QStringLiteral("legalText"));
    // The document is shown as written: markup in it must not render.
    text_->setTextFormat(Qt::PlainText);
    text_->setFont(ui::TP::Font::label());
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setMargin(16);
    scroll->setWidget(text_);
    layout->addWidget(scroll, 1);

    // The store notifies from inside the picker's own signal; rebuilding there would tear the
    // picker's state under it, so the rebuild waits for the next pass of the event loop.
    QPointer<LegalWindow> self(this);
    languageObserver_ = LanguageStore::shared().addObserver([self](AppLanguage) {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(), [self] { if (self) self->rebuild(); }, Qt::QueuedConnection);
    });
    rebuild();
}

LegalWindow::~LegalWindow() { LanguageStore::shared().removeObserver(languageObserver_); }

void LegalWindow::rebuild() {
    const AppLanguage language = LanguageStore::shared().lang();
    const std::string title = L::t(kind_ == LegalContent::Kind::notices ? "menu.notices" : "menu.terms");
    title_->setText(QString::fromStdString(title));
    setWindowTitle(QString::fromStdString(title));
    if (picker_) {
        const QSignalBlocker quiet(picker_);
        picker_->setCurrentIndex(picker_->findData(static_cast<int>(language)));
    }
    const auto document = LegalContent::text(kind_, language, LegalContent::resourceDirectory());
    text_->setText(QString::fromStdString(document ? *document : L::t("legal.missing")));
}

}  // namespace tallyport::shell
