#pragma once

#include "Tallyport/localisation/L.h"

namespace tallyport::ui {

// Qt's own texts (standard buttons such as About's "Close", the file dialog, a text field's menu)
// in the interface language: qtbase's translations where the system has them (Debian ships
// Spanish), a small table of our own for Romanian, which Debian's Qt translations lack; English
// is Qt's own. Installing a translator tells every widget, and dialogs retranslate their
// standard buttons. GUI thread only.
class QtTexts {
public:
    QtTexts() = delete;
    // Installs the texts of `language`, removing those of the language before.
    static void apply(AppLanguage language);
};

}  // namespace tallyport::ui
