#pragma once

#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/shell/LegalContent.h"
#include "platform/BackgroundThreads.h"

#include <QString>
#include <QWidget>

#include <cstdint>

class QComboBox;
class QLabel;
class QPlainTextEdit;

namespace tallyport::shell {

// One legal document in a window of its own: the terms in the interface language, with a picker
// that switches the whole interface, or the open-source notices. The file is read again each
// time the window is rebuilt (on opening and after a language change), on a thread of its own;
// the text then goes into a read-only plain-text view a piece per pass of the event loop, so that
// the notices (megabytes) neither hold the window while they load nor lay out all at once. It
// deletes itself when closed. GUI thread only, but for the read.
class LegalWindow : public QWidget {
public:
    explicit LegalWindow(LegalContent::Kind kind, QWidget* parent = nullptr);
    ~LegalWindow() override;

    LegalContent::Kind kind() const { return kind_; }
    // Reads the document again and re-titles the window in the current language.
    void rebuild();
    // Whether the document of the last rebuild is all in the view.
    bool isLoaded() const { return loaded_; }

private:
    void present(std::uint64_t generation, QString document);
    void appendNextPiece(std::uint64_t generation);

    LegalContent::Kind kind_;
    LanguageStore::ObserverId languageObserver_ = 0;
    QLabel* title_ = nullptr;
    QComboBox* picker_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    // Which rebuild the read and the pieces belong to: an older one's are dropped.
    std::uint64_t generation_ = 0;
    QString pending_;
    qsizetype pendingAt_ = 0;
    bool loaded_ = false;
    // Last, so that a read still running is waited for before anything it posts to could go.
    platform::BackgroundThreads reads_;
};

}  // namespace tallyport::shell
