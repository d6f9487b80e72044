/*
 * Builds the verification page and keeps it in step with its stores. The controls read and write
 * the shared JobSettings, except the MHL and retry switches, which use the platform settings
 * directly. The constructor creates the controls, fills them through refresh(), then connects
 * their handlers and last starts the watch that calls refresh() after later changes. refresh()
 * also works out what depends on other settings: the depth line and which switches can be used.
 */
#include "Tallyport/settingswindow/SettingsTabs.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/engine/settings/StoredOptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <utility>

namespace tallyport::settingswindow {

namespace options = storedOptions;

namespace {

// The models in the picker's order, with the name their catalogue label is made from (the
// stored raw value of the size-only model is another word).
const std::pair<VerificationModel, const char*> models[] = {
    {VerificationModel::xxhash64, "xxhash64"}, {VerificationModel::md5, "md5"},       {VerificationModel::sha1, "sha1"},
    {VerificationModel::sha256, "sha256"},     {VerificationModel::sha512, "sha512"}, {VerificationModel::sizeOnly, "sizeOnly"},
};

// Makes the switch only: its state comes from refresh() and its handler from the constructor.
// literalTitle keeps an "&" in the catalogue text visible.
QCheckBox* labelledSwitch(const char* name, std::string_view labelKey, QWidget* parent) {
    auto* box = new QCheckBox(literalTitle(catalogueText(labelKey)), parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

}  // namespace

VerificationTab::VerificationTab(QWidget* parent) : QWidget(parent) {
    JobSettings& job = JobSettings::shared();
    auto* page = new QVBoxLayout(this);

    QFormLayout* form = nullptr;
    // section() points `form` at the form of the group it has just made, so the rows that follow
    // go into the latest section.
    page->addWidget(section(catalogueText("settingsTab.verification"), this, form));
    model_ = new QComboBox(this);
    model_->setObjectName(QStringLiteral("verificationModel"));
    for (const auto& [model, name] : models) {
        // The item's data is the raw value, the same string refresh() selects by and the handler
        // turns back into a model, so labels and order can change without affecting what is
        // stored.
        model_->addItem(catalogueText(std::string("verif.") + name), QString::fromUtf8(rawValue(model).data(), rawValue(model).size()));
    }
    form->addRow(catalogueText("settings.verificationModel"), model_);
    readBack_ = labelledSwitch("readBackVerification", "settings.readBack", this);
    form->addRow(readBack_);
    form->addRow(caption("settings.readBackHelp", this));
    // Empty until refresh(), which derives both text and tint from job.depth().
    depth_ = plainLabel(QString(), this);
    depth_->setObjectName(QStringLiteral("depth"));
    depth_->setWordWrap(true);
    form->addRow(catalogueText("prep.method"), depth_);

    page->addWidget(section(QString(), this, form));
    extractMetadata_ = labelledSwitch("extractMetadata", "metadata.toggle", this);
    form->addRow(extractMetadata_);
    form->addRow(caption("metadata.toggleHelp", this));
    metadataCSV_ = labelledSwitch("metadataCSV", "metadata.csvToggle", this);
    form->addRow(metadataCSV_);
    form->addRow(caption("metadata.csvHelp", this));
    generateMHL_ = labelledSwitch("generateMHL", "settings.generateMHL", this);
    form->addRow(generateMHL_);
    form->addRow(caption("settings.generateMHLHelp", this));
    retryFailedFiles_ = labelledSwitch("retryFailedFiles", "settings.retryFailed", this);
    form->addRow(retryFailedFiles_);
    form->addRow(caption("settings.retryFailedHelp", this));
    resume_ = labelledSwitch("resumeEnabled", "settings.resume", this);
    form->addRow(resume_);
    form->addRow(caption("settings.resumeHelp", this));

    page->addWidget(section(QString(), this, form));
    exclusions_ = new QLineEdit(this);
    exclusions_->setObjectName(QStringLiteral("exclusionsText"));
    // A literal example, the same in every language.
    exclusions_->setPlaceholderText(QStringLiteral(".tmp, Thumbs.db"));
    form->addRow(catalogueText("settings.exclusions"), exclusions_);
    form->addRow(caption("settings.exclusionsHelp", this));
    page->addStretch();

    // Adding the first item already moved the picker's index, so the handlers are connected only
    // after this fill; connected earlier, building the page would store a model.
    refresh();
    // JobSettings stores each of its own keys through its setters: a direct write to the store
    // would never reach the next job, which reads JobSettings.
    connect(model_, &QComboBox::currentIndexChanged, this, [this, &job] {
        // Data that names no model stores nothing, and the refresh below puts the picker back on
        // the stored one.
        if (const auto model = verificationModelFromRaw(model_->currentData().toString().toStdString())) {
            job.setVerificationModel(*model);
        }
        // The model decides the depth line and whether read-back can be switched, so both are
        // brought up to date at once instead of waiting for the watch's posted call.
        refresh();
    });
    connect(readBack_, &QCheckBox::toggled, this, [this, &job](bool on) {
        job.setReadBackVerification(on);
        refresh();
    });
    connect(extractMetadata_, &QCheckBox::toggled, this, [this, &job](bool on) {
        job.setExtractMetadata(on);
        // Brings the CSV switch's enabled state in line with the new value.
        refresh();
    });
    connect(metadataCSV_, &QCheckBox::toggled, this, [&job](bool on) { job.setMetadataCSV(on); });
    connect(resume_, &QCheckBox::toggled, this, [&job](bool on) { job.setResumeEnabled(on); });
    storeWhenTyped(exclusions_, [&job](const std::string& text) { job.setExclusionsText(text); });
    connect(generateMHL_, &QCheckBox::toggled, this,
            [](bool on) { platform::Settings::shared().setBool(options::generateMHL, on); });
    connect(retryFailedFiles_, &QCheckBox::toggled, this,
            [](bool on) { platform::Settings::shared().setBool(options::retryFailedFiles, on); });
    // As a member, the watch is destroyed before the base class deletes the child controls, so no
    // refresh reaches a deleted control.
    watch_ = std::make_unique<StoreWatch>(platform::Settings::shared(), job, [this] { refresh(); });
}

void VerificationTab::refresh() {
    const JobSettings& job = JobSettings::shared();
    const std::string_view model = rawValue(job.verificationModel());
    showSelection(model_, QString::fromUtf8(model.data(), model.size()));
    const bool sizeOnly = job.verificationModel() == VerificationModel::sizeOnly;
    // Disabled, a switch keeps showing and keeping its value.
    showChecked(readBack_, job.readBackVerification());
    // A size-only check reads no content, so read-back has nothing to add to it.
    readBack_->setEnabled(!sizeOnly);
    const VerificationDepth depth = job.depth();
    depth_->setText(catalogueText("depth." + std::string(rawValue(depth))));
    tint(depth_, depth == VerificationDepth::sizeOnly ? ui::TP::warning() : ui::TP::textPrimary());
    showChecked(extractMetadata_, job.extractMetadata());
    showChecked(metadataCSV_, job.metadataCSV());
    // The CSV switch can be changed only while metadata is extracted.
    metadataCSV_->setEnabled(job.extractMetadata());
    const platform::Settings& store = platform::Settings::shared();
    showChecked(generateMHL_, options::boolValue(store, options::generateMHL));
    showChecked(retryFailedFiles_, options::boolValue(store, options::retryFailedFiles));
    showChecked(resume_, job.resumeEnabled());
    showText(exclusions_, QString::fromStdString(job.exclusionsText()));
}

}  // namespace tallyport::settingswindow
