/*
 * Offers the language, the appearance and three on/off options, and shows the version. The pickers
 * go through LanguageStore and ThemeManager, while each switch writes its own key to the platform
 * settings as soon as it is toggled. refresh is the way back: it reads those stores and sets the
 * controls with their signals blocked, so showing a value does not store it again. The StoreWatch
 * runs it after a change made elsewhere.
 */
#include "Tallyport/settingswindow/SettingsTabs.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/localisation/ThemeManager.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "Tallyport/updates/CommercialConfig.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

namespace tallyport::settingswindow {

namespace options = storedOptions;

namespace {

// The handler keeps the key as a bare pointer, so the text must outlive the box; the callers pass
// named option constants. The box starts unchecked and shows the stored value once refresh has
// run.
QCheckBox* storedSwitch(const char* name, std::string_view labelKey, const char* key, QWidget* parent) {
    auto* box = new QCheckBox(literalTitle(catalogueText(labelKey)), parent);
    box->setObjectName(QString::fromLatin1(name));
    // Using the box as context ends the connection together with it.
    QObject::connect(box, &QCheckBox::toggled, box, [key](bool on) { platform::Settings::shared().setBool(key, on); });
    return box;
}

}  // namespace

GeneralTab::GeneralTab(QWidget* parent) : QWidget(parent) {
    auto* page = new QVBoxLayout(this);
    auto* pickers = new QFormLayout;
    page->addLayout(pickers);

    // Each item pairs a visible name with a code. The code has to equal what rawValue gives for
    // that language, or refresh finds no item and leaves the picker blank.
    language_ = new QComboBox(this);
    language_->setObjectName(QStringLiteral("language"));
    // Each language by its own name, never translated.
    language_->addItem(QStringLiteral("Română"), QStringLiteral("ro"));
    language_->addItem(QStringLiteral("English"), QStringLiteral("en"));
    language_->addItem(QStringLiteral("Español"), QStringLiteral("es"));
    pickers->addRow(catalogueText("prefs.language"), language_);

    appearance_ = new QComboBox(this);
    appearance_->setObjectName(QStringLiteral("appearance"));
    for (AppTheme theme : allAppThemes()) {
        // The raw value is passed with its length because a view need not end in a null character.
        // The same text is what refresh searches for and what appThemeFromRaw turns back into a
        // theme.
        appearance_->addItem(catalogueText(labelKey(theme)), QString::fromUtf8(rawValue(theme).data(), rawValue(theme).size()));
    }
    pickers->addRow(catalogueText("settings.appearance"), appearance_);

    // form is an output of section: each call points it at a new group, and the rows that follow
    // go there.
    QFormLayout* form = nullptr;
    page->addWidget(section(QString(), this, form));
    autoOpenDestFolder_ = storedSwitch("autoOpenDestFolder", "settings.autoOpenDestFolder", options::autoOpenDestFolder, this);
    form->addRow(autoOpenDestFolder_);
    ejectSourceWhenDone_ = storedSwitch("ejectSourceWhenDone", "settings.ejectWhenDone", options::ejectSourceWhenDone, this);
    form->addRow(ejectSourceWhenDone_);
    form->addRow(caption("settings.ejectWhenDoneHelp2", this));
    autoStartOnCardInsert_ =
        storedSwitch("autoStartOnCardInsert", "settings.autoStartOnCard", options::autoStartOnCardInsert, this);
    form->addRow(autoStartOnCardInsert_);
    form->addRow(caption("settings.autoStartOnCardHelp", this));

    page->addWidget(section(QString(), this, form));
    // Selectable, so that the version can be copied into a message.
    QLabel* version = plainLabel(QStringLiteral("Tallyport v") + QString::fromStdString(CommercialConfig::currentVersion()), this);
    version->setObjectName(QStringLiteral("version"));
    version->setFont(ui::TP::Font::mono());
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(catalogueText("settings.version"), version);
    page->addStretch();

    // A QComboBox selects its first item as soon as it is filled, here Romanian. This puts the
    // current language and theme in place before a handler could take that for a choice.
    refresh();
    // Connected once filled, so that filling stores nothing.
    connect(language_, &QComboBox::currentIndexChanged, this, [this] {
        // Text that does not name a known language gives no value here, and the current language
        // is kept.
        if (const auto language = appLanguageFromRaw(language_->currentData().toString().toStdString())) {
            LanguageStore::shared().setLang(*language);
        }
    });
    connect(appearance_, &QComboBox::currentIndexChanged, this, [this] {
        if (const auto theme = appThemeFromRaw(appearance_->currentData().toString().toStdString())) {
            ThemeManager::shared().set(*theme);
        }
    });
    // Created last, when the controls that refresh touches all exist. It belongs to the tab and
    // stops observing when the tab goes.
    watch_ = std::make_unique<StoreWatch>(platform::Settings::shared(), JobSettings::shared(), [this] { refresh(); });
}

void GeneralTab::refresh() {
    // Read from LanguageStore and ThemeManager, the objects the handlers write to, rather than
    // from the settings keys behind them.
    const std::string_view language = rawValue(LanguageStore::shared().lang());
    showSelection(language_, QString::fromUtf8(language.data(), language.size()));
    const std::string_view theme = rawValue(ThemeManager::shared().current());
    showSelection(appearance_, QString::fromUtf8(theme.data(), theme.size()));
    const platform::Settings& store = platform::Settings::shared();
    // boolValue is given the store and the key, so reading an option goes through storedOptions,
    // while storedSwitch writes to the settings directly.
    showChecked(autoOpenDestFolder_, options::boolValue(store, options::autoOpenDestFolder));
    showChecked(ejectSourceWhenDone_, options::boolValue(store, options::ejectSourceWhenDone));
    showChecked(autoStartOnCardInsert_, options::boolValue(store, options::autoStartOnCardInsert));
}

}  // namespace tallyport::settingswindow
