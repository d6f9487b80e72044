/*
 * Lets the user pick an rclone remote and a folder on it, and stores both in JobSettings. Each
 * time the tab is shown, query asks CloudSyncService on a background thread which remotes exist,
 * and the answer comes back through the main executor to answered. That keeps the result in
 * available_ and remotes_ and calls refresh, which alone decides which rows are visible. The
 * pickers write straight to JobSettings, and the StoreWatch calls refresh again after a change
 * there, so the folder row follows the chosen remote.
 */
#include "Tallyport/settingswindow/SettingsTabs.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "platform/MainExecutor.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <utility>

namespace tallyport::settingswindow {

CloudTab::CloudTab(std::string rclone, SettingsBackgroundWork& work, QWidget* parent)
    : QWidget(parent), rclone_(std::move(rclone)), work_(work), alive_(std::make_shared<CloudTab*>(this)) {
    auto* page = new QVBoxLayout(this);
    QFormLayout* form = nullptr;
    page->addWidget(section(catalogueText("settings.cloudTitle"), this, form));

    loading_ = new QProgressBar(this);
    loading_->setObjectName(QStringLiteral("loading"));
    // An empty range makes the bar a moving busy indicator, since rclone gives no progress to
    // show.
    loading_->setRange(0, 0);
    loading_->setTextVisible(false);
    loading_->setFixedSize(96, 8);
    form->addRow(loading_);
    unavailable_ = plainLabel(catalogueText("settings.cloudUnavailable"), this);
    unavailable_->setObjectName(QStringLiteral("unavailable"));
    unavailable_->setWordWrap(true);
    tint(unavailable_, ui::TP::warning());
    form->addRow(unavailable_);
    remote_ = new QComboBox(this);
    remote_->setObjectName(QStringLiteral("cloudRemote"));
    form->addRow(catalogueText("settings.cloudAccount"), remote_);
    folder_ = new QLineEdit(this);
    folder_->setObjectName(QStringLiteral("cloudRemoteFolder"));
    form->addRow(catalogueText("settings.cloudFolderPlaceholder"), folder_);
    hint_ = caption("settings.cloudHint", this);
    form->addRow(hint_);
    page->addStretch();

    refresh();
    connect(remote_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index -1 means no item is selected. Its data would read as an empty name and overwrite a
        // stored remote that the list does not hold.
        if (index >= 0) JobSettings::shared().setCloudRemote(remote_->itemData(index).toString().toStdString());
    });
    // textEdited fires for typing but not for setText, so refresh can fill the field without
    // storing it back.
    connect(folder_, &QLineEdit::textEdited, this,
            [](const QString& text) { JobSettings::shared().setCloudRemoteFolder(text.toStdString()); });
    watch_ = std::make_unique<StoreWatch>(platform::Settings::shared(), JobSettings::shared(), [this] { refresh(); });
}

void CloudTab::showEvent(QShowEvent* event) {
    // Asked again at each showing, so a remote added to rclone meanwhile turns up. loaded_ stays
    // true after the first answer, so the earlier list remains on view while the new one is
    // fetched.
    QWidget::showEvent(event);
    query();
}

void CloudTab::query() {
    std::weak_ptr<CloudTab*> weak = alive_;
    // The job takes a copy of the rclone path and a weak handle, not this, because the tab can be
    // destroyed while rclone still runs.
    work_.start([weak, rclone = rclone_] {
        const bool available = CloudSyncService::isAvailable(rclone);
        std::vector<std::string> remotes;
        if (available) remotes = CloudSyncService::listRemotes(rclone);
        platform::MainExecutor::shared().post([weak, available, remotes = std::move(remotes)]() mutable {
            // The tab asking may be gone: the window closed, or a language change rebuilt it.
            if (auto tab = weak.lock()) (*tab)->answered(available, std::move(remotes));
        });
    });
}

void CloudTab::answered(bool available, std::vector<std::string> remotes) {
    available_ = available;
    remotes_ = std::move(remotes);
    loaded_ = true;
    refresh();
}

void CloudTab::refresh() {
    // Adding a row moved loading_ into the section's group box, so its parent's layout is the form
    // that holds the rows.
    auto* form = static_cast<QFormLayout*>(loading_->parentWidget()->layout());
    const JobSettings& job = JobSettings::shared();
    // Three states exclude one another: not yet answered shows the bar, answered without rclone
    // shows the warning, and answered with rclone shows the picker.
    const bool choosing = loaded_ && available_;
    form->setRowVisible(loading_, !loaded_);
    form->setRowVisible(unavailable_, loaded_ && !available_);
    form->setRowVisible(remote_, choosing);
    form->setRowVisible(folder_, choosing && !job.cloudRemote().empty());
    form->setRowVisible(hint_, choosing && !job.cloudRemote().empty());
    {
        const QSignalBlocker blocked(remote_);
        // The extra one is the "none" item: two remotes need three items. A different first text
        // also forces the list to be rebuilt.
        if (remote_->count() != static_cast<int>(remotes_.size()) + 1 ||
            remote_->itemText(0) != catalogueText("settings.cloudNone")) {
            remote_->clear();
            remote_->addItem(catalogueText("settings.cloudNone"), QString());
            for (const std::string& name : remotes_) {
                remote_->addItem(QString::fromStdString(name), QString::fromStdString(name));
            }
        } else {
            // With the count unchanged the items are renamed in place. Remote n sits at item n +
            // 1, after the "none" item.
            for (std::size_t index = 0; index < remotes_.size(); ++index) {
                const QString name = QString::fromStdString(remotes_[index]);
                remote_->setItemText(static_cast<int>(index) + 1, name);
                remote_->setItemData(static_cast<int>(index) + 1, name);
            }
        }
    }
    // A remote no item holds (one a transfer profile set) selects nothing and is kept.
    showSelection(remote_, QString::fromStdString(job.cloudRemote()));
    showText(folder_, QString::fromStdString(job.cloudRemoteFolder()));
}

}  // namespace tallyport::settingswindow
