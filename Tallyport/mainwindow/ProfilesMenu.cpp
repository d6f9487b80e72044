#include "Tallyport/mainwindow/ProfilesMenu.h"

#include "Tallyport/ui/Appearance.h"
#include "Tallyport/ui/QtString.h"

#include <QAction>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSignalBlocker>
#include <QVariant>

#include <string>

namespace tallyport::mainwindow {

namespace {

using ui::qt;

// Qt reads one "&" in a menu item or button title as the mark of its shortcut key and hides it;
// a profile called "R&D" must show as typed.
QString titleText(const std::string& text) { return qt(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The stack symbol of the button: a rounded square with the edges of two more behind it.
QIcon stackIcon(const QColor& colour) {
    QIcon icon;
    for (const int scale : {1, 2}) {
        QPixmap pixmap(16 * scale, 16 * scale);
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPen pen(colour, 1.3);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(2.5, 6.5, 11, 8), 2, 2);
        painter.drawLine(QPointF(4, 4.2), QPointF(12, 4.2));
        painter.drawLine(QPointF(5.5, 2), QPointF(10.5, 2));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

ProfilesMenu::ProfilesMenu(std::shared_ptr<ContentView> content, QWidget* parent)
    : QToolButton(parent), content_(std::move(content)), store_(content_->profileStore()), language_(L::current()) {
    setObjectName(QStringLiteral("profilesMenu"));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setPopupMode(QToolButton::InstantPopup);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    menu_ = new QMenu(this);
    setMenu(menu_);
    applyTexts();
    rebuild();
    connect(&ui::Appearance::shared(), &ui::Appearance::changed, this,
            [this] { setIcon(stackIcon(palette().color(QPalette::ButtonText))); });
    storeObserver_ = store_.addObserver([this] { rebuild(); });
    contentObserver_ = content_->addObserver([this] { follow(); });
    follow();
}

ProfilesMenu::~ProfilesMenu() {
    content_->removeObserver(contentObserver_);
    store_.removeObserver(storeObserver_);
    delete prompt_.data();
}

void ProfilesMenu::applyTexts() {
    setText(titleText(L::t("profiles.title")));
    setIcon(stackIcon(palette().color(QPalette::ButtonText)));
    if (prompt_) {
        const QString prompt = qt(L::t("profiles.namePrompt"));
        prompt_->setWindowTitle(prompt);
        prompt_->setOkButtonText(titleText(L::t("profiles.save")));
        prompt_->setCancelButtonText(titleText(L::t("duplicate.cancel")));
        if (auto* field = prompt_->findChild<QLineEdit*>()) {
            field->setPlaceholderText(prompt);
            field->setAccessibleName(prompt);
        }
    }
}

void ProfilesMenu::rebuild() {
    // The store may change from inside one of these actions (a delete): the old items go on a
    // later pass of the event loop, never while one of them is still signalling.
    for (QAction* action : menu_->actions()) {
        menu_->removeAction(action);
        if (QMenu* submenu = action->menu()) submenu->deleteLater();
        if (action->parent() == menu_) action->deleteLater();
    }
    const std::vector<TransferProfile>& profiles = store_.profiles();
    if (profiles.empty()) {
        QAction* none = menu_->addAction(titleText(L::t("profiles.none")));
        none->setObjectName(QStringLiteral("profilesNone"));
        none->setEnabled(false);
    }
    // A profile's name is the user's text, so an item carries the profile's position instead.
    for (int position = 0; position < int(profiles.size()); ++position) {
        QAction* item = menu_->addAction(titleText(isolatedName(profiles[std::size_t(position)].name)));
        item->setData(position);
        connect(item, &QAction::triggered, this, [this, position] { applyAt(position); });
    }
    menu_->addSeparator();
    QAction* save = menu_->addAction(titleText(L::t("profiles.save") + "…"));
    save->setObjectName(QStringLiteral("saveProfile"));
    connect(save, &QAction::triggered, this, [this] {
        content_->update([](WindowState& state) { state.showSaveProfilePrompt = true; });
    });
    if (!profiles.empty()) {
        auto* remove = new QMenu(titleText(L::t("profiles.delete")), menu_);
        remove->setObjectName(QStringLiteral("deleteProfileMenu"));
        for (int position = 0; position < int(profiles.size()); ++position) {
            QAction* item = remove->addAction(titleText(isolatedName(profiles[std::size_t(position)].name)));
            item->setData(position);
            connect(item, &QAction::triggered, this, [this, position] { deleteAt(position); });
        }
        menu_->addMenu(remove);
    }
}

void ProfilesMenu::applyAt(int position) {
    // The menu is locked while a job runs; an item still open when the job started changes nothing.
    if (content_->runner().state().isRunning) return;
    const std::vector<TransferProfile>& profiles = store_.profiles();
    if (position < 0 || position >= int(profiles.size())) return;
    const TransferProfile profile = profiles[std::size_t(position)];
    content_->applyProfile(profile);
}

void ProfilesMenu::deleteAt(int position) {
    const std::vector<TransferProfile>& profiles = store_.profiles();
    if (position < 0 || position >= int(profiles.size())) return;
    const TransferProfile profile = profiles[std::size_t(position)];
    store_.deleteProfile(profile);
}

void ProfilesMenu::follow() {
    const bool running = content_->runner().state().isRunning;
    setEnabled(!running);
    if (running) menu_->hide();

    const WindowState& state = content_->state();
    if (state.showSaveProfilePrompt && !prompt_) {
        openPrompt();
    } else if (!state.showSaveProfilePrompt && prompt_) {
        // Closed by someone else: the field's text stays in the state as it is.
        QInputDialog* dialog = prompt_;
        prompt_ = nullptr;
        dialog->disconnect(this);
        dialog->hide();
        dialog->deleteLater();
    }

    if (L::current() != language_ && !textsQueued_) {
        // Queued: the language may be changing inside the signal of a control that a rebuild of
        // another widget is about to delete.
        textsQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                textsQueued_ = false;
                language_ = L::current();
                applyTexts();
                rebuild();
            },
            Qt::QueuedConnection);
    }
}

void ProfilesMenu::openPrompt() {
    auto* dialog = new QInputDialog(window());
    dialog->setObjectName(QStringLiteral("profileNamePrompt"));
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setLabelText(QString());
    prompt_ = dialog;
    applyTexts();
    {
        const QSignalBlocker quiet(dialog);
        dialog->setTextValue(qt(content_->state().newProfileName));
    }
    connect(dialog, &QInputDialog::textValueChanged, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        if (typed == content_->state().newProfileName) return;
        content_->update([&](WindowState& state) { state.newProfileName = typed; });
    });
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) { promptFinished(dialog, result); });
    dialog->open();
}

void ProfilesMenu::promptFinished(QInputDialog* dialog, int result) {
    if (prompt_ == dialog) prompt_ = nullptr;
    dialog->deleteLater();
    if (result == QDialog::Accepted) {
        // The dialog hands over the text as typed; saving trims it and keeps a blank one.
        const std::string typed = dialog->textValue().toStdString();
        content_->update([&](WindowState& state) {
            state.newProfileName = typed;
            state.showSaveProfilePrompt = false;
        });
        content_->saveCurrentAsProfile();
    } else {
        content_->update([](WindowState& state) {
            state.newProfileName.clear();
            state.showSaveProfilePrompt = false;
        });
    }
}

}  // namespace tallyport::mainwindow
