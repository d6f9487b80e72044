/*
 * Puts the texts of Qt's own dialogs, buttons and menus into the application's language by
 * swapping the translator installed in QCoreApplication. apply first drops the translator of the
 * previous call, then chooses: none for English, a table in the code for Romanian, Qt's catalogue
 * file for Spanish. The translator in use is held in one static pointer shared by all calls and
 * not locked, so calls must not overlap. Where no translation is found, Qt shows its English
 * source text.
 */
#include "Tallyport/ui/QtTexts.h"

#include <QCoreApplication>
#include <QHash>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

namespace tallyport::ui {

namespace {

// The Qt texts a user of these windows meets, in Romanian. Keyed by Qt's source text alone: the
// same words carry the same meaning in every Qt context that shows them here.
class RomanianQtTranslator : public QTranslator {
public:
    // The base class counts as empty until a catalogue file is loaded, and Qt announces no
    // language change for an empty translator. This one loads no file, so it has to say otherwise.
    bool isEmpty() const override { return false; }

    // Qt asks with the class name as `context` and the English text as `source`. A null string
    // means "not known here", and Qt goes on to the next translator and finally to the source
    // text. The class is judged by its first letter alone, so a context such as "MainWindow" is
    // refused.
    QString translate(const char* context, const char* source, const char* disambiguation, int n) const override {
        (void)disambiguation;
        (void)n;
        // Only Qt's own classes: the application never translates through Qt.
        if (!context || context[0] != 'Q' || !source) return {};
        // A missing key yields a null string, so a text absent from the table stays in English
        // instead of turning blank.
        return table().value(QString::fromUtf8(source));
    }

private:
    static const QHash<QString, QString>& table() {
        // Built on the first lookup and only read afterwards. Keys must equal Qt's source text to
        // the character, with its "&" and dots: "Open" and "&Open" are two entries. The "&" in a
        // translation marks the shortcut letter and may stand elsewhere than in the English, as in
        // "Șt&erge" for "&Delete".
        static const QHash<QString, QString> texts{
            // Standard buttons.
            {QStringLiteral("OK"), QStringLiteral("OK")},
            {QStringLiteral("Save"), QStringLiteral("Salvează")},
            {QStringLiteral("Save All"), QStringLiteral("Salvează tot")},
            {QStringLiteral("Open"), QStringLiteral("Deschide")},
            {QStringLiteral("&Yes"), QStringLiteral("&Da")},
            {QStringLiteral("Yes to &All"), QStringLiteral("Da pentru &toate")},
            {QStringLiteral("&No"), QStringLiteral("&Nu")},
            {QStringLiteral("N&o to All"), QStringLiteral("N&u pentru toate")},
            {QStringLiteral("Abort"), QStringLiteral("Abandonează")},
            {QStringLiteral("Retry"), QStringLiteral("Reîncearcă")},
            {QStringLiteral("Ignore"), QStringLiteral("Ignoră")},
            {QStringLiteral("Close"), QStringLiteral("Închide")},
            {QStringLiteral("Cancel"), QStringLiteral("Anulează")},
            {QStringLiteral("Discard"), QStringLiteral("Renunță")},
            {QStringLiteral("Help"), QStringLiteral("Ajutor")},
            {QStringLiteral("Apply"), QStringLiteral("Aplică")},
            {QStringLiteral("Reset"), QStringLiteral("Resetează")},
            {QStringLiteral("Restore Defaults"), QStringLiteral("Restabilește valorile implicite")},
            {QStringLiteral("Show Details..."), QStringLiteral("Arată detaliile...")},
            {QStringLiteral("Hide Details..."), QStringLiteral("Ascunde detaliile...")},
            // The file dialog and its list.
            {QStringLiteral("Look in:"), QStringLiteral("Caută în:")},
            {QStringLiteral("File &name:"), QStringLiteral("&Nume fișier:")},
            {QStringLiteral("Files of type:"), QStringLiteral("Fișiere de tipul:")},
            {QStringLiteral("Directory:"), QStringLiteral("Folder:")},
            {QStringLiteral("Back"), QStringLiteral("Înapoi")},
            {QStringLiteral("Forward"), QStringLiteral("Înainte")},
            {QStringLiteral("Parent Directory"), QStringLiteral("Folderul părinte")},
            {QStringLiteral("Create New Folder"), QStringLiteral("Creează un folder nou")},
            {QStringLiteral("List View"), QStringLiteral("Vedere listă")},
            {QStringLiteral("Detail View"), QStringLiteral("Vedere detaliată")},
            {QStringLiteral("&Open"), QStringLiteral("&Deschide")},
            {QStringLiteral("&Save"), QStringLiteral("&Salvează")},
            {QStringLiteral("&Choose"), QStringLiteral("&Alege")},
            {QStringLiteral("All Files (*)"), QStringLiteral("Toate fișierele (*)")},
            {QStringLiteral("New Folder"), QStringLiteral("Folder nou")},
            {QStringLiteral("&New Folder"), QStringLiteral("Folder &nou")},
            {QStringLiteral("&Rename"), QStringLiteral("&Redenumește")},
            {QStringLiteral("&Delete"), QStringLiteral("Șt&erge")},
            {QStringLiteral("Show &hidden files"), QStringLiteral("Arată fișierele &ascunse")},
            {QStringLiteral("Sidebar"), QStringLiteral("Bară laterală")},
            {QStringLiteral("Recent Places"), QStringLiteral("Locuri recente")},
            {QStringLiteral("My Computer"), QStringLiteral("Computerul meu")},
            {QStringLiteral("Computer"), QStringLiteral("Computer")},
            {QStringLiteral("Files"), QStringLiteral("Fișiere")},
            {QStringLiteral("File"), QStringLiteral("Fișier")},
            {QStringLiteral("Folder"), QStringLiteral("Folder")},
            {QStringLiteral("File Folder"), QStringLiteral("Folder de fișiere")},
            {QStringLiteral("Drive"), QStringLiteral("Unitate")},
            {QStringLiteral("Unknown"), QStringLiteral("Necunoscut")},
            {QStringLiteral("Name"), QStringLiteral("Nume")},
            {QStringLiteral("Size"), QStringLiteral("Mărime")},
            {QStringLiteral("Type"), QStringLiteral("Tip")},
            {QStringLiteral("Kind"), QStringLiteral("Fel")},
            {QStringLiteral("Date Modified"), QStringLiteral("Data modificării")},
            // A text field's menu.
            {QStringLiteral("&Undo"), QStringLiteral("&Anulează")},
            {QStringLiteral("&Redo"), QStringLiteral("&Refă")},
            {QStringLiteral("Cu&t"), QStringLiteral("&Taie")},
            {QStringLiteral("&Copy"), QStringLiteral("&Copiază")},
            {QStringLiteral("Copy &Link Location"), QStringLiteral("Copiază adresa &legăturii")},
            {QStringLiteral("&Paste"), QStringLiteral("&Lipește")},
            {QStringLiteral("Delete"), QStringLiteral("Șterge")},
            {QStringLiteral("Select All"), QStringLiteral("Selectează tot")},
        };
        return texts;
    }
};

// Owns the translator in use, and is null when there is none: before the first call, in English,
// or when the Spanish catalogue did not load. It is returned by reference so that apply can
// replace what it holds.
std::unique_ptr<QTranslator>& installed() {
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

}  // namespace

void QtTexts::apply(AppLanguage language) {
    std::unique_ptr<QTranslator>& current = installed();
    if (current) {
        // The old translator leaves Qt's list and is freed before the new language is looked at.
        // The early returns below therefore end in English, not in the language of the previous
        // call.
        QCoreApplication::removeTranslator(current.get());
        current.reset();
    }
    switch (language) {
    // Qt's source texts are already English, so no translator is needed.
    case AppLanguage::en: return;
    case AppLanguage::ro: current = std::make_unique<RomanianQtTranslator>(); break;
    case AppLanguage::es: {
        // Kept in a local until the file has loaded, so that a failure frees it on return and
        // leaves `current` null.
        auto translator = std::make_unique<QTranslator>();
        // Without the package the dialogs stay in Qt's English; nothing else depends on it.
        if (!translator->load(QStringLiteral("qtbase_es"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return;
        current = std::move(translator);
        break;
    }
    }
    // English and a failed load have returned by here. Qt only borrows the pointer, so `current`
    // has to keep the translator alive while it is installed; installing it also sends the
    // language change event on which widgets can renew their texts.
    QCoreApplication::installTranslator(current.get());
}

}  // namespace tallyport::ui
