#include "Tallyport/shell/LegalWindow.h"

#include "Tallyport/ui/DesignSystem.h"
#include "platform/MainExecutor.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <optional>
#include <utility>

namespace tallyport::shell {

namespace {

QFont titleFont() {
    QFont font;
    font.setPointSizeF(font.pointSizeF() * 15.0 / 13.0);
    font.setBold(true);
    return font;
}

// How much text goes into the view per pass of the event loop: a few milliseconds of work.
constexpr qsizetype pieceLength = 32 * 1024;

// The end of the next piece from `at`: after a line break where there is one, and never between
// the two halves of a surrogate pair.
qsizetype pieceEnd(const QString& text, qsizetype at) {
    if (text.size() - at <= pieceLength) return text.size();
    const qsizetype limit = at + pieceLength;
    const qsizetype lineEnd = text.lastIndexOf(QLatin1Char('\n'), limit - 1);
    if (lineEnd >= at) return lineEnd + 1;
    return text.at(limit - 1).isHighSurrogate() ? limit - 1 : limit;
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

    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("legalText"));
    // The document is shown as written: a plain-text view renders no markup, and lays out only
    // the lines on screen, so a long document opens and scrolls at once.
    text_->setReadOnly(true);
    text_->setUndoRedoEnabled(false);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setFont(ui::TP::Font::label());
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->document()->setDocumentMargin(16);
    layout->addWidget(text_, 1);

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

LegalWindow::~LegalWindow() {
    LanguageStore::shared().removeObserver(languageObserver_);
    ++generation_;
}

void LegalWindow::rebuild() {
    const AppLanguage language = LanguageStore::shared().lang();
    const std::string title = L::t(kind_ == LegalContent::Kind::notices ? "menu.notices" : "menu.terms");
    title_->setText(QString::fromStdString(title));
    setWindowTitle(QString::fromStdString(title));
    if (picker_) {
        const QSignalBlocker quiet(picker_);
        picker_->setCurrentIndex(picker_->findData(static_cast<int>(language)));
    }
    const std::uint64_t generation = ++generation_;
    loaded_ = false;
    pending_.clear();
    text_->clear();
    // The file is read, checked and decoded away from the window's thread.
    QPointer<LegalWindow> self(this);
    platform::MainExecutor& main = platform::MainExecutor::shared();
    reads_.start([self, &main, generation, kind = kind_, language] {
        const auto document = LegalContent::text(kind, language, LegalContent::resourceDirectory());
        std::optional<QString> text;
        if (document) text = QString::fromStdString(*document);
        main.post([self, generation, text = std::move(text)]() mutable {
            if (self) self->present(generation, text ? std::move(*text) : QString::fromStdString(L::t("legal.missing")));
        });
    });
}

void LegalWindow::present(std::uint64_t generation, QString document) {
    if (generation != generation_) return;
    pending_ = std::move(document);
    pendingAt_ = 0;
    appendNextPiece(generation);
}

void LegalWindow::appendNextPiece(std::uint64_t generation) {
    if (generation != generation_) return;
    const qsizetype end = pieceEnd(pending_, pendingAt_);
    QTextCursor cursor(text_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(pending_.mid(pendingAt_, end - pendingAt_));
    pendingAt_ = end;
    if (pendingAt_ < pending_.size()) {
        QTimer::singleShot(0, this, [this, generation] { appendNextPiece(generation); });
        return;
    }
    pending_.clear();
    loaded_ = true;
}

}  // namespace tallyport::shell
