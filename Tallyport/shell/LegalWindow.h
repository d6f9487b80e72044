#pragma once

#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/shell/LegalContent.h"

#include <QWidget>

class QComboBox;
class QLabel;

namespace tallyport::shell {

// One legal document in a window of its own: the terms in the interface language, with a picker
// that switches the whole interface, or the open-source notices. The file is read again each
// time the window is rebuilt (on opening and after a language change). It deletes itself when
// closed. GUI thread only.
class LegalWindow : public QWidget {
public:
    explicit LegalWindow(LegalContent::Kind kind, QWidget* parent = nullptr);
    ~LegalWindow() override;

    LegalContent::Kind kind() const { return kind_; }
    // Reads the document again and re-titles the window in the current language.
    void rebuild();

private:
    LegalContent::Kind kind_;
    LanguageStore::ObserverId languageObserver_ = 0;
    QLabel* title_ = nullptr;
    QComboBox* picker_ = nullptr;
    QLabel* text_ = nullptr;
};

}  // namespace tallyport::shell
