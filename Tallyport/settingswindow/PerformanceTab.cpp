/*
 * Sets the copy buffer size and the memory limit, either one by one through two pickers or
 * together through preset buttons. Both ways only write to the platform settings. The StoreWatch
 * then calls refresh, which reads the values back and selects the matching items, so the pickers
 * follow the store and not the button that was pressed.
 */
#include "Tallyport/settingswindow/SettingsTabs.h"

#include "Tallyport/engine/settings/IOSettings.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/engine/settings/StoredOptions.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tallyport::settingswindow {

namespace options = storedOptions;

// Whole gigabytes only, as the division drops the rest: 512 gives "512 MB", 1024 gives "1 GB" and
// 1536 would also give "1 GB". Choices from 1024 up should therefore be multiples of 1024, or two
// of them could look alike.
std::string PerformanceTab::size(int mb) {
    if (mb < 1024) return std::to_string(mb) + " MB";
    return std::to_string(mb / 1024) + " GB";
}

PerformanceTab::PerformanceTab(QWidget* parent) : QWidget(parent) {
    auto* page = new QVBoxLayout(this);
    QFormLayout* form = nullptr;
    page->addWidget(section(catalogueText("io.title"), this, form));

    // Two to a row: the four names side by side are wider than the window in every language.
    auto* presets = new QGridLayout;
    int placed = 0;
    for (const IOPerformancePreset& preset : IOPerformancePreset::all()) {
        auto* button = new QPushButton(literalTitle(catalogueText(preset.nameKey)), this);
        button->setObjectName(QString::fromStdString("preset:" + preset.id));
        // The two numbers are captured by value, so the handler does not depend on the preset
        // after the loop. The pickers are left alone here and catch up when the watch runs
        // refresh.
        connect(button, &QPushButton::clicked, this, [chunk = preset.chunkSizeMB, ram = preset.ramLimitMB] {
            platform::Settings& store = platform::Settings::shared();
            store.setInteger(IOSettings::chunkSizeKey, chunk);
            store.setInteger(IOSettings::ramLimitKey, ram);
        });
        // Fills the grid row by row: the third preset, with placed at 2, goes to row 1, column 0,
        // and the fourth to row 1, column 1.
        presets->addWidget(button, placed / 2, placed % 2);
        ++placed;
    }
    form->addRow(presets);

    buffer_ = new QComboBox(this);
    buffer_->setObjectName(QStringLiteral("chunkSizeMB"));
    // The number is kept as qlonglong, the type that refresh searches with and the handler reads
    // back. The label is for display and is not parsed.
    for (int mb : IOSettings::chunkSizeChoicesMB()) buffer_->addItem(QString::fromStdString(size(mb)), qlonglong{mb});
    form->addRow(catalogueText("io.buffer"), buffer_);
    ramLimit_ = new QComboBox(this);
    ramLimit_->setObjectName(QStringLiteral("ramLimitMB"));
    for (int mb : IOSettings::ramLimitChoicesMB()) {
        // Zero stands for no limit, so it gets words instead of "0 MB".
        ramLimit_->addItem(mb == 0 ? catalogueText("io.noLimit") : QString::fromStdString(size(mb)), qlonglong{mb});
    }
    form->addRow(catalogueText("io.ramLimit"), ramLimit_);
    form->addRow(caption("settings.ioHelp", this));
    page->addStretch();

    // Filled before connected: filling the buffer picker selects its first item, 1 MB.
    refresh();
    connect(buffer_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // With no item selected the data would read as 0, which is not a choice the user made.
        if (index >= 0) platform::Settings::shared().setInteger(options::chunkSizeMB, buffer_->itemData(index).toLongLong());
    });
    connect(ramLimit_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The same guard matters more here: a 0 read from an empty selection would be stored as
        // "no limit".
        if (index >= 0) platform::Settings::shared().setInteger(options::ramLimitMB, ramLimit_->itemData(index).toLongLong());
    });
    // Also brings in values written outside this tab, such as those of a transfer profile.
    watch_ = std::make_unique<StoreWatch>(platform::Settings::shared(), JobSettings::shared(), [this] { refresh(); });
}

void PerformanceTab::refresh() {
    const platform::Settings& store = platform::Settings::shared();
    // A value no item holds (one a transfer profile wrote) selects nothing and stays stored.
    showSelection(buffer_, qlonglong{options::integerValue(store, options::chunkSizeMB)});
    showSelection(ramLimit_, qlonglong{options::integerValue(store, options::ramLimitMB)});
}

}  // namespace tallyport::settingswindow
