/*
 * Edits the production details printed with a job, the logo, and the template that names its
 * folder, with a live preview of that name. The text fields store themselves shortly after typing
 * stops, and the logo buttons store a path at once. The StoreWatch calls refresh, which fills the
 * controls from the settings. The preview is built from the fields themselves, not from the store,
 * so it can run ahead of what is saved.
 */
#include "Tallyport/settingswindow/SettingsTabs.h"

#include "Tallyport/engine/preparation/NamingTemplate.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/engine/settings/StoredOptions.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <utility>

namespace tallyport::settingswindow {

namespace options = storedOptions;

// Expands the template with the given details. The project and "A001" are fixed samples, since
// this tab has no fields for them. The date is a parameter, so the same arguments can be expanded
// for a chosen day.
std::string ReportsTab::folderPreview(const std::string& folderTemplate, const std::string& camera,
                                      const std::string& operatorName, std::chrono::system_clock::time_point date) {
    return NamingTemplate::expand(folderTemplate, {L::t("meta.project"), "A001", camera, operatorName, date}, true);
}

// The file chooser is passed in, so the tab does not depend on a particular dialog. It must be
// callable, because chooseLogo calls it without checking.
ReportsTab::ReportsTab(std::function<std::optional<std::string>(QWidget*)> chooseLogoFile, QWidget* parent)
    : QWidget(parent), chooseLogoFile_(std::move(chooseLogoFile)) {
    auto* page = new QVBoxLayout(this);

    QFormLayout* form = nullptr;
    page->addWidget(section(catalogueText("settings.productionTitle"), this, form));
    // storedTextField ties the field to its key but leaves it empty. The stored text arrives with
    // refresh at the end of the constructor.
    client_ = storedTextField("clientName", options::clientName, this);
    form->addRow(catalogueText("meta.client"), client_);
    operator_ = storedTextField("operatorName", options::operatorName, this);
    form->addRow(catalogueText("meta.operator"), operator_);
    camera_ = storedTextField("cameraName", options::cameraName, this);
    form->addRow(catalogueText("meta.camera"), camera_);

    auto* logo = new QWidget(this);
    logo->setObjectName(QStringLiteral("logo"));
    auto* logoRow = new QHBoxLayout(logo);
    logoRow->setContentsMargins(0, 0, 0, 0);
    logoName_ = plainLabel(QString(), logo);
    logoName_->setObjectName(QStringLiteral("logoName"));
    tint(logoName_, ui::TP::textSecondary());
    logoRow->addWidget(logoName_);
    removeLogo_ = new QPushButton(literalTitle(catalogueText("settings.remove")), logo);
    removeLogo_->setObjectName(QStringLiteral("removeLogo"));
    logoRow->addWidget(removeLogo_);
    // Made without a title: refresh sets it to "choose" or "change" depending on whether a logo is
    // stored.
    chooseLogo_ = new QPushButton(logo);
    chooseLogo_->setObjectName(QStringLiteral("chooseLogo"));
    logoRow->addWidget(chooseLogo_);
    logoRow->addStretch();
    form->addRow(catalogueText("settings.logo"), logo);
    // The row's label names the button, which is what a user reaches for.
    if (auto* label = qobject_cast<QLabel*>(form->labelForField(logo))) label->setBuddy(chooseLogo_);

    // This call points form at the new group, so work that needs the first form, like finding the
    // logo row's label above, has to come before it.
    page->addWidget(section(QString(), this, form));
    folderTemplate_ = storedTextField("folderTemplate", options::folderTemplate, this);
    folderTemplate_->setFont(ui::TP::Font::mono());
    form->addRow(catalogueText("settings.folderTemplate"), folderTemplate_);
    preview_ = plainLabel(QString(), this);
    preview_->setObjectName(QStringLiteral("folderPreview"));
    preview_->setFont(ui::TP::Font::mono());
    preview_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(catalogueText("settings.folderPreview"), preview_);
    QStringList tokens;
    // The list comes from NamingTemplate itself, so the hint names the tokens that class reports.
    for (const std::string& token : NamingTemplate::tokens()) tokens << QString::fromStdString(token);
    QLabel* tokenLine = plainLabel(tokens.join(QStringLiteral("  ")), this);
    tokenLine->setObjectName(QStringLiteral("tokens"));
    tokenLine->setFont(ui::TP::Font::mono());
    tint(tokenLine, ui::TP::textTertiary());
    form->addRow(tokenLine);
    page->addStretch();

    refresh();
    // Removing means storing an empty path. The name and this button disappear when the watch then
    // runs refresh.
    connect(removeLogo_, &QPushButton::clicked, this,
            [] { platform::Settings::shared().setString(options::logoPath, std::string()); });
    connect(chooseLogo_, &QPushButton::clicked, this, [this] { chooseLogo(); });
    // The preview follows the fields as they are typed in, ahead of their store.
    for (QLineEdit* field : {camera_, operator_, folderTemplate_}) {
        connect(field, &QLineEdit::textEdited, this, [this] { showPreview(); });
    }
    watch_ = std::make_unique<StoreWatch>(platform::Settings::shared(), JobSettings::shared(), [this] { refresh(); });
}

void ReportsTab::chooseLogo() {
    // No value means the user chose nothing, and the stored logo stays. The path is stored as
    // given; the file itself is neither read nor copied here.
    if (const auto chosen = chooseLogoFile_(this)) platform::Settings::shared().setString(options::logoPath, *chosen);
}

void ReportsTab::refresh() {
    const platform::Settings& store = platform::Settings::shared();
    // showText leaves a field alone while its typing waits to be stored, so a change to another
    // setting does not wipe out a half-typed name.
    showText(client_, QString::fromStdString(options::stringValue(store, options::clientName)));
    showText(operator_, QString::fromStdString(options::stringValue(store, options::operatorName)));
    showText(camera_, QString::fromStdString(options::stringValue(store, options::cameraName)));
    const std::string logo = options::stringValue(store, options::logoPath);
    // Only the last part of the path is shown: "/media/art/logo.png" becomes "logo.png".
    logoName_->setText(QString::fromStdString(std::filesystem::path(logo).filename().string()));
    logoName_->setVisible(!logo.empty());
    removeLogo_->setVisible(!logo.empty());
    chooseLogo_->setText(literalTitle(catalogueText(logo.empty() ? "meta.chooseLogo" : "meta.changeLogo")));
    showText(folderTemplate_, QString::fromStdString(options::stringValue(store, options::folderTemplate)));
    // Has to come last, because it reads the fields that the lines above have just filled.
    showPreview();
}

void ReportsTab::showPreview() {
    // The date is taken anew at each call, so a template with a date in it shows the day of the
    // latest update.
    preview_->setText(QString::fromStdString(folderPreview(folderTemplate_->text().toStdString(),
                                                           camera_->text().toStdString(),
                                                           operator_->text().toStdString(),
                                                           std::chrono::system_clock::now())));
}

}  // namespace tallyport::settingswindow
