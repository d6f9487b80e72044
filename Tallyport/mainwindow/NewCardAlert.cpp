#include "Tallyport/mainwindow/NewCardAlert.h"

#include "Tallyport/core/FormatControls.h"
#include "Tallyport/localisation/L.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>

namespace tallyport::mainwindow {

QMessageBox* makeNewCardAlert(QWidget* window, const VolumeInfo& volume, std::function<void()> add,
                              std::function<void()> dismiss) {
    auto* alert = new QMessageBox(window);
    alert->setObjectName(QStringLiteral("newCardAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setIcon(QMessageBox::Question);
    alert->setWindowTitle(QString::fromStdString(L::t("volume.newCard.title")));
    alert->setText(QString::fromStdString(L::t("volume.newCard.title")));
    alert->setInformativeText(
        QString::fromStdString(formatText(L::t("volume.newCard.message"), {shownName(volume.name)})));
    QPushButton* addButton = alert->addButton(QString::fromStdString(L::t("volume.newCard.add")), QMessageBox::AcceptRole);
    addButton->setObjectName(QStringLiteral("volume.newCard.add"));
    QPushButton* ignoreButton =
        alert->addButton(QString::fromStdString(L::t("volume.newCard.ignore")), QMessageBox::RejectRole);
    ignoreButton->setObjectName(QStringLiteral("volume.newCard.ignore"));
    alert->setDefaultButton(addButton);
    alert->setEscapeButton(ignoreButton);
    // The box closes itself on a click before the button's own clicked signal reaches anyone else;
    // the button it records is the answer.
    QObject::connect(alert, &QDialog::finished, alert,
                     [alert, addButton, add = std::move(add), dismiss = std::move(dismiss)] {
                         alert->clickedButton() == addButton ? add() : dismiss();
                     });
    alert->setWindowModality(Qt::WindowModal);
    // Wide enough for its title in the window manager's bar, beside that bar's buttons: a box
    // sized to its short message had its title cut in the middle.
    if (auto* grid = qobject_cast<QGridLayout*>(alert->layout())) {
        QFont bold = alert->font();
        bold.setBold(true);
        const int titleWidth = QFontMetrics(bold).horizontalAdvance(alert->windowTitle()) * 5 / 4 + 160;
        grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    return alert;
}

QMessageBox* openNewCardAlert(QWidget* window, const VolumeInfo& volume, std::function<void()> add,
                              std::function<void()> dismiss) {
    QMessageBox* alert = makeNewCardAlert(window, volume, std::move(add), std::move(dismiss));
    alert->open();
    return alert;
}

}  // namespace tallyport::mainwindow
