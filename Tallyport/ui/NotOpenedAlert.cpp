/*
 * Builds the warning about a target the desktop did not open and returns without waiting for the
 * answer; the box deletes itself when closed, so no caller keeps it.
 */
#include "Tallyport/ui/NotOpenedAlert.h"

#include "Tallyport/core/FormatControls.h"
#include "Tallyport/localisation/L.h"

#include <QMessageBox>
#include <QString>

namespace tallyport::ui {

void tellNotOpened(QWidget* parent, const std::string& target) {
    auto* box = new QMessageBox(parent ? parent->window() : nullptr);
    box->setObjectName(QStringLiteral("notOpenedAlert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(QString::fromStdString(L::t("open.failed.title")));
    box->setInformativeText(QString::fromStdString(formatText(L::t("open.failed.detail"), {shownName(target)})));
    box->setStandardButtons(QMessageBox::Ok);
    // Without a parent there is no single window to block, so the alert blocks the whole
    // application's input.
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();
}

}  // namespace tallyport::ui
