#include "Tallyport/app/TallyportApp.h"

#include "Tallyport/core/Version.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/localisation/ThemeManager.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/records/DiagnosticExporter.h"
#include "Tallyport/records/HistoryStore.h"
#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/shell/AboutDialog.h"
#include "Tallyport/shell/GuidePDF.h"
#include "Tallyport/shell/HelpWindow.h"
#include "Tallyport/shell/LegalWindow.h"
#include "Tallyport/shell/WhatsAppLink.h"
#include "Tallyport/ui/ApplicationIcon.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesktopOpen.h"
#include "Tallyport/ui/QtTexts.h"
#include "Tallyport/updates/window/WindowUpdates.h"
#include "platform/Paths.h"
#include "platform/Settings.h"

#include <QApplication>
#include <QEventLoop>
#include <QSessionManager>
#include <QEvent>
#include <QLayout>
#include <QMenuBar>
#include <QTimer>

#include <filesystem>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

namespace tallyport::app {

namespace {

// Keeps the main windows ordered by when they were last active.
class ActivationWatcher : public QObject {
public:
    ActivationWatcher(QList<QPointer<QWidget>>& order, QObject* parent) : QObject(parent), order_(order) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::WindowActivate) {
            auto* window = static_cast<QWidget*>(watched);
            order_.removeAll(QPointer<QWidget>(window));
            order_.append(window);
        }
        return false;
    }

private:
    QList<QPointer<QWidget>>& order_;
};

QString text(const std::string& key) { return QString::fromStdString(L::t(key)); }

// A title with its Alt key: the first letter no title before it took ("&File", "&Help"; in
// Spanish "&Archivo", "A&yuda"). An "&" of the text itself is doubled.
QString mnemonicTitle(const QString& title, QString& taken) {
    QString marked;
    bool placed = false;
    for (const QChar c : title) {
        if (!placed && c.isLetter() && !taken.contains(c.toLower())) {
            marked += QLatin1Char('&');
            taken += c.toLower();
            placed = true;
        }
        marked += c;
        if (c == QLatin1Char('&')) marked += QLatin1Char('&');
    }
    return marked;
}

// Each menu's items in order, "" for a separator.
const std::vector<std::string>& fileItems() {
    static const std::vector<std::string> items{"shell.newWindow", "shell.closeWindow", "", "shell.settings", "",
                                                "shell.quit"};
    return items;
}
const std::vector<std::string>& helpItems() {
    static const std::vector<std::string> items{"menu.help",      "menu.whatsapp",        "",
                                                "menu.terms",     "menu.notices",         "",
                                                "diag.export",    "diag.openFolder",      "",
                                                "menu.checkForUpdates", "menu.about"};
    return items;
}

void raise(QWidget* window) {
    // Shown for the first time: whole on the screen the user works on, over the active window.
    if (!window->isVisible() && !window->testAttribute(Qt::WA_Moved))
        ui::placeWholeOnScreen(window, QApplication::activeWindow());
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

TallyportApp::TallyportApp() {
    // Docks and task bars match the windows to the installed desktop entry by this name (the
    // Wayland application id; on X11 the class "Tallyport" that the entry's StartupWMClass names).
    QGuiApplication::setDesktopFileName(QStringLiteral("dev.velmar.tallyport"));
    QApplication::setWindowIcon(ui::applicationIcon());
    // The menu titles are looked up again whenever the interface language changes.
    // Qt's own texts (standard buttons, the file dialog) follow it too.
    ui::QtTexts::apply(LanguageStore::shared().lang());
    languageObserver_ = LanguageStore::shared().addObserver([this](AppLanguage language) {
        ui::QtTexts::apply(language);
        retitle();
    });
    // Queued before the event loop runs, so it runs once launching has finished.
    QTimer::singleShot(0, this, [this] { handleDidFinishLaunching(); });
    // Before any window exists this may do nothing; the block above applies it again.
    ThemeManager::shared().applyNow();

    quit_ = [] {
        QApplication::closeAllWindows();
        QApplication::quit();
    };
    auto shortcut = [](QAction* action, QKeySequence keys) {
        action->setShortcut(keys);
        // One action for every window: the key works from the settings and legal windows too.
        action->setShortcutContext(Qt::ApplicationShortcut);
    };
    shortcut(makeAction("shell.newWindow", [this] { newWindow(); }), QKeySequence(Qt::CTRL | Qt::Key_N));
    shortcut(makeAction("shell.closeWindow",
                        [] {
                            if (QWidget* window = QApplication::activeWindow()) window->close();
                        }),
             QKeySequence(Qt::CTRL | Qt::Key_W));
    shortcut(makeAction("shell.settings", [this] { openSettings(); }),
             QKeySequence(Qt::CTRL | Qt::Key_Comma));
    shortcut(makeAction("shell.quit", [this] { requestQuit(); }), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // A logout ends the process: a running job is asked about as a quit is.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
        const bool mayAsk = manager.allowsInteraction();
        if (!allowSessionEnd(mayAsk)) manager.cancel();
        if (mayAsk) manager.release();
    });
    action("shell.settings")->setEnabled(false);

    shortcut(makeAction("menu.help", [] { shell::GuidePDF::open(); }), QKeySequence(Qt::Key_F1));
    makeAction("menu.whatsapp", [] {
        const auto url = shell::WhatsAppLink::url();
        if (url) ui::openOnDesktop(QApplication::activeWindow(), ui::DesktopRequest::url, *url);
    });
    // A build without a support number has no chat to offer: the item is not shown at all.
    action("menu.whatsapp")->setVisible(shell::WhatsAppLink::url().has_value());
    makeAction("menu.terms", [this] { openLegal(std::string("terms")); });
    makeAction("menu.notices", [this] { openLegal(std::string("notices")); });
    exportAction_ = makeAction("diag.export", [this] { exportDiagnostics(); });
    makeAction("diag.openFolder", [this] { openLogFolder(); });
    makeAction("menu.checkForUpdates", [this] { if (checkForUpdates_) checkForUpdates_(); });
    action("menu.checkForUpdates")->setEnabled(false);
    makeAction("menu.about", [this] { showAbout(); });
    retitle();
}

TallyportApp::~TallyportApp() { LanguageStore::shared().removeObserver(languageObserver_); }

QAction* TallyportApp::makeAction(const std::string& key, std::function<void()> run) {
    auto* created = new QAction(this);
    created->setObjectName(QString::fromStdString(key));
    connect(created, &QAction::triggered, this, [run = std::move(run)] { run(); });
    actions_[key] = created;
    return created;
}

QAction* TallyportApp::action(const std::string& key) const {
    const auto found = actions_.find(key);
    return found == actions_.end() ? nullptr : found->second;
}

void TallyportApp::retitle() {
    // Every item's Alt key is its own within its menu, the first free letter from the top; the
    // chat item counts whether shown or not, so a key stays the same in every build.
    for (const std::vector<std::string>* items : {&fileItems(), &helpItems()}) {
        QString taken;
        for (const std::string& key : *items) {
            if (key.empty()) continue;
            QString title = text(key);
            if (action(key) == exportAction_) title += QStringLiteral("…");
            action(key)->setText(mnemonicTitle(title, taken));
        }
    }
    for (const Bar& bar : bars_) {
        QString taken;
        if (bar.file) bar.file->setTitle(mnemonicTitle(text("shell.file"), taken));
        if (bar.help) bar.help->setTitle(mnemonicTitle(text("shell.help"), taken));
    }
}

QMenuBar* TallyportApp::attachMenuBar(QWidget* window) {
    auto* bar = new QMenuBar(window);
    bar->setObjectName(QStringLiteral("menuBar"));
    QString taken;
    QMenu* file = bar->addMenu(mnemonicTitle(text("shell.file"), taken));
    file->setObjectName(QStringLiteral("fileMenu"));
    QMenu* help = bar->addMenu(mnemonicTitle(text("shell.help"), taken));
    help->setObjectName(QStringLiteral("helpMenu"));
    for (const auto& [menu, items] : {std::pair{file, &fileItems()}, std::pair{help, &helpItems()}}) {
        for (const std::string& key : *items) {
            if (key.empty())
                menu->addSeparator();
            else
                menu->addAction(action(key));
        }
    }

    // The window's own layout places the bar above its content.
    if (QLayout* layout = window->layout()) layout->setMenuBar(bar);
    bars_.append(Bar{file, help});
    bars_.removeIf([](const Bar& each) { return each.file.isNull(); });
    return bar;
}

QWidget* TallyportApp::newWindow() {
    QWidget* window = mainwindow::MainWindow::open(windowHooks());
    attachMenuBar(window);
    window->installEventFilter(new ActivationWatcher(mainWindows_, window));
    mainWindows_.append(window);
    return window;
}

mainwindow::ApplicationHooks TallyportApp::windowHooks() {
    return {[](std::function<bool()> transferActive) {
                updatewindow::WindowUpdates::installTransferProbe(std::move(transferActive));
            },
            [] { updatewindow::WindowUpdates::checkSilentlyAtLaunch(); }};
}

void TallyportApp::activate() {
    mainWindows_.removeAll(QPointer<QWidget>());
    if (mainWindows_.isEmpty()) {
        newWindow();
        return;
    }
    raise(mainWindows_.last());
}

shell::LegalWindow* TallyportApp::openLegal(const std::optional<std::string>& value) {
    const shell::LegalContent::Kind kind = shell::LegalContent::kindForValue(value);
    QPointer<shell::LegalWindow>& open = legal_[kind];
    if (!open) {
        open = new shell::LegalWindow(kind);
        open->resize(640, 600);
    }
    raise(open);
    return open;
}

QWidget* TallyportApp::openHelp() {
    auto* help = new shell::HelpWindow;
    raise(help);
    return help;
}

shell::AboutDialog* TallyportApp::showAbout() {
    if (!about_) about_ = new shell::AboutDialog(productVersion());
    raise(about_);
    return about_;
}

void TallyportApp::exportDiagnostics() {
    const auto& entries = HistoryStore::shared().entries();
    std::optional<HistoryEntry> lastJob;
    if (!entries.empty()) lastJob = entries.back();
    try {
        const DiagnosticExporter exporter(StructuredLog::shared(), platform::Settings::shared(), lastJob);
        const std::filesystem::path archive = exporter.exportTo(platform::paths::diagnosticExportsDir());
        ui::openOnDesktop(QApplication::activeWindow(), ui::DesktopRequest::reveal, archive.string());
    } catch (const std::exception&) {
        // A failed export shows nothing; the exporter has logged it.
    }
}

void TallyportApp::openLogFolder() {
    const std::filesystem::path folder = StructuredLog::shared().config().directory;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    ui::openOnDesktop(QApplication::activeWindow(), ui::DesktopRequest::folder, folder.string());
}

void TallyportApp::setOpenSettings(std::function<void()> open) {
    openSettings_ = std::move(open);
    action("shell.settings")->setEnabled(static_cast<bool>(openSettings_));
}

void TallyportApp::openSettings() {
    if (openSettings_) openSettings_();
}

void TallyportApp::setCheckForUpdates(std::function<void()> check) {
    checkForUpdates_ = std::move(check);
    action("menu.checkForUpdates")->setEnabled(static_cast<bool>(checkForUpdates_));
}

void TallyportApp::setQuit(std::function<void()> quit) { quit_ = std::move(quit); }

void TallyportApp::setExecutable(std::string executable) { executable_ = std::move(executable); }

void TallyportApp::requestQuit() {
    if (!OffloadRunner::anyRunning()) {
        quit_();
        return;
    }
    if (quitQuestion_) {
        raise(quitQuestion_);
        return;
    }
    mainWindows_.removeAll(QPointer<QWidget>());
    QWidget* over = QApplication::activeWindow();
    if (!over && !mainWindows_.isEmpty()) over = mainWindows_.last();
    QPointer<TallyportApp> self = this;
    quitQuestion_ = mainwindow::MainWindow::askToStopTransfer(over, [self](bool stop) {
        if (!self || !stop) return;
        mainwindow::MainWindow::stopTransfersThen([self] {
            if (self) self->quit_();
        });
    });
}

void TallyportApp::endNow() {
    if (ending_) return;
    ending_ = true;
    QPointer<TallyportApp> self = this;
    mainwindow::MainWindow::stopTransfersThen([self] {
        if (self) self->quit_();
    });
}

bool TallyportApp::allowSessionEnd(bool mayAsk) {
    if (!OffloadRunner::anyRunning()) return true;
    if (mayAsk) {
        bool stop = false;
        QEventLoop answered;
        QWidget* over = QApplication::activeWindow();
        mainwindow::MainWindow::askToStopTransfer(over, [&stop, &answered](bool chosen) {
            stop = chosen;
            answered.quit();
        });
        answered.exec();
        if (!stop) return false;
    }
    // The session does not wait for the event loop: the jobs' ends are waited for here.
    bool stopped = false;
    mainwindow::MainWindow::stopTransfersThen([&stopped] { stopped = true; });
    while (!stopped) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return true;
}

std::string TallyportApp::bundleField(const std::string& executable, const std::string& home) {
    if (home.empty()) return executable;
    std::string field = executable;
    for (std::size_t at = field.find(home); at != std::string::npos; at = field.find(home, at + 1)) {
        field.replace(at, home.size(), "~");
    }
    return field;
}

void TallyportApp::handleDidFinishLaunching() {
    ThemeManager::shared().applyNow();
    std::error_code error;
    const std::string exe =
        executable_ ? *executable_ : std::filesystem::read_symlink("/proc/self/exe", error).string();
    StructuredLog::shared().log(LogLevel::info, "app", "app.launched", "Aplicație pornită", std::nullopt,
                                std::nullopt,
                                LogFields{{"bundle", bundleField(exe, platform::paths::home().string())}});
}

}  // namespace tallyport::app
