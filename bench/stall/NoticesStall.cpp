// Opening the open-source notices (about 2 MB of text) and scrolling through them, as a user
// would from the Help menu: the window is shown, its text arrives, then it is scrolled a page at a
// time, to the end and back to the top. Prints the longest gap of the event loop over all of it
// and how long the whole text took to arrive.
//
// The notices are the tree's own: <build>/resources/legal/OpenSourceNotices.txt, made by the
// tp_resources target (build it first); TALLYPORT_RESOURCES names another resources folder.
#include "StallProbe.h"

#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/shell/LegalContent.h"
#include "Tallyport/shell/LegalWindow.h"
#include "Tallyport/ui/QtMainExecutor.h"
#include "platform/MainExecutor.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

int main(int argc, char** argv) {
    using namespace tallyport;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    // As the application does: work done off the window's thread posts its answer to the event loop.
    auto executor = std::make_shared<ui::QtMainExecutor>();
    platform::MainExecutor::install(executor);
    namespace LegalContent = shell::LegalContent;

    const auto folder = LegalContent::resourceDirectory();
    const auto file = folder ? *folder / LegalContent::fileName(LegalContent::Kind::notices, AppLanguage::ro)
                             : std::filesystem::path();
    std::error_code error;
    const auto size = file.empty() ? 0 : std::filesystem::file_size(file, error);
    if (file.empty() || error || size < 100'000) {
        std::fprintf(stderr, "notices-stall: no notices at '%s' (build the tp_resources target first)\n", file.c_str());
        return 2;
    }
    std::printf("notices: %s (%.1f MB)\n", file.c_str(), static_cast<double>(size) / 1e6);

    bench::StallProbe probe;
    probe.start();
    QElapsedTimer opened;
    opened.start();
    auto* window = new shell::LegalWindow(LegalContent::Kind::notices);
    window->resize(700, 600);
    window->show();
    auto* text = window->findChild<QPlainTextEdit*>(QStringLiteral("legalText"));
    if (!text) {
        std::fprintf(stderr, "notices-stall: the window has no plain-text view named legalText\n");
        return 2;
    }
    const bool shown = bench::StallProbe::runUntil([&] { return window->isLoaded(); }, 60'000);
    const double openMs = static_cast<double>(opened.nsecsElapsed()) / 1e6;
    // A few passes more, so that the first paint of the text is inside the measurement.
    bench::StallProbe::runUntil([] { return false; }, 200);

    QScrollBar* bar = text->verticalScrollBar();
    int steps = 0;
    for (int page = 0; page < 60 && bar->value() < bar->maximum(); ++page, ++steps) {
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        bench::StallProbe::runUntil([] { return false; }, 20);
    }
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    bench::StallProbe::runUntil([] { return false; }, 50);
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    bench::StallProbe::runUntil([] { return false; }, 50);
    probe.stop();

    std::printf("whole text in after %.0f ms%s; %d page steps, then to the end and back\n", openMs,
                shown ? "" : " (NOT within 60 s)", steps);
    probe.report("(c) open and scroll the notices", 50);
    delete window;
    executor->shutdown();
    return shown && probe.longestGapMs() <= 50 ? 0 : 1;
}
