/*
 * Shows the log's session and location, switches debug logging, and exports a diagnostic archive.
 * Most controls act directly on StructuredLog::shared(), while the export goes through
 * exportBundle, which hands the log, the settings and the last history entry to
 * DiagnosticExporter. The export runs on the main thread, so the window does not respond until it
 * ends. Its outcome lands in one of two rows that start hidden: the archive's path or the error
 * text.
 */
#include "Tallyport/settingswindow/SettingsTabs.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/records/DiagnosticExporter.h"
#include "Tallyport/records/HistoryStore.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Paths.h"
#include "Tallyport/ui/DesktopOpen.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

namespace tallyport::settingswindow {

namespace {

// For values a user may want to quote, such as an ID or a path: fixed-width and selectable with
// the mouse. The text is shown literally, because plainLabel turns markup off.
QLabel* monoValue(const QString& text, const char* name, QWidget* parent) {
    QLabel* label = plainLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(ui::TP::Font::mono());
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Only builds the box. The caller connects it, or reads it when needed as exportBundle does with
// includePaths_, so nothing is stored from here.
QCheckBox* labelledSwitch(const char* name, std::string_view labelKey, QWidget* parent) {
    auto* box = new QCheckBox(literalTitle(catalogueText(labelKey)), parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

// The wait cursor for as long as the export holds the main thread.
class WaitCursor {
public:
    // Qt keeps override cursors on a stack, so each set needs exactly one restore. A copy of this
    // object would restore twice, which is why copying is deleted.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace

DiagnosticsTab::DiagnosticsTab(QWidget* parent) : QWidget(parent) {
    StructuredLog& log = StructuredLog::shared();
    auto* page = new QVBoxLayout(this);
    QFormLayout* form = nullptr;
    page->addWidget(section(catalogueText("settingsTab.diagnostics"), this, form));

    auto* session = new QWidget(this);
    auto* sessionRow = new QHBoxLayout(session);
    sessionRow->setContentsMargins(0, 0, 0, 0);
    sessionRow->addWidget(monoValue(QString::fromStdString(log.sessionID()), "sessionID", session));
    auto* copy = new QPushButton(literalTitle(catalogueText("activation.copy")), session);
    copy->setObjectName(QStringLiteral("copySession"));
    connect(copy, &QPushButton::clicked, this, [] {
        QGuiApplication::clipboard()->clear();
        QGuiApplication::clipboard()->setText(QString::fromStdString(StructuredLog::shared().sessionID()));
    });
    sessionRow->addWidget(copy);
    sessionRow->addStretch();
    form->addRow(catalogueText("diag.session"), session);
    // The home directory is shortened to "~" for display only. The open button reads the full path
    // from the log's configuration again.
    form->addRow(catalogueText("diag.location"),
                 monoValue(QString::fromStdString(homeAbbreviated(log.config().directory.string())), "logLocation", this));
    auto* openFolder = new QPushButton(literalTitle(catalogueText("diag.openFolder")), this);
    openFolder->setObjectName(QStringLiteral("openFolder"));
    connect(openFolder, &QPushButton::clicked, this, [this] {
        const std::filesystem::path folder = StructuredLog::shared().config().directory;
        // Opened even when it could not be made: the file manager then says what is wrong.
        std::error_code ignored;
        // The error_code overload reports failure without throwing, so a folder that cannot be
        // made does not send an exception out of a click handler.
        std::filesystem::create_directories(folder, ignored);
        ui::openOnDesktop(this, ui::DesktopRequest::folder, folder.string());
    });
    form->addRow(openFolder);
    QCheckBox* debug = labelledSwitch("debugOn", "diag.debug", this);
    // Shown as the log has it, without telling the log: its change would be logged.
    showChecked(debug, log.debugUntilRelaunch());
    connect(debug, &QCheckBox::toggled, this, [](bool on) { StructuredLog::shared().setDebugUntilRelaunch(on); });
    form->addRow(debug);
    form->addRow(caption("diag.debugHelp", this));

    // section points form at the new group's layout, so the rows added from here on belong to the
    // second, untitled section.
    page->addWidget(section(QString(), this, form));
    includePaths_ = labelledSwitch("includePaths", "diag.includePaths", this);
    form->addRow(includePaths_);
    form->addRow(caption("diag.includePathsHelp", this));
    auto* exportButton = new QPushButton(literalTitle(catalogueText("diag.export")), this);
    exportButton->setObjectName(QStringLiteral("export"));
    connect(exportButton, &QPushButton::clicked, this, [this] { exportBundle(); });
    form->addRow(exportButton);
    lastExport_ = monoValue(QString(), "lastExport", this);
    lastExport_->setWordWrap(true);
    form->addRow(lastExport_);
    // Hidden through the form rather than the label, so that the whole row gives up its space.
    // exportBundle brings it back once there is a path to show.
    form->setRowVisible(lastExport_, false);
    exportError_ = plainLabel(QString(), this);
    exportError_->setObjectName(QStringLiteral("exportError"));
    exportError_->setWordWrap(true);
    tint(exportError_, ui::TP::failure());
    form->addRow(exportError_);
    form->setRowVisible(exportError_, false);
    form->addRow(caption("diag.exportHelp", this));
    page->addStretch();
}

void DiagnosticsTab::exportBundle() {
    // Both result labels were added to the second section's form, so either one's parent leads to
    // the layout that can show and hide their rows.
    auto* form = static_cast<QFormLayout*>(exportError_->parentWidget()->layout());
    const auto& entries = HistoryStore::shared().entries();
    // The last entry is copied, and stays empty when there is no history yet. The export then runs
    // without a job.
    std::optional<HistoryEntry> lastJob;
    if (!entries.empty()) lastJob = entries.back();
    // Declared outside the try block because the path is used after it, once the export has
    // succeeded.
    std::filesystem::path archive;
    // The one way a failure is reported: shown under the button and written to the log with the
    // same description. It captures by reference, so it may only be called while this method runs.
    auto failed = [&](const Error& error) {
        exportError_->setText(catalogueText("diag.exportFailed") + QLatin1Char(' ') + QString::fromStdString(error.description()));
        form->setRowVisible(exportError_, true);
        StructuredLog::shared().log(LogLevel::error, "diagnostics", "diagnostics.exportFailed", "Export eșuat", std::nullopt,
                                    std::nullopt, LogFields{{"error", error.description()}}, LogError(error));
    };
    try {
        // Lives for the try block alone. An exception destroys it before the handler runs, so the
        // normal cursor is back by the time the error text appears, and also before the file
        // manager is opened on success.
        const WaitCursor waiting;
        const DiagnosticExporter exporter(StructuredLog::shared(), platform::Settings::shared(), lastJob);
        // The box is read at the moment of export. Its state is not stored, so a rebuilt tab
        // starts with it unchecked.
        archive = exporter.exportTo(platform::paths::diagnosticExportsDir(), {includePaths_->isChecked()});
    } catch (const Error& error) {
        failed(error);
        return;
    } catch (const std::exception& other) {
        // Other exceptions, such as those from the file system, are wrapped with code 1 in
        // Tallyport's own domain, so that failed has a single type to handle.
        failed(Error(Error::tallyportDomain, 1, other.what()));
        return;
    }
    lastExport_->setText(QString::fromStdString(homeAbbreviated(archive.string())));
    form->setRowVisible(lastExport_, true);
    // Success also clears the message of an earlier failed attempt, so the two rows do not
    // contradict each other.
    exportError_->clear();
    form->setRowVisible(exportError_, false);
    ui::openOnDesktop(this, ui::DesktopRequest::reveal, archive.string());
}

}  // namespace tallyport::settingswindow
