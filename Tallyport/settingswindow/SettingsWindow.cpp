#include "Tallyport/settingswindow/SettingsWindow.h"

#include "Tallyport/settingswindow/SettingsTabs.h"
#include "Tallyport/settingswindow/TabSymbols.h"
#include "Tallyport/ui/Appearance.h"
#include "Tallyport/updates/window/WindowUpdates.h"

#include <QFileDialog>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionTab>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>
#include <vector>

namespace tallyport::settingswindow {

namespace {

// Tabs in the manner of a settings toolbar: the symbol above the title, each as wide as its
// title needs, so that all seven fit across the window.
class SymbolTabBar : public QTabBar {
public:
    explicit SymbolTabBar(QWidget* parent) : QTabBar(parent) {
        setIconSize(QSize(symbolSide, symbolSide));
        setDrawBase(true);
    }

protected:
    QSize tabSizeHint(int index) const override {
        const QFontMetrics metrics(font());
        const int textWidth = metrics.horizontalAdvance(shownText(index));
        return {std::max(textWidth + 2 * padding, 56), padding + symbolSide + 3 + metrics.height() + padding};
    }
    QSize minimumTabSizeHint(int index) const override { return tabSizeHint(index); }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QFontMetrics metrics(font());
        for (int index = 0; index < count(); ++index) {
            QStyleOptionTab option;
            initStyleOption(&option, index);
            style()->drawControl(QStyle::CE_TabBarTabShape, &option, &painter, this);
            const QRect box = option.rect;
            const QRect symbol(box.center().x() - symbolSide / 2, box.top() + padding, symbolSide, symbolSide);
            tabIcon(index).paint(&painter, symbol);
            const QRect title(box.left(), symbol.bottom() + 3, box.width(), metrics.height());
            style()->drawItemText(&painter, title, Qt::AlignHCenter | Qt::AlignTop | Qt::TextShowMnemonic, palette(),
                                  isTabEnabled(index), tabText(index), QPalette::WindowText);
        }
    }

private:
    static constexpr int symbolSide = 16;
    static constexpr int padding = 7;

    // The title as drawn: a doubled "&" shows as one.
    QString shownText(int index) const {
        QString text = tabText(index);
        text.replace(QStringLiteral("&&"), QStringLiteral("&"));
        return text;
    }
};

// A tab widget as high as its selected page: its size hint would otherwise cover the highest
// page, so the pages not shown are made to count for nothing and the minimum is the hint.
class FittingTabs : public QTabWidget {
public:
    explicit FittingTabs(QWidget* parent) : QTabWidget(parent) {
        setTabBar(new SymbolTabBar(this));
        connect(this, &QTabWidget::currentChanged, this, [this] { fit(); });
    }

    QSize sizeHint() const override { return minimumSizeHint(); }
    // Qt's height for a width is that of the highest page; the hints below are the selected one's.
    bool hasHeightForWidth() const override { return false; }

    // The height the selected page needs at the width it gets: wrapped captions would otherwise
    // be measured at a narrow width, many lines high.
    QSize minimumSizeHint() const override {
        QSize hint = QTabWidget::minimumSizeHint();
        QWidget* page = currentWidget();
        if (!page || !page->hasHeightForWidth()) return hint;
        QStyleOptionTabWidgetFrame option;
        initStyleOption(&option);
        const QRect contents = style()->subElementRect(QStyle::SE_TabWidgetTabContents, &option, this);
        hint.setHeight(height() - contents.height() + page->heightForWidth(contents.width()));
        return hint;
    }

    void fit() {
        for (int index = 0; index < count(); ++index) {
            QWidget* page = widget(index);
            page->setSizePolicy(QSizePolicy::Preferred,
                                index == currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored);
        }
        updateGeometry();
    }
};

std::optional<std::string> chooseLogoWithDialog(QWidget* parent) {
    // Qt's own dialog matches without regard to case, a desktop's may not.
    const QString filter = catalogueText("settings.logo") +
                           QStringLiteral(" (*.png *.jpg *.jpeg *.gif *.PNG *.JPG *.JPEG *.GIF)");
    const QString chosen = QFileDialog::getOpenFileName(parent, catalogueText("meta.chooseLogo"), QString(), filter);
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.toStdString();
}

}  // namespace

SettingsWindow::SettingsWindow(SettingsWindowOptions options, QWidget* parent)
    : QDialog(parent), options_(std::move(options)) {
    setObjectName(QStringLiteral("settingsWindow"));
    setModal(false);
    if (!options_.chooseLogoFile) options_.chooseLogoFile = chooseLogoWithDialog;
    if (!options_.checkForUpdates) options_.checkForUpdates = [] { updatewindow::WindowUpdates::checkForUpdatesNow(); };
    if (!options_.uninstall) options_.uninstall = [] { AccountTab::startUninstall(); };
    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    build();
    // Queued: the language picker that made the change is deleted by the rebuild, which must
    // not happen while its own signal is still running.
    QPointer<SettingsWindow> self(this);
    languageObserver_ = LanguageStore::shared().addObserver([self](AppLanguage) {
        if (self) QMetaObject::invokeMethod(self, [self] { if (self) self->build(); }, Qt::QueuedConnection);
    });
}

SettingsWindow::~SettingsWindow() { LanguageStore::shared().removeObserver(languageObserver_); }

void SettingsWindow::build() {
    setWindowTitle(catalogueText("shell.settings").remove(QStringLiteral("…")).trimmed());
    if (tabs_) {
        layout()->removeWidget(tabs_);
        delete tabs_;
    }
    auto* tabs = new FittingTabs(this);
    tabs_ = tabs;
    tabs->setObjectName(QStringLiteral("settingsTabs"));
    tabs->setFixedWidth(width);
    struct Tab {
        QWidget* page;
        const char* key;
        const char* symbol;
    };
    const Tab all[] = {
        {new GeneralTab, "settingsTab.general", "gearshape"},
        {new VerificationTab, "settingsTab.verification", "checkmark.shield"},
        {new ReportsTab(options_.chooseLogoFile), "settingsTab.reports", "doc.text"},
        {new PerformanceTab, "settingsTab.performance", "speedometer"},
        {new CloudTab(options_.rclone, work_), "settingsTab.cloud", "icloud"},
        {new AccountTab(options_.checkForUpdates, options_.uninstall), "settingsTab.account", "person.crop.circle"},
        {new DiagnosticsTab, "settingsTab.diagnostics", "stethoscope"},
    };
    for (const Tab& tab : all) {
        tab.page->setObjectName(QString::fromLatin1(tab.key));
        tabs->addTab(tab.page, tabSymbol(tab.symbol), literalTitle(catalogueText(tab.key)));
    }
    // The symbols are pictures in the text colour of one appearance: drawn again for the other.
    connect(&ui::Appearance::shared(), &ui::Appearance::changed, tabs, [tabs, symbols = std::vector<const char*>{
        all[0].symbol, all[1].symbol, all[2].symbol, all[3].symbol, all[4].symbol, all[5].symbol, all[6].symbol}] {
        for (int index = 0; index < tabs->count(); ++index) tabs->setTabIcon(index, tabSymbol(symbols[index]));
    });
    tabs->setCurrentIndex(0);
    tabs->fit();
    layout()->addWidget(tabs);
}

void SettingsWindow::hideEvent(QHideEvent* event) {
    storePendingEdits(this);
    QDialog::hideEvent(event);
}

SettingsWindow* SettingsWindow::showShared() {
    static QPointer<SettingsWindow> window;
    if (!window) {
        window = new SettingsWindow;
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

}  // namespace tallyport::settingswindow
